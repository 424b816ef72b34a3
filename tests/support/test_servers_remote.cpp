// The Windows test binary's side of the control port (test_servers.h).
#include <cstdlib>

#include <httplib.h>

#include "support/test_servers.h"

namespace korvel::testing {

using json = nlohmann::json;

Result<json> ControlCall(const std::string& method, const std::string& path, const std::string& body,
                         const std::string& content_type, int timeout_seconds,
                         const std::multimap<std::string, std::string>& headers) {
  const char* address = std::getenv(kTestServersVariable);
  const std::string where = address != nullptr ? address : "";
  const size_t colon = where.rfind(':');
  if (colon == std::string::npos) {
    return Error(std::string("the test servers run on the Linux side, and ") + kTestServersVariable +
                 " does not say where: scripts/windows/test.sh starts them (korvel_imitations --control of "
                 "the Linux build) and sets it");
  }
  httplib::Client client(where.substr(0, colon), std::atoi(where.c_str() + colon + 1));
  // Connecting may take 10 s; the read timeout is per call, 30 s by default.
  client.set_connection_timeout(10, 0);
  client.set_read_timeout(timeout_seconds, 0);
  const httplib::Headers sent(headers.begin(), headers.end());
  // Any method other than GET and DELETE is sent as a POST carrying the body and content type.
  httplib::Result res = method == "GET"      ? client.Get(path, sent)
                        : method == "DELETE" ? client.Delete(path, sent)
                                             : client.Post(path, sent, body, content_type);
  const std::string what = "test servers: " + method + " " + path;
  // A transport failure and a non-200 answer give different errors; the latter keeps the body,
  // such as the control port's {"error": ...} object.
  if (!res) return Error(what + ": " + httplib::to_string(res.error()));
  if (res->status != 200) return Error(what + " -> " + std::to_string(res->status) + ": " + res->body);
  // An empty body, as the DELETE routes send, becomes a null JSON value.
  if (res->body.empty()) return json();
  // Parsed without exceptions; bad JSON shows up as a discarded value.
  auto answer = json::parse(res->body, nullptr, false);
  if (answer.is_discarded()) return Error(what + ": the answer is no JSON");
  return answer;
}

}  // namespace korvel::testing
