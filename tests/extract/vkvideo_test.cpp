#include <string>

#include <gtest/gtest.h>

#include "extract/extractor.h"
#include "extract/vkvideo_internal.h"

namespace korvel::extract {
namespace {

TEST(VKVideoID, OwnerAndNumber) {
  EXPECT_EQ(VKVideoID("https://vk.com/video-12345_678"), "-12345_678");
  EXPECT_EQ(VKVideoID("https://vk.com/video?z=video5_6%2Fpl"), "5_6");
  EXPECT_EQ(VKVideoID("https://vkvideo.ru/playlist/1"), "");
  EXPECT_EQ(VKPlayerURL("-12345_678"), "https://vk.com/al_video.php?act=show&al=1&video=-12345_678");
  // The embedded player's link.
  EXPECT_EQ(VKVideoID("https://vk.com/video_ext.php?oid=-12345&id=678&hash=ab12"), "-12345_678");
  EXPECT_EQ(VKVideoID("https://vk.com/video_ext.php?hash=ab12&id=678&oid=5"), "5_678");
  EXPECT_EQ(VKVideoID("https://vk.com/video_ext.php?oid=-12345"), "");
  EXPECT_EQ(VKVideoID("https://vk.com/video_ext.php?oid=-1x&id=678"), "");
  EXPECT_EQ(VKEmbedHash("https://vk.com/video_ext.php?oid=-12345&id=678&hash=ab12&hd=2"), "ab12");
  EXPECT_EQ(VKEmbedHash("https://vk.com/video-12345_678?hash=ab12"), "");
  EXPECT_EQ(VKPlayerURL("-12345_678", "ab12"), "https://vk.com/al_video.php?act=show&al=1&video=-12345_678&hash=ab12");
  EXPECT_EQ(VKListParam("https://vk.com/video-1_2?list=ln-Ab_1&t=5"), "ln-Ab_1");
  EXPECT_EQ(VKListParam("https://vk.com/video-1_2?playlist=x"), "");
  EXPECT_EQ(VKPlayerURL("-1_2", "", "ln-Ab_1"), "https://vk.com/al_video.php?act=show&al=1&video=-1_2&list=ln-Ab_1");
}

// The rate-limit check's answer: the MD5 of its hash429, in hex, as "key".
TEST(VKCheck, AnswerAddress) {
  EXPECT_EQ(VKCheckAnswerURL("https://vk.com/challenge.html?redirect_uri=x&hash429=5f1c0a9e7b3d&from=al"),
            "https://vk.com/challenge.html?redirect_uri=x&hash429=5f1c0a9e7b3d&from=al"
            "&key=d60395e57cf6f2363957f24888448a30");
  for (const char* other : {"https://vk.com/al_video.php?act=show", "https://vk.com/challenge.html?from=al",
                            "https://vk.com/video?hash429=abc", "not a link"}) {
    EXPECT_EQ(VKCheckAnswerURL(other), "") << other;
  }
}

TEST(UnescapeJSONURL, ThreeEscapesInOrder) {
  EXPECT_EQ(unescapeJSONURL(R"(https:\/\/vkvd1.okcdn.ru\/?a=1\u0026b=2)"), "https://vkvd1.okcdn.ru/?a=1&b=2");
  EXPECT_EQ(unescapeJSONURL(R"(a\u0026amp;b)"), "a&b");
  EXPECT_EQ(unescapeJSONURL(R"(\u0412\"x)"), R"(\u0412\"x)");
  EXPECT_EQ(decodeUnicodeEscapes(R"(\u0412\u0438 \ud83d\ude00 \ud83d x \u0000 \u12G4 \u)"),
            "Ви \xf0\x9f\x98\x80 \\ud83d x \\u0000 \\u12G4 \\u");
}

TEST(ParseVKPlayer, FilesByQualityHighestFirst) {
  std::string body =
      R"({"payload":[0,[{"player":{"params":[{"vid":678,"oid":-12345,)"
      R"("md_title":"Concert \u0412\u0438\u0434\u0435\u043e","url0":"https:\/\/x\/zero",)"
      R"("url240":"https:\/\/vkvd1.okcdn.ru\/?id=240\u0026amp;type=4","url360":"https:\/\/vkvd1.okcdn.ru\/?id=360",)"
      R"("url480":"https:\/\/vkvd1.okcdn.ru\/?id=480","url720":"https:\/\/vkvd1.okcdn.ru\/?id=720",)"
      R"("url1080":"https:\/\/vkvd1.okcdn.ru\/?id=1080","url99999999999999999999999":"https:\/\/x",)"
      R"("hls":"https:\/\/vkvd1.okcdn.ru\/video.m3u8?a=1\u0026b=2","jpg":"https:\/\/sun9.userapi.com\/p.jpg",)"
      R"("hls":"https:\/\/second\/ignored.m3u8"}]}}]]})";
  auto e = ParseVKPlayer(body);
  ASSERT_TRUE(e.ok()) << e.error().message();
  ASSERT_EQ(e->sources.size(), 5u);
  EXPECT_EQ(e->sources[0], ProgressiveSource(1080, "https://vkvd1.okcdn.ru/?id=1080"));
  EXPECT_EQ(e->sources[1], ManifestSource("https://vkvd1.okcdn.ru/video.m3u8?a=1&b=2"));
  EXPECT_EQ(e->sources[2].url, "https://vkvd1.okcdn.ru/?id=720");
  EXPECT_EQ(e->sources[3].format_id, "v480");
  EXPECT_EQ(e->sources[4].format_id, "v360");
  EXPECT_EQ(e->sources[4].height, 240);  // the 240 entry wins "v360"; the 360 one is skipped
  EXPECT_EQ(e->sources[4].url, "https://vkvd1.okcdn.ru/?id=240&type=4");
  EXPECT_EQ(e->title, "Concert Видео");
  EXPECT_EQ(e->thumbnail, "https://sun9.userapi.com/p.jpg");
  EXPECT_EQ(e->platform, "vk_video");
  EXPECT_EQ(e->duration, 0);
  EXPECT_TRUE(e->has_audio);
}

TEST(ParseVKPlayer, TitlesAndFailures) {
  auto untitled = ParseVKPlayer(R"({"md_title":"","url720":"https:\/\/h\/f.mp4"})");
  ASSERT_TRUE(untitled.ok());
  EXPECT_EQ(untitled->title, "VK видео");
  EXPECT_EQ(untitled->thumbnail, "");

  auto quoted = ParseVKPlayer(R"({"md_title":"say \"hi\"","hls":"https:\/\/h\/m.m3u8"})");
  ASSERT_TRUE(quoted.ok());
  EXPECT_EQ(quoted->title, "say \\");

  for (const char* body :
       {"", "<html>Войдите, чтобы смотреть</html>", R"({"url720":"http:\/\/plain"})", R"({"url0":"https:\/\/x"})"}) {
    auto e = ParseVKPlayer(body);
    ASSERT_FALSE(e.ok()) << body;
    EXPECT_EQ(e.error().message(), "vk_video: no streams found (private video or auth required)");
  }
}

// Tracks, albums and a user's music are refused at once, with the reason;
// a wall post (which may carry an audio) is not a music link.
TEST(VKAudio, MusicLinksAreRefusedAtOnce) {
  for (const char* link :
       {"https://vk.com/audio-2001_123_abc", "https://vk.com/audios123", "https://m.vk.com/audio_playlist-2000_1_ab12",
        "https://vk.com/music/album/-2000_5_cd34", "https://vk.ru/music/playlist/1_2"}) {
    auto e = For(link);
    ASSERT_TRUE(e.ok()) << link;
    EXPECT_EQ((*e)->Name(), "vk_audio") << link;
    auto r = (*e)->Extract(CancelToken(), link);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kVKMusicRefused);
  }
  EXPECT_FALSE(For("https://vk.com/wall-1_2").ok());
}

}  // namespace
}  // namespace korvel::extract
