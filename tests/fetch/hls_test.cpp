#include "fetch/hls.h"

#include <gtest/gtest.h>

#include "support/loopback_server.h"

namespace korvel::fetch {
namespace {

using korvel::testing::Faults;
using korvel::testing::LoopbackServer;

TEST(ParseM3U8, MasterVariantsWithAttributes) {
  const std::string base = "https://cdn.example.com/v/hls/master.m3u8";
  auto pl = ParseM3U8(
      "#EXTM3U\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720,CODECS=\"avc1.4d401f,mp4a.40.2\"\r\n"
      "\r\n"
      "720/index.m3u8\r\n"
      "#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=900000,BANDWIDTH=1500000,RESOLUTION=1280X720\n"
      "low.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=7,RESOLUTION=640x360\n"
      "  /abs/360.m3u8  \n"
      "#EXT-X-STREAM-INF:BANDWIDTH=8\n"
      "https://other.host/x.m3u8?a=1\n",
      base);
  ASSERT_TRUE(pl.ok()) << pl.error().message();
  EXPECT_TRUE(pl->is_master);
  ASSERT_EQ(pl->variants.size(), 4u);
  EXPECT_EQ(pl->variants[0],
            (Variant{"https://cdn.example.com/v/hls/720/index.m3u8", 720, 1280, 2000000, "avc1.4d401f,mp4a.40.2"}));
  // The first "BANDWIDTH=" in the line counts, even inside another name; a capital X is no resolution.
  EXPECT_EQ(pl->variants[1], (Variant{"https://cdn.example.com/v/hls/low.m3u8", 0, 0, 900000, ""}));
  // A pending variant without a URI is dropped in favour of the next tag.
  EXPECT_EQ(pl->variants[2], (Variant{"https://cdn.example.com/abs/360.m3u8", 360, 640, 7, ""}));
  EXPECT_EQ(pl->variants[3].url, "https://other.host/x.m3u8?a=1");
  EXPECT_TRUE(pl->media.segments.empty());
}

TEST(ParseM3U8, MediaPlaylistWithInitSegment) {
  auto pl = ParseM3U8(
      "#EXTM3U\n#EXT-X-MAP:URI=\"first.mp4\"\n#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"10@0\"\n"
      "#EXT-X-KEY:METHOD=NONE\n#EXTINF:4.0,\nseg0.ts\n#EXTINF:4.0,\n../seg1.ts\n# comment\n"
      "https://b.example/seg2.ts\n#EXT-X-ENDLIST\n",
      "http://a.example/p/q/index.m3u8");
  ASSERT_TRUE(pl.ok());
  EXPECT_FALSE(pl->is_master);
  EXPECT_EQ(pl->media.init_url, "http://a.example/p/q/init.mp4");
  EXPECT_EQ(pl->media.segments, (std::vector<std::string>{"http://a.example/p/q/seg0.ts", "http://a.example/p/seg1.ts",
                                                          "https://b.example/seg2.ts"}));
  auto no_init = ParseM3U8("#EXTINF:1,\nseg.ts\n", "http://a.example/index.m3u8");
  ASSERT_TRUE(no_init.ok());
  EXPECT_EQ(no_init->media.init_url, "");
}

TEST(ParseM3U8, UnrecognizedTexts) {
  for (const std::string text : {"", "#EXTM3U\n#EXT-X-ENDLIST\n", "#EXTM3U\r#EXTINF:1,\rseg.ts\r", "\n\n  \n"}) {
    auto pl = ParseM3U8(text, "http://a.example/x.m3u8");
    ASSERT_FALSE(pl.ok()) << text;
    EXPECT_EQ(pl.error().message(), "empty or unrecognized m3u8 playlist");
  }
  // Not a playlist, but lines that are not tags: they become segments.
  auto html = ParseM3U8("<html>\n<body>hi</body>\n", "http://a.example/x.m3u8");
  ASSERT_TRUE(html.ok());
  EXPECT_EQ(html->media.segments.size(), 2u);
  // Without a base, references stay as written.
  auto nobase = ParseM3U8("seg.ts\n", "");
  ASSERT_TRUE(nobase.ok());
  EXPECT_EQ(nobase->media.segments[0], "seg.ts");
}

TEST(Resolve, Rfc3986References) {
  const std::string b = "http://a/b/c/d;p?q";
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {{"g", "http://a/b/c/g"},      {"./g", "http://a/b/c/g"},
               {"g/", "http://a/b/c/g/"},    {"/g", "http://a/g"},
               {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"},
               {"../g", "http://a/b/g"},     {"../../g", "http://a/g"},
               {"  g  ", "http://a/b/c/g"},  {"https://x.y/z", "https://x.y/z"}};
  for (const auto& c : cases) EXPECT_EQ(resolve(b, c.ref), c.want) << c.ref;
  EXPECT_EQ(resolve("", " seg.ts "), "seg.ts");
}

TEST(BestVariant, HeightLimitAndTies) {
  std::vector<Variant> v = {{"a", 1080, 0, 5, ""}, {"b", 720, 0, 3, ""}, {"c", 480, 0, 1, ""}};
  EXPECT_EQ(BestVariant(v, 720).first.url, "b");
  EXPECT_EQ(BestVariant(v, 360).first.url, "c");
  EXPECT_EQ(BestVariant(v, 0).first.url, "a");
  EXPECT_EQ(BestVariant(v, 5000).first.url, "a");
  std::vector<Variant> same = {{"lo", 720, 0, 2000000, ""}, {"hi", 720, 0, 3000000, ""}};
  EXPECT_EQ(BestVariant(same, 0).first.url, "hi");
  EXPECT_EQ(BestVariant(same, 1080).first.url, "lo");
  EXPECT_FALSE(BestVariant({}, 720).second);
}

TEST(FetchPlaylist, ResolvesAgainstTheRequestedAddress) {
  LoopbackServer srv;
  srv.AddFile("/hls/master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=1280x720\n720/index.m3u8\n");
  srv.AddRedirect("/moved/master.m3u8", "/hls/master.m3u8");
  auto r = FetchPlaylist(CancelToken(), srv.url("/hls/master.m3u8"), "https://rutube.ru/");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->playlist.variants.size(), 1u);
  EXPECT_EQ(r->playlist.variants[0].url, srv.url("/hls/720/index.m3u8"));
  EXPECT_EQ(r->playlist.variants[0].width, 1280);
  EXPECT_EQ(srv.Log()[0].Header("referer"), "https://rutube.ru/");

  auto moved = FetchPlaylist(CancelToken(), srv.url("/moved/master.m3u8"), "");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->playlist.variants[0].url, srv.url("/moved/720/index.m3u8"));

  Faults f;
  f.fail_times = -1;
  f.fail_status = 403;
  srv.AddFile("/denied.m3u8", "x", f);
  auto denied = FetchPlaylist(CancelToken(), srv.url("/denied.m3u8"), "");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(), "GET " + srv.url("/denied.m3u8") + " -> 403");
}

}  // namespace
}  // namespace korvel::fetch
