// The yt-dlp driver against the real program and a loopback HTTP server
// (yt-dlp's generic extractor reads direct files, HLS playlists and pages).

#include <dirent.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "fetch/proxy.h"
#include "tools/helper_paths.h"
#include "tools/tools_test_util.h"
#include "tools/ytdlp.h"
#include "tools/ytdlp_internal.h"

namespace korvel::tools::ytdlp {
namespace {

using namespace korvel::tools::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Command lines of live (non-zombie) processes that mention `needle`.
std::vector<std::string> processesMentioning(const std::string& needle) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = ::readdir(proc)) {
    std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = readFile("/proc/" + pid + "/cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find(needle) == std::string::npos) continue;
    std::string stat = readFile("/proc/" + pid + "/stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z') continue;
    found.push_back(cmdline);
  }
  ::closedir(proc);
  return found;
}

// Media made once with FFmpeg's lavfi sources: a 1-second MP4 and the same as HLS.
class Media {
 public:
  Media() {
    korvel::testing::Sandbox sandbox;  // only while the files are made and read
    const fs::path& dir = sandbox.root();
    std::string clip = (dir / "clip.mp4").string();
    ok_ = makeMedia(clip, "testsrc=size=160x90:rate=10:duration=1",
                    {"-c:v", "libx264", "-preset", "ultrafast", "-g", "5", "-c:a", "aac"});
    platform::ProcessOptions hls;
    hls.program = "ffmpeg";
    hls.args = {"-y",
                "-loglevel",
                "error",
                "-i",
                clip,
                "-c",
                "copy",
                "-f",
                "hls",
                "-hls_time",
                "0.5",
                "-hls_playlist_type",
                "vod",
                "-hls_segment_filename",
                (dir / "v%d.ts").string(),
                (dir / "v.m3u8").string()};
    auto r = platform::RunProcess({}, hls);
    ok_ = ok_ && r.ok() && r->exit_code == 0;
    for (const auto& entry : fs::directory_iterator(dir))
      files_[entry.path().filename().string()] = readFile(entry.path());
    files_["master.m3u8"] =
        "#EXTM3U\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=160x90,CODECS=\"avc1.4d400c,mp4a.40.2\"\nv.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=128x72,CODECS=\"avc1.4d400c,mp4a.40.2\"\nv.m3u8\n";
  }
  bool ok() const { return ok_; }
  const std::map<std::string, std::string>& files() const { return files_; }

 private:
  bool ok_ = false;
  std::map<std::string, std::string> files_;
};

const Media& media() {
  static const Media* m = new Media();
  return *m;
}

std::string contentType(const std::string& name) {
  if (name.size() > 5 && name.substr(name.size() - 5) == ".m3u8") return "application/vnd.apple.mpegurl";
  if (name.size() > 3 && name.substr(name.size() - 3) == ".ts") return "video/mp2t";
  return "video/mp4";
}

class YtdlpRunTest : public TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(media().ok());
    out_ = path("out");
    fs::create_directories(out_);

    server_.Get(R"(/media/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
      auto it = media().files().find(req.matches[1]);
      if (it == media().files().end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, contentType(it->first).c_str());
    });
    server_.Get("/page.html", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<html><head><title>Page</title><script type=\"application/ld+json\">"
          "{\"@context\": \"https://schema.org\", \"@type\": \"VideoObject\", \"name\": \"Ld Title\","
          " \"duration\": \"PT10S\", \"uploadDate\": \"2020-01-01\", \"thumbnailUrl\": \"" +
              base() + "/thumb.jpg\", \"contentUrl\": \"" + base() +
              "/media/master.m3u8\"}</script></head><body></body></html>",
          "text/html");
    });
    // While this run is going on, another job finishes a file in the same folder.
    server_.Get("/race/clip.mp4", [this](const httplib::Request&, httplib::Response& res) {
      writeFile(fs::path(out_) / "aaa-other.mp4", "another job's file");
      res.set_content(media().files().at("clip.mp4"), "video/mp4");
    });
    // A large file trickling out, so a download is still running when cancelled.
    server_.Get("/slow/big.mp4", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(size_t{16} << 20, "video/mp4",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::string chunk(std::min<size_t>(length, 32 * 1024), '\0');
                                 for (int i = 0; i < 5 && !stopping_; ++i) std::this_thread::sleep_for(10ms);
                                 if (stopping_ || !sink.is_writable()) return false;
                                 served_ += chunk.size();
                                 (void)offset;
                                 return sink.write(chunk.data(), chunk.size());
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(waitFor([this] { return server_.is_running(); }, 5s));
  }
  void TearDown() override {
    stopping_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& p) const { return base() + p; }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string out_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> served_{0};
};

