// Under Wine: the proxy runs on the Linux side (test_servers.h); this is the
// Windows test binary's handle on it.
#include <gtest/gtest.h>

#include "support/test_proxy.h"
#include "support/test_servers.h"

namespace korvel::testing {

using json = nlohmann::json;

TestProxy::TestProxy(std::string user, std::string password, int route_to)
    : user_(std::move(user)), password_(std::move(password)), route_to_(route_to) {
  const json asked{{"user", user_}, {"password", password_}, {"route_to", route_to_}};
  // The Linux side starts a proxy with the same settings; its id and port become this handle's.
  auto answer = ControlCall("POST", "/proxy", asked.dump(), "application/json");
  EXPECT_TRUE(answer.ok()) << answer.error().message();
  // On failure the test is marked failed and remote_id_ stays 0, so the destructor sends nothing.
  if (!answer.ok()) return;
  remote_id_ = answer->value("id", 0);
  port_ = answer->value("port", 0);
}

TestProxy::~TestProxy() {
  // An error from the delete is ignored.
  if (remote_id_ != 0) IgnoreError(ControlCall("DELETE", "/proxy/" + std::to_string(remote_id_)));
}

namespace {

json state(int id) {
  auto answer = ControlCall("GET", "/proxy/" + std::to_string(id));
  EXPECT_TRUE(answer.ok()) << answer.error().message();
  // A failed call yields an empty object, so Tunnels gives an empty list and Refused gives 0.
  return answer.ok() && answer->is_object() ? *answer : json::object();
}

}  // namespace

std::vector<std::string> TestProxy::Tunnels() const {
  // Each call asks the Linux side afresh; nothing is cached here.
  return state(remote_id_).value("tunnels", std::vector<std::string>{});
}

int TestProxy::Refused() const { return state(remote_id_).value("refused", 0); }

}  // namespace korvel::testing
