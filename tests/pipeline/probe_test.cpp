#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/naming.h"
#include "pipeline/platform.h"
#include "pipeline/probe.h"
#include "support/routed_imitation.h"
#include "support/service_imitation.h"

namespace korvel::pipeline {
namespace {

using tools::ytdlp::Info;

// The host is the service's or a subdomain of it, case aside; a host that
// merely contains a service's name belongs to nobody.
TEST(DetectPlatform, HostOrSubdomainCaseAside) {
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "youtube"},
      {"https://youtu.be/dQw4w9WgXcQ", "youtube"},
      {"https://M.YouTube.com/shorts/x", "youtube"},
      {"https://rutube.ru/video/abc/", "rutube"},
      {"https://RUTUBE.RU:8443/video/abc/", "rutube"},
      {"https://rutube.ru.example.com/video/abc/", "unknown"},
      {"https://notrutube.ru/video/abc/", "unknown"},
      {"https://ok.ru/video/1", "ok"},
      {"https://m.ok.ru/video/1", "ok"},
      {"https://myok.ru/video/1", "unknown"},
      {"https://book.ru/", "unknown"},
      {"https://www.odnoklassniki.ru/video/1", "ok"},
      {"https://vk.com/video-1_2", "vk_video"},
      {"https://vkvideo.ru/video-1_2", "vk_video"},
      {"https://m.vk.com/audios123", "vk_audio"},
      {"https://vk.ru/music/album/audio_playlist1_2", "vk_audio"},
      {"https://vk.com/video?z=audio", "vk_video"},  // "audio" only in the query
      {"https://example.com/?u=rutube.ru", "unknown"},
      {"rutube.ru/video/abc/", "unknown"},  // no host without a scheme
      {"https://rutube.ru/%zz", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(detectPlatform(c.url), c.want) << c.url;
  for (const char* p : {"youtube", "ok", "vk_video"}) EXPECT_TRUE(useYtdlp(p)) << p;
  // VK music needs a signed-in account, which yt-dlp cannot bring either.
  for (const char* p : {"rutube", "vk_audio", "unknown", ""}) EXPECT_FALSE(useYtdlp(p)) << p;
}

// A recorded run of the two ways.
struct FakeWays {
  bool native_ok = false;
  bool available = false;
  bool ytdlp_ok = false;
  int native_calls = 0;
  int available_calls = 0;
  int ytdlp_calls = 0;

