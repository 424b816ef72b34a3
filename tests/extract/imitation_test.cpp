// The extractors against local HTTPS imitations of the services: real TLS,
// real HTTP, the services' host names routed to 127.0.0.1.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "extract/extractor.h"
#include "extract/vkvideo_internal.h"
#include "fetch/client.h"
#include "support/routed_imitation.h"
#include "support/service_imitation.h"

namespace korvel::extract {
namespace {

using testing::ImitationLinks;
using testing::ServiceImitation;

// The whole suite shares one routed imitation. Answers set with SetAnswer or SetVKCheck and the
// recorded request log carry over between tests. That is why assertions look at the last matching
// request, or at requests after a saved count, rather than at absolute positions.
class Services : public ::testing::Test {
 protected:
  // Started once before the first test of the suite, with make_media turned off, and stopped after
  // the last one.
  static void SetUpTestSuite() { imitation_ = testing::StartRoutedImitation({.make_media = false}); }
  static void TearDownTestSuite() { testing::StopRoutedImitation(imitation_); }

  // Does what a caller does: picks the extractor with For and returns its error unchanged when
  // none claims the URL. Otherwise it runs Extract on the same URL with a fresh CancelToken.
  static Result<Extraction> extract(const std::string& url) {
    auto e = For(url);
    if (!e.ok()) return e.take_error();
    return (*e)->Extract(CancelToken(), url);
  }

  // Set by StartRoutedImitation and handed back to StopRoutedImitation; null outside the suite's
  // lifetime.
  static ServiceImitation* imitation_;
};
ServiceImitation* Services::imitation_ = nullptr;

// Three master variants give three sources, ordered by the expected format ids from v360 to v1080.
// The v1080 entry keeps the bitrate and codec of its variant in the master.
TEST_F(Services, RutubeMasterGivesOneSourcePerQuality) {
  auto e = extract(ImitationLinks::Rutube());
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->title, "Закат над Волгой");
  EXPECT_DOUBLE_EQ(e->duration, 3.0);
  EXPECT_EQ(e->thumbnail, std::string("https://pic.rutube.ru/video/7c/4a/") + ImitationLinks::kRutubeID + ".jpg");
  ASSERT_EQ(e->sources.size(), 3u);
  EXPECT_EQ(e->sources[0].format_id, "v360");
  EXPECT_EQ(e->sources[2].format_id, "v1080");
  EXPECT_EQ(e->sources[2].bitrate, 4521000);
  EXPECT_EQ(e->sources[2].codec, "avc1.640028,mp4a.40.2");
  // Equal bandwidth on two content hosts: the first listed stays.
  EXPECT_EQ(e->sources[1].url.rfind("https://river-1-301.rutube.ru/hls-vod/", 0), 0u) << e->sources[1].url;

