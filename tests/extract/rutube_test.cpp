#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "extract/rutube_internal.h"
#include "fetch/hls.h"

namespace korvel::extract {
namespace {

const std::string kID = "0123456789abcdef0123456789abcdef";

TEST(RutubeVideoID, FoundAfterVideoShortsOrEmbed) {
  struct Case {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {"https://rutube.ru/video/" + kID + "/", kID},
      {"https://rutube.ru/shorts/" + kID + "/?r=wd", kID},
      {"https://rutube.ru/play/embed/" + kID, kID},
      {"https://rutube.ru/video/ABCDEF0123456789/", "ABCDEF0123456789"},    // case kept
      {"https://rutube.ru/video/0123456789abcde/", std::nullopt},           // 15 digits
      {"https://rutube.ru/video/" + kID + "012345678/", kID + "01234567"},  // 41 cut to 40
      {"https://rutube.ru/embed/" + kID, kID},
      {"https://rutube.ru/video/private/" + kID + "/?p=abc", kID},
      {"https://rutube.ru/play/embed/6722881", std::nullopt},  // old numeric embed ids are not ours to read
      {"https://rutube.ru/channel/" + kID + "/", std::nullopt},
      {"https://rutube.ru/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RutubeVideoID(c.url), c.want) << c.url;
}

TEST(RutubeOptionsURL, ExactRequestAddress) {
  EXPECT_EQ(RutubeOptionsURL(kID),
            "https://rutube.ru/api/play/options/" + kID + "/?no_404=true&referer=https%3A%2F%2Frutube.ru%2F&pver=v2");
  EXPECT_EQ(RutubeOptionsURL(kID, "k_1-2"), "https://rutube.ru/api/play/options/" + kID +
                                                "/?no_404=true&referer=https%3A%2F%2Frutube.ru%2F&pver=v2&p=k_1-2");
}

TEST(RutubePrivateKey, OnlyFromAPrivateLink) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://rutube.ru/video/private/" + kID + "/?p=Xk3_pQ-9zR", "Xk3_pQ-9zR"},
      {"https://rutube.ru/video/private/" + kID + "/?r=wd&p=abc&t=1", "abc"},
      {"https://rutube.ru/video/private/" + kID + "?p=abc#x", "abc"},
      {"https://rutube.ru/video/private/" + kID + "/", ""},
      {"https://rutube.ru/video/" + kID + "/?p=abc", ""},  // a public video sends no key
      {"https://rutube.ru/video/private/" + kID + "/?p=a%26b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RutubePrivateKey(c.url), c.want) << c.url;
}

TEST(RutubeOptions, FieldsAndPlaylistChoice) {
  auto o = ParseRutubeOptions(R"({"title":"Клип","duration":750,"thumbnail_url":"https://pic.rutube.ru/t.jpg",
      "video_balancer":{"m3u8":"","default":"https://bl.rutube.ru/route/x.m3u8","extra":1},
      "author":{"id":5},"is_adult":false})");
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->title, "Клип");
  EXPECT_EQ(o->duration_ms, 750);
  auto master = RutubeMasterURL(*o);
  ASSERT_TRUE(master.ok());
  EXPECT_EQ(*master, "https://bl.rutube.ru/route/x.m3u8");

  auto e = RutubeExtraction(*o, {});
  EXPECT_DOUBLE_EQ(e.duration, 0.75);
  EXPECT_EQ(e.platform, "rutube");
  EXPECT_TRUE(e.has_audio);
  EXPECT_EQ(e.thumbnail, "https://pic.rutube.ru/t.jpg");

  auto both = ParseRutubeOptions(R"({"video_balancer":{"m3u8":"https://a/m.m3u8","default":"https://b/d.m3u8"}})");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(*RutubeMasterURL(*both), "https://a/m.m3u8");

  auto untitled = ParseRutubeOptions(R"({"title":""})");
  ASSERT_TRUE(untitled.ok());
  EXPECT_EQ(RutubeExtraction(*untitled, {}).title, "RuTube видео");
  EXPECT_EQ(RutubeExtraction(*untitled, {}).duration, 0);
}

TEST(RutubeOptions, WhyThereIsNoPlaylist) {
  const std::string noMaster = "rutube: no HLS master in play options (geo-block / removed?)";
  const std::string blocked = "видео недоступно: заблокировано RuTube (правообладатель/регион)";
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"detail":"null"})", noMaster},
      {R"({"detail":null})", noMaster},
      {R"({"detail":""})", noMaster},
      {R"({"video_balancer":{"m3u8":"","default":""}})", noMaster},
      {"null", noMaster},
      {R"({"detail":{"name":"video_blocked","blocking_rule":{"id":7}}})", blocked},
      {R"({"detail":"Видео удалено"})", "rutube: Видео удалено"},
      {R"({"detail":  "  inner spaces stay "  })", "rutube:   inner spaces stay "},  // trimmed outside the quotes only
      {R"({"detail":{"languages":["ru"], "reason":"x"}})", R"(rutube: {"languages":["ru"], "reason":"x"})"},
      {R"({"detail":"a","video_balancer":null,"detail":"b"})", "rutube: b"},
  };
  for (const auto& c : cases) {
    auto o = ParseRutubeOptions(c.body);
    ASSERT_TRUE(o.ok()) << c.body << ": " << o.error().message();
    auto master = RutubeMasterURL(*o);
    ASSERT_FALSE(master.ok()) << c.body;
    EXPECT_EQ(master.error().message(), c.want) << c.body;
  }
}

