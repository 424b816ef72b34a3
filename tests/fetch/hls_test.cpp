/*
 * Tests the HLS playlist code against fixed texts and a loopback server. ParseM3U8 takes playlist
 * text and a base address and returns either a master playlist, with variants and renditions, or a
 * media playlist, with segment addresses, keys, byte ranges and sequence numbers. References are
 * joined to the base by resolve. BestVariant and AudioRenditionFor choose among what the parser
 * returns, and FetchPlaylist fetches a playlist before parsing it against the address it asked
 * for.
 */
#include "fetch/hls.h"

#include <gtest/gtest.h>

#include "support/loopback_server.h"

namespace korvel::fetch {
namespace {

using korvel::testing::Faults;
using korvel::testing::LoopbackServer;

// CRLF and LF endings are mixed here, a blank line sits between a tag and its URI, and one URI
// carries spaces around it; the parser must skip the blank and trim the spaces.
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
  // There are five STREAM-INF tags and four URIs: the BANDWIDTH=1 tag gets no URI before the
  // BANDWIDTH=7 tag replaces it.
  ASSERT_EQ(pl->variants.size(), 4u);
  // RESOLUTION=1280x720 is read as width by height, so the Variant holds height 720 before width
  // 1280.
  EXPECT_EQ(pl->variants[0],
            (Variant{"https://cdn.example.com/v/hls/720/index.m3u8", 720, 1280, 2000000, "avc1.4d401f,mp4a.40.2"}));
  // The first "BANDWIDTH=" in the line counts, even inside another name; a capital X is no resolution.
  EXPECT_EQ(pl->variants[1], (Variant{"https://cdn.example.com/v/hls/low.m3u8", 0, 0, 900000, ""}));
  // A pending variant without a URI is dropped in favour of the next tag.
  EXPECT_EQ(pl->variants[2], (Variant{"https://cdn.example.com/abs/360.m3u8", 360, 640, 7, ""}));
  // An absolute URI keeps its own host and query; the base is not applied.
  EXPECT_EQ(pl->variants[3].url, "https://other.host/x.m3u8?a=1");
  // A master playlist leaves the media part empty.
  EXPECT_TRUE(pl->media.segments.empty());
}

// The second EXT-X-MAP replaces the first, a "# comment" line is skipped like a tag, and "../"
// climbs from q to p.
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
  // No #EXTM3U header and no EXT-X-MAP: the segment is still taken, with an empty init_url.
  auto no_init = ParseM3U8("#EXTINF:1,\nseg.ts\n", "http://a.example/index.m3u8");
  ASSERT_TRUE(no_init.ok());
  EXPECT_EQ(no_init->media.init_url, "");
}

// Each text yields no entries: nothing at all, tags only, CR-only endings (one long line starting
// with '#'), or blank lines.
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

// The MAP follows the first key, so the init segment uses keys[0]. METHOD=NONE adds no key, and
// its segment gets index -1. Sequence numbers count up from 41, one per segment.
TEST(ParseM3U8, KeysRangesAndSequenceNumbers) {
  auto pl = ParseM3U8(
      "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:41\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\",IV=0X0102\n#EXT-X-MAP:URI=\"all.mp4\",BYTERANGE=\"700@0\"\n"
      "#EXT-X-BYTERANGE:100@700\nall.mp4\n#EXT-X-BYTERANGE:50\nall.mp4\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\nother.ts\n"
      "#EXT-X-KEY:METHOD=NONE\nlast.ts\n#EXT-X-ENDLIST\n",
      "http://a.example/v/index.m3u8");
  ASSERT_TRUE(pl.ok()) << pl.error().message();
  const MediaPlaylist& m = pl->media;
  EXPECT_FALSE(m.live);
  EXPECT_EQ(m.init_range, (ByteRange{0, 700}));
  EXPECT_EQ(m.init_key, 0);
  ASSERT_EQ(m.keys.size(), 2u);
  // The IV 0X0102 becomes 16 big-endian bytes: 14 zero bytes, then 0x01 and 0x02.
  EXPECT_EQ(m.keys[0], (SegmentKey{"AES-128", "http://a.example/v/k1", std::string(14, '\0') + "\x01\x02"}));
  EXPECT_EQ(m.keys[1], (SegmentKey{"AES-128", "http://a.example/v/k2", ""}));
  ASSERT_EQ(m.info.size(), 4u);
  // A range without an offset goes on where the one before it ended.
  EXPECT_EQ(m.info[0], (SegmentInfo{{700, 100}, 0, 41}));
  // 50 bytes with no offset start at 700 + 100 = 800, where info[0] ended.
  EXPECT_EQ(m.info[1], (SegmentInfo{{800, 50}, 0, 42}));
  // A segment without EXT-X-BYTERANGE gets offset 0 and length -1, meaning the whole file.
  EXPECT_EQ(m.info[2], (SegmentInfo{{0, -1}, 1, 43}));
  EXPECT_EQ(m.info[3], (SegmentInfo{{0, -1}, -1, 44}));
}