  // The options request must carry the referer as an escaped query value and pver=v2 after
  // no_404=true. It must also be sent with the rutube.ru referer header and the client's user
  // agent.
  auto options =
      imitation_->RequestsFor("rutube.ru", std::string("/api/play/options/") + ImitationLinks::kRutubeID + "/");
  ASSERT_FALSE(options.empty());
  EXPECT_EQ(options.back().target, std::string("/api/play/options/") + ImitationLinks::kRutubeID +
                                       "/?no_404=true&referer=https%3A%2F%2Frutube.ru%2F&pver=v2");
  EXPECT_EQ(options.back().referer, "https://rutube.ru/");
  EXPECT_EQ(options.back().user_agent, fetch::kUserAgent);
  // The master playlist is fetched from the balancer host with the same referer header.
  auto master = imitation_->RequestsFor("bl.rutube.ru", std::string("/route/") + ImitationLinks::kRutubeID + ".m3u8");
  ASSERT_FALSE(master.empty());
  EXPECT_EQ(master.back().referer, "https://rutube.ru/");
  // The escaped "&" of the JSON answer reached the server as a real separator.
  EXPECT_NE(master.back().target.find("&sign=a9f3d2e1c0b4&expired="), std::string::npos) << master.back().target;
}

// An options answer pointing at a media playlist rather than a master yields a single v720 source.
// The refusal cases pin each failure's exact wording, including a plain 404 reported with the full
// request URL.
TEST_F(Services, RutubeMediaPlaylistAndRefusals) {
  auto media = extract(ImitationLinks::Rutube(ImitationLinks::kRutubeMediaOnlyID));
  ASSERT_TRUE(media.ok()) << media.error().message();
  ASSERT_EQ(media->sources.size(), 1u);
  EXPECT_EQ(media->sources[0].format_id, "v720");
  EXPECT_EQ(media->sources[0].url, std::string("https://river-1-301.rutube.ru/hls-vod/Xw3yZ1a2b3c4Q/1765780000/") +
                                       ImitationLinks::kRutubeMediaOnlyID + "/720p/index.m3u8?i=1280x720_2245");
  EXPECT_EQ(media->title, "RuTube видео");

  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {ImitationLinks::kRutubeBlockedID, "видео недоступно: заблокировано RuTube (правообладатель/регион)"},
      {ImitationLinks::kRutubeRemovedID, "rutube: Видео удалено или недоступно"},
      {ImitationLinks::kRutubeBadDurationID, "rutube: decode options: json: \"duration\": want integer, got string"},
      {"0000000000000000ffffffffffffffff",
       "rutube: play options: GET https://rutube.ru/api/play/options/"
       "0000000000000000ffffffffffffffff/?no_404=true&referer=https%3A%2F%2F"
       "rutube.ru%2F&pver=v2 -> 404"},
  };
  // The ASSERT stops at the first id that unexpectedly succeeds, so error() is never read from an
  // ok result.
  for (const auto& c : cases) {
    auto e = extract(ImitationLinks::Rutube(c.id));
    ASSERT_FALSE(e.ok()) << c.id;
    EXPECT_EQ(e.error().message(), c.want);
  }
}

// SetAnswer replaces what the imitation serves for one host and path, and the replacement stays in
// force for later tests. The id used here is therefore one no other test requests.
TEST_F(Services, RutubeAnswersThatAreNotWhatWasAsked) {
  const std::string id = "feedfacefeedfacefeedfacefeedface";
  const std::string optionsPath = "/api/play/options/" + id + "/";
  imitation_->SetAnswer("rutube.ru", optionsPath, 200, "text/html", "<html><body>Технические работы</body></html>");
  // An HTML body with status 200 fails at JSON decoding; only the prefix is checked because the
  // decoder's detail is not pinned.
  auto notJSON = extract(ImitationLinks::Rutube(id));
  ASSERT_FALSE(notJSON.ok());
  EXPECT_EQ(notJSON.error().message().rfind("rutube: decode options: ", 0), 0u) << notJSON.error().message();

  // The playlist address answers with an error page: the fetch error, wrapped.
  imitation_->SetAnswer("rutube.ru", optionsPath, 200, "application/json",
                        R"({"video_balancer":{"m3u8":"https://bl.rutube.ru/route/missing.m3u8"}})");
  auto missing = extract(ImitationLinks::Rutube(id));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "rutube: master playlist: GET https://bl.rutube.ru/route/missing.m3u8 -> 404");

  // An HTML page with status 200 where a playlist was expected reads as a media
  // playlist of odd lines: one "v720" source that fails only when fetched.
  imitation_->SetAnswer("bl.rutube.ru", "/route/page.m3u8", 200, "text/html",
                        "<!DOCTYPE html>\n<html>\n<body>Технические работы</body>\n</html>\n");
  imitation_->SetAnswer("rutube.ru", optionsPath, 200, "application/json",
                        R"({"video_balancer":{"m3u8":"https://bl.rutube.ru/route/page.m3u8"}})");
  auto html = extract(ImitationLinks::Rutube(id));
  ASSERT_TRUE(html.ok()) << html.error().message();
  ASSERT_EQ(html->sources.size(), 1u);
  EXPECT_EQ(html->sources[0].format_id, "v720");

  // An empty answer is no playlist at all.
  imitation_->SetAnswer("bl.rutube.ru", "/route/page.m3u8", 200, "application/vnd.apple.mpegurl", "");
  auto empty = extract(ImitationLinks::Rutube(id));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "rutube: master playlist: empty or unrecognized m3u8 playlist");
}