TEST(RutubeOptions, UndecodableBodies) {
  const char* bodies[] = {
      "<html><body>502 Bad Gateway</body></html>",
      "",
      R"({"duration":750.5})",
      R"({"duration":"750"})",
      R"({"duration":1e3})",
      R"({"duration":99999999999999999999})",
      R"({"title":5})",
      R"({"video_balancer":"https://x/m.m3u8"})",
      R"({"video_balancer":{"m3u8":["x"]}})",
      "[1,2]",
      "\"text\"",
      R"({"title":"unterminated)",
  };
  for (const char* body : bodies) {
    auto o = ParseRutubeOptions(body);
    ASSERT_FALSE(o.ok()) << body;
    EXPECT_EQ(o.error().message().rfind("rutube: decode options: ", 0), 0u) << o.error().message();
    EXPECT_GT(o.error().message().size(), std::string("rutube: decode options: ").size());
  }
}

TEST(RutubeSources, MasterMediaAndUnusable) {
  const std::string base = "https://bl.rutube.ru/route/x.m3u8?guids=1";
  auto master = fetch::ParseM3U8(
      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,CODECS=\"avc1.42c01e,mp4a.40.2\"\n"
      "https://river.rutube.ru/360/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720\nhttps://river.rutube.ru/720/index.m3u8\n",
      base);
  ASSERT_TRUE(master.ok());
  auto sources = RutubeSources(*master, base);
  ASSERT_TRUE(sources.ok());
  ASSERT_EQ(sources->size(), 2u);
  EXPECT_EQ((*sources)[0].format_id, "v360");
  EXPECT_EQ((*sources)[0].codec, "avc1.42c01e,mp4a.40.2");
  EXPECT_EQ((*sources)[1].bitrate, 2500000);

  auto media = fetch::ParseM3U8("#EXTM3U\n#EXTINF:4,\nseg-1.ts\n#EXTINF:4,\nseg-2.ts\n#EXT-X-ENDLIST\n", base);
  ASSERT_TRUE(media.ok());
  auto one = RutubeSources(*media, base);
  ASSERT_TRUE(one.ok());
  Source want{"v720", "video", "hls", base, 720, 0, "", true};
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], want);

  auto noResolution = fetch::ParseM3U8("#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2\n", base);
  ASSERT_TRUE(noResolution.ok());
  auto none = RutubeSources(*noResolution, base);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "rutube: no playable variants");
}

}  // namespace
}  // namespace korvel::extract
