// Ranged and HLS downloads over HTTP/2, as video CDNs speak it: nginx serves
// the files over TLS with a certificate of the test CA, and the client is
// routed to it by name.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "fetch/client.h"
#include "fetch/download.h"
#include "fetch/fetch_test_util.h"
#include "support/test_ca.h"

namespace korvel::fetch {
namespace {

using testutil::pattern;
using testutil::readFile;
using testutil::ScopedSettings;
using testutil::TempDir;

const char* kNginx = "/usr/sbin/nginx";

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class Http2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kNginx, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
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
    for (int attempt = 0; attempt < 5 && nginx_pid <= 0; ++attempt) start(p, *ca);
    ASSERT_GT(nginx_pid, 0) << "nginx did not start";
    ClientOptions opts;
    opts.connect_to.push_back("media.test:443:127.0.0.1:" + std::to_string(port));
    opts.extra_ca_file = ca->ca_file;
    ASSERT_TRUE(ConfigureClient(opts).ok());
  }

  void TearDown() override {
    IgnoreError(ConfigureClient(ClientOptionsFromEnv()));
    if (nginx_pid > 0) {
      ::kill(nginx_pid, SIGTERM);
      ::waitpid(nginx_pid, nullptr, 0);
    }
  }

  void start(const std::string& p, const korvel::testing::TestCA& ca) {
    port = freePort();
    std::ofstream(p + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "pid " << p << "/nginx.pid;\nerror_log " << p << "/logs/error.log;\n"
        << "events { worker_connections 256; }\n"
        << "http {\n  log_format proto '$server_protocol $status \"$http_range\"';\n"
        << "  access_log " << p << "/logs/access.log proto;\n"
        << "  types { video/mp4 mp4; video/mp2t ts; }\n"
        << "  client_body_temp_path " << p << "/tmp-body;\n  proxy_temp_path " << p << "/tmp-proxy;\n"
        << "  fastcgi_temp_path " << p << "/tmp-fastcgi;\n  uwsgi_temp_path " << p << "/tmp-uwsgi;\n"
        << "  scgi_temp_path " << p << "/tmp-scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << port << " ssl http2;\n    server_name media.test;\n"
        << "    ssl_certificate " << ca.cert_file << ";\n    ssl_certificate_key " << ca.key_file << ";\n"
        << "    root " << p << "/www;\n  }\n}\n";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(kNginx, kNginx, "-p", p.c_str(), "-c", (p + "/nginx.conf").c_str(), "-e",
              (p + "/logs/error.log").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (testutil::waitFor([&] { return accepts(port); }, std::chrono::seconds(5))) {
      nginx_pid = pid;
    } else {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // The access log's lines ("<protocol> <status> "<range>"").
  std::vector<std::string> accessLog() {
    std::vector<std::string> lines;
    std::ifstream in(dir.root() / "logs/access.log");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  TempDir dir;
  TempDir out;
  std::string file;
  std::vector<std::string> segs;
  int port = 0;
  pid_t nginx_pid = -1;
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

  auto log = accessLog();
  ASSERT_GE(log.size(), 1u + 6 + segs.size());
  for (const auto& line : log) EXPECT_EQ(line.rfind("HTTP/2.0 ", 0), 0u) << line;
}

}  // namespace
}  // namespace korvel::fetch
