// Requests through a proxy: HTTP CONNECT and SOCKS5 on loopback, with a user
// and password, carrying a probe and a download to the service imitations.

#include <filesystem>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "fetch/client.h"
#include "fetch/proxy.h"
#include "pipeline/download.h"
#include "pipeline/probe.h"
#include "support/routed_imitation.h"
#include "support/sandbox.h"
#include "support/service_imitation.h"
#include "support/test_proxy.h"

namespace korvel::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::ImitationLinks;
using testing::ServiceImitation;
using testing::TestProxy;

constexpr const char* kUser = "ivan";
constexpr const char* kPassword = "s3cret:пароль@x";

class ProxyTest : public ::testing::Test {
 protected:
#ifdef _WIN32
  // Only probes go through the proxy here: the imitation needs no media.
  static void SetUpTestSuite() { imitation_ = testing::StartRoutedImitation({.make_media = false}); }
#else
  static void SetUpTestSuite() { imitation_ = testing::StartRoutedImitation({.make_media = true, .seconds = 1}); }
#endif
  static void TearDownTestSuite() { testing::StopRoutedImitation(imitation_); }
  void TearDown() override { fetch::SetProxy({}); }

  static ServiceImitation* imitation_;
  korvel::testing::Sandbox sandbox_;
};
ServiceImitation* ProxyTest::imitation_ = nullptr;

#ifndef _WIN32
// The download ends in FFmpeg, which has no Windows build here.

// Everything a download tells the page, as text.
std::string eventsText(const std::vector<Event>& events) {
  std::string all;
  for (const auto& e : events) all += e.type + " " + e.stage + " " + e.message + " " + e.path + "\n";
  return all;
}

TEST_F(ProxyTest, HttpAndSocks5CarryAProbeAndADownload) {
  TestProxy proxy(kUser, kPassword, imitation_->port());
  ASSERT_GT(proxy.port(), 0);
  for (const std::string scheme : {"http", "socks5"}) {
    auto parsed = fetch::ParseProxy(scheme + "://127.0.0.1:" + std::to_string(proxy.port()));
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    fetch::SetProxy({parsed->address, kUser, kPassword});
    size_t before = proxy.Tunnels().size();

    auto probed = Probe(CancelToken(), ImitationLinks::Rutube());
    ASSERT_TRUE(probed.ok()) << scheme << ": " << probed.error().message();
    EXPECT_EQ(probed->title, "Закат над Волгой");

    std::vector<Event> events;
    DownloadRequest req{.job_id = "job-" + scheme,
                        .url = ImitationLinks::VK(),
                        .format_id = "v480",
                        .kind = "video",
                        .output_dir = (sandbox_.root() / scheme).string(),
                        .streams = 4};
    auto ways = DefaultDownloadWays();
    ways.ytdlp_available = [](const CancelToken&) { return false; };
    std::mutex mu;
    RunDownload(
        {}, req, 4,
        [&](Event e) {
          std::lock_guard lk(mu);
          events.push_back(std::move(e));
        },
        ways);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, "done") << scheme << ": " << eventsText(events);
    EXPECT_TRUE(fs::exists(events.back().path)) << events.back().path;
    EXPECT_EQ(eventsText(events).find("s3cret"), std::string::npos);
    // The tunnels went through this proxy, to the services' own addresses.
    EXPECT_GT(proxy.Tunnels().size(), before + 1) << scheme;
  }
  EXPECT_EQ(proxy.Refused(), 0);
}
#endif

// A proxy that cannot be reached, or that refuses the credentials, is named
// as the failure, not the service; the password is in no error.
TEST_F(ProxyTest, AFailingProxyIsItsOwnError) {
  TestProxy proxy(kUser, kPassword, imitation_->port());
  int closed_port = 0;
  {
    TestProxy gone;
    closed_port = gone.port();
  }
  struct Case {
    std::string address, user, password;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port), kUser, kPassword},
      {"socks5h://127.0.0.1:" + std::to_string(closed_port), "", ""},
      {"http://127.0.0.1:" + std::to_string(proxy.port()), kUser, "wrong-s3cret"},
      {"socks5h://127.0.0.1:" + std::to_string(proxy.port()), kUser, "wrong-s3cret"},
      {"http://127.0.0.1:" + std::to_string(proxy.port()), "", ""},
  };
  for (const auto& c : cases) {
    fetch::SetProxy({c.address, c.user, c.password});
    auto probed = Probe(CancelToken(), ImitationLinks::Rutube());
    ASSERT_FALSE(probed.ok()) << c.address;
    const std::string message = probed.error().message();
    EXPECT_NE(message.find(fetch::kProxyErrorPrefix), std::string::npos) << c.address << ": " << message;
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
  }
  EXPECT_GE(proxy.Refused(), 3);
}

TEST(ProxyAddress, ReadAsTyped) {
  struct Case {
    std::string typed, address, user, password;
  } good[] = {
      {"", "", "", ""},
      {"  127.0.0.1:3128 ", "http://127.0.0.1:3128", "", ""},
      {"SOCKS5://proxy.example:1080", "socks5h://proxy.example:1080", "", ""},
      {"https://u%40x:p%3Aw@proxy.example:443/", "https://proxy.example:443", "u@x", "p:w"},
  };
  for (const auto& c : good) {
    auto p = fetch::ParseProxy(c.typed);
    ASSERT_TRUE(p.ok()) << c.typed << ": " << p.error().message();
    EXPECT_EQ(p->address, c.address) << c.typed;
    EXPECT_EQ(p->user, c.user) << c.typed;
    EXPECT_EQ(p->password, c.password) << c.typed;
  }
  for (const char* bad : {"ftp://h:21", "http://proxy.example", "http://h:1/path", "http://u:s3cret@h:1/x?q"}) {
    auto p = fetch::ParseProxy(bad);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_EQ(p.error().message().find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(fetch::ProxyURLWithCredentials({"socks5h://h:1", "u@x", "p:w/"}), "socks5h://u%40x:p%3Aw%2F@h:1");
  EXPECT_EQ(fetch::ProxyURLWithCredentials({"http://h:1", "", ""}), "http://h:1");
}

}  // namespace
}  // namespace korvel::pipeline