  ProbeWays ways() {
    ProbeWays w;
    w.native = [this](const CancelToken&, const std::string& url) -> Result<ProbeResult> {
      ++native_calls;
      if (!native_ok) return Error("native failed");
      ProbeResult r;
      r.platform = "native";
      r.url = url;
      return r;
    };
    w.ytdlp_available = [this](const CancelToken&) {
      ++available_calls;
      return available;
    };
    w.ytdlp_probe = [this](const CancelToken&, const std::string&) -> Result<Info> {
      ++ytdlp_calls;
      if (!ytdlp_ok) return Error("видео приватное или требует входа");
      Info info;
      info.title = "from yt-dlp";
      info.heights = {1080};
      return info;
    };
    return w;
  }
};

TEST(Probe, NativeFirstThenYtdlpWhereAllowed) {
  const std::string yt = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
  const std::string rt = "https://rutube.ru/video/0123456789abcdef/";
  const std::string ok = "https://ok.ru/video/1";
  const std::string vk = "https://vk.com/audio1_2";
  const std::string other = "https://example.com/v";
  struct Case {
    std::string url;
    bool native_ok, available, ytdlp_ok;
    std::string want;  // result's platform, or the error text
    int native_calls, ytdlp_calls;
  } cases[] = {
      {yt, true, true, true, "youtube", 0, 1},
      {yt, true, false, true, "для YouTube нужен yt-dlp", 0, 0},
      {yt, true, true, false, "видео приватное или требует входа", 0, 1},
      {rt, true, true, true, "native", 1, 0},
      {rt, false, true, true, "native failed", 1, 0},  // Rutube never reaches yt-dlp
      {ok, true, true, true, "native", 1, 0},
      {ok, false, true, true, "ok", 1, 1},
      {ok, false, false, true, "native failed", 1, 0},
      {ok, false, true, false, "native failed", 1, 1},  // both fail: the built-in error
      {vk, false, true, true, "native failed", 1, 0},
      {other, false, true, true, "native failed", 1, 0},
  };
  for (const auto& c : cases) {
    FakeWays fake{c.native_ok, c.available, c.ytdlp_ok};
    auto r = Probe(CancelToken(), c.url, fake.ways());
    EXPECT_EQ(r.ok() ? r->platform : r.error().message(), c.want) << c.url;
    EXPECT_EQ(fake.native_calls, c.native_calls) << c.url;
    EXPECT_EQ(fake.ytdlp_calls, c.ytdlp_calls) << c.url;
    if (r.ok()) {
      EXPECT_EQ(r->url, c.url);
    }
  }
}

TEST(Probe, CallersTokenReachesBothWays) {
  CancelToken ctx = CancelToken::WithCancel(CancelToken());
  ctx.Cancel();
  ProbeWays w;
  int seen = 0;
  w.native = [&](const CancelToken& t, const std::string&) -> Result<ProbeResult> {
    seen += t.Done();
    return t.ErrOrCanceled();
  };
  w.ytdlp_available = [&](const CancelToken& t) {
    seen += t.Done();
    return !t.Done();
  };
  w.ytdlp_probe = [](const CancelToken&, const std::string&) -> Result<Info> { return Info{}; };
  auto r = Probe(ctx, "https://ok.ru/video/1", w);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsCancellation());
  EXPECT_EQ(seen, 2);
}

TEST(ProbeResultFromExtraction, OneFormatPerQualityWithSizes) {
  Extraction e;
  e.platform = "rutube";
  e.title = "t";
  e.duration = 10;
  e.has_audio = true;
  e.sources = {
      {"v1080", "video", "hls", "u1", 1080, 4521999, "avc1", true},
      {"v1080", "video", "hls", "u2", 1080, 9000000, "", true},  // same quality: the first wins
      {"a128", "audio", "hls", "u3", 0, 128000, "", true},       // not video
      {"v360", "video", "progressive", "u4", 240, 0, "", true},  // no bitrate: no size
  };
  auto r = ProbeResultFromExtraction(e, "https://rutube.ru/video/x/");
  EXPECT_EQ(r.platform, "rutube");
  EXPECT_EQ(r.url, "https://rutube.ru/video/x/");
  ASSERT_EQ(r.formats.size(), 2u);
  EXPECT_EQ(r.formats[0], (Format{"v1080", "video", 1080, 4521, "mp4", "avc1", HumanBytes(5652498)}));
  EXPECT_EQ(r.formats[1], (Format{"v360", "video", 240, 0, "mp4", "", ""}));

  e.duration = 0;
  EXPECT_EQ(ProbeResultFromExtraction(e, "u").formats[0].approx_size, "");
  e.duration = 1e300;  // nonsense from a service saturates instead of overflowing
  EXPECT_FALSE(ProbeResultFromExtraction(e, "u").formats[0].approx_size.empty());
}

TEST(ProbeResultFromInfo, HeightBands) {
  Info info;
  info.title = "t";
  info.duration = 5;
  info.has_audio = true;
  info.heights = {1920, 1440, 1088, 1080, 720, 619, 430, 429, 144};
  info.size_by_height = {{1088, 2000}, {1080, 1000}, {720, 0}};
  auto r = ProbeResultFromInfo(info, "https://youtu.be/x", "youtube");
  EXPECT_EQ(r.platform, "youtube");
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& f : r.formats) got.emplace_back(f.id, f.height);
  std::vector<std::pair<std::string, int64_t>> want{{"v2160", 1920}, {"v1440", 1440}, {"v1080", 1088},
                                                    {"v720", 720},   {"v480", 619},   {"v360", 429}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(r.formats[2].approx_size, HumanBytes(2000));
  EXPECT_EQ(r.formats[3].approx_size, "");
  EXPECT_EQ(r.formats[0].bitrate, 0);
  EXPECT_TRUE(ProbeResultFromInfo(Info{}, "u", "ok").formats.empty());
}

// The whole probe against the service imitations, over real TLS.
class ProbeServices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { imitation_ = testing::StartRoutedImitation({.make_media = false}); }
  static void TearDownTestSuite() { testing::StopRoutedImitation(imitation_); }
  static testing::ServiceImitation* imitation_;
};
testing::ServiceImitation* ProbeServices::imitation_ = nullptr;

