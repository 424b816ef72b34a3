#include "support/test_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

namespace korvel::testing {

namespace {

// Fails on end of stream or an error before all n bytes have arrived.
bool readExact(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE in
    // the test process.
    ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool writeText(int fd, const std::string& s) { return writeAll(fd, s.data(), s.size()); }

// Only loopback targets: tests never leave the machine.
int connectLoopback(const std::string& host, int port) {
  // Any other name is refused with -1, which serve turns into a failure reply; both accepted names
  // connect to INADDR_LOOPBACK without any lookup.
  if (host != "127.0.0.1" && host != "localhost") return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies whatever arrives on either socket to the other. It returns after 30 s with no activity on
// both sides, on end of stream or error from either side, or when a write fails; the caller closes
// both sockets afterwards.
void relay(int a, int b) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, 30000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a recv, whose 0 or negative result ends the relay.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !writeAll(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
    }
  }
}

std::string base64(const std::string& text) {
  // Base64 takes 4 characters per started 3 bytes, plus one for the NUL that EVP_EncodeBlock
  // writes: "u:p" needs 4 + 1. The resize then drops the NUL.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

TestProxy::TestProxy(std::string user, std::string password, int route_to)
    : user_(std::move(user)), password_(std::move(password)), route_to_(route_to) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the constructor returns with port_ still 0 and no accept thread, which the
  // destructor allows for.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) return;
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      // The 100 ms timeout makes the loop look at stopping_ at least that often, so the
      // destructor's join does not hang.
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      // mu_ guards workers_ against the destructor's swap.
      std::lock_guard lk(mu_);
      workers_.emplace_back([this, client] { serve(client); });
    }
  });
}

TestProxy::~TestProxy() {
  stopping_ = true;
  // The accept thread is joined before workers_ is taken, so no worker can be added after the
  // swap.
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listener_ >= 0) ::close(listener_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    workers.swap(workers_);
  }
  // Joined outside the lock, because a worker's serve takes mu_ to record its tunnel. A worker
  // still relaying can hold this up to 30 s after its last traffic.
  for (auto& w : workers) w.join();
}

int TestProxy::Refused() const { return refused_; }

std::vector<std::string> TestProxy::Tunnels() const {
  std::lock_guard lk(mu_);
  return tunnels_;
}

void TestProxy::serve(int client) {
  char first = 0;
  std::string target;
  // MSG_PEEK leaves the byte in the socket so the handshake reads it again; 0x05 is the SOCKS
  // version, and anything else is handled as HTTP.
  bool ok = ::recv(client, &first, 1, MSG_PEEK) == 1 &&
            (first == 0x05 ? socks5(client, target) : connectRequest(client, target));
  if (ok) {
    size_t colon = target.rfind(':');
    int upstream = route_to_ > 0
                       ? connectLoopback("127.0.0.1", route_to_)
                       : connectLoopback(target.substr(0, colon), std::atoi(target.substr(colon + 1).c_str()));
    if (upstream >= 0) {
      {
        std::lock_guard lk(mu_);
        // Only tunnels whose upstream connection succeeded are recorded, as the client asked for
        // them.
        tunnels_.push_back(target);
      }
      if (first == 0x05) {
        const unsigned char reply[] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
        ok = writeAll(client, reply, sizeof reply);
      } else {
        ok = writeText(client, "HTTP/1.1 200 Connection established\r\n\r\n");
      }
      if (ok) relay(client, upstream);
      ::close(upstream);
    } else if (first == 0x05) {
      // SOCKS5 status 5 is "connection refused".
      const unsigned char reply[] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
      writeAll(client, reply, sizeof reply);
    } else {
      writeText(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    }
  }
  ::close(client);
}

bool TestProxy::connectRequest(int client, std::string& target) {
  std::string head;
  char c;
  // Reads one byte at a time so nothing after the blank line is consumed, since those bytes belong
  // to the tunnel. After 8192 bytes without a blank line it goes on with what it has.
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
    if (::recv(client, &c, 1, 0) != 1) return false;
    head += c;
  }
  if (head.rfind("CONNECT ", 0) != 0) {
    writeText(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    return false;
  }
  // From "CONNECT host:port HTTP/1.1" this takes the text between offset 8 and the next space.
  target = head.substr(8, head.find(' ', 8) - 8);
  if (!user_.empty() &&
      head.find("Proxy-Authorization: Basic " + base64(user_ + ":" + password_) + "\r\n") == std::string::npos) {
    ++refused_;
    writeText(client,
              "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"t\"\r\n"
              "Content-Length: 0\r\n\r\n");
    return false;
  }
  return true;
}

bool TestProxy::socks5(int client, std::string& target) {
  unsigned char hello[2];
  if (!readExact(client, hello, 2)) return false;
  // The greeting is version, method count, then that many method bytes; the version byte is not
  // checked here.
  std::string methods(hello[1], '\0');
  if (!readExact(client, methods.data(), methods.size())) return false;
  // Method 0x00 is no authentication, 0x02 is user name and password.
  const unsigned char want = user_.empty() ? 0x00 : 0x02;
  if (methods.find(static_cast<char>(want)) == std::string::npos) {
    ++refused_;
    // 0xFF tells the client no offered method is acceptable.
    const unsigned char no[] = {5, 0xFF};
    writeAll(client, no, 2);
    return false;
  }
  const unsigned char chosen[] = {5, want};
  if (!writeAll(client, chosen, 2)) return false;
  if (want == 0x02) {
    unsigned char ver_len[2];
    // The credential message is version, name length, name, password length, password.
    if (!readExact(client, ver_len, 2)) return false;
    std::string user(ver_len[1], '\0');
    if (!readExact(client, user.data(), user.size())) return false;
    unsigned char plen = 0;
    if (!readExact(client, &plen, 1)) return false;
    std::string password(plen, '\0');
    if (!readExact(client, password.data(), password.size())) return false;
    bool good = user == user_ && password == password_;
    // Status 0 accepts; 1 refuses and is sent before the connection is closed.
    const unsigned char status[] = {1, static_cast<unsigned char>(good ? 0 : 1)};
    writeAll(client, status, 2);
    if (!good) {
      ++refused_;
      return false;
    }
  }
  unsigned char req[4];
  // The request is version, command, reserved, address type; only command 1 (CONNECT) goes on.
  if (!readExact(client, req, 4) || req[1] != 1) return false;
  std::string host;
  // Address type 1 is four IPv4 bytes and 3 is a length-prefixed name; any other type, IPv6
  // included, is dropped.
  if (req[3] == 1) {
    unsigned char ip[4];
    if (!readExact(client, ip, 4)) return false;
    host =
        std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." + std::to_string(ip[3]);
  } else if (req[3] == 3) {
    unsigned char n = 0;
    if (!readExact(client, &n, 1)) return false;
    host.assign(n, '\0');
    if (!readExact(client, host.data(), n)) return false;
  } else {
    return false;
  }
  unsigned char port[2];
  if (!readExact(client, port, 2)) return false;
  // The port is big-endian: bytes 0x01 0xBB give 443.
  target = host + ":" + std::to_string(port[0] * 256 + port[1]);
  return true;
}

}  // namespace korvel::testing
