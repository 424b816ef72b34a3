#include "fetch/client.h"

#include <gtest/gtest.h>

#include <thread>

#include <httplib.h>

#include "fetch/fetch_test_util.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"
#include "support/test_ca.h"
#include "support/wait.h"

namespace korvel::fetch {
namespace {

using korvel::testing::Faults;
using korvel::testing::HttpRequest;
using korvel::testing::HttpResponse;
using korvel::testing::LoopbackServer;
using namespace std::chrono_literals;

TEST(NewRequest, BrowserHeadersAndRefererOnlyWhenGiven) {
  auto with = NewRequest(CancelToken(), "https://rutube.ru/video/1/", "https://rutube.ru/");
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->Header("user-agent"), kUserAgent);
  EXPECT_EQ(with->Header("Accept"), "*/*");
  EXPECT_EQ(with->Header("Accept-Language"), "ru,en;q=0.9");
  EXPECT_EQ(with->Header("Referer"), "https://rutube.ru/");

  auto without = NewRequest(CancelToken(), "https://rutube.ru/video/1/", "");
  ASSERT_TRUE(without.ok());
  for (const auto& [n, v] : without->headers) EXPECT_NE(n, "Referer");
  EXPECT_EQ(without->headers.size(), 3u);

  EXPECT_FALSE(NewRequest(CancelToken(), "not a url", "").ok());
}

TEST(GetBytes, SendsHeadersFollowsRedirectsAndReusesConnections) {
  LoopbackServer srv;
  srv.AddFile("/page", "hello");
  srv.AddRedirect("/old", "/page");
  for (int i = 0; i < 3; ++i) {
    auto r = GetBytes(CancelToken(), srv.url(i == 0 ? "/old" : "/page"), "https://vk.com/");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, "hello");
  }
  auto log = srv.Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].Header("referer"), "https://vk.com/");
  EXPECT_EQ(log[0].Header("user-agent"), kUserAgent);
  EXPECT_EQ(log[0].Header("accept-language"), "ru,en;q=0.9");
  EXPECT_FALSE(log[0].Header("accept-encoding").empty());  // compression allowed without Range
  EXPECT_EQ(log[0].Header("cookie"), "");
  EXPECT_EQ(srv.Connections(), 1);  // keep-alive: one connection for all four requests
}

TEST(GetBytes, RetriesWithWaitsThenReturnsLastStatusError) {
  LoopbackServer srv;
  Faults f;
  f.fail_times = -1;
  f.fail_status = 404;
  srv.AddFile("/gone", "x", f);
  auto t0 = Clock::now();
  auto r = GetBytes(CancelToken(), srv.url("/gone"), "");
  auto took = Clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "GET " + srv.url("/gone") + " -> 404");
  EXPECT_EQ(srv.Requests("/gone"), 3);
  EXPECT_GE(took, 900ms);  // 300 ms + 600 ms between the attempts
}

TEST(GetBytes, SucceedsOnALaterAttemptAndTreats3xxAsSuccess) {
  LoopbackServer srv;
  Faults f;
  f.fail_times = 2;
  f.fail_status = 503;
  srv.AddFile("/flaky", "body", f);
  auto r = GetBytes(CancelToken(), srv.url("/flaky"), "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "body");
  EXPECT_EQ(srv.Requests("/flaky"), 3);

  srv.AddHandler("/notmod", [](const HttpRequest&) { return HttpResponse{304, {}, ""}; });
  auto nm = GetBytes(CancelToken(), srv.url("/notmod"), "");
  EXPECT_TRUE(nm.ok());
}

TEST(GetBytes, CancelDuringWaitReturnsAtOnceWithoutAnotherRequest) {
  LoopbackServer srv;
  Faults f;
  f.fail_times = -1;
  f.fail_status = 500;
  srv.AddFile("/err", "x", f);
  auto ctx = CancelToken::WithCancel(CancelToken());
  std::thread canceller([&] {
    korvel::testing::waitFor([&] { return srv.Requests("/err") >= 1; }, 10s);
    std::this_thread::sleep_for(50ms);  // inside the 300 ms wait
    ctx.Cancel();
  });
  auto t0 = Clock::now();
  auto r = GetBytes(ctx, srv.url("/err"), "");
  auto took = Clock::now() - t0;
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsCancellation());
  EXPECT_LT(took, 290ms);
  EXPECT_EQ(srv.Requests("/err"), 1);
}

