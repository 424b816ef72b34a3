/*
 * Drives the local-media handler through a live ServerFixture server, and tests the helpers behind
 * it on their own: range parsing and planning, HTTP dates and content sniffing. MediaHandlerTest
 * writes a 1000-byte random clip.mp4 into its Sandbox and keeps its mtime. Responses can then be
 * checked against exact bytes and against a Last-Modified value computed the same way. Requests
 * reach the file only through SignedMediaLink with Auth headers. An unsigned link, a folder and a
 * missing file all get the same plain 404.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/media_library.h"
#include "server_fixture.h"
#include "shell/content_server.h"
#include "shell/content_server_internal.h"
#include "shell/content_type.h"

namespace korvel::shell::testing {
namespace {

class MediaHandlerTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // With 1000 bytes the totals are easy to trace: the suffix "-10" starts at 1000 - 10 = 990.
    content = randomBytes(1000);
    path = dir.Write("clip.mp4", content);
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Formatted with the same FormatHttpDate the handler uses, so this string must equal
    // Last-Modified exactly and makes If-Modified-Since match.
    last_modified = FormatHttpDate(st.st_mtime);
    mtime = st.st_mtime;
  }
  // An empty file name means the fixture's clip; the extra headers are passed through Auth.
  httplib::Result Get(httplib::Headers headers, const std::string& file = "") {
    return Client().Get(server.SignedMediaLink(file.empty() ? path : file).c_str(), Auth(std::move(headers)));
  }

  Sandbox dir;
  std::string content, path, last_modified;
  time_t mtime = 0;
};

TEST_F(MediaHandlerTest, SingleRangeGivesExactBytes) {
  auto res = Get({{"Range", "bytes=0-99"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, content.substr(0, 100));
  EXPECT_EQ(res->get_header_value("Content-Range"), "bytes 0-99/1000");
  EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
  EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(res->get_header_value("Last-Modified"), last_modified);

  auto suffix = Get({{"Range", "bytes=-10"}});
  ASSERT_TRUE(suffix);
  EXPECT_EQ(suffix->status, 206);
  EXPECT_EQ(suffix->body, content.substr(990));
}

TEST_F(MediaHandlerTest, SeveralRangesGiveMultipartAnswer) {
  // Three disjoint ranges stay three parts; the suffix "-5" becomes 995-999.
  auto res = Get({{"Range", "bytes=0-9,500-509,-5"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  auto type = res->get_header_value("Content-Type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u);
  // The boundary is everything after the first '=' in the type.
  std::string boundary = type.substr(type.find('=') + 1);
  // Content-Length must count the whole multipart body, delimiters and part headers included.
  EXPECT_EQ(std::stoul(res->get_header_value("Content-Length")), res->body.size());
  struct Part {
    std::string range;
    size_t start, len;
  };
  size_t at = 0;
  for (const Part& p :
       std::vector<Part>{{"bytes 0-9/1000", 0, 10}, {"bytes 500-509/1000", 500, 10}, {"bytes 995-999/1000", 995, 5}}) {
    // Each search starts from the previous part's header end, so the parts must appear in the
    // order they were asked for.
    at = res->body.find("--" + boundary + "\r\n", at);
    ASSERT_NE(at, std::string::npos);
    auto head_end = res->body.find("\r\n\r\n", at);
    std::string head = res->body.substr(at, head_end - at);
    EXPECT_NE(head.find("Content-Range: " + p.range), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: video/mp4"), std::string::npos) << head;
    // The part's bytes start after the four bytes of "\r\n\r\n".
    EXPECT_EQ(res->body.substr(head_end + 4, p.len), content.substr(p.start, p.len));
    at = head_end;
  }
  // The closing delimiter ends with "--".
  EXPECT_NE(res->body.find("\r\n--" + boundary + "--\r\n"), std::string::npos);
}

// Builds n disjoint five-byte ranges ten bytes apart, such as "bytes=0-4,10-14" for two. They
// neither touch nor overlap, so planning keeps every part.
std::string rangeList(int parts) {
  std::string list = "bytes=";
  for (int i = 0; i < parts; ++i) list += (i ? "," : "") + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 4);
  return list;
}

TEST_F(MediaHandlerTest, RangeAndConditionalMatrix) {
  // One hour on either side of the file's mtime.
  std::string older = FormatHttpDate(mtime - 3600), newer = FormatHttpDate(mtime + 3600);
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
    std::string content_range;
    size_t body_size;
  };
  // A body_size of npos leaves the body unchecked, and multipart answers have no top-level
  // Content-Range. Ranges adding up to more than the file (2 × 1000, or the 17 "0-0") fall back to
  // the whole file with 200. So do 17 parts, one over kMaxRangeParts, while 16 still give 206. An
  // 800-part header is refused with 431. An If-Range holding an entity tag never matches, because
  // no tags are sent, so the whole file comes back.
  std::vector<Case> cases = {
      {"plain", {}, 200, "", 1000},
      {"past the end", {{"Range", "bytes=1000-"}}, 416, "bytes */1000", std::string::npos},
      {"end clipped", {{"Range", "bytes=900-5000"}}, 206, "bytes 900-999/1000", 100},
      {"zero suffix", {{"Range", "bytes=-0"}}, 416, "bytes */1000", std::string::npos},
      {"overlapping, more than the file", {{"Range", "bytes=0-999,0-999"}}, 200, "", 1000},
      {"overlapping ranges merged", {{"Range", "bytes=50-149,0-99"}}, 206, "bytes 0-149/1000", 150},
      {"touching ranges merged", {{"Range", "bytes=0-9,10-19"}}, 206, "bytes 0-19/1000", 20},
      {"many tiny overlapping parts",
       {{"Range",
         "bytes=0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0,0-0,"
         "0-0,0-0,0-0"}},
       200,
       "",
       1000},
      {"parts at the limit", {{"Range", rangeList(16)}}, 206, "", std::string::npos},
      {"parts over the limit", {{"Range", rangeList(17)}}, 200, "", 1000},
      {"a header of 800 parts", {{"Range", rangeList(800)}}, 431, "", std::string::npos},
      {"not modified", {{"If-Modified-Since", last_modified}}, 304, "", 0},
      {"modified since", {{"If-Modified-Since", older}}, 200, "", 1000},
      {"unmodified since", {{"If-Unmodified-Since", newer}}, 200, "", 1000},
      {"modified after", {{"If-Unmodified-Since", older}}, 412, "", std::string::npos},
      {"if-range current", {{"Range", "bytes=0-99"}, {"If-Range", last_modified}}, 206, "bytes 0-99/1000", 100},
      {"if-range stale", {{"Range", "bytes=0-99"}, {"If-Range", older}}, 200, "", 1000},
      {"if-range etag", {{"Range", "bytes=0-99"}, {"If-Range", "\"abc\""}}, 200, "", 1000},
  };
  for (const auto& c : cases) {
    auto res = Get(c.headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range) << c.what;
    if (c.body_size != std::string::npos) {
      EXPECT_EQ(res->body.size(), c.body_size) << c.what;
    }
  }
}

