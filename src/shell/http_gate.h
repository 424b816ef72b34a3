#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include <httplib.h>

namespace korvel::shell {

// What one page needs, and what anyone else on this machine may cost us
// before they have shown a session.
struct ServerLimits {
  size_t max_connections = 64;                        // open at once, all phases together
  std::chrono::milliseconds request_deadline{10000};  // from accept to the last byte of the request
  size_t max_request_line = 8192;
  size_t max_head_bytes = 16384;  // request line and headers together
  size_t max_header_count = 64;
  // Bound-call arguments: mostly a few lines of JSON, but starting a channel's
  // videos hands its whole listing back (tens of thousands of items, a few
  // hundred bytes each). Only the page's own calls, with the token, get a body read.
  size_t max_body = 16u << 20;
  int listen_backlog = 1024;
};

// The HTTP library's server with a gate in front of each connection: the
// request head is read here, within the deadline and the size limits, and
// only a complete head is handed to the library. Every connection carries one
// request and is closed after the answer, so nothing left unread can be taken
// for a next request.
//
// At the connection limit a new connection pushes out the oldest one that is
// still sending its head: a slow client loses its place to a quick one, so a
// crowd of slow connections cannot keep the page's own requests out. When
// every place holds a request being answered, the new connection is refused.
class GatedServer : public httplib::Server {
 public:
  explicit GatedServer(ServerLimits limits);
  // Binds like bind_to_any_port and then widens the listen queue.
  int BindLoopback(const std::string& host);
  // Ends every connection still sending its head (the server is stopping).
  void DropWaiting();
  size_t OpenConnections() const;

 private:
  struct Entry {
    uint64_t id;
    socket_t fd;
    bool reading_head;
    bool dropped;
  };
  bool process_and_close_socket(socket_t sock) override;
  uint64_t admit(socket_t fd);
  void headDone(uint64_t id);
  void release(uint64_t id);

  ServerLimits limits_;
  socket_t listen_fd_ = INVALID_SOCKET;
  mutable std::mutex mu_;
  std::list<Entry> open_;  // oldest first
  uint64_t next_id_ = 1;
};

}  // namespace korvel::shell