// The player answer gives four sources because two entries collapse onto v360. The first is the
// HLS stream at v1080, and the surviving v360 entry keeps height 240.
TEST_F(Services, VKPlayerAnswer) {
  auto e = extract(ImitationLinks::VK());
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->platform, "vk_video");
  EXPECT_EQ(e->title, "Закат над Волгой");
  EXPECT_EQ(e->thumbnail, "https://sun9-1.userapi.com/impg/c857/preview.jpg?size=800x450&quality=95&type=video_thumb");
  ASSERT_EQ(e->sources.size(), 4u);  // the 360 entry shares "v360" with the 240 one
  EXPECT_EQ(e->sources[0].format_id, "v1080");
  EXPECT_EQ(e->sources[0].delivery, "hls");
  EXPECT_EQ(e->sources[1].format_id, "v720");
  EXPECT_EQ(e->sources[1].url.rfind("https://vkvd301.okcdn.ru/?type=3&expires=", 0), 0u) << e->sources[1].url;
  EXPECT_EQ(e->sources[3].height, 240);

  // The player is asked for with act=show&al=1 and the video id from the link, sent with the
  // vk.com referer header.
  auto calls = imitation_->RequestsFor("vk.com", "/al_video.php");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().target, "/al_video.php?act=show&al=1&video=-220754053_456243197");
  EXPECT_EQ(calls.back().referer, "https://vk.com/");

  // A video the imitation treats as private yields no streams, and the error names likely causes
  // rather than an HTTP status.
  auto hidden = extract(ImitationLinks::VK(ImitationLinks::kVKPrivateVideo));
  ASSERT_FALSE(hidden.ok());
  EXPECT_EQ(hidden.error().message(), "vk_video: no streams found (private video or auth required)");
}

// VK's rate-limit check is answered once and its cookie kept for the
// session; a check that never lets through fails with its own words. A link
// opened from a list keeps the list on the player request.
TEST_F(Services, VKRateLimitCheckAndList) {
  using testing::VKCheck;
  const std::string player = "/al_video.php?act=show&al=1&video=" + std::string(ImitationLinks::kVKVideo);
  // Clearing the session cookie first is needed because a cookie kept by an earlier test would let
  // the player request straight through and the check would never be triggered.
  ForgetVKCookies();
  imitation_->SetVKCheck(VKCheck::kPassable);
  // Requests before this count belong to earlier tests; only the ones after it are compared.
  auto before = imitation_->Requests().size();
  auto e = extract(ImitationLinks::VK() + "?list=ln-Ab12_c");
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->sources.size(), 4u);
  auto all = imitation_->Requests();
  std::vector<std::string> seen;
  for (size_t i = before; i < all.size(); ++i) seen.push_back(all[i].target);
  // The player request, VK's redirect to the check, the answer, the player request again.
  const std::string check = std::string("/challenge.html?redirect_uri=https%3A%2F%2Fvk.com%2Fal_video.php&hash429=") +
                            ServiceImitation::kVKCheckHash + "&from=al";
  ASSERT_EQ(seen.size(), 4u);
  // The list query from the link is appended to the player request both before and after the
  // check.
  EXPECT_EQ(seen[0], player + "&list=ln-Ab12_c");
  EXPECT_EQ(seen[1], check);
  EXPECT_EQ(seen[2], check + "&key=" + ServiceImitation::kVKCheckKey);
  EXPECT_EQ(seen[3], player + "&list=ln-Ab12_c");
  // The retried player request carries the cookie the check handed out.
  EXPECT_EQ(all.back().cookie, ServiceImitation::kVKCheckCookie);

  // The cookie stays for the session: the next request goes straight through.
  ASSERT_TRUE(extract(ImitationLinks::VK()).ok());
  // Exactly one new request: the kept cookie lets the player request through with no check round
  // trip.
  EXPECT_EQ(imitation_->Requests().size(), all.size() + 1);

  ForgetVKCookies();
  imitation_->SetVKCheck(VKCheck::kUnpassable);
  auto refused = extract(ImitationLinks::VK());
  // The check is switched off before the assertions, because a failing ASSERT returns early and
  // would otherwise leave it on for later tests.
  imitation_->SetVKCheck(VKCheck::kOff);
  ASSERT_FALSE(refused.ok());
  // The check's own message, kVKCheckFailed, is wrapped under the fetch-player step.
  EXPECT_EQ(refused.error().message(), std::string("vk_video: fetch player: ") + kVKCheckFailed);
}

