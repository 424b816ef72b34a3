#pragma once

#include <atomic>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/app.h"
#include "shell/runtime_script.h"
#include "shell/server.h"
#include "shell_test_util.h"

namespace korvel::shell::testing {

// What a sign-in address hands over: the session cookie ("name=value") and
// the call token found in the sign-in page.
struct Session {
  std::string cookie;
  std::string token;
};

// A started page server and a signed-in session for it.
class ServerFixture : public ::testing::Test {
 protected:
  explicit ServerFixture(ServerLimits limits = {}) : server(app, hub, limits) {}

  void SetUp() override {
    WindowHooks hooks;
    hooks.quit = [this] { ++quits; };
    server.SetWindowHooks(hooks);
    ASSERT_TRUE(server.Start().ok());
    auto session = SignIn(server.NewSignInAddress());
    cookie = session.cookie;
    token = session.token;
    ASSERT_FALSE(cookie.empty());
    ASSERT_EQ(token.size(), 64u);
  }
  void TearDown() override { server.Stop(std::chrono::seconds(2)); }

  // Follows a sign-in address; empty on refusal.
  Session SignIn(const std::string& address) {
    auto res = Client().Get(address.substr(address.find("/auth")).c_str());
    if (!res || res->status != 200) return {};
    auto set = res->get_header_value("Set-Cookie");
    Session s;
    s.cookie = set.substr(0, set.find(';'));
    std::string mark = std::string(kTokenStorageKey) + "\", \"";
    auto at = res->body.find(mark);
    if (at != std::string::npos) s.token = res->body.substr(at + mark.size(), 64);
    return s;
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", server.Port());
    c.set_read_timeout(30, 0);
    c.set_url_encode(false);  // targets are sent exactly as the page writes them
    return c;
  }
  // The cookie and the token, as the page's bridge sends them.
  httplib::Headers Auth(httplib::Headers extra = {}) {
    extra.emplace("Cookie", cookie);
    extra.emplace(kTokenHeaderName, token);
    return extra;
  }
  httplib::Result Call(const std::string& method, const std::string& body) {
    return Client().Post(("/api/call/" + method).c_str(), Auth(), body, "application/json");
  }

  EventHub hub;
  app::App app;
  Server server;
  std::string cookie, token;
  std::atomic<int> quits{0};
};

}  // namespace korvel::shell::testing
