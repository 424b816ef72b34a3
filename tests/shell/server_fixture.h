#pragma once

#include <atomic>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/app.h"
#include "shell/server.h"
#include "shell_test_util.h"

namespace korvel::shell::testing {

// A started page server and a signed-in session cookie for it.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    WindowHooks hooks;
    hooks.quit = [this] { ++quits; };
    server.SetWindowHooks(hooks);
    ASSERT_TRUE(server.Start().ok());
    cookie = SignIn(server.NewSignInAddress());
    ASSERT_FALSE(cookie.empty());
  }
  void TearDown() override { server.Stop(std::chrono::seconds(2)); }

  // Follows a sign-in address; returns the "name=value" of the cookie it sets.
  std::string SignIn(const std::string& address) {
    auto res = Client().Get(address.substr(address.find("/auth")).c_str());
    if (!res || res->status != 200) return "";
    auto set = res->get_header_value("Set-Cookie");
    return set.substr(0, set.find(';'));
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", server.Port());
    c.set_read_timeout(30, 0);
    c.set_url_encode(false);  // targets are sent exactly as the page writes them
    return c;
  }
  httplib::Headers Auth(httplib::Headers extra = {}) {
    extra.emplace("Cookie", cookie);
    return extra;
  }
  httplib::Result Call(const std::string& method, const std::string& body) {
    return Client().Post(("/api/call/" + method).c_str(), Auth(), body, "application/json");
  }

  app::App app;
  Server server{app};
  std::string cookie;
  std::atomic<int> quits{0};
};

}  // namespace korvel::shell::testing