// Without EXT-X-ENDLIST a headed playlist counts as live unless its type is VOD. A text with no
// header is not live.
TEST(ParseM3U8, LiveAndBrokenTags) {
  struct Case {
    const char* text;
    bool live;
    const char* error;  // empty: parses
  } cases[] = {
      {"#EXTM3U\n#EXTINF:4,\ns.ts\n", true, ""},
      {"#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:4,\ns.ts\n", false, ""},
      {"#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXTINF:4,\ns.ts\n", true, ""},
      {"s.ts\n", false, ""},  // no header: no playlist to judge, fetched as it is
      {"#EXTM3U\n#EXT-X-BYTERANGE:10\ns.ts\n#EXT-X-ENDLIST\n", false,
       "EXT-X-BYTERANGE without an offset follows no range of the same file"},
      {"#EXTM3U\n#EXT-X-BYTERANGE:10@0\na.ts\n#EXT-X-BYTERANGE:10\nb.ts\n", false,
       "EXT-X-BYTERANGE without an offset follows no range of the same file"},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0xZZ\ns.ts\n", false,
       "EXT-X-KEY: IV \"0xZZ\" is not a 128-bit hexadecimal number"},
  };
  for (const auto& c : cases) {
    auto pl = ParseM3U8(c.text, "http://a.example/index.m3u8");
    // An empty error string marks a case that must parse.
    if (*c.error != '\0') {
      ASSERT_FALSE(pl.ok()) << c.text;
      EXPECT_EQ(pl.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(pl.ok()) << c.text;
    EXPECT_EQ(pl->media.live, c.live) << c.text;
    // CheckDownloadable accepts exactly the playlists that are not live.
    EXPECT_EQ(CheckDownloadable(pl->media).ok(), !c.live) << c.text;
  }
}

// The NAME with a comma inside quotes stays whole. The SUBTITLES entry is kept as a rendition too,
// which gives four renditions, though it is never chosen for audio.
TEST(ParseM3U8, AudioRenditionOfAVariant) {
  auto pl = ParseM3U8(
      "#EXTM3U\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"English, stereo\",URI=\"en.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"Русский\",DEFAULT=YES,URI=\"ru.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"muxed\",NAME=\"main\",DEFAULT=YES\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"aac\",NAME=\"subs\",URI=\"subs.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=640x360,CODECS=\"avc1.4d401f,mp4a.40.2\",AUDIO=\"aac\"\n"
      "360.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=640x360,AUDIO=\"muxed\"\nin.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=640x360\nplain.m3u8\n",
      "http://a.example/m/master.m3u8");
  ASSERT_TRUE(pl.ok());
  ASSERT_EQ(pl->variants.size(), 3u);
  EXPECT_EQ(pl->variants[0].audio_group, "aac");
  EXPECT_EQ(pl->variants[0].codecs, "avc1.4d401f,mp4a.40.2");
  ASSERT_EQ(pl->renditions.size(), 4u);
  EXPECT_EQ(pl->renditions[0].name, "English, stereo");
  // The group's default rendition, not the first listed; none when the
  // group's audio is in the variant, or the variant names no group.
  const Rendition* r = AudioRenditionFor(*pl, pl->variants[0]);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->url, "http://a.example/m/ru.m3u8");
  // The "muxed" group's only rendition has no URI, so no separate audio is returned.
  EXPECT_EQ(AudioRenditionFor(*pl, pl->variants[1]), nullptr);
  EXPECT_EQ(AudioRenditionFor(*pl, pl->variants[2]), nullptr);
}