TEST_F(ProbeServices, EachServiceGivesItsFormats) {
  using testing::ImitationLinks;
  auto rt = Probe(CancelToken::WithTimeout(CancelToken(), std::chrono::seconds(90)), ImitationLinks::Rutube());
  ASSERT_TRUE(rt.ok()) << rt.error().message();
  EXPECT_EQ(rt->platform, "rutube");
  EXPECT_EQ(rt->title, "Закат над Волгой");
  EXPECT_DOUBLE_EQ(rt->duration, 3);
  ASSERT_EQ(rt->formats.size(), 3u);
  EXPECT_EQ(rt->formats[0], (Format{"v360", "video", 360, 704, "mp4", "avc1.42c01e,mp4a.40.2", HumanBytes(264000)}));
  EXPECT_EQ(rt->formats[2].approx_size, HumanBytes(1695375));
  EXPECT_EQ(rt->formats[2].approx_size, "1.6 МБ");

  auto ok = Probe(CancelToken(), ImitationLinks::OK());
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->platform, "ok");
  std::vector<std::string> ids;
  for (const auto& f : ok->formats) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"v360", "v480", "v720", "v1080"}));
  EXPECT_EQ(ok->formats[0].height, 144);  // the first "v360" file listed

  auto vk = Probe(CancelToken(), ImitationLinks::VK());
  ASSERT_TRUE(vk.ok()) << vk.error().message();
  EXPECT_EQ(vk->platform, "vk_video");
  ASSERT_EQ(vk->formats.size(), 4u);
  EXPECT_EQ(vk->formats[0].id, "v1080");
  EXPECT_EQ(vk->formats[0].approx_size, "");  // VK tells no bitrate

  auto gone = Probe(CancelToken(), ImitationLinks::Rutube(ImitationLinks::kRutubeBlockedID));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "видео недоступно: заблокировано RuTube (правообладатель/регион)");
}

#ifndef _WIN32
// `korvel probe` as a child process, routed by the environment, through the
// shell (test-programs.sh runs korvel.exe probe under Wine).
TEST_F(ProbeServices, CommandPrintsTheResultOrTheError) {
  std::string korvel = std::string(KORVEL_BINARY_DIR) + "/src/main/korvel";
  if (!std::filesystem::exists(korvel)) GTEST_SKIP() << "korvel not built";
  auto run = [&](const std::string& url, int* status) {
    std::string cmd = "KORVEL_CONNECT_TO='" + imitation_->ConnectTo() + "' KORVEL_CA_FILE='" + imitation_->CAFile() +
                      "' '" + korvel + "' probe '" + url + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
  };
  int status = -1;
  std::string out = run(testing::ImitationLinks::Rutube(), &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  auto j = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << out;
  EXPECT_EQ(j.value("platform", ""), "rutube");
  ASSERT_TRUE(j["formats"].is_array());
  EXPECT_EQ(j["formats"].size(), 3u);
  EXPECT_EQ(j["formats"][2].value("approx_size", ""), "1.6 МБ");

  // Rutube has no yt-dlp fallback, so nothing leaves the machine.
  out = run(testing::ImitationLinks::Rutube(testing::ImitationLinks::kRutubeRemovedID), &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  EXPECT_EQ(out, "rutube: Видео удалено или недоступно\n");
}
#endif

}  // namespace
}  // namespace korvel::pipeline
