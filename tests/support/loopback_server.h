#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvel::testing {

// How a served file answers a "Range" request.
enum class RangeMode {
  Honor,              // 206 with a correct Content-Range
  Ignore,             // 200 with the whole file
  IgnoreUnlessProbe,  // 206 for "bytes=0-0" only, 200 with the whole file otherwise (inconsistent server)
  StarTotal,          // 206 whose Content-Range ends in "/*"
  WrongContentRange,  // like Honor for "bytes=0-0"; other ranges get a Content-Range naming other bytes
};

// Misbehaviour of a route (or of the whole server). Durations and rates apply
// per request/connection, as a video CDN behaves.
struct Faults {
  std::chrono::milliseconds first_byte_delay{0};  // wait before the status line
  std::chrono::milliseconds connect_delay{0};     // wait before reading a new connection's first request
  int64_t rate_bytes_per_sec = 0;                 // per-connection body rate cap; 0 = unlimited
  int64_t reset_after_bytes = -1;                 // send this many body bytes, then reset the connection
  int reset_times = -1;                           // how many requests get that reset; -1 = all
  int fail_times = 0;                             // answer this many requests with fail_status first (-1 = all)
  int fail_status = 503;
  double fail_ratio = 0;   // fraction of requests answered with fail_status, at random
  double reset_ratio = 0;  // fraction of responses reset halfway through the body, at random
  RangeMode range = RangeMode::Honor;
  bool keep_alive = true;
  bool cut_gracefully = false;     // end a cut-off body with a normal close (a short body), not a reset
  std::string retry_after;         // Retry-After sent with every injected failure, when not empty
  int64_t stall_after_bytes = -1;  // send this many body bytes, then go silent with the connection open
  int stall_times = -1;            // how many requests stall that way; -1 = all
  int new_version_after = -1;      // a file changes (other bytes, ETag and date) after this many requests
  int slow_connection = 0;         // the n-th connection accepted (from 1) is paced at rate / slow_factor
  int slow_factor = 4;
  int64_t total_rate_bytes_per_sec = 0;  // a cap on all connections together; 0 = none
};

struct HttpRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::string path;                            // without the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::chrono::steady_clock::time_point received;
  int connection = 0;  // which connection carried it, counted from 1 in order of acceptance
  std::string Header(const std::string& lower_name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool unsized = false;  // no Content-Length: the body ends when the connection closes
};

// An HTTP/1.1 server on 127.0.0.1 with a random port, in this process, with
// knobs for the faults a transfer engine must survive. Thread-safe.
class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string base() const;                        // "http://127.0.0.1:<port>"
  std::string url(const std::string& path) const;  // base() + path

  // A static body at `path`, served with Range support, Content-Length, an
  // ETag and a Last-Modified date (which If-Range is checked against).
  void AddFile(const std::string& path, std::string body, std::optional<Faults> faults = std::nullopt);
  // Any answer, computed per request (served after the route's faults).
  void AddHandler(const std::string& path, std::function<HttpResponse(const HttpRequest&)> fn,
                  std::optional<Faults> faults = std::nullopt);
  void AddRedirect(const std::string& from, const std::string& to, int status = 302);
  // Server-wide faults for routes without their own (and for connection set-up).
  void SetFaults(const Faults& f);
  // The body a file with `new_version_after` changes to.
  static std::string NewVersion(const std::string& body);
  // Seed of the random faults.
  void SetSeed(uint64_t seed);

  // Counters. `path` empty counts every path.
  int64_t Requests(const std::string& path = "") const;
  int64_t Connections() const { return connections_.load(); }
  int MaxConcurrent() const { return max_in_flight_.load(); }
  int InFlight() const { return in_flight_.load(); }
  // Stalled answers (stall_after_bytes) whose client gave up and closed the connection.
  int64_t SilentDropped() const { return silent_dropped_.load(); }
  // Body bytes sent, every answer counted.
  int64_t BytesSent() const { return bytes_sent_.load(); }
  std::vector<HttpRequest> Log() const;
  void ResetCounters();

  // Stops accepting and ends every connection; the destructor does it too.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int64_t> connections_{0};
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<int64_t> silent_dropped_{0};
  std::atomic<int64_t> bytes_sent_{0};
};

}  // namespace korvel::testing
