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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "app/media_library.h"
#include "server_fixture.h"
#include "shell/content_server.h"
#include "shell/content_server_internal.h"
#include "support/nginx.h"

namespace korvel::shell::testing {
namespace {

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
  for (size_t i = 0; i < parts; ++i)
    list += (i ? "," : "") + std::to_string(i * 100) + "-" + std::to_string(i * 100 + 9);
  return list;
}

class NginxCompareTest : public ServerFixture {
 protected:
  void SetUp() override {
    if (!korvel::testing::NginxProcess::Installed()) GTEST_SKIP() << "nginx is not installed";
    ServerFixture::SetUp();
    content = randomBytes(10000, 11);
    ::mkdir((prefix.path() + "/www").c_str(), 0755);
    ::mkdir((prefix.path() + "/logs").c_str(), 0755);
    file = prefix.Write("www/clip.mp4", content);
    struct stat st {};
    ::stat(file.c_str(), &st);
    mtime = st.st_mtime;
    const std::string p = prefix.path();
    ASSERT_TRUE(nginx.Start(p, [&](int port) { return httpBlock(p, port); })) << "nginx did not start";
    port = nginx.port();
  }
  void TearDown() override {
    nginx.Stop();
    ServerFixture::TearDown();
  }

  static std::string httpBlock(const std::string& p, int port) {
    return "  access_log off;\n  etag off;\n  if_modified_since before;\n  max_ranges " +
           std::to_string(kMaxRangeParts) +
           ";\n  types { video/mp4 mp4; }\n  server { listen 127.0.0.1:" + std::to_string(port) + "; root " + p +
           "/www; }\n";
  }

  Sandbox prefix;
  std::string content, file;
  time_t mtime = 0;
  korvel::testing::NginxProcess nginx;
  int port = 0;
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
