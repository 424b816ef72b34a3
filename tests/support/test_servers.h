#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace korvel::testing {

// The Windows suites run under Wine, which shares the Linux side's network:
// their service imitations and proxies are started on the Linux side by
// `korvel_imitations --control`, on request through a plain HTTP control port
// on 127.0.0.1. A Windows test binary finds that port in this variable
// ("127.0.0.1:<port>", set by scripts/windows/test.sh); there ServiceImitation
// and TestProxy are handles on servers started through it.
inline constexpr const char* kTestServersVariable = "KORVEL_TEST_SERVERS";

// The control port's requests (JSON answers):
//   POST   /imitation            ImitationOptions as JSON  -> {"id", "port", "ca"} (the CA in PEM)
//   DELETE /imitation/<id>
//   POST   /imitation/<id>/answer  the body as it is; X-Host, X-Path, X-Status, Content-Type
//   POST   /imitation/<id>/vk-check  "0", "1" or "2" (VKCheck in order)
//   GET    /imitation/<id>/requests  -> [{"host", "target", "referer", "user_agent", "range", "cookie"}]
//   POST   /proxy                {"user", "password", "route_to"} -> {"id", "port"}
//   GET    /proxy/<id>           -> {"tunnels": [...], "refused": n}
//   DELETE /proxy/<id>

#ifdef _WIN32
// One request to the control port; its JSON answer (null when empty). Fails
// with what to do when the variable is not set.
Result<nlohmann::json> ControlCall(const std::string& method, const std::string& path, const std::string& body = "",
                                   const std::string& content_type = "", int timeout_seconds = 30,
                                   const std::multimap<std::string, std::string>& headers = {});
#else
// The control port on the Linux side: serves until destroyed, and ends every
// server it started then.
class TestServersControl {
 public:
  static Result<std::unique_ptr<TestServersControl> > Start();
  ~TestServersControl();
  TestServersControl(const TestServersControl&) = delete;
  TestServersControl& operator=(const TestServersControl&) = delete;
  int port() const { return port_; }

  struct Impl;

 private:
  TestServersControl() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};
#endif

}  // namespace korvel::testing