TEST_F(YtdlpRunTest, Available) {
  EXPECT_TRUE(Available(CancelToken()));
  SetYtdlpPath(path("missing-yt-dlp"));
  EXPECT_FALSE(Available(CancelToken()));
  SetYtdlpPath("false");
  EXPECT_FALSE(Available(CancelToken()));
  SetYtdlpPath("");
}

TEST_F(YtdlpRunTest, ProbeReadsFormats) {
  auto hls = Probe(CancelToken(), url("/media/master.m3u8"));
  ASSERT_TRUE(hls.ok()) << hls.error().message();
  EXPECT_EQ(hls->title, "master");
  EXPECT_THAT(hls->heights, ElementsAre(90, 72));
  EXPECT_TRUE(hls->has_audio);

  // A page naming the playlist and its duration: sizes follow from bitrate and duration.
  auto page = Probe(CancelToken(), url("/page.html"));
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->title, "Ld Title");
  EXPECT_EQ(page->duration, 10);
  EXPECT_EQ(page->thumbnail, base() + "/thumb.jpg");
  EXPECT_THAT(page->heights, ElementsAre(90, 72));
  EXPECT_EQ(page->size_by_height, (std::map<int64_t, int64_t>{{90, 1024000}, {72, 384000}}));

  // A direct file tells nothing about its streams.
  auto direct = Probe(CancelToken(), url("/media/clip.mp4"));
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(direct->title, "clip");
  EXPECT_THAT(direct->heights, IsEmpty());
  EXPECT_FALSE(direct->has_audio);
}

TEST_F(YtdlpRunTest, ProbeFailures) {
  auto missing = Probe(CancelToken(), url("/media/none.mp4"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), StartsWith("yt-dlp probe failed: exit status 1: ERROR: "));
  EXPECT_THAT(missing.error().message(), HasSubstr("404"));
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->message(), "exit status 1");

  SetYtdlpPath(path("missing-yt-dlp"));
  auto not_started = Probe(CancelToken(), url("/media/clip.mp4"));
  SetYtdlpPath("");
  ASSERT_FALSE(not_started.ok());
  EXPECT_EQ(not_started.error().message(),
            "yt-dlp probe failed: fork/exec " + path("missing-yt-dlp") + ": no such file or directory: ");
}

// A stand-in yt-dlp that writes its arguments (a line per run), then behaves as `body` says.
std::string standIn(const std::string& dir, const std::string& body) {
  std::string program = dir + "/yt-dlp";
  writeFile(program, "#!/bin/sh\necho \" $* \" >> " + dir + "/args.txt\n" + body + "\n");
  fs::permissions(program, fs::perms(0755));
  return program;
}

// A probe that yt-dlp never answers ends at the limit, with its own words;
// the caller's own cancellation still reads as one.
TEST_F(YtdlpRunTest, ProbeThatNeverEndsIsCutAtTheLimit) {
  SetYtdlpPath(standIn(dir_.string(), "exec sleep 600"));
  Settings s;
  s.probe_limit = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto r = probeWith(CancelToken(), s, "https://www.youtube.com/watch?v=abcdefghijk");
  SetYtdlpPath("");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("yt-dlp не ответил за "));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_THAT(processesMentioning(dir_.string() + "/yt-dlp"), IsEmpty());

  SetYtdlpPath(standIn(dir_.string(), "exec sleep 600"));
  auto mine = CancelToken::WithTimeout({}, 200ms);
  auto cut = probeWith(mine, s, "https://www.youtube.com/watch?v=abcdefghijk");
  SetYtdlpPath("");
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().IsCancellation()) << cut.error().message();
}

