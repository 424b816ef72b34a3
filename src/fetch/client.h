#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "fetch/io.h"

namespace korvel::fetch {

// The browser this client presents itself as.
inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";

// Largest answer of a service (a page, a player's JSON) that GetBytes takes;
// a longer one is an error, not read into memory.
inline constexpr int64_t kMaxAnswerBytes = 4LL * 1024 * 1024;

// A GET request. Header names are matched without regard to case; setting a
// header replaces any earlier value.
struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // A transfer that receives nothing for this long (headers or body) fails
  // with "no data for ..."; zero waits for ever.
  std::chrono::milliseconds stall_timeout{0};
  // Open a connection of its own rather than reuse a kept one (a retry after
  // a failure that may have been the connection's).
  bool fresh_connection = false;

  void SetHeader(const std::string& name, const std::string& value);
  std::string Header(const std::string& name) const;  // empty when absent
};

// A GET for `url` with the browser-like headers and, when not empty, the
// referer. A URL that does not parse gives the parser's error.
Result<Request> NewRequest(const CancelToken& ctx, const std::string& url, const std::string& referer);

// An answer whose headers have arrived; the body is read through Read. The
// transfer stays bound to the token it was sent with: ending the token ends
// the read within moments. Destroying the response closes the body.
class Response : public ByteSource {
 public:
  struct Transfer;
  explicit Response(std::unique_ptr<Transfer> t);
  ~Response() override;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status() const;
  // The value of a header of the final answer (after redirects); empty when absent.
  std::string Header(const std::string& name) const;
  // Every Set-Cookie value of the answers on the way, redirects included
  // (this client keeps no cookies itself).
  std::vector<std::string> SetCookies() const;
  // The address that gave the final answer (after redirects).
  std::string URL() const;
  // Content-Length of the answer, or -1 when unknown.
  int64_t ContentLength() const;

  ReadResult Read(char* buf, size_t cap) override;
  // Pushes the body straight from the receive buffer, as it arrives.
  std::optional<Error> Push(const ChunkFn& fn) override;

 private:
  std::unique_ptr<Transfer> t_;
};

// Sends the request through the shared client (one attempt, redirects
// followed). Fails on transport errors only; any status is a response.
Result<std::unique_ptr<Response>> Send(const CancelToken& ctx, const Request& req);

// Whole body into memory: up to 3 attempts (waits of 300 and 600 ms). A body
// longer than `max_bytes` fails ("GET <url>: answer larger than N bytes")
// without another attempt. Errors carry no prefix, e.g. "GET <url> -> 404".
Result<std::string> GetBytes(const CancelToken& ctx, const std::string& url, const std::string& referer,
                             int64_t max_bytes = kMaxAnswerBytes);
// One attempt of GetBytes.
Result<std::string> getBytesOnce(const CancelToken& ctx, const std::string& url, const std::string& referer,
                                 int64_t max_bytes = kMaxAnswerBytes);

// Diagnostic routing of the shared client. Read once from the environment on
// first use:
//   KORVEL_CONNECT_TO  "HOST1:PORT1:HOST2:PORT2[,...]" — connect to HOST2:PORT2
//                      whenever HOST1:PORT1 is asked for (names and TLS stay HOST1's);
//   KORVEL_CA_FILE     a PEM file of extra trusted certificates, added to the
//                      system's trust store.
struct ClientOptions {
  std::vector<std::string> connect_to;
  std::string extra_ca_file;
};
ClientOptions ClientOptionsFromEnv();
// Replaces the routing for requests started from now on (tests use this in
// place of the environment). Fails when the CA file cannot be read.
Status ConfigureClient(const ClientOptions& opts);

}  // namespace korvel::fetch
