#include "shell/http_gate.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/text.h"
#include "platform/socket.h"

namespace korvel::shell {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWriteTimeout = std::chrono::seconds(5);
// After the answer, what the client still sends is read and dropped for a
// moment before the close, so the close does not reset the connection and
// take the answer with it.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 64 * 1024;
// A refused connection holds no place, so its linger is kept short.
constexpr auto kRefusalLingerTime = std::chrono::milliseconds(100);

int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60 * 60 * 1000));
}

ssize_t sendAll(socket_t fd, const char* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    auto deadline = Clock::now() + kWriteTimeout;
    if (platform::WaitSocket(fd, platform::SocketWait::Writable, msUntil(deadline)) <= 0)
      return sent ? static_cast<ssize_t>(sent) : -1;
    auto n = platform::SendSome(fd, data + sent, size - sent);
    if (n <= 0) return sent ? static_cast<ssize_t>(sent) : -1;
    sent += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(sent);
}

// The connection as the library sees it: first the bytes the gate has read
// (the head and whatever followed it), then the socket, and no reading past
// the request's deadline, nor more than `budget` bytes in all. (The library
// bounds only a body that states its length; one sent in chunks or up to
// the close it would read whole.)
class GatedStream : public httplib::Stream {
 public:
  GatedStream(socket_t fd, std::string read_ahead, size_t budget, Clock::time_point deadline)
      : fd_(fd), ahead_(std::move(read_ahead)), budget_(budget), deadline_(deadline) {}

