// Plays the same range and conditional-request matrix against nginx and
// against our local-media handler, serving the same file, and compares the
// statuses, content ranges and bytes.
//
// nginx is configured with "etag off" (we send no entity tags) and
// "if_modified_since before" (the standard rule: not modified when the file
// is not newer than the date; nginx's default compares for equality only).
// "max_ranges" matches our limit on the parts of one Range header (beyond it
// both send the whole file). Differences left: nginx sends no Last-Modified
// with a 416 answer, and it answers overlapping ranges part by part where we
// merge them (so those are not in the matrix).
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "app/media_library.h"
#include "server_fixture.h"
#include "shell/content_server.h"

namespace korvel::shell::testing {
namespace {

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

// The Content-Range lines of a multipart answer, or the header of a single one.
std::vector<std::string> contentRanges(const httplib::Response& res) {
  std::vector<std::string> out;
  if (res.get_header_value("Content-Type").rfind("multipart/byteranges", 0) != 0) {
    out.push_back(res.get_header_value("Content-Range"));
    return out;
  }
  size_t at = 0;
  while ((at = res.body.find("Content-Range: ", at)) != std::string::npos) {
    auto end = res.body.find("\r\n", at);
    out.push_back(res.body.substr(at + 15, end - at - 15));
    at = end;
  }
  return out;
}

std::string rangeList(size_t parts) {
  std::string list = "bytes=";
  for (size_t i = 0; i < parts; ++i) list += (i ? "," : "") + std::to_string(i * 100) + "-" + std::to_string(i * 100 + 9);
  return list;
}

class NginxCompareTest : public ServerFixture {
 protected:
  void SetUp() override {
    if (::access(kNginx, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
    ServerFixture::SetUp();
    content = randomBytes(10000, 11);
    ::mkdir((prefix.path() + "/www").c_str(), 0755);
    ::mkdir((prefix.path() + "/logs").c_str(), 0755);
    file = prefix.Write("www/clip.mp4", content);
    struct stat st {};
    ::stat(file.c_str(), &st);
    mtime = st.st_mtime;
    for (int attempt = 0; attempt < 5 && nginx_pid <= 0; ++attempt) startNginx();
    ASSERT_GT(nginx_pid, 0) << "nginx did not start";
  }
  void TearDown() override {
    if (nginx_pid > 0) {
      ::kill(nginx_pid, SIGTERM);
      ::waitpid(nginx_pid, nullptr, 0);
    }
    ServerFixture::TearDown();
  }

  void startNginx() {
    port = freePort();
    std::string p = prefix.path();
    std::ofstream(p + "/nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                     << "pid " << p << "/nginx.pid;\nerror_log " << p << "/logs/error.log;\n"
                                     << "events { worker_connections 64; }\n"
                                     << "http {\n  access_log off;\n  etag off;\n  if_modified_since before;\n"
                                     << "  max_ranges " << kMaxRangeParts << ";\n"
                                     << "  types { video/mp4 mp4; }\n"
                                     << "  client_body_temp_path " << p << "/tmp-body;\n"
                                     << "  proxy_temp_path " << p << "/tmp-proxy;\n"
                                     << "  fastcgi_temp_path " << p << "/tmp-fastcgi;\n"
                                     << "  uwsgi_temp_path " << p << "/tmp-uwsgi;\n"
                                     << "  scgi_temp_path " << p << "/tmp-scgi;\n"
                                     << "  server { listen 127.0.0.1:" << port << "; root " << p << "/www; }\n}\n";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(kNginx, kNginx, "-p", p.c_str(), "-c", (p + "/nginx.conf").c_str(), "-e",
              (p + "/logs/error.log").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    httplib::Client probe("127.0.0.1", port);
    bool up = waitFor(
        [&] {
          auto r = probe.Get("/clip.mp4");
          return r && r->status == 200;
        },
        std::chrono::seconds(5));
    if (up) {
      nginx_pid = pid;
    } else {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  TempFolder prefix;
  std::string content, file;
  time_t mtime = 0;
  int port = 0;
  pid_t nginx_pid = -1;
};

TEST_F(NginxCompareTest, SameStatusesAndRangesAsNginx) {
  std::string now = FormatHttpDate(mtime), older = FormatHttpDate(mtime - 60), newer = FormatHttpDate(mtime + 60);
  std::vector<httplib::Headers> matrix = {
      {},
      {{"Range", "bytes=0-99"}},
      {{"Range", "bytes=9990-"}},
      {{"Range", "bytes=-100"}},
      {{"Range", "bytes=-20000"}},
      {{"Range", "bytes=9000-20000"}},
      {{"Range", "bytes=0-0,-1"}},
      {{"Range", "bytes=0-9,100-199,5000-5099"}},
      {{"Range", "bytes=0-9,20000-20010"}},
      {{"Range", "bytes=0-9999,0-9999"}},
      {{"Range", "bytes=10000-"}},
      {{"Range", "bytes=20000-30000"}},
      {{"Range", "bytes=-0"}},
      {{"Range", rangeList(kMaxRangeParts)}},
      {{"Range", rangeList(kMaxRangeParts + 1)}},
      {{"If-Modified-Since", now}},
      {{"If-Modified-Since", older}},
      {{"If-Modified-Since", newer}},
      {{"If-Unmodified-Since", now}},
      {{"If-Unmodified-Since", older}},
      {{"Range", "bytes=0-99"}, {"If-Range", now}},
      {{"Range", "bytes=0-99"}, {"If-Range", older}},
      {{"Range", "bytes=0-99"}, {"If-Modified-Since", now}},
      {{"Range", "bytes=0-99"}, {"If-Unmodified-Since", older}},
  };
  httplib::Client theirs("127.0.0.1", port);
  for (const auto& headers : matrix) {
    std::string what;
    for (const auto& [k, v] : headers) what += k + ": " + v + "; ";
    auto a = Client().Get(server.SignedMediaLink(file).c_str(), Auth(headers));
    auto b = theirs.Get("/clip.mp4", headers);
    ASSERT_TRUE(a && b) << what;
    EXPECT_EQ(a->status, b->status) << what;
    if (a->status == 200 || a->status == 206) {
      EXPECT_EQ(contentRanges(*a), contentRanges(*b)) << what;
      if (a->get_header_value("Content-Type").rfind("multipart", 0) != 0) {
        EXPECT_EQ(a->body, b->body) << what;
      }
    }
    if (a->status == 416) {
      EXPECT_EQ(a->get_header_value("Content-Range"), b->get_header_value("Content-Range")) << what;
    }
    // nginx leaves Last-Modified off its 416 answers; we keep it there too.
    if (a->status == 200 || a->status == 206) {
      EXPECT_EQ(a->get_header_value("Last-Modified"), b->get_header_value("Last-Modified")) << what;
    }
  }
}

}  // namespace
}  // namespace korvel::shell::testing