// HEAD reports the full length but sends no bytes.
TEST_F(MediaHandlerTest, HeadSendsHeadersOnly) {
  auto res = Client().Head(server.SignedMediaLink(path).c_str(), Auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Length"), "1000");
  EXPECT_TRUE(res->body.empty());
}

// The targets are a missing file, a folder, /media with no path, an empty path, an unknown route
// and a 7000-character path. Each must get the same plain 404 answer.
TEST_F(MediaHandlerTest, MissingPathOrFolderGetsThePlain404) {
  for (const std::string& target :
       {server.SignedMediaLink(dir.path() + "/missing.mp4"), server.SignedMediaLink(dir.path()), std::string("/media"),
        std::string("/media?path="), std::string("/anything?x=1"), "/" + std::string(7000, 'a')}) {
    auto res = Client().Get(target.c_str(), Auth());
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 404) << target;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->body, "404 page not found\n");
  }
}

TEST_F(MediaHandlerTest, PathWithSpacesAndCyrillicWorksThroughTheLink) {
  auto file = dir.Write("Моё видео — часть 1.mp4", "hello");
  std::string link = server.SignedMediaLink(file);
  // In the link, spaces become '+' and the UTF-8 bytes of each non-ASCII letter are
  // percent-encoded.
  EXPECT_NE(link.find("+"), std::string::npos);
  EXPECT_NE(link.find("%D0%9C"), std::string::npos);  // "М"
  auto res = Client().Get(link.c_str(), Auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello");
}

// The extension decides when there is one, in any letter case, even over the content. Files
// without an extension are sniffed.
TEST_F(MediaHandlerTest, TypeComesFromExtensionElseFromContent) {
  auto png = dir.Write("picture", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
  auto text = dir.Write("notes", "just words\n");
  auto jpg = dir.Write("thumb.JPG", "not really");
  EXPECT_EQ(Get({}, png)->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(Get({}, text)->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Get({}, jpg)->get_header_value("Content-Type"), "image/jpeg");
}

TEST(ContentRules, RangeParsing) {
  std::vector<ByteRange> r;
  // The same vector is reused; each call fills it afresh.
  EXPECT_EQ(ParseByteRanges("bytes=0-99", 1000, r), RangeParse::Ok);
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(ParseByteRanges("bytes=abc", 1000, r), RangeParse::Invalid);
  // A start after the end is invalid, as is a unit other than bytes.
  EXPECT_EQ(ParseByteRanges("bytes=9-1", 1000, r), RangeParse::Invalid);
  EXPECT_EQ(ParseByteRanges("items=0-1", 1000, r), RangeParse::Invalid);
  // Well-formed ranges that all start past the end give NoOverlap, not Invalid.
  EXPECT_EQ(ParseByteRanges("bytes=2000-,3000-3001", 1000, r), RangeParse::NoOverlap);
  // A suffix longer than the file is clipped to all of it: start 0, length 1000.
  EXPECT_EQ(ParseByteRanges("bytes=-5000", 1000, r), RangeParse::Ok);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].start, 0);
  EXPECT_EQ(r[0].length, 1000);
}

// PlanByteRanges sorts by start and merges overlapping, contained or touching ranges: {0,10} and
// {10,10} become {0,20}. It returns empty when the requested lengths add up to more than the file,
// or when there are more than kMaxRangeParts parts. The handler then serves the whole file.
TEST(ContentRules, RangePlanMergesAndRefusesTooManyParts) {
  using R = std::vector<ByteRange>;
  struct Case {
    const char* what;
    R in;
    R out;
  };
  std::vector<Case> cases = {
      {"one", {{10, 5}}, {{10, 5}}},
      {"disjoint, sorted", {{500, 10}, {0, 10}}, {{0, 10}, {500, 10}}},
      {"overlapping", {{0, 100}, {50, 100}}, {{0, 150}}},
      {"contained", {{0, 100}, {10, 5}}, {{0, 100}}},
      {"touching", {{0, 10}, {10, 10}, {30, 5}}, {{0, 20}, {30, 5}}},
      {"more than the file", {{0, 1000}, {0, 1}}, {}},
      {"too many parts", R(kMaxRangeParts + 1, ByteRange{0, 1}), {}},
  };
  for (const auto& c : cases) {
    auto got = PlanByteRanges(c.in, 1000);
    ASSERT_EQ(got.size(), c.out.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.out[i].start) << c.what;
      EXPECT_EQ(got[i].length, c.out[i].length) << c.what;
    }
  }
}

