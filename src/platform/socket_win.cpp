/*
 * Carries out the socket calls declared in socket.h with Winsock, casting the SocketHandle back to
 * SOCKET on each call and returning Winsock's result as it comes. Unlike the POSIX version,
 * WaitSocket makes one WSAPoll call with no retry loop.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/socket.h"
#include "platform/socket_address_internal.h"

namespace korvel::platform {

int WaitSocket(SocketHandle socket, SocketWait what, int timeout_ms) {
  WSAPOLLFD p{};
  // SocketHandle is a uintptr_t here, wide enough to hold a SOCKET.
  p.fd = static_cast<SOCKET>(socket);
  p.events = what == SocketWait::Readable ? POLLIN : POLLOUT;
  return ::WSAPoll(&p, 1, timeout_ms);
}

std::ptrdiff_t ReceiveSome(SocketHandle socket, char* buf, size_t size) {
  // Winsock takes the buffer length as an int.
  return ::recv(static_cast<SOCKET>(socket), buf, static_cast<int>(size), 0);
}

// Windows raises no signal for a closed connection.
std::ptrdiff_t SendSome(SocketHandle socket, const char* data, size_t size) {
  return ::send(static_cast<SOCKET>(socket), data, static_cast<int>(size), 0);
}

void ShutdownSocket(SocketHandle socket, bool receiving_too) {
  ::shutdown(static_cast<SOCKET>(socket), receiving_too ? SD_BOTH : SD_SEND);
}

// A Winsock socket is closed with closesocket, not with the C runtime's close.
void CloseSocket(SocketHandle socket) { ::closesocket(static_cast<SOCKET>(socket)); }

void SetListenBacklog(SocketHandle socket, int backlog) { ::listen(static_cast<SOCKET>(socket), backlog); }

void SocketAddress(SocketHandle socket, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  // Winsock wants the length as an int where POSIX uses socklen_t.
  int len = sizeof addr;
  int r = peer ? ::getpeername(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&addr), &len)
               : ::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&addr), &len);
  // On failure `ip` and `port` keep whatever the caller put in them.
  if (r != 0) return;
  ReadSocketAddress(addr, ip, port);
}

}  // namespace korvel::platform