// Link forms that other downloaders accept: embeds, a private video with its
// key, VK's embedded player with its hash.
TEST_F(Services, EmbeddedAndPrivateLinks) {
  const std::string options = std::string("/api/play/options/") + ImitationLinks::kRutubeID + "/";
  // Both embed forms, with or without the play/ segment and with a trailing t= query, resolve to
  // the same id and to the same unchanged options request.
  for (const std::string& link : {std::string("https://rutube.ru/embed/") + ImitationLinks::kRutubeID,
                                  std::string("https://rutube.ru/play/embed/") + ImitationLinks::kRutubeID + "?t=5"}) {
    auto e = extract(link);
    ASSERT_TRUE(e.ok()) << link << ": " << e.error().message();
    EXPECT_EQ(e->title, "Закат над Волгой");
    // Every request but a private video's keeps the usual query exactly.
    EXPECT_EQ(imitation_->RequestsFor("rutube.ru", options).back().target,
              options + "?no_404=true&referer=https%3A%2F%2Frutube.ru%2F&pver=v2");
  }

  // A private link's key is appended as p= after the usual query; a wrong key fails, and only the
  // 403 status in the message is checked.
  auto priv = extract(ImitationLinks::RutubePrivate());
  ASSERT_TRUE(priv.ok()) << priv.error().message();
  EXPECT_EQ(priv->sources.size(), 3u);
  const std::string privOptions = std::string("/api/play/options/") + ImitationLinks::kRutubePrivateID + "/";
  EXPECT_EQ(
      imitation_->RequestsFor("rutube.ru", privOptions).back().target,
      privOptions + "?no_404=true&referer=https%3A%2F%2Frutube.ru%2F&pver=v2&p=" + ImitationLinks::kRutubePrivateKey);
  auto wrongKey = extract(ImitationLinks::RutubePrivate("wrong"));
  ASSERT_FALSE(wrongKey.ok());
  EXPECT_NE(wrongKey.error().message().find("-> 403"), std::string::npos) << wrongKey.error().message();

  // The embedded player's hash is passed on to the player request. With an empty hash the
  // parameter is left off entirely, and the imitation answers with no streams.
  auto embed = extract(ImitationLinks::VKEmbed());
  ASSERT_TRUE(embed.ok()) << embed.error().message();
  EXPECT_EQ(embed->platform, "vk_video");
  EXPECT_EQ(embed->sources.size(), 4u);
  EXPECT_EQ(imitation_->RequestsFor("vk.com", "/al_video.php").back().target,
            std::string("/al_video.php?act=show&al=1&video=") + ImitationLinks::kVKEmbedOwner + "_" +
                ImitationLinks::kVKEmbedNumber + "&hash=" + ImitationLinks::kVKEmbedHash);
  auto noHash = extract(ImitationLinks::VKEmbed(""));
  ASSERT_FALSE(noHash.ok());
  EXPECT_EQ(noHash.error().message(), "vk_video: no streams found (private video or auth required)");
  EXPECT_EQ(imitation_->RequestsFor("vk.com", "/al_video.php").back().target,
            std::string("/al_video.php?act=show&al=1&video=") + ImitationLinks::kVKEmbedOwner + "_" +
                ImitationLinks::kVKEmbedNumber);
}

// The OK page gives five progressive sources and then the HLS manifest last. "tiny" is dropped as
// an unknown quality name, and the first source, mobile, has height 144.
TEST_F(Services, OKPage) {
  auto e = extract(ImitationLinks::OK());
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->platform, "ok");
  EXPECT_EQ(e->title, "Закат над Волгой (Rock'n'Roll)");
  EXPECT_EQ(e->thumbnail, "https://i.okcdn.ru/videoPreview?id=7418393593475&type=39&fn=vid_l");
  ASSERT_EQ(e->sources.size(), 6u);  // mobile, lowest, low, sd, hd and the manifest; "tiny" is unknown
  EXPECT_EQ(e->sources[0].height, 144);
  EXPECT_EQ(e->sources[0].url.rfind("https://vd301.okcdn.ru/?type=4&expires=1765780000000&srcIp=", 0), 0u);
  EXPECT_EQ(e->sources[4].format_id, "v720");
  EXPECT_EQ(e->sources[5].format_id, "v1080");
  EXPECT_EQ(e->sources[5].delivery, "hls");

  auto page = imitation_->RequestsFor("ok.ru", "/video/7418393593475");
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page.back().referer, "https://ok.ru/");

  // A page without player options fails with the private-or-login hint.
  auto login = extract(ImitationLinks::OK(ImitationLinks::kOKPrivateID));
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error().message(), "ok: player options not found (private or login required)");
}

