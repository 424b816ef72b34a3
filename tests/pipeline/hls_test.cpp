// HLS in the pipeline: a variant whose sound lies in an audio rendition of
// its own (both downloaded and joined by one FFmpeg run that also writes the
// tags, cover and text tracks; an MP3 from the sound alone), and a stream
// refused for good.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "fetch/hls.h"
#include "pipeline/download.h"
#include "platform/process.h"
#include "support/loopback_server.h"
#include "support/media.h"
#include "support/sandbox.h"

namespace korvel::pipeline {
namespace {

namespace fs = std::filesystem;
using korvel::testing::Faults;
using korvel::testing::LoopbackServer;
using korvel::testing::Sandbox;

bool ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
  auto r = platform::RunProcess({}, {.program = "ffmpeg", .args = args});
  return r.ok() && r->exit_code == 0;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "codec_type duration" of every stream of a file, one line each.
std::vector<std::pair<std::string, double>> streams(const std::string& path) {
  auto r = platform::RunProcess(
      {}, {.program = "ffprobe",
           .args = {"-v", "error", "-show_entries", "stream=codec_type,duration", "-of", "csv=p=0", path},
           .capture_stdout = true});
  std::vector<std::pair<std::string, double>> out;
  if (!r.ok()) return out;
  std::istringstream lines(r->out);
  for (std::string l; std::getline(lines, l);) {
    size_t comma = l.find(',');
    if (comma == std::string::npos) continue;
    out.emplace_back(l.substr(0, comma), std::atof(l.c_str() + comma + 1));
  }
  return out;
}

class HlsAudioRendition : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new Sandbox();
    const std::string d = media_->path();
    fs::create_directories(d + "/video");
    fs::create_directories(d + "/audio");
    // Picture and sound cut apart, as services that share one sound among
    // their qualities serve them.
    ASSERT_TRUE(
        ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=3:size=96x64:rate=25", "-c:v", "libx264", "-preset", "ultrafast",
                "-g", "25", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0", d + "/video/index.m3u8"}));
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "aac", "-f", "hls", "-hls_time",
                        "1", "-hls_list_size", "0", d + "/audio/index.m3u8"}));
    media_->Write("master.m3u8",
                  "#EXTM3U\n"
                  "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"snd\",NAME=\"other\",URI=\"missing/index.m3u8\"\n"
                  "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"snd\",NAME=\"main\",DEFAULT=YES,URI=\"audio/index.m3u8\"\n"
                  "#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=96x64,AUDIO=\"snd\"\n"
                  "video/index.m3u8\n");
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=64x48", "-frames:v", "1", d + "/poster.jpg"}));
    media_->Write("ru.vtt", "WEBVTT\n\n00:00:00.000 --> 00:00:01.500\nЗвук отдельно\n");
  }
  static void TearDownTestSuite() { delete media_; }

  void SetUp() override {
    for (const auto& e : fs::recursive_directory_iterator(media_->root())) {
      if (e.is_regular_file()) {
        srv_.AddFile("/" + fs::relative(e.path(), media_->root()).generic_string(), readFile(e.path()));
      }
    }
    ways_ = DefaultDownloadWays();
    ways_.ytdlp_available = [](const CancelToken&) { return false; };
    ways_.extract = [this](const CancelToken&, const std::string&) -> Result<Extraction> {
      return Extraction{
          .platform = "rutube",
          .title = "Звук отдельно",
          .sources = {Source{
              .format_id = "v360", .kind = "video", .delivery = "hls", .url = srv_.url("/master.m3u8"), .height = 64}},
          .author = "Автор дорожек",
          .poster = srv_.url("/poster.jpg"),
          .language = "ru",
          .subtitles = {SubtitleTrack{.lang = "ru", .label = "Русский", .url = srv_.url("/ru.vtt")}}};
    };
  }

  static DownloadRequest request(const std::string& format, const std::string& dir) {
    return DownloadRequest{.job_id = "0123456789abcdef01234567",
                           .url = "https://rutube.ru/video/0123456789abcdef0123456789abcdef/",
                           .format_id = format,
                           .kind = format[0] == 'a' ? "audio" : "video",
                           .output_dir = dir,
                           .streams = 1};  // one segment at a time: percent only goes up
  }

  static Sandbox* media_;
  LoopbackServer srv_;
  DownloadWays ways_;
};
Sandbox* HlsAudioRendition::media_ = nullptr;

TEST_F(HlsAudioRendition, MuxedWithTheVideoOrAloneForMP3) {
  for (const std::string format : {"v360", "a128"}) {
    SCOPED_TRACE(format);
    Sandbox out;
    std::mutex mu;
    std::vector<Event> events;
    srv_.ResetCounters();
    RunDownload(
        CancelToken(), request(format, out.path()), 4,
        [&](Event ev) {
          std::lock_guard lk(mu);
          events.push_back(std::move(ev));
        },
        ways_);
    ASSERT_FALSE(events.empty());
    const Event done = events.back();
    ASSERT_EQ(done.type, "done") << done.message;
    auto got = streams(done.path);
    if (format == "a128") {
      // The sound alone (and its cover): not one segment of the picture is fetched.
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].first, "audio");
      EXPECT_EQ(srv_.Requests("/video/index0.ts"), 0);
    } else {
      // Picture, sound, cover, text track.
      ASSERT_EQ(got.size(), 4u);
      EXPECT_EQ(got[0].first, "video");
      EXPECT_EQ(got[1].first, "audio");
      EXPECT_NEAR(got[0].second, got[1].second, 0.1);
      EXPECT_NEAR(got[0].second, 3.0, 0.2);
    }
    // The facts are written by the same run that joins picture and sound.
    auto facts = testing::ProbeFacts(done.path);
    EXPECT_EQ(facts.tags["artist"], "Автор дорожек");
    EXPECT_EQ(facts.covers, 1);
    EXPECT_EQ(facts.subtitle_langs, format == "a128" ? std::vector<std::string>{} : std::vector<std::string>{"rus"});
    EXPECT_EQ(srv_.Requests("/missing/index.m3u8"), 0);
    // Nothing but the finished file (and its subtitles beside a video) stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.root()), fs::directory_iterator()), format == "a128" ? 1 : 2);
    // Percent follows both playlists: it never starts over for the picture.
    int high = 0;
    for (const auto& ev : events) {
      if (ev.type != "progress") continue;
      EXPECT_GE(ev.progress + 1, high);
      high = std::max<int>(high, static_cast<int>(ev.progress));
    }
  }
}