  bool is_readable() const override {
    return at_ < ahead_.size() || platform::WaitSocket(fd_, platform::SocketWait::Readable, msUntil(deadline_)) > 0;
  }
  bool is_writable() const override {
    return platform::WaitSocket(fd_, platform::SocketWait::Writable,
                                static_cast<int>(std::chrono::milliseconds(kWriteTimeout).count())) > 0;
  }
  ssize_t read(char* ptr, size_t size) override {
    if (taken_ >= budget_) return -1;
    size = std::min(size, budget_ - taken_);
    if (at_ < ahead_.size()) {
      size_t n = std::min(size, ahead_.size() - at_);
      std::memcpy(ptr, ahead_.data() + at_, n);
      at_ += n;
      taken_ += n;
      return static_cast<ssize_t>(n);
    }
    if (platform::WaitSocket(fd_, platform::SocketWait::Readable, msUntil(deadline_)) <= 0) return -1;
    auto n = platform::ReceiveSome(fd_, ptr, size);
    if (n > 0) taken_ += static_cast<size_t>(n);
    return n;
  }
  ssize_t write(const char* ptr, size_t size) override { return sendAll(fd_, ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    platform::SocketAddress(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    platform::SocketAddress(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  socket_t fd_;
  std::string ahead_;
  size_t at_ = 0;
  size_t budget_;
  size_t taken_ = 0;
  Clock::time_point deadline_;
};

enum class Head { Complete, TooLong, TooManyHeaders, LineTooLong, TimedOut, Closed };

// Reads until the blank line that ends the head. `data` receives the head and
// whatever arrived after it.
Head readHead(socket_t fd, const ServerLimits& limits, Clock::time_point deadline, std::string& data) {
  char buf[4096];
  size_t searched = 0;
  while (true) {
    auto end = data.find("\r\n\r\n", searched > 3 ? searched - 3 : 0);
    size_t scan_to = end == std::string::npos ? data.size() : end;
    auto first_line = data.find("\r\n");
    if ((first_line == std::string::npos ? scan_to : first_line) > limits.max_request_line) return Head::LineTooLong;
    if (scan_to > limits.max_head_bytes) return Head::TooLong;
    // The request line, every header and the blank line each end in CRLF.
    size_t lines = 0;
    for (size_t at = data.find("\r\n"); at != std::string::npos && at < scan_to; at = data.find("\r\n", at + 2))
      ++lines;
    if (lines > limits.max_header_count + 1) return Head::TooManyHeaders;
    if (end != std::string::npos) return Head::Complete;
    searched = data.size();
    if (platform::WaitSocket(fd, platform::SocketWait::Readable, msUntil(deadline)) <= 0) return Head::TimedOut;
    ssize_t n = platform::ReceiveSome(fd, buf, sizeof buf);
    if (n <= 0) return Head::Closed;
    data.append(buf, static_cast<size_t>(n));
  }
}

// The library reads a Range header with a regular expression whose
// recursion grows with the header: a few thousand bytes of it overflow the
// stack of a Windows thread. A page asks for one range, or a few.
constexpr size_t kMaxRangeHeader = 1024;

// Whether a line of the complete head in `data` (lines end at "\n", as the
// library reads them) is a Range header longer than kMaxRangeHeader.
bool rangeTooLong(const std::string& data) {
  constexpr std::string_view kName = "range:";
  const size_t head_end = data.find("\r\n\r\n");
  for (size_t start = data.find('\n') + 1; start < head_end;) {  // after the request line
    size_t end = std::min(data.find('\n', start), head_end);
    if (end - start > kName.size() + kMaxRangeHeader &&
        ToLowerASCII(std::string_view(data).substr(start, kName.size())) == kName)
      return true;
    start = end + 1;
  }
  return false;
}

void answerPlain(socket_t fd, int status, const char* reason) {
  std::string body = std::string(reason) + "\n";
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                     "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
  sendAll(fd, text.data(), text.size());
}

// Stops sending, reads and drops what the client still sends for at most
// `time`, runs `before_close`, then closes.
template <typename BeforeClose>
void lingerAndClose(socket_t sock, std::chrono::milliseconds time, BeforeClose before_close) {
  platform::ShutdownSocket(sock, false);
  auto linger_end = Clock::now() + time;
  size_t dropped = 0;
  char buf[4096];
  while (dropped < kLingerBytes &&
         platform::WaitSocket(sock, platform::SocketWait::Readable, msUntil(linger_end)) > 0) {
    ssize_t n = platform::ReceiveSome(sock, buf, sizeof buf);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  before_close();
  platform::CloseSocket(sock);
}

}  // namespace

GatedServer::GatedServer(ServerLimits limits) : limits_(limits) {
  set_payload_max_length(limits_.max_body);
  set_keep_alive_max_count(1);
  set_socket_options([this](socket_t sock) {
    httplib::default_socket_options(sock);
    listen_fd_ = sock;
  });
}

int GatedServer::BindLoopback(const std::string& host) {
  int port = bind_to_any_port(host);
  // The library listens with a short queue; a burst of connections must wait
  // in the kernel rather than be turned away.
  if (port > 0 && listen_fd_ != INVALID_SOCKET) platform::SetListenBacklog(listen_fd_, limits_.listen_backlog);
  return port;
}

uint64_t GatedServer::admit(socket_t fd) {
  std::lock_guard lk(mu_);
  size_t live =
      static_cast<size_t>(std::count_if(open_.begin(), open_.end(), [](const Entry& e) { return !e.dropped; }));
  if (live >= limits_.max_connections) {
    auto oldest = std::find_if(open_.begin(), open_.end(), [](const Entry& e) { return e.reading_head && !e.dropped; });
    if (oldest == open_.end()) return 0;
    // The owner closes the socket only after leaving the list (under this
    // lock), so the descriptor is still this connection's.
    platform::ShutdownSocket(oldest->fd, true);
    oldest->dropped = true;
  }
  uint64_t id = next_id_++;
  open_.push_back({id, fd, true, false});
  return id;
}

void GatedServer::headDone(uint64_t id) {
  std::lock_guard lk(mu_);
  for (auto& e : open_) {
    if (e.id == id) e.reading_head = false;
  }
}

void GatedServer::release(uint64_t id) {
  std::lock_guard lk(mu_);
  open_.remove_if([id](const Entry& e) { return e.id == id; });
}

void GatedServer::DropWaiting() {
  std::lock_guard lk(mu_);
  for (auto& e : open_) {
    if (e.reading_head && !e.dropped) {
      platform::ShutdownSocket(e.fd, true);
      e.dropped = true;
    }
  }
}

size_t GatedServer::OpenConnections() const {
  std::lock_guard lk(mu_);
  return open_.size();
}

bool GatedServer::process_and_close_socket(socket_t sock) {
  auto deadline = Clock::now() + limits_.request_deadline;
  uint64_t id = admit(sock);
  if (id == 0) {
    answerPlain(sock, 503, "Service Unavailable");
    // Briefly, so the refusal is read rather than lost to a reset.
    lingerAndClose(sock, kRefusalLingerTime, [] {});
    return false;
  }
  std::string data;
  Head head = readHead(sock, limits_, deadline, data);
  if (head == Head::Complete && rangeTooLong(data)) head = Head::TooLong;
  bool ok = false;
  switch (head) {
    case Head::Complete: {
      headDone(id);
      size_t head_size = data.find("\r\n\r\n") + 4;
      GatedStream stream(sock, std::move(data), head_size + limits_.max_body, deadline);
      bool closed = false;
      ok = process_request(stream, true, closed, nullptr);
      break;
    }
    case Head::LineTooLong:
      answerPlain(sock, 414, "URI Too Long");
      break;
    case Head::TooLong:
    case Head::TooManyHeaders:
      answerPlain(sock, 431, "Request Header Fields Too Large");
      break;
    case Head::TimedOut:
      answerPlain(sock, 408, "Request Timeout");
      break;
    case Head::Closed:
      break;
  }
  // Lingering close; the place may be taken by a newer connection meanwhile.
  {
    std::lock_guard lk(mu_);
    for (auto& e : open_) {
      if (e.id == id) e.reading_head = true;
    }
  }
  lingerAndClose(sock, kLingerTime, [&] { release(id); });
  return ok;
}

}  // namespace korvel::shell