TEST(ContentRules, HttpDatesInAllThreeForms) {
  // 784111777 seconds after the epoch is the example date written out below.
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The RFC 1123, RFC 850 and asctime forms must all parse to the same instant.
  for (const char* text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto t = ParseHttpDate(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*t, 784111777) << text;
  }
  EXPECT_FALSE(ParseHttpDate("yesterday"));
}

// Types come from leading bytes. Unknown binary gives application/octet-stream, and empty content
// counts as text.
TEST(ContentRules, SniffingTable) {
  using namespace std::literals;
  EXPECT_EQ(SniffContentType("<!DOCTYPE html><p>x"), "text/html; charset=utf-8");
  EXPECT_EQ(SniffContentType("\xFF\xD8\xFF\xE0"sv), "image/jpeg");
  EXPECT_EQ(SniffContentType("ID3\x04\x00"sv), "audio/mpeg");
  EXPECT_EQ(SniffContentType("\x00\x00\x00\x18"
                             "ftypmp42\x00\x00\x00\x00mp42isom"sv),
            "video/mp4");
  EXPECT_EQ(SniffContentType("\x1A\x45\xDF\xA3"sv), "video/webm");
  EXPECT_EQ(SniffContentType("\x01\x02\x03"sv), "application/octet-stream");
  EXPECT_EQ(SniffContentType(""), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace korvel::shell::testing