TEST(GetBytes, CancelDuringSlowBodyEndsTheTransferQuickly) {
  LoopbackServer srv;
  Faults f;
  f.rate_bytes_per_sec = 10000;
  srv.AddFile("/slow", std::string(1 << 20, 's'), f);
  auto ctx = CancelToken::WithCancel(CancelToken());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto t0 = Clock::now();
  auto r = GetBytes(ctx, srv.url("/slow"), "");
  auto took = Clock::now() - t0;
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsCancellation());
  EXPECT_LT(took, 200ms + 250ms);
  EXPECT_EQ(srv.Requests("/slow"), 1);
}

// An answer over the limit is refused, announced or not, and not asked for again.
TEST(GetBytes, RefusesAnAnswerOverTheLimit) {
  LoopbackServer srv;
  const std::string body(1000, 'a');
  srv.AddFile("/sized", body);
  srv.AddHandler("/unsized",
                 [&](const HttpRequest&) { return HttpResponse{.status = 200, .body = body, .unsized = true}; });
  for (const char* path : {"/sized", "/unsized"}) {
    auto fits = GetBytes(CancelToken(), srv.url(path), "", 1000);
    ASSERT_TRUE(fits.ok()) << path << ": " << fits.error().message();
    EXPECT_EQ(*fits, body);
    srv.ResetCounters();
    auto over = GetBytes(CancelToken(), srv.url(path), "", 999);
    ASSERT_FALSE(over.ok()) << path;
    EXPECT_EQ(over.error().message(), "GET " + srv.url(path) + ": answer larger than 999 bytes");
    EXPECT_EQ(srv.Requests(path), 1) << path;
  }
}

TEST(GetBytes, TransportErrorsAreRetriedAndReported) {
  LoopbackServer srv;
  int port = srv.port();
  srv.Stop();
  auto r = GetBytes(CancelToken(), "http://127.0.0.1:" + std::to_string(port) + "/x", "");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("GET http://127.0.0.1:"), std::string::npos);
  // Only http and https are fetched: a playlist cannot point the client at local files.
  auto file = GetBytes(CancelToken(), "file:///etc/hostname", "");
  EXPECT_FALSE(file.ok());
}

TEST(Send, RangedRequestsAskForNoCompression) {
  LoopbackServer srv;
  srv.AddFile("/f", "0123456789");
  auto req = NewRequest(CancelToken(), srv.url("/f"), "");
  ASSERT_TRUE(req.ok());
  req->SetHeader("Range", "bytes=2-4");
  auto resp = Send(CancelToken(), *req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ((*resp)->status(), 206);
  EXPECT_EQ((*resp)->Header("content-range"), "bytes 2-4/10");
  char buf[16];
  auto rr = (*resp)->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, rr.n), "234");
  EXPECT_EQ(srv.Log()[0].Header("accept-encoding"), "");
}

TEST(Send, SmallReadsAndPushesDeliverTheBodyExactly) {
  LoopbackServer srv;
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  srv.AddFile("/b", body);
  // A reader with a small buffer: the transfer pauses whenever the buffer is full.
  auto req = NewRequest(CancelToken(), srv.url("/b"), "");
  ASSERT_TRUE(req.ok());
  auto resp = Send(CancelToken(), *req);
  ASSERT_TRUE(resp.ok());
  std::string got;
  char buf[1000];
  for (;;) {
    auto r = (*resp)->Read(buf, sizeof buf);
    got.append(buf, r.n);
    ASSERT_FALSE(r.err) << r.err->message();
    if (r.eof) break;
  }
  EXPECT_EQ(got, body);
  // A pusher after a first small read gets the rest, and may stop early.
  auto resp2 = Send(CancelToken(), *req);
  ASSERT_TRUE(resp2.ok());
  auto first = (*resp2)->Read(buf, 10);
  std::string rest;
  auto err = (*resp2)->Push([&](const char* d, size_t n) {
    rest.append(d, n);
    return rest.size() < (1u << 20);
  });
  EXPECT_FALSE(err);
  EXPECT_GE(rest.size(), 1u << 20);
  EXPECT_EQ(std::string(buf, first.n) + rest, body.substr(0, first.n + rest.size()));
}