// What was asked over TLS never goes on in the clear: a redirect from https
// to http is refused and says so; one that stays on https is followed.
TEST_F(Services, RedirectsNeverLeaveHTTPS) {
  imitation_->SetAnswer("ok.ru", "/video/2", 302, "", "http://ok.ru/video/" + std::string(ImitationLinks::kOKID));
  auto down = extract("https://ok.ru/video/2");
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.error().message().find("redirect from HTTPS to plain HTTP refused (http://ok.ru/video/"),
            std::string::npos)
      << down.error().message();
  // A redirect that stays on https is followed to the real video page and extraction succeeds.
  imitation_->SetAnswer("ok.ru", "/video/3", 302, "", "https://ok.ru/video/" + std::string(ImitationLinks::kOKID));
  auto same = extract("https://ok.ru/video/3");
  EXPECT_TRUE(same.ok()) << same.error().message();
}

TEST_F(Services, OKPageOverTheSizeLimit) {
  // The player options lie beyond the most a page may hold: nothing is read into memory past it.
  std::string big(fetch::kMaxAnswerBytes, ' ');
  big += testing::ServiceFixture("ok/video_page.html");
  imitation_->SetAnswer("ok.ru", "/video/1", 200, "application/octet-stream", std::move(big));
  auto e = extract("https://ok.ru/video/1");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().message().find("answer larger than " + std::to_string(fetch::kMaxAnswerBytes) + " bytes"),
            std::string::npos)
      << e.error().message();
}

// The facts a file carries: each service's author, date, poster, subtitle
// tracks and chapters, as far as it gives them.
TEST_F(Services, FactsForTheFile) {
  // For Rutube the poster equals the thumbnail, subtitle tracks keep the answer's order, and
  // chapters come with second offsets 0, 1 and 2.
  auto rutube = extract(ImitationLinks::Rutube());
  ASSERT_TRUE(rutube.ok()) << rutube.error().message();
  EXPECT_EQ(rutube->author, "Волжские просторы");
  EXPECT_EQ(rutube->upload_date, "2025-06-14");
  EXPECT_EQ(rutube->poster, rutube->thumbnail);
  EXPECT_EQ(rutube->subtitles,
            (std::vector<SubtitleTrack>{{"ru", "Русский", "https://pic.rutube.ru/captions/ru.vtt", false},
                                        {"en", "English", "https://pic.rutube.ru/captions/en.vtt", false}}));
  EXPECT_EQ(rutube->chapters, (std::vector<Chapter>{{0, "Вступление"}, {1, "Закат"}, {2, "Финал"}}));

  auto vk = extract(ImitationLinks::VK());
  ASSERT_TRUE(vk.ok()) << vk.error().message();
  EXPECT_EQ(vk->author, "Волжские просторы");
  EXPECT_EQ(vk->upload_date, "2025-06-14");
  EXPECT_EQ(vk->poster.rfind("https://sun9-1.userapi.com/impg/", 0), 0u) << vk->poster;
  EXPECT_EQ(vk->subtitles,
            (std::vector<SubtitleTrack>{{"ru", "Русский", "https://sun9-1.userapi.com/subs/ru.vtt", false},
                                        {"en", "English", "https://sun9-1.userapi.com/subs/en.vtt", true}}));
  EXPECT_EQ(vk->chapters.size(), 3u);

#ifdef KORVEL_HAVE_HTML_PARSER
  auto ok = extract(ImitationLinks::OK());
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->author, "Волжские просторы");
  EXPECT_EQ(ok->poster, ok->thumbnail);
  EXPECT_EQ(ok->subtitles, (std::vector<SubtitleTrack>{{"ru", "Русский", "https://i.okcdn.ru/subs/ru.vtt", false}}));
  EXPECT_TRUE(ok->chapters.empty());
#endif
}

}  // namespace
}  // namespace korvel::extract
