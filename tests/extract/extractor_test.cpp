/*
 * Checks the link routing and quality helpers of the extract layer without any network. It covers
 * host matching against a service's domains, which extractor a link goes to and the error text
 * when none fits, and the mapping of frame sizes and heights to format ids. It also covers
 * collapsing HLS master variants to one source per quality and two small string helpers. Each test
 * compares fixed inputs against literal expectations, so the expected strings are also the exact
 * error wording callers receive.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extract/extractor.h"
#include "extract/url.h"

namespace korvel::extract {
namespace {

// Fails the test on a parse error, so a false result from this helper means either a rejected host
// or a URL that did not parse, and the EXPECT message tells which.
bool hostMatches(const std::string& url, const std::vector<std::string>& domains) {
  auto u = ParseURL(url);
  EXPECT_TRUE(u.ok()) << url;
  return u.ok() && matchHost(*u, domains);
}

// A match takes the exact domain or any subdomain of it and ignores port and userinfo. It rejects
// a look-alike such as notrutube.ru and a host that only starts with the domain, and it compares
// without case folding. A scheme-relative "//host" still yields a host.
TEST(MatchHost, ExactSubdomainPortCaseAndSuffix) {
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {"https://rutube.ru/video/x/", true},   {"https://www.rutube.ru/video/x/", true},
      {"https://a.b.rutube.ru/", true},       {"https://rutube.ru:8443/video/x/", true},
      {"https://user:pw@rutube.ru/", true},   {"https://notrutube.ru/", false},
      {"https://rutube.ru.evil.com/", false}, {"https://RUTUBE.RU/", false},  // no case folding here
      {"https://[::1]:443/", false},          {"rutube.ru/video/x/", false},  // no scheme, no "//": no host at all
      {"//rutube.ru/video/x/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(hostMatches(c.url, {"rutube.ru"}), c.want) << c.url;
  // hasDomainSuffix needs a dot boundary and at least one label in front: the domain is not its
  // own suffix, and mvk.com fails because the character before vk.com is not a dot.
  EXPECT_TRUE(hasDomainSuffix("m.vk.com", "vk.com"));
  EXPECT_FALSE(hasDomainSuffix("vk.com", "vk.com"));
  EXPECT_FALSE(hasDomainSuffix("mvk.com", "vk.com"));
}

// For hands a URL to the first registered extractor that claims it. So the registry must hold
// exactly the services that supply a constructor, in Services() order, and the case table below
// depends on that order.
TEST(For, PicksTheFirstClaimantInRegistryOrder) {
  // The readers of the services that have one, in the services' order, each
  // named as its service.
  std::vector<std::string> readers;
  for (const auto& s : Services()) {
    if (s.new_extractor != nullptr) readers.push_back(s.id);
  }
  EXPECT_EQ(readers, (std::vector<std::string>{"rutube", "ok", "vk_audio", "vk_video"}));
  // Sizes are compared first so the indexed loop cannot read past the end of the registry.
  ASSERT_EQ(Registry().size(), readers.size());
  for (size_t i = 0; i < readers.size(); ++i) EXPECT_EQ(Registry()[i]->Name(), readers[i]);

  struct Case {
    std::string url;
    std::string want;  // extractor name, or the error text
  } cases[] = {
      {"https://ok.ru/video/123", "ok"},
      {"https://m.ok.ru/video/123", "ok"},
      {"https://odnoklassniki.ru/video/123", "ok"},
      {"https://rutube.ru/video/0123456789abcdef0123456789abcdef/", "rutube"},
      {"https://rutube.ru:8443/video/x/", "rutube"},
      {"https://vkvideo.ru/anything/at/all", "vk_video"},
      {"https://vk.com/video-1_2", "vk_video"},
      {"https://vk.ru/video?z=video-1_2", "vk_video"},
      {"https://m.vk.com/video5_6", "vk_video"},
      {"https://vk.com/feed?z=video-1_2", "unsupported url / platform: vk.com"},  // "video" only in the query
      {"https://vk.com/audio-2_456_abcdef", "vk_audio"},
      {"https://vk.com/audio1_2_video3_4", "vk_audio"},  // both claim it; audio registers first
      {"https://vk.com/music", "unsupported url / platform: vk.com"},
      {"https://RUTUBE.RU/video/0123456789abcdef0123456789abcdef/", "rutube"},  // host names know no case
      {"https://example.com:8080/v", "unsupported url / platform: example.com:8080"},
      {"rutube.ru/video/0123456789abcdef/", "unsupported url / platform: "},
      {"", "unsupported url / platform: "},
      {"https://rutube.ru/%zz", "bad url: invalid URL escape \"%zz\""},
      {"https://rutube.ru:80a/", "bad url: invalid port \":80a\" after host"},
      {"https://rutube.ru/\n", "bad url: invalid control character in URL"},
      {"://x", "bad url: missing protocol scheme"},
  };
  // For yields either an extractor, whose Name() is compared, or an error, whose message is. Parse
  // failures read "bad url: ...", and well-formed links no extractor claims read "unsupported url
  // / platform: " followed by host and port, with nothing after it when the link has no host.
  for (const auto& c : cases) {
    auto e = For(c.url);
    EXPECT_EQ(e.ok() ? (*e)->Name() : e.error().message(), c.want) << c.url;
  }
}

// VideoTier grades by the longer side, so portrait 1080x1920 is still v1080, while VideoFormatID
// sees only a height. The boundaries are pinned: a long side of 1099 stays v480 and 1100 reaches
// v720, and heights 430 and 429 fall on either side of the v480 line.
TEST(Quality, TierByLongSideAndFormatByHeight) {
  EXPECT_EQ(VideoTier(1920, 1080), "v1080");
  EXPECT_EQ(VideoTier(1080, 1920), "v1080");
  EXPECT_EQ(VideoTier(854, 480), "v480");
  EXPECT_EQ(VideoTier(640, 360), "v360");
  EXPECT_EQ(VideoTier(3840, 2160), "v2160");
  EXPECT_EQ(VideoTier(2560, 1440), "v1440");
  EXPECT_EQ(VideoTier(1280, 720), "v720");
  EXPECT_EQ(VideoTier(1099, 0), "v480");
  EXPECT_EQ(VideoTier(1100, 0), "v720");
  EXPECT_EQ(VideoFormatID(1080), "v1080");
  EXPECT_EQ(VideoFormatID(949), "v720");
  EXPECT_EQ(VideoFormatID(144), "v360");
  EXPECT_EQ(VideoFormatID(1280), "v1440");  // a bare height of 1280 is not a 720p long side
  EXPECT_EQ(VideoFormatID(1800), "v2160");
  EXPECT_EQ(VideoFormatID(430), "v480");
  EXPECT_EQ(VideoFormatID(429), "v360");
}

// Variants are grouped by quality tier, and in each tier the highest bandwidth survives: 1080b at
// 6000000 beats 1080a at 5000000. On equal bandwidth the first listed stays, so 720 wins over
// 720same. A variant with no resolution is dropped even though it has the top bandwidth.
TEST(SourcesFromHLSMaster, OnePerQualityHighestBandwidthWins) {
  std::vector<fetch::Variant> variants = {
      {"https://h/1080a.m3u8", 1080, 1920, 5000000, "avc1.640028,mp4a.40.2"},
      {"https://h/noresolution.m3u8", 0, 0, 9000000, ""},
      {"https://h/720.m3u8", 720, 1280, 2500000, "avc1.4d401f"},
      {"https://h/1080b.m3u8", 1080, 1920, 6000000, "avc1.640029"},
      {"https://h/720same.m3u8", 720, 1280, 2500000, ""},
  };
  auto sources = SourcesFromHLSMaster(variants);
  ASSERT_EQ(sources.size(), 2u);
  // The Source fields, in aggregate order, are format id, kind, delivery, url, height, bitrate,
  // codec and a final flag, which is true for both HLS entries here.
  Source want1080{"v1080", "video", "hls", "https://h/1080b.m3u8", 1080, 6000000, "avc1.640029", true};
  Source want720{"v720", "video", "hls", "https://h/720.m3u8", 720, 2500000, "avc1.4d401f", true};
  EXPECT_EQ(sources[0], want1080);
  EXPECT_EQ(sources[1], want720);
  // A list whose only variant lacks a resolution gives no sources, the same as an empty list.
  EXPECT_TRUE(SourcesFromHLSMaster({{"https://h/a.m3u8", 0, 0, 1, ""}}).empty());
  EXPECT_TRUE(SourcesFromHLSMaster({}).empty());
}

TEST(OrDefault, EmptyTakesTheDefault) {
  EXPECT_EQ(orDefault("", "x"), "x");
  EXPECT_EQ(orDefault("a", "x"), "a");
}

// Escaping follows query-component rules: ':' '/' and '&' become %XX, a space becomes '+', and '-'
// and '_' are left as they are.
TEST(QueryEscape, EscapesAsAQueryComponent) {
  EXPECT_EQ(QueryEscape("https://rutube.ru/"), "https%3A%2F%2Frutube.ru%2F");
  EXPECT_EQ(QueryEscape("-123_45"), "-123_45");
  EXPECT_EQ(QueryEscape("a b&c"), "a+b%26c");
}

}  // namespace
}  // namespace korvel::extract