TEST(ConfigureClient, ConnectToRoutesAHostNameToTheLoopbackServer) {
  LoopbackServer srv;
  srv.AddFile("/video", "routed");
  ClientOptions o;
  o.connect_to = {"cdn.example.invalid:80:127.0.0.1:" + std::to_string(srv.port())};
  ASSERT_TRUE(ConfigureClient(o).ok());
  auto r = GetBytes(CancelToken(), "http://cdn.example.invalid/video", "");
  ASSERT_TRUE(ConfigureClient(ClientOptionsFromEnv()).ok());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "routed");
  EXPECT_EQ(srv.Log()[0].Header("host"), "cdn.example.invalid");

  o.extra_ca_file = "/nonexistent/ca.pem";
  EXPECT_FALSE(ConfigureClient(o).ok());
}

TEST(ConfigureClient, RefusesACaFileWithoutACertificate) {
  korvel::testing::Sandbox box;
  ClientOptions o;
  o.extra_ca_file = box.Write("ca.pem", "-----BEGIN PRIVATE KEY-----\nnot a certificate\n");
  auto st = ConfigureClient(o);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("no certificate found"), std::string::npos) << st.error().message();
}

TEST(ClientOptionsFromEnv, ReadsCommaSeparatedRoutes) {
  setenv("KORVEL_CONNECT_TO", "a.ru:443:127.0.0.1:1000, b.ru:443:127.0.0.1:1001", 1);
  setenv("KORVEL_CA_FILE", "/tmp/ca.pem", 1);
  auto o = ClientOptionsFromEnv();
  unsetenv("KORVEL_CONNECT_TO");
  unsetenv("KORVEL_CA_FILE");
  EXPECT_EQ(o.connect_to, (std::vector<std::string>{"a.ru:443:127.0.0.1:1000", "b.ru:443:127.0.0.1:1001"}));
  EXPECT_EQ(o.extra_ca_file, "/tmp/ca.pem");
}

}  // namespace
}  // namespace korvel::fetch

namespace korvel::fetch {
namespace {

// A real host name over real TLS, answered on loopback: routed by connect-to,
// trusted through the extra CA file, and refused without it.
TEST(ConfigureClient, ExtraCAFileTrustsARoutedTLSServer) {
  testutil::Sandbox tmp;
  auto ca = korvel::testing::MakeTestCA(tmp.root().string(), {"media.example.test"});
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  httplib::SSLServer srv(ca->cert_file.c_str(), ca->key_file.c_str());
  ASSERT_TRUE(srv.is_valid());
  srv.set_keep_alive_max_count(1);  // no idle connection holds up stop()
  srv.Get("/m.m3u8",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("#EXTM3U\n", "text/plain"); });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread th([&] { srv.listen_after_bind(); });
  const std::string route = "media.example.test:443:127.0.0.1:" + std::to_string(port);

  ASSERT_TRUE(ConfigureClient({{route}, ""}).ok());
  auto untrusted = getBytesOnce(CancelToken(), "https://media.example.test/m.m3u8", "");
  ASSERT_TRUE(ConfigureClient({{route}, ca->ca_file}).ok());
  auto trusted = getBytesOnce(CancelToken(), "https://media.example.test/m.m3u8", "");
  IgnoreError(ConfigureClient({}));
  srv.stop();
  th.join();

  EXPECT_FALSE(untrusted.ok());  // certificates are verified
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  EXPECT_EQ(*trusted, "#EXTM3U\n");
}

}  // namespace
}  // namespace korvel::fetch
