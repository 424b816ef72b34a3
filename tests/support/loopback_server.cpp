/*
 * Runs a small HTTP/1.1 server on a loopback port for tests: an acceptor thread polls the
 * listening socket and a wake pipe, and starts one thread per accepted connection. Each connection
 * thread parses request heads, and serve then looks up the route under the shared mutex, decides
 * which Faults apply (failures, resets, stalls, a changed version, pacing) and writes the status
 * line, headers and a possibly ranged body. Routes, counters, the request log, the random
 * generator and the open sockets all sit in Impl behind that one mutex. The condition variable
 * lets every sleep end early once Stop sets the stopping flag; Stop is idempotent, and the
 * destructor calls it.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <list>
#include <random>
#include <set>
#include <thread>

namespace korvel::testing {

namespace {

// Lowers byte by byte through unsigned char, so bytes above 127 never reach tolower as negative
// values; used for header names and the Connection value.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips spaces, tabs, CR and LF from both ends; an all-blank value such as "Range:   " comes out
// as "", which callers treat as absent.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Statuses not listed still get the phrase "Status", so the status line keeps its three parts.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// "bytes=a-b" or "bytes=a-" against a size; false when absent or malformed.
bool parseRange(const std::string& h, int64_t size, int64_t* first, int64_t* last) {
  // Only "bytes=" ranges are read. A suffix range such as "bytes=-500" fails at dash == 0 and is
  // then treated as no range. For a list such as "bytes=0-1,5-6", stoll stops at the comma, giving
  // 0-1. Example: "bytes=100-" against 1000 bytes gives first 100 and last 999. A first > last or
  // first >= size passes through here and is answered with 416 by serve.
  if (h.rfind("bytes=", 0) != 0) return false;
  std::string range_text = h.substr(6);
  size_t dash = range_text.find('-');
  if (dash == std::string::npos || dash == 0) return false;
  try {
    *first = std::stoll(range_text.substr(0, dash));
    std::string rest = range_text.substr(dash + 1);
    *last = rest.empty() ? size - 1 : std::stoll(rest);
  } catch (...) {
    return false;
  }
  // An end past the body is clipped to its last byte: "bytes=0-5000" on 1000 bytes becomes 0-999.
  if (*last >= size) *last = size - 1;
  return true;
}

}  // namespace

// Takes the lower-case name because connection() lowers names as it parses; a missing header gives
// "".
std::string HttpRequest::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// One registered path; kind picks which of body, handler or to is used. The counters live on the
// route in the map and drive fail_times, reset_times, stall_times and new_version_after, while
// serve works on a copy taken under the mutex.
struct Route {
  enum class Kind { File, Handler, Redirect } kind = Kind::File;
  std::shared_ptr<const std::string> body;
  std::function<HttpResponse(const HttpRequest&)> handler;
  std::string to;
  int redirect_status = 302;
  std::optional<Faults> faults;
  std::shared_ptr<const std::string> new_body;  // the file after its change
  int failed = 0;                               // requests answered with the fail status so far
  int resets = 0;                               // responses reset so far
  int stalls = 0;                               // responses stalled so far
  int served = 0;                               // requests so far
};

// done is shared with the thread's lambda through shared_ptr, so the acceptor can see that a
// thread has finished and join it.
struct ConnThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// owner points back at the atomic counters kept on LoopbackServer; wake is a pipe that Stop writes
// to so the acceptor's poll returns.
struct LoopbackServer::Impl {
  LoopbackServer* owner = nullptr;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread acceptor;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, Route> routes;
  Faults faults;
  // A fixed seed makes the fail_ratio and reset_ratio draws repeat from run to run until SetSeed
  // changes it.
  std::mt19937_64 rng{12345};
  std::map<std::string, int64_t> counts;
  std::chrono::steady_clock::time_point total_due{};  // the shared pace of total_rate_bytes_per_sec
  int64_t total = 0;
  std::vector<HttpRequest> log;
  std::set<int> open_fds;
  std::list<ConnThread> conns;

  // Sleeps until `until`; false when the server is stopping.
  bool sleepUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock lk(mu);
    // wait_until returns the predicate, so negating it gives true only when the full time passed
    // without a stop.
    return !cv.wait_until(lk, until, [&] { return stopping; });
  }
  bool sleepFor(std::chrono::milliseconds d) {
    // A zero or negative wait is skipped but still reports stopping, so callers leave the same
    // way.
    if (d.count() <= 0) return !isStopping();
    return sleepUntil(std::chrono::steady_clock::now() + d);
  }
  bool isStopping() {
    std::lock_guard lk(mu);
    return stopping;
  }
  // Locked because all connection threads draw from the one rng.
  double random01() {
    std::lock_guard lk(mu);
    return std::uniform_real_distribution<double>(0, 1)(rng);
  }

  // With reset, SO_LINGER on with a zero timeout makes close send RST instead of FIN, so the
  // client sees a reset rather than a clean end. The fd leaves open_fds under the lock, so Stop's
  // shutdown pass skips it.
  void closeFd(int fd, bool reset) {
    std::lock_guard lk(mu);
    if (reset) {
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    open_fds.erase(fd);
    ::close(fd);
  }

  bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
      // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE; send then fails and the loop
      // returns false.
      ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        return false;
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // Keeps a connection open and silent until the peer closes it or the server stops.
  void stayQuiet(int fd) {
    // Polls every 50 ms so a stop is noticed. Incoming data is read and dropped, and only an
    // orderly close (recv gives 0), an error or a hangup counts as a silent drop; a server stop
    // counts nothing.
    char tmp[4096];
    while (!isStopping()) {
      pollfd p{fd, POLLIN, 0};
      int pr = ::poll(&p, 1, 50);
      if ((pr > 0 && ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT) == 0) ||
          (pr > 0 && (p.revents & (POLLERR | POLLHUP)) != 0)) {
        owner->silent_dropped_.fetch_add(1);
        return;
      }
    }
  }

  // Sends the body paced to `rate`; stops after `reset_at` bytes (returns false
  // then), or goes silent after `stall_at` bytes.
  bool sendBody(int fd, const std::string& body, size_t off, size_t len, int64_t rate, int64_t reset_at,
                int64_t stall_at = -1, int64_t total_rate = 0) {
    auto start = std::chrono::steady_clock::now();
    size_t sent = 0;
    // With a rate, a chunk is about a fiftieth of a second's worth, held between 4 KiB and 64 KiB:
    // rate 1,000,000 gives 20,000 bytes, rate 100,000 gives 4096. Without a rate, chunks are 256
    // KiB.
    const size_t chunk = rate > 0 ? std::max<size_t>(4096, std::min<size_t>(64 * 1024, rate / 50)) : 256 * 1024;
    while (sent < len) {
      // Checked before each chunk, so exactly stall_at bytes reach the client before it goes
      // quiet.
      if (stall_at >= 0 && static_cast<int64_t>(sent) >= stall_at) {
        stayQuiet(fd);
        return false;
      }
      size_t n = std::min(chunk, len - sent);
      // Chunks are cut so the stall and reset points fall on the byte: chunk 4096 with reset_at
      // 10000 sends 4096, 4096, 1808, then n is 0.
      if (stall_at >= 0 && static_cast<int64_t>(sent + n) > stall_at) n = static_cast<size_t>(stall_at) - sent;
      if (reset_at >= 0 && static_cast<int64_t>(sent + n) > reset_at) n = static_cast<size_t>(reset_at) - sent;
      if (n == 0) {
        // Let the client take what was sent before the reset throws it away.
        sleepFor(std::chrono::milliseconds(100));
        return false;
      }
      if (!sendAll(fd, body.data() + off + sent, n)) return false;
      sent += n;
      owner->bytes_sent_.fetch_add(static_cast<int64_t>(n));
      if (rate > 0) {
        // The deadline comes from the total sent since start, so slow sleeps do not add up: 20,000
        // bytes at 100,000 B/s are due 200 ms after start.
        auto due = start + std::chrono::microseconds(static_cast<int64_t>(sent) * 1000000 / rate);
        if (!sleepUntil(due)) return false;
      }
      if (total_rate > 0) {
        std::chrono::steady_clock::time_point due;
        {
          std::lock_guard lk(mu);
          // Each chunk pushes the shared deadline on by its own length, counting from now when the
          // deadline has passed, so idle time earns no burst. Two 10,000-byte chunks at 100,000
          // B/s total get deadlines 100 ms and 200 ms ahead.
          total_due = std::max(total_due, std::chrono::steady_clock::now()) +
                      std::chrono::microseconds(static_cast<int64_t>(n) * 1000000 / total_rate);
          due = total_due;
        }
        if (!sleepUntil(due)) return false;
      }
    }
    // False only when the reset point lay inside the body; a reset_after_bytes at or past the
    // length lets the body finish and returns true.
    return !(reset_at >= 0 && static_cast<int64_t>(sent) >= reset_at && reset_at < static_cast<int64_t>(len));
  }

  // Answers one request; false when the connection must end (reset, close or error).
  bool serve(int fd, const HttpRequest& req, bool* reset) {
    // Route state is read and its counters bumped under one lock, which is released before any
    // sleeping or sending so other connections are not held up.
    Route route;
    Faults f;
    bool found = false;
    bool fail = false;
    bool do_reset_fixed = false;
    bool do_stall = false;
    int version = 1;
    {
      std::lock_guard lk(mu);
      // Unmatched paths are counted and logged too, so Requests includes 404s.
      ++counts[req.path];
      ++total;
      log.push_back(req);
      auto it = routes.find(req.path);
      if (it != routes.end()) {
        found = true;
        // A route's own Faults replace the server-wide ones as a whole, not field by field.
        f = it->second.faults.value_or(faults);
        ++it->second.served;
        // served was just bumped: with new_version_after 2, requests 1 and 2 get version 1 and
        // request 3 onward version 2.
        if (f.new_version_after >= 0 && it->second.served > f.new_version_after) version = 2;
        // A stall is counted even when this request then fails; a failed answer never stalls,
        // since stall_at needs !fail.
        if (f.stall_after_bytes >= 0 && (f.stall_times < 0 || it->second.stalls < f.stall_times)) {
          ++it->second.stalls;
          do_stall = true;
        }
        // With the default fail_times 0 nothing fails here; -1 fails every request.
        if (f.fail_times < 0 || it->second.failed < f.fail_times) {
          ++it->second.failed;
          fail = true;
        }
        if (!fail && f.reset_after_bytes >= 0 && (f.reset_times < 0 || it->second.resets < f.reset_times)) {
          ++it->second.resets;
          do_reset_fixed = true;
        }
        // The copy holds the shared body, which stays alive even if AddFile replaces the route
        // meanwhile.
        route = it->second;
      } else {
        f = faults;
      }
    }
    // The delay applies to 404s as well; a stop during it ends the connection unanswered.
    if (!sleepFor(f.first_byte_delay)) return false;
    // The random failure is drawn outside the counters, so it uses up no fail_times.
    if (!fail && f.fail_ratio > 0 && random01() < f.fail_ratio) fail = true;

    HttpResponse resp;
    // Points at resp.body by default; file routes point it at the shared file body instead of
    // copying it.
    const std::string* body = &resp.body;
    size_t off = 0;
    size_t len = 0;
    if (!found) {
      resp.status = 404;
      resp.body = "not found";
    } else if (fail) {
      resp.status = f.fail_status;
      resp.body = "injected failure";
      if (!f.retry_after.empty()) resp.headers.emplace_back("Retry-After", f.retry_after);
    } else if (route.kind == Route::Kind::Redirect) {
      resp.status = route.redirect_status;
      resp.headers.emplace_back("Location", route.to);
    } else if (route.kind == Route::Kind::Handler) {
      // The handler sets its own status and headers; the route's delay, failure, pacing and resets
      // still apply.
      resp = route.handler(req);
    } else {
      body = route.body.get();
      if (version == 2) {
        std::lock_guard lk(mu);
        auto& r = routes[req.path];
        // The changed body is built once, on first need, and stored on the route in the map for
        // later requests.
        if (!r.new_body) r.new_body = std::make_shared<const std::string>(LoopbackServer::NewVersion(*r.body));
        route.new_body = r.new_body;
        body = route.new_body.get();
      }
      int64_t size = static_cast<int64_t>(body->size());
      int64_t first = 0, last = size - 1;
      std::string range = req.Header("range");
      bool ranged = !range.empty() && parseRange(range, size, &first, &last);
      bool probe = range == "bytes=0-0";
      // Ignore, and IgnoreUnlessProbe for anything but "bytes=0-0", turn a valid range into a 200
      // with the whole body.
      if (ranged && (f.range == RangeMode::Ignore || (f.range == RangeMode::IgnoreUnlessProbe && !probe)))
        ranged = false;
      // For 1000 bytes the tag is "v1-1000"; it changes with the version, so an If-Range naming
      // the old tag gets the whole new file.
      const std::string etag = "\"v" + std::to_string(version) + "-" + std::to_string(size) + "\"";
      const std::string modified = version == 1 ? "Mon, 07 Dec 2026 10:00:00 GMT" : "Mon, 14 Dec 2026 10:00:00 GMT";
      // If-Range: the range only while the object is still the one named.
      std::string if_range = req.Header("if-range");
      if (ranged && !if_range.empty() && if_range != etag && if_range != modified) ranged = false;
      resp.headers.emplace_back("Accept-Ranges", "bytes");
      resp.headers.emplace_back("ETag", etag);
      resp.headers.emplace_back("Last-Modified", modified);
      if (ranged && (first > last || first >= size)) {
        resp.status = 416;
        resp.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      } else if (ranged) {
        resp.status = 206;
        std::string cr = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/";
        if (f.range == RangeMode::StarTotal) {
          cr += "*";
        } else if (f.range == RangeMode::WrongContentRange && !probe) {
          // Range 100-199 of 1000 bytes is announced as "bytes 101-200/1007" while bytes 100-199
          // are sent.
          cr = "bytes " + std::to_string(first + 1) + "-" + std::to_string(last + 1) + "/" + std::to_string(size + 7);
        } else {
          cr += std::to_string(size);
        }
        resp.headers.emplace_back("Content-Range", cr);
        off = static_cast<size_t>(first);
        len = static_cast<size_t>(last - first + 1);
      } else {
        len = body->size();
      }
    }
    // For 404s, failures, redirects and handler answers the body is resp.body, so its length is
    // taken here, after the handler filled it.
    if (body == &resp.body) len = resp.body.size();

    int64_t reset_at = -1;
    if (!fail && do_reset_fixed) reset_at = f.reset_after_bytes;
    int64_t stall_at = !fail && do_stall ? f.stall_after_bytes : -1;
    int64_t rate = f.rate_bytes_per_sec;
    // Rate 400,000 with slow_factor 4 paces connection 3 at 100,000 when slow_connection is 3;
    // max(1, …) keeps a factor of 0 from dividing by zero.
    if (rate > 0 && f.slow_connection > 0 && req.connection == f.slow_connection) rate /= std::max(1, f.slow_factor);
    // Used only when no fixed reset was chosen; a 1000-byte body resets after 500 bytes.
    if (!fail && reset_at < 0 && f.reset_ratio > 0 && len > 1 && random01() < f.reset_ratio) {
      reset_at = static_cast<int64_t>(len / 2);
    }
    // An unsized body can only end by closing, so such an answer never keeps the connection.
    bool keep = f.keep_alive && lower(req.Header("connection")) != "close" && !resp.unsized;

    std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
    bool has_type = false;
    for (const auto& [n, v] : resp.headers) {
      head += n + ": " + v + "\r\n";
      if (lower(n) == "content-type") has_type = true;
    }
    // The default type is added only when no header named one.
    if (!has_type) head += "Content-Type: application/octet-stream\r\n";
    if (!resp.unsized) head += "Content-Length: " + std::to_string(len) + "\r\n";
    head += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!sendAll(fd, head.data(), head.size())) return false;
    // HEAD gets the headers, including the would-be Content-Length, and no body.
    if (req.method != "HEAD" && len > 0) {
      if (!sendBody(fd, *body, off, len, rate, reset_at, stall_at, f.total_rate_bytes_per_sec)) {
        *reset = reset_at >= 0 && !f.cut_gracefully;
        return false;
      }
    }
    return keep;
  }

  void connection(int fd, int index) {
    // connect_delay comes from the server-wide faults, since no route is known before the first
    // request is read.
    Faults global;
    {
      std::lock_guard lk(mu);
      global = faults;
    }
    bool reset = false;
    if (sleepFor(global.connect_delay)) {
      std::string buf;
      char tmp[16384];
      for (;;) {
        size_t end;
        // Bytes past the blank line stay in buf for the next request on the same connection.
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
          pollfd p{fd, POLLIN, 0};
          int pr = ::poll(&p, 1, 100);
          if (isStopping()) goto done;
          if (pr <= 0) continue;
          ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
          if (r <= 0) goto done;
          buf.append(tmp, static_cast<size_t>(r));
          // A head over 1 MiB ends the connection.
          if (buf.size() > 1 << 20) goto done;
        }
        HttpRequest req;
        req.received = std::chrono::steady_clock::now();
        req.connection = index;
        std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);
        size_t line_end = head.find("\r\n");
        std::string line = head.substr(0, line_end);
        size_t sp1 = line.find(' ');
        size_t sp2 = line.rfind(' ');
        // A request line without two spaces ends the connection unanswered.
        if (sp1 == std::string::npos || sp2 <= sp1) goto done;
        req.method = line.substr(0, sp1);
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        // The query is dropped so routes match whatever it holds.
        req.path = req.target.substr(0, req.target.find('?'));
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
          size_t e = head.find("\r\n", pos);
          if (e == std::string::npos) e = head.size();
          std::string h = head.substr(pos, e - pos);
          size_t colon = h.find(':');
          // Names are trimmed and lowered, a repeated header keeps its last value, and lines
          // without a colon are ignored.
          if (colon != std::string::npos) req.headers[lower(trim(h.substr(0, colon)))] = trim(h.substr(colon + 1));
          pos = e + 2;
        }
        int now = owner->in_flight_.fetch_add(1) + 1;
        int prev = owner->max_in_flight_.load();
        // compare_exchange_weak reloads prev on failure, so the loop ends once this thread or
        // another has recorded a value at least as high.
        while (now > prev && !owner->max_in_flight_.compare_exchange_weak(prev, now)) {
        }
        // in_flight_ covers the whole answer, delays and pacing included.
        bool keep = serve(fd, req, &reset);
        owner->in_flight_.fetch_sub(1);
        if (!keep) break;
      }
    }
  done:
    // Every exit path passes here, so the fd is closed once and leaves open_fds.
    closeFd(fd, reset);
  }

  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Any event on the wake pipe, or the flag, ends accepting.
      if (p[1].revents != 0 || isStopping()) return;
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      int one = 1;
      // TCP_NODELAY sends small heads and paced chunks at once instead of waiting to merge them.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Numbered from 1 in order of acceptance, which is what slow_connection and
      // HttpRequest::connection compare against.
      int index = static_cast<int>(owner->connections_.fetch_add(1) + 1);
      std::lock_guard lk(mu);
      // Checked under the lock Stop uses, so a socket accepted after Stop's shutdown pass is
      // closed here instead of getting a thread.
      if (stopping) {
        ::close(fd);
        return;
      }
      // Reap finished connections so long runs do not pile up threads.
      for (auto it = conns.begin(); it != conns.end();) {
        if (it->done->load()) {
          it->thread.join();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      open_fds.insert(fd);
      // std::list keeps this reference valid while other nodes are erased by later reaping.
      ConnThread& ct = conns.emplace_back();
      auto done = ct.done;
      ct.thread = std::thread([this, fd, done, index] {
        connection(fd, index);
        done->store(true);
      });
    }
  }
};

// Binding port 0 lets the system pick a free port, read back with getsockname; a bind or listen
// failure aborts, as no test could run.
LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // The backlog of 512 holds many connections opened at once by parallel transfers.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 512) != 0) {
    std::perror("loopback server");
    std::abort();
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  impl_->listen_fd = fd;
  // O_CLOEXEC, like SOCK_CLOEXEC above, keeps the descriptors out of programs a test starts.
  if (::pipe2(impl_->wake, O_CLOEXEC) != 0) std::abort();
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

LoopbackServer::~LoopbackServer() { Stop(); }

// Order matters: set the flag and shut sockets down, wake the sleepers, wake and join the acceptor
// so no new threads start, then join the connection threads and close the listener and pipe. A
// second call returns at the flag check.
void LoopbackServer::Stop() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // shutdown rather than close makes blocked recv and send return, while each thread still
    // closes its own fd.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  char c = 1;
  if (::write(impl_->wake[1], &c, 1) < 0) {
    // the acceptor also sees the stop flag on its next wake-up
  }
  impl_->acceptor.join();
  // Swapped out under the lock and joined outside it, since connection threads take the mutex as
  // they finish.
  std::list<ConnThread> conns;
  {
    std::lock_guard lk(impl_->mu);
    conns.swap(impl_->conns);
  }
  for (auto& ct : conns) ct.thread.join();
  ::close(impl_->listen_fd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

std::string LoopbackServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string LoopbackServer::url(const std::string& path) const { return base() + path; }

// Replaces any route at the path, its served, failed, reset and stall counts included.
void LoopbackServer::AddFile(const std::string& path, std::string body, std::optional<Faults> faults) {
  Route r;
  r.kind = Route::Kind::File;
  r.body = std::make_shared<const std::string>(std::move(body));
  r.faults = faults;
  std::lock_guard lk(impl_->mu);
  impl_->routes[path] = std::move(r);
}

void LoopbackServer::AddHandler(const std::string& path, std::function<HttpResponse(const HttpRequest&)> fn,
                                std::optional<Faults> faults) {
  Route r;
  r.kind = Route::Kind::Handler;
  r.handler = std::move(fn);
  r.faults = faults;
  std::lock_guard lk(impl_->mu);
  impl_->routes[path] = std::move(r);
}

void LoopbackServer::AddRedirect(const std::string& from, const std::string& to, int status) {
  Route r;
  r.kind = Route::Kind::Redirect;
  r.to = to;
  r.redirect_status = status;
  // An empty Faults means server-wide faults never apply to a redirect, apart from connect_delay.
  r.faults = Faults{};
  std::lock_guard lk(impl_->mu);
  impl_->routes[from] = std::move(r);
}

// Applies from the next request on to routes without their own faults; route counters are kept.
void LoopbackServer::SetFaults(const Faults& f) {
  std::lock_guard lk(impl_->mu);
  impl_->faults = f;
}

// Flipping every bit changes every byte while keeping the size.
std::string LoopbackServer::NewVersion(const std::string& body) {
  std::string changed = body;
  for (char& c : changed) c = static_cast<char>(~c);
  return changed;
}

void LoopbackServer::SetSeed(uint64_t seed) {
  std::lock_guard lk(impl_->mu);
  impl_->rng.seed(seed);
}

int64_t LoopbackServer::Requests(const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  // An empty path gives the total over every path, matched or not.
  if (path.empty()) return impl_->total;
  auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}

std::vector<HttpRequest> LoopbackServer::Log() const {
  std::lock_guard lk(impl_->mu);
  // Returns a copy, so callers can read it while requests keep arriving.
  return impl_->log;
}

// The per-route counters that drive fail_times, reset_times, stall_times and new_version_after are
// kept, as is in_flight_. Connection numbering restarts at 1.
void LoopbackServer::ResetCounters() {
  std::lock_guard lk(impl_->mu);
  impl_->counts.clear();
  impl_->total = 0;
  impl_->log.clear();
  connections_ = 0;
  max_in_flight_ = 0;
  silent_dropped_ = 0;
  bytes_sent_ = 0;
}

}  // namespace korvel::testing
