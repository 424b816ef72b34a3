// Ranged and HLS downloads over HTTP/2, as video CDNs speak it: nginx serves
// the files over TLS with a certificate of the test CA, and the client is
// routed to it by name.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fetch/client.h"
#include "fetch/download.h"
#include "fetch/fetch_test_util.h"
#include "support/nginx.h"
#include "support/test_ca.h"
#include "support/wait.h"

namespace korvel::fetch {
namespace {

using testutil::pattern;
using testutil::readFile;
using testutil::Sandbox;
using testutil::ScopedSettings;

class Http2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!korvel::testing::NginxProcess::Installed()) GTEST_SKIP() << "nginx is not installed";
    const std::string p = dir.root().string();
    std::filesystem::create_directories(p + "/www/hls");
    std::filesystem::create_directories(p + "/logs");
    auto ca = korvel::testing::MakeTestCA(p, {"media.test"});
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    file = pattern(9 << 20, 77);
    std::ofstream(p + "/www/video.mp4", std::ios::binary) << file;
    for (int i = 0; i < 12; ++i) {
      segs.push_back(pattern(150000 + static_cast<size_t>(i) * 7, static_cast<uint32_t>(i + 300)));
      std::ofstream(p + "/www/hls/s" + std::to_string(i) + ".ts", std::ios::binary) << segs.back();
    }
    ASSERT_TRUE(nginx.Start(p, [&](int port) { return httpBlock(p, *ca, port); })) << "nginx did not start";
    port = nginx.port();
    ClientOptions opts;
    opts.connect_to.push_back("media.test:443:127.0.0.1:" + std::to_string(port));
    opts.extra_ca_file = ca->ca_file;
    ASSERT_TRUE(ConfigureClient(opts).ok());
  }

  void TearDown() override {
    IgnoreError(ConfigureClient(ClientOptionsFromEnv()));
    nginx.Stop();
  }

  static std::string httpBlock(const std::string& p, const korvel::testing::TestCA& ca, int port) {
    std::ostringstream http;
    http << "  log_format proto '$server_protocol $status \"$http_range\"';\n"
         << "  access_log " << p << "/logs/access.log proto;\n"
         << "  types { video/mp4 mp4; video/mp2t ts; }\n"
         << "  server {\n    listen 127.0.0.1:" << port << " ssl http2;\n    server_name media.test;\n"
         << "    ssl_certificate " << ca.cert_file << ";\n    ssl_certificate_key " << ca.key_file << ";\n"
         << "    root " << p << "/www;\n  }\n";
    return http.str();
  }

  // The access log's lines ("<protocol> <status> "<range>"").
  std::vector<std::string> accessLog() {
    std::vector<std::string> lines;
    std::ifstream in(dir.root() / "logs/access.log");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  Sandbox dir;
  Sandbox out;
  std::string file;
  std::vector<std::string> segs;
  korvel::testing::NginxProcess nginx;
  int port = 0;
};

TEST_F(Http2Test, RangedAndHlsDownloadsArriveExact) {
  ScopedSettings quick;
  quick.Change([](TransferSettings& s) { s.steal_min_bytes = 256 << 10; });
  auto st = DownloadRanged(CancelToken(), "https://media.test/video.mp4", "", out.path("v.mp4"), 6, nullptr);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(readFile(out.path("v.mp4")), file);

  MediaPlaylist media;
  std::string joined;
  for (size_t i = 0; i < segs.size(); ++i) {
    media.segments.push_back("https://media.test/hls/s" + std::to_string(i) + ".ts");
    joined += segs[i];
  }
  st = DownloadHLS(CancelToken(), media, "", out.path("h.ts"), 4, nullptr);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(readFile(out.path("h.ts")), joined);

  // nginx writes a request's log line after its last byte is sent, so the
  // client may be done a moment before the log is. The ranged download asks
  // at least once besides its probe (a slow stream's share may be taken over
  // by the others), and every segment once.
  const size_t expected = 2u + segs.size();
  korvel::testing::waitFor([&] { return accessLog().size() >= expected; }, std::chrono::seconds(5));
  auto log = accessLog();
  ASSERT_GE(log.size(), expected);
  for (const auto& line : log) EXPECT_EQ(line.rfind("HTTP/2.0 ", 0), 0u) << line;
}

}  // namespace
}  // namespace korvel::fetch