// A playlist far beyond any video is refused before it costs memory.
TEST(ParseM3U8, RefusesMoreEntriesThanTheLimit) {
  // Exactly kMaxPlaylistEntries segments parse; one more is refused with a message that names the
  // limit, 50000.
  std::string text = "#EXTM3U\n";
  for (size_t i = 0; i < kMaxPlaylistEntries; ++i) text += "s.ts\n";
  auto at_limit = ParseM3U8(text, "");
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit->media.segments.size(), kMaxPlaylistEntries);
  auto over = ParseM3U8(text + "s.ts\n", "");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "m3u8 playlist has more than 50000 entries");
}

// The base has a path parameter and a query: "?y" swaps only the query, while the other forms drop
// the last segment "d;p". References are trimmed of spaces.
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
  // With an empty base the trimmed reference comes back unchanged.
  EXPECT_EQ(resolve("", " seg.ts "), "seg.ts");
}

TEST(BestVariant, HeightLimitAndTies) {
  std::vector<Variant> v = {{"a", 1080, 0, 5, ""}, {"b", 720, 0, 3, ""}, {"c", 480, 0, 1, ""}};
  // The tallest variant not above the limit wins: 720 picks b.
  EXPECT_EQ(BestVariant(v, 720).first.url, "b");
  // Every variant is above 360, so the shortest, c, is taken.
  EXPECT_EQ(BestVariant(v, 360).first.url, "c");
  // A limit of 0 takes the tallest, and so does a limit above every height.
  EXPECT_EQ(BestVariant(v, 0).first.url, "a");
  EXPECT_EQ(BestVariant(v, 5000).first.url, "a");
  std::vector<Variant> same = {{"lo", 720, 0, 2000000, ""}, {"hi", 720, 0, 3000000, ""}};
  // For equal heights, limit 0 picks the higher bandwidth and limit 1080 the lower.
  EXPECT_EQ(BestVariant(same, 0).first.url, "hi");
  EXPECT_EQ(BestVariant(same, 1080).first.url, "lo");
  // An empty list returns false in .second.
  EXPECT_FALSE(BestVariant({}, 720).second);
}

TEST(FetchPlaylist, ResolvesAgainstTheRequestedAddress) {
  LoopbackServer srv;
  srv.AddFile("/hls/master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=1280x720\n720/index.m3u8\n");
  srv.AddRedirect("/moved/master.m3u8", "/hls/master.m3u8");
  // The third argument must go out as the Referer header, checked on the first logged request.
  auto r = FetchPlaylist(CancelToken(), srv.url("/hls/master.m3u8"), "https://rutube.ru/");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->playlist.variants.size(), 1u);
  EXPECT_EQ(r->playlist.variants[0].url, srv.url("/hls/720/index.m3u8"));
  EXPECT_EQ(r->playlist.variants[0].width, 1280);
  EXPECT_EQ(srv.Log()[0].Header("referer"), "https://rutube.ru/");

  auto moved = FetchPlaylist(CancelToken(), srv.url("/moved/master.m3u8"), "");
  ASSERT_TRUE(moved.ok());
  // The relative URI is resolved against the address requested (/moved/), not the redirect target
  // (/hls/).
  EXPECT_EQ(moved->playlist.variants[0].url, srv.url("/moved/720/index.m3u8"));

  Faults f;
  // fail_times of -1 with status 403 makes the file answer 403; the error message then names the
  // method, the address and the status.
  f.fail_times = -1;
  f.fail_status = 403;
  srv.AddFile("/denied.m3u8", "x", f);
  auto denied = FetchPlaylist(CancelToken(), srv.url("/denied.m3u8"), "");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(), "GET " + srv.url("/denied.m3u8") + " -> 403");
}

}  // namespace
}  // namespace korvel::fetch
