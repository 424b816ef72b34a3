#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvel::platform {

// A connected socket as the system names it (the HTTP library's socket_t).
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

enum class SocketWait { Readable, Writable };

// Waits up to `timeout_ms` for the socket: above 0 when it is ready, 0 when
// the time ran out, below 0 on an error. A wait a signal breaks goes on.
int WaitSocket(SocketHandle socket, SocketWait what, int timeout_ms);
// What one receive gives: the byte count, 0 when the peer has closed, below
// 0 on an error.
std::ptrdiff_t ReceiveSome(SocketHandle socket, char* buf, size_t size);
// What one send takes, as ReceiveSome. A peer that has gone is an error
// value, never a signal.
std::ptrdiff_t SendSome(SocketHandle socket, const char* data, size_t size);
// Ends sending, or sending and receiving both.
void ShutdownSocket(SocketHandle socket, bool receiving_too);
void CloseSocket(SocketHandle socket);
// Lets up to `backlog` connections wait to be accepted on a listening socket.
void SetListenBacklog(SocketHandle socket, int backlog);
// The address and port of the socket's peer (`peer`) or its own end; left
// as they are when the system cannot tell.
void SocketAddress(SocketHandle socket, bool peer, std::string& ip, int& port);

}  // namespace korvel::platform