// Channel and playlist links are only ever listed: every run carries the
// flat option, and a listing is refused as "not one video".
TEST_F(YtdlpRunTest, CollectionLinksAreNeverExpanded) {
  SetYtdlpPath(standIn(dir_.string(), R"(echo '{"_type":"playlist","title":"c","entries":[{"url":"u"}]}')"));
  for (const char* link : {"https://www.youtube.com/playlist?list=PL0123456789", "https://www.youtube.com/@channel",
                           "https://vkvideo.ru/@club1", "https://vk.com/videos-1"}) {
    fs::remove(dir_ / "args.txt");
    auto probed = Probe(CancelToken(), link);
    ASSERT_FALSE(probed.ok()) << link;
    EXPECT_THAT(probed.error().message(), HasSubstr("канал или подборку")) << link;
    EXPECT_FALSE(Download(CancelToken(), link, "video", 720, 0, 2, out_, nullptr).ok()) << link;
    std::string args = readFile(dir_ / "args.txt");
    size_t end_of_probe = args.find('\n');
    ASSERT_NE(end_of_probe, std::string::npos) << args;
    std::string probe_run = args.substr(0, end_of_probe), download_run = args.substr(end_of_probe + 1);
    EXPECT_THAT(probe_run, StartsWith(" --ignore-config -J ")) << link;
    EXPECT_THAT(probe_run, HasSubstr(" --flat-playlist ")) << link;
    EXPECT_THAT(download_run, HasSubstr(" --newline ")) << link;
    EXPECT_THAT(download_run, HasSubstr(" --flat-playlist ")) << link;
  }
  SetYtdlpPath("");
}

// The user's proxy reaches yt-dlp with its credentials; what yt-dlp prints
// back about it is a proxy error, with the password taken out.
TEST_F(YtdlpRunTest, ProxyIsPassedAndNeverShown) {
  SetYtdlpPath(standIn(dir_.string(), "echo \"ERROR: Unable to connect to proxy $*\" >&2; exit 1"));
  fetch::SetProxy({"socks5h://127.0.0.1:9", "ivan", "s3cret:x"});
  auto probed = Probe(CancelToken(), "https://www.youtube.com/watch?v=abcdefghijk");
  auto downloaded = Download(CancelToken(), "https://www.youtube.com/watch?v=abcdefghijk", "video", 0, 0, 0, out_, {});
  fetch::SetProxy({});
  SetYtdlpPath("");
  EXPECT_THAT(readFile(dir_ / "args.txt"), HasSubstr(" --proxy socks5h://ivan:s3cret%3Ax@127.0.0.1:9 "));
  ASSERT_FALSE(probed.ok());
  ASSERT_FALSE(downloaded.ok());
  for (const auto* r : {&probed.error(), &downloaded.error()}) {
    EXPECT_THAT(r->message(), StartsWith(fetch::kProxyErrorPrefix));
    EXPECT_THAT(r->message(), Not(HasSubstr("s3cret")));
  }
}

TEST_F(YtdlpRunTest, DownloadsDirectFileWithProgress) {
  const auto caller = std::this_thread::get_id();
  std::vector<std::pair<int64_t, int64_t>> calls;
  bool same_thread = true;
  auto r = Download(CancelToken(), url("/media/clip.mp4"), "video", 0, 0, 0, out_, [&](int64_t pct, int64_t bps) {
    calls.emplace_back(pct, bps);
    same_thread = same_thread && std::this_thread::get_id() == caller;
  });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->path, out_ + "/clip.mp4");
  EXPECT_EQ(r->ext, "mp4");
  EXPECT_EQ(readFile(r->path), media().files().at("clip.mp4"));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().first, 100);
  EXPECT_TRUE(same_thread);
}

