/*
 * Carries out the socket calls declared in socket.h on a POSIX system, each one passed straight to
 * poll, recv, send, shutdown, close, listen, getpeername or getsockname, with the system's result
 * handed back unchanged.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket.h"
#include "platform/socket_address_internal.h"

namespace korvel::platform {

int WaitSocket(SocketHandle socket, SocketWait what, int timeout_ms) {
  pollfd p{};
  p.fd = socket;
  p.events = what == SocketWait::Readable ? POLLIN : POLLOUT;
  int r;
  // A poll broken by a signal is started again with the full `timeout_ms`, so the whole wait can
  // run longer than asked.
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r;
}

std::ptrdiff_t ReceiveSome(SocketHandle socket, char* buf, size_t size) { return ::recv(socket, buf, size, 0); }

std::ptrdiff_t SendSome(SocketHandle socket, const char* data, size_t size) {
  // MSG_NOSIGNAL makes a send to a closed peer return -1 with EPIPE instead of raising SIGPIPE.
  return ::send(socket, data, size, MSG_NOSIGNAL);
}

void ShutdownSocket(SocketHandle socket, bool receiving_too) {
  ::shutdown(socket, receiving_too ? SHUT_RDWR : SHUT_WR);
}

void CloseSocket(SocketHandle socket) { ::close(socket); }

void SetListenBacklog(SocketHandle socket, int backlog) { ::listen(socket, backlog); }

void SocketAddress(SocketHandle socket, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int r = peer ? ::getpeername(socket, reinterpret_cast<sockaddr*>(&addr), &len)
               : ::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len);
  // On failure `ip` and `port` keep whatever the caller put in them.
  if (r != 0) return;
  ReadSocketAddress(addr, ip, port);
}

}  // namespace korvel::platform