// A kept job stopped while the picture arrives goes on with the sound it
// already has: the sound is not fetched again and still ends up in the file.
TEST_F(HlsAudioRendition, KeptJobGoesOnWithTheSoundItHas) {
  Faults slow;
  slow.rate_bytes_per_sec = 40000;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "video/index" + std::to_string(i) + ".ts";
    srv_.AddFile("/" + name, readFile(media_->root() / name), slow);
  }
  Sandbox out;
  DownloadRequest req = request("v360", out.path());
  req.keep_partial = true;
  const fs::path job = JobFolder(req.output_dir, req.job_id);
  auto ctx = CancelToken::WithCancel({});
  std::thread stopper([&] {
    std::error_code ec;
    // Stopped once the sound is whole and the picture has begun.
    while (!ctx.Done() && !(fs::exists(job / "raw.media.audio", ec) && fs::exists(job / "state.json", ec))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ctx.Cancel();
  });
  std::vector<Event> first;
  RunDownload(
      ctx, req, 4, [&](Event ev) { first.push_back(std::move(ev)); }, ways_);
  ctx.Cancel();
  stopper.join();
  for (const auto& e : first) ASSERT_NE(e.type, "done") << "the picture arrived before it could be stopped";
  ASSERT_TRUE(fs::exists(job / "raw.media.audio"));

  srv_.ResetCounters();
  std::vector<Event> second;
  RunDownload(
      CancelToken(), req, 4, [&](Event ev) { second.push_back(std::move(ev)); }, ways_);
  ASSERT_FALSE(second.empty());
  ASSERT_EQ(second.back().type, "done") << second.back().message;
  EXPECT_EQ(srv_.Requests("/audio/index0.ts"), 0);
  auto got = streams(second.back().path);
  ASSERT_EQ(got.size(), 4u);  // picture, sound, cover, text track
  EXPECT_NEAR(got[0].second, got[1].second, 0.1);
  // Finished from the whole file, it carries the facts too.
  auto facts = testing::ProbeFacts(second.back().path);
  EXPECT_EQ(facts.tags["artist"], "Автор дорожек");
  EXPECT_EQ(facts.covers, 1);
  EXPECT_EQ(facts.subtitle_langs, std::vector<std::string>{"rus"});
  EXPECT_FALSE(fs::exists(job));
}

// A live stream is refused for good: no other quality is tried, and yt-dlp
// (which would record it for as long as it lasts) is not asked either.
TEST(HlsRefusal, LiveStreamGoesNowhereElse) {
  LoopbackServer srv;
  const std::string live = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:1,\ns7.ts\n#EXTINF:1,\ns8.ts\n";
  srv.AddFile("/live/720.m3u8", live);
  srv.AddFile("/live/360.m3u8", live);
  DownloadWays ways = DefaultDownloadWays();
  int ytdlp_runs = 0;
  ways.ytdlp_available = [](const CancelToken&) { return true; };
  ways.ytdlp_download = [&](const CancelToken&, const std::string&, const std::string&, int, int, int,
                            const std::string&, const tools::ytdlp::ProgressFn&,
                            const tools::ytdlp::FileOptions&) -> Result<tools::ytdlp::Output> {
    ++ytdlp_runs;
    return Error("yt-dlp was not to be asked");
  };
  ways.extract = [&](const CancelToken&, const std::string&) -> Result<Extraction> {
    Source s720{
        .format_id = "v720", .kind = "video", .delivery = "hls", .url = srv.url("/live/720.m3u8"), .height = 720};
    Source s360 = s720;
    s360.url = srv.url("/live/360.m3u8");
    s360.height = 360;
    return Extraction{.platform = "vk_video", .title = "Эфир", .sources = {s720, s360}};
  };
  Sandbox out;
  std::vector<Event> events;
  RunDownload(
      CancelToken(),
      DownloadRequest{
          .url = "https://vk.com/video-1_2", .format_id = "v720", .kind = "video", .output_dir = out.path()},
      4, [&](Event ev) { events.push_back(std::move(ev)); }, ways);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, "error");
  EXPECT_NE(events.back().message.find(fetch::kLiveRefused), std::string::npos) << events.back().message;
  EXPECT_EQ(ytdlp_runs, 0);
  EXPECT_EQ(srv.Requests("/live/360.m3u8"), 0);
  EXPECT_EQ(srv.Requests("/live/s7.ts"), 0);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace korvel::pipeline