// A configuration file planted where yt-dlp would look (its working folder,
// the user's configuration) is never read: here it would run a command.
TEST_F(YtdlpRunTest, PlantedConfigurationIsNotRead) {
  const std::string mark = path("ran");
  const std::string conf = "--exec \"touch " + mark + "\"\n";
  fs::create_directories(path("config/yt-dlp"));
  writeFile(path("config/yt-dlp/config"), conf);
  writeFile(path("yt-dlp.conf"), conf);
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_xdg = xdg != nullptr ? xdg : "";
  const fs::path before = fs::current_path();
  ::setenv("XDG_CONFIG_HOME", path("config").c_str(), 1);
  fs::current_path(dir_);
  auto r = Download(CancelToken(), url("/media/clip.mp4"), "video", 0, 0, 0, out_, nullptr);
  fs::current_path(before);
  if (xdg != nullptr) {
    ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(fs::exists(mark));
}

TEST_F(YtdlpRunTest, DownloadsHlsAndAudio) {
  auto video = Download(CancelToken(), url("/media/master.m3u8"), "video", 720, 0, 4, out_, nullptr);
  ASSERT_TRUE(video.ok()) << video.error().message();
  EXPECT_EQ(video->path, out_ + "/master.mp4");
  auto probe = probeFile(video->path);
  EXPECT_EQ(streamOf(probe, "video").value("codec_name", ""), "h264");
  EXPECT_EQ(streamOf(probe, "audio").value("codec_name", ""), "aac");

  auto audio = Download(CancelToken(), url("/media/clip.mp4"), "audio", 0, 128, 0, out_, nullptr);
  ASSERT_TRUE(audio.ok()) << audio.error().message();
  EXPECT_EQ(audio->path, out_ + "/clip.mp3");
  EXPECT_EQ(audio->ext, "mp3");
  EXPECT_EQ(streamOf(probeFile(audio->path), "audio").value("codec_name", ""), "mp3");
  EXPECT_FALSE(fs::exists(out_ + "/clip.mp4"));
}

TEST_F(YtdlpRunTest, FindsThisRunsFileAmongOthers) {
  writeFile(fs::path(out_) / "0-earlier.mp4", "an earlier download");
  auto r = Download(CancelToken(), url("/race/clip.mp4"), "video", 0, 0, 0, out_, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(fs::exists(fs::path(out_) / "aaa-other.mp4"));
  EXPECT_EQ(r->path, out_ + "/clip.mp4");
}

TEST_F(YtdlpRunTest, CancelEndsYtdlpAndItsHelpers) {
  // aria2c under yt-dlp, so the job has a grandchild to end as well.
  ASSERT_TRUE(aria2Available());
  Settings s;
  s.use_aria2 = true;
  auto ctx = CancelToken::WithCancel({});
  std::atomic<bool> helper_seen{false};
  std::thread canceller([&] {
    helper_seen = waitFor(
        [&] {
          for (const auto& p : processesMentioning(out_)) {
            if (p.rfind("aria2c", 0) == 0) return served_ > 0;
          }
          return false;
        },
        30s);
    ctx.Cancel();
  });
  auto r = downloadWith(ctx, s, url("/slow/big.mp4"), "video", 0, 0, 4, out_, nullptr);
  canceller.join();
  EXPECT_TRUE(helper_seen);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsCancellation());
  EXPECT_THAT(r.error().message(), StartsWith("yt-dlp download failed: "));
  EXPECT_TRUE(waitFor([&] { return processesMentioning(out_).empty(); }, 10s))
      << ::testing::PrintToString(processesMentioning(out_));
}

}  // namespace
}  // namespace korvel::tools::ytdlp
