/*
 * Runs RunDownload end to end against a routed imitation of the services, started once for the
 * whole suite. request() builds each job. A Recorder collects the emitted events and reduces them
 * with shape() to a sequence the tests compare. DownloadWays lets a test replace extraction or the
 * yt-dlp hooks. On systems other than Windows, wrapFFmpeg puts a logging script in FFmpeg's place,
 * and TearDown restores it. TearDown also checks that no child process and no working file
 * outlived the job. The Candidates tests check the small selection rules directly.
 */
#include "pipeline/download.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "extract/extractor.h"
#include "fetch/client.h"
#include "fetch/download.h"
#include "fetch/hls.h"
#include "pipeline/finish.h"
#include "pipeline/naming.h"
#include "support/media.h"
#ifndef _WIN32
#include "support/processes.h"
#endif
#include "support/routed_imitation.h"
#include "support/sandbox.h"
#include "support/service_imitation.h"
#include "support/wait.h"
#include "tools/ffmpeg.h"
#include "tools/helper_paths.h"

namespace korvel::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::ImitationLinks;
using testing::ServiceImitation;

// Collects events from any thread; progress runs are folded into "progress*".
class Recorder {
 public:
  // The lambda captures `this`, so the Recorder must outlive every call RunDownload makes through
  // it. Each push is done under the mutex.
  Emitter emitter() {
    return [this](Event ev) {
      std::lock_guard lk(mu_);
      events_.push_back(std::move(ev));
    };
  }
  // Returns a copy made under the lock, so callers can iterate while downloads are still emitting.
  std::vector<Event> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Example: status downloading, progress 10, progress 40, status muxing, progress 99 at speed 0,
  // done becomes {"status downloading", "progress*", "status muxing", "progress 99", "done"}. Only
  // runs of "progress*" collapse. A repeated "status downloading" is kept, which is how the
  // fallback tests count attempts.
  std::vector<std::string> shape() {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      std::string s = e.type;
      if (e.type == "status") s += " " + e.stage;
      if (e.type == "progress") s = e.progress == 99 && e.speed_bps == 0 ? "progress 99" : "progress*";
      if (out.empty() || out.back() != s || s != "progress*") out.push_back(s);
    }
    return out;
  }
  // An empty Event is returned when nothing was emitted, so a type check fails instead of indexing
  // an empty vector.
  Event last() {
    auto evs = events();
    return evs.empty() ? Event{} : evs.back();
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

using testing::ProbeInt;

// imitation_ is static and shared by every test in the suite. sandbox_ and dir_ are fresh for each
// test.
class DownloadTest : public ::testing::Test {
 protected:
#ifdef _WIN32
  // Only the cases that fetch no media run here.
  static void SetUpTestSuite() { imitation_ = testing::StartRoutedImitation({.make_media = false}); }
#else
  // On these systems the imitation also makes real media, three seconds long, for the cases that
  // end in FFmpeg.
  static void SetUpTestSuite() { imitation_ = testing::StartRoutedImitation({.make_media = true, .seconds = 3}); }
#endif
  static void TearDownTestSuite() { testing::StopRoutedImitation(imitation_); }
  // restoreFFmpeg runs before the other checks, so a failing expectation cannot leave the wrapped
  // FFmpeg in place for the next test.
  void TearDown() override {
    restoreFFmpeg();
#ifndef _WIN32
    EXPECT_TRUE(testing::ChildProcesses().empty()) << "a child process outlived its download";
#endif
    // Nothing of a job's working files may stay behind, whatever happened.
    if (fs::exists(dir_)) {
      // The check matches by substring, so any file name containing one of these pieces counts as
      // left behind, whatever its prefix or suffix.
      for (const auto& e : fs::directory_iterator(dir_)) {
        std::string name = e.path().filename().string();
        EXPECT_EQ(name.find("raw.media"), std::string::npos) << name;
        EXPECT_EQ(name.find(".segs"), std::string::npos) << name;
        EXPECT_EQ(name.find(".part."), std::string::npos) << name;
      }
    }
  }
  // The default job id is "job1". Tests that run several jobs in one folder pass distinct ids,
  // because intermediatePath differs per job id.
  DownloadRequest request(const std::string& url, const std::string& format, const std::string& job = "job1") {
    return {.job_id = job,
            .url = url,
            .format_id = format,
            .kind = FormatKind(format),
            .output_dir = dir_.string(),
            .streams = 8,
            // The finishing runs alone: what files carry besides their streams is tested on its own.
            .extras = {.tags = false, .cover = false, .subtitles = false, .chapters = false}};
  }
  // Ways with yt-dlp switched off unless a test says otherwise.
  static DownloadWays noYtdlp() {
    // With availability always false, a failing built-in path can never hand the job to yt-dlp.
    auto w = DefaultDownloadWays();
    w.ytdlp_available = [](const CancelToken&) { return false; };
    return w;
  }
  // The expected title comes from running the extractor directly. It is empty if extraction fails.
  // The url must be one that extract::For accepts.
  static std::string titleOf(const std::string& url) {
    auto ex = extract::For(url);
    auto r = (*ex)->Extract({}, url);
    return r.ok() ? r->title : "";
  }

#ifndef _WIN32
  // Puts a script in FFmpeg's place that logs every command line to the
  // returned file and runs the real FFmpeg; a run reading a pipe does
  // `piped` instead ("$@" holds its arguments).
  std::string wrapFFmpeg(const std::string& piped) {
    // The script and its log sit in a sibling of dir_, named dir_ plus ".bin", so they never show
    // in TearDown's leftover check. The log is appended once per run, so its line count equals the
    // number of FFmpeg runs. Spaces are added around "$*" so " pipe:0 " also matches as the first
    // or last argument. With an empty `piped`, the case does nothing and the real FFmpeg runs
    // through exec.
    fs::create_directories(dir_.string() + ".bin");
    const std::string script = dir_.string() + ".bin/ffmpeg", log = dir_.string() + ".bin/log";
    std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << log << "'\n"
                          << "case \" $* \" in *' pipe:0 '*) " << piped << " ;; esac\n"
                          << "exec ffmpeg \"$@\"\n";
    ::chmod(script.c_str(), 0755);
    // A non-empty saved_ffmpeg_ marks that a wrap is active. A second wrapFFmpeg must come after
    // restoreFFmpeg, or it would save the script's own path.
    saved_ffmpeg_ = tools::FFmpegPath();
    tools::SetFFmpegPath(script);
    return log;
  }
#endif
  // A missing file gives an empty vector, which tests read as "no FFmpeg run logged".
  static std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // restoreFFmpeg does nothing unless a wrap happened. Otherwise it puts back the saved path and
  // deletes the script together with its log.
  void restoreFFmpeg() {
    if (saved_ffmpeg_.empty()) return;
    tools::SetFFmpegPath(saved_ffmpeg_);
    fs::remove_all(dir_.string() + ".bin");
  }

  static ServiceImitation* imitation_;
  testing::Sandbox sandbox_;
  // This member must stay declared after sandbox_, since its initializer reads sandbox_.root().
  const fs::path dir_ = sandbox_.root() / "out";  // made by the download
  std::string saved_ffmpeg_;
};
ServiceImitation* DownloadTest::imitation_ = nullptr;

#ifndef _WIN32
// Up to the next #endif the downloads end in FFmpeg, which has no Windows
// build here (the refusals and the yt-dlp fallback below run on both).
TEST_F(DownloadTest, RutubeMasterBecomesTitledMP4OfTheChosenHeight) {
  // The v720 request yields a muxed MP4 named from the extracted title. Its reported size equals
  // the file's size on disk, and its video stream is 720 lines high.
  Recorder rec;
  const auto url = ImitationLinks::Rutube();
  RunDownload({}, request(url, "v720"), 8, rec.emitter(), noYtdlp());
  EXPECT_EQ(rec.shape(),
            (std::vector<std::string>{"status downloading", "progress*", "status muxing", "progress 99", "done"}));
  auto done = rec.last();
  ASSERT_EQ(done.type, "done") << done.message;
  EXPECT_EQ(done.filename, SafeFilename(titleOf(url), "mp4"));
  EXPECT_EQ(done.path, (dir_ / done.filename).string());
  EXPECT_EQ(done.mime, "video/mp4");
  EXPECT_EQ(done.progress, 100);
  EXPECT_EQ(done.size_bytes, *Size(done.path));
  EXPECT_EQ(ProbeInt(done.path, "v:0", "stream=height"), 720);
}

// The progressive v480 download must fetch by byte ranges, with every request to the media host
// carrying the ok.ru Referer. The a320 run uses its own job id and must produce an MP3 whose
// bitrate is within 20000 of 320000.
TEST_F(DownloadTest, OKProgressiveByRangesAndAudioAsMP3) {
  Recorder video;
  RunDownload({}, request(ImitationLinks::OK(), "v480"), 8, video.emitter(), noYtdlp());
  auto done = video.last();
  ASSERT_EQ(done.type, "done") << done.message;
  EXPECT_EQ(ProbeInt(done.path, "v:0", "stream=height"), 480);
  auto ranged = imitation_->RequestsFor("vd301.okcdn.ru", "/");
  bool sawRange = false;
  for (const auto& r : ranged) sawRange |= !r.range.empty();
  EXPECT_TRUE(sawRange);
  for (const auto& r : ranged) EXPECT_EQ(r.referer, "https://ok.ru/");

  Recorder audio;
  RunDownload({}, request(ImitationLinks::OK(), "a320", "job2"), 8, audio.emitter(), noYtdlp());
  auto mp3 = audio.last();
  ASSERT_EQ(mp3.type, "done") << mp3.message;
  EXPECT_EQ(fs::path(mp3.path).extension(), ".mp3");
  EXPECT_EQ(mp3.mime, "audio/mpeg");
  int64_t rate = ProbeInt(mp3.path, "a:0", "stream=bit_rate");
  EXPECT_NEAR(rate, 320000, 20000);
}

// A copy of the first source, with a URL the imitation cannot serve, is put in front at height
// 720, so it is the first candidate for v720. Each attempt emits its own "status downloading",
// which is why two appear before the progress.
TEST_F(DownloadTest, FailingFirstSourceFallsThroughToTheNext) {
  auto ways = noYtdlp();
  auto real = ways.extract;
  ways.extract = [real](const CancelToken& ctx, const std::string& url) -> Result<Extraction> {
    auto ex = real(ctx, url);
    if (!ex.ok()) return ex;
    Source broken = ex->sources.front();
    broken.url = "https://rutube.ru/missing/playlist.m3u8";
    broken.height = 720;
    ex->sources.insert(ex->sources.begin(), broken);
    return ex;
  };
  Recorder rec;
  RunDownload({}, request(ImitationLinks::Rutube(), "v720"), 8, rec.emitter(), ways);
  EXPECT_EQ(rec.shape(), (std::vector<std::string>{"status downloading", "status downloading", "progress*",
                                                   "status muxing", "progress 99", "done"}));
}

#endif

// The private OK and VK links fail in the built-in path and are finished by yt-dlp. When yt-dlp
// refuses too, the error shown is the built-in one. The removed Rutube video never reaches yt-dlp
// at all. dir_ is removed after each case, so cases do not see each other's files.
TEST_F(DownloadTest, FallbackToYtdlpForOKAndVKOnly) {
  struct Case {
    std::string url, want_last;
    bool fallback_ok;
  } cases[] = {
      {ImitationLinks::OK(ImitationLinks::kOKPrivateID), "done", true},
      {ImitationLinks::VK(ImitationLinks::kVKPrivateVideo), "done", true},
      {ImitationLinks::OK(ImitationLinks::kOKPrivateID), "error", false},
      {"https://rutube.ru/video/" + std::string(ImitationLinks::kRutubeRemovedID) + "/", "error", true},
  };
  for (const auto& c : cases) {
    auto ways = DefaultDownloadWays();
    int ytdlpRuns = 0;
    ways.ytdlp_available = [](const CancelToken&) { return true; };
    // The yt-dlp hook reports progress once and writes the 5 bytes "media". That is why a
    // successful case reports size_bytes 5 and shows one progress run.
    ways.ytdlp_download = [&](const CancelToken&, const std::string&, const std::string&, int, int, int,
                              const std::string& out_dir, const tools::ytdlp::ProgressFn& progress,
                              const tools::ytdlp::FileOptions&) -> Result<tools::ytdlp::Output> {
      ++ytdlpRuns;
      if (!c.fallback_ok) return Error("yt-dlp says no");
      progress(50, 1000);
      std::string path = out_dir + "/from ytdlp.mp4";
      std::ofstream(path) << "media";
      return tools::ytdlp::Output{path, "mp4"};
    };
    Recorder rec;
    RunDownload({}, request(c.url, "v720"), 8, rec.emitter(), ways);
    auto last = rec.last();
    EXPECT_EQ(last.type, c.want_last) << c.url;
    if (last.type == "error") {
      EXPECT_EQ(last.message.rfind("download failed: ", 0), 0u) << last.message;
      EXPECT_EQ(last.message.find("yt-dlp says no"), std::string::npos) << "the built-in error is shown";
    } else {
      EXPECT_EQ(last.filename, "from ytdlp.mp4");
      EXPECT_EQ(last.size_bytes, 5);
      EXPECT_EQ(rec.shape(),
                (std::vector<std::string>{"status downloading", "status downloading", "progress*", "done"}));
    }
    // ytdlpRuns is captured by reference and counted for each case separately. The expectation is
    // zero calls for the Rutube link and exactly one for the others.
    bool rutube = c.url.find("rutube") != std::string::npos;
    EXPECT_EQ(ytdlpRuns, rutube ? 0 : 1) << c.url;
    fs::remove_all(dir_);
  }
}

// Exactly two events are expected. Only the second is checked: an error with the message that
// yt-dlp is needed.
TEST_F(DownloadTest, YouTubeNeedsYtdlp) {
  Recorder rec;
  RunDownload({}, request("https://www.youtube.com/watch?v=AbCdEfGhIjK", "v720"), 8, rec.emitter(), noYtdlp());
  auto evs = rec.events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].type, "error");
  EXPECT_EQ(evs[1].message, "для YouTube нужен yt-dlp");
}

// The output folder would sit under a regular file, so it cannot be created. That must be the one
// and only event, an error whose message does not start with "download failed", unlike transfer
// failures.
TEST_F(DownloadTest, UncreatableFolderIsTheOnlyEvent) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  auto req = request(ImitationLinks::Rutube(), "v720");
  req.output_dir = (dir_ / "file" / "sub").string();
  Recorder rec;
  RunDownload({}, req, 8, rec.emitter(), noYtdlp());
  auto evs = rec.events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].type, "error");
  EXPECT_EQ(evs[0].message.rfind("download failed", 0), std::string::npos);
}

// A quality the format table does not list is refused before anything is
// fetched or made, never encoded at some rate of the pipeline's choosing.
TEST_F(DownloadTest, FormatOutsideTheTableIsRefused) {
  // Unknown audio, unknown video and the empty id each give exactly one error naming the id. No
  // output folder is created for any of them.
  for (const std::string format : {"a256", "v999", ""}) {
    Recorder rec;
    RunDownload({}, request(ImitationLinks::Rutube(), format), 8, rec.emitter(), noYtdlp());
    auto evs = rec.events();
    ASSERT_EQ(evs.size(), 1u) << format;
    EXPECT_EQ(evs[0].type, "error");
    EXPECT_EQ(evs[0].message, "неизвестный формат: " + format);
    EXPECT_FALSE(fs::exists(dir_)) << format;
  }
}

#ifndef _WIN32
// Up to the next #endif the transfers are followed by FFmpeg.
TEST_F(DownloadTest, CancelledRunEndsQuietlyAndLeavesNothing) {
  // The first progress event cancels the token. exchange ensures Cancel is called only once.
  // Afterwards only status and progress events may appear: a cancelled run emits neither done nor
  // error. TearDown then checks for leftover files and child processes.
  auto ctx = CancelToken::WithCancel({});
  Recorder rec;
  std::atomic<bool> cancelled{false};
  auto emit = rec.emitter();
  RunDownload(
      ctx, request(ImitationLinks::Rutube(), "v1080"), 8,
      [&](Event ev) {
        if (ev.type == "progress" && !cancelled.exchange(true)) ctx.Cancel();
        emit(std::move(ev));
      },
      noYtdlp());
  for (const auto& e : rec.events()) EXPECT_TRUE(e.type == "status" || e.type == "progress") << e.type;
}

// One packet as ffprobe reports it; times in seconds.
struct Packet {
  int stream = -1;
  double pts = 0, dts = 0, duration = 0;
  int64_t size = 0;
};
// With csv=p=0, each line is read as stream, pts, dts, duration and size, and `c` swallows the
// commas. A line holding N/A in a numeric field fails to parse and is skipped. A failed ffprobe
// run gives an empty list.
std::vector<Packet> packets(const std::string& path) {
  auto r = platform::RunProcess(
      {}, {.program = "ffprobe",
           .args = {"-v", "error", "-show_entries", "packet=stream_index,pts_time,dts_time,duration_time,size", "-of",
                    "csv=p=0", path},
           .capture_stdout = true});
  std::vector<Packet> out;
  if (!r.ok() || r->exit_code != 0) return out;
  std::istringstream in(r->out);
  for (std::string line; std::getline(in, line);) {
    Packet p;
    char c;
    std::istringstream f(line);
    if (f >> p.stream >> c >> p.pts >> c >> p.dts >> c >> p.duration >> c >> p.size) out.push_back(p);
  }
  return out;
}

// For each format, the wrapped FFmpeg must run exactly once, reading the pipe while the pieces
// arrive.
TEST_F(DownloadTest, StreamedFinishEqualsTheFinishAfterTheTransfer) {
  // FFmpeg is fed while the pieces arrive; the result must be what the
  // finish from the whole intermediate makes of the same pieces.
  const auto url = ImitationLinks::Rutube();
  for (std::string format : {"v720", "a128"}) {
    const std::string log = wrapFFmpeg("");
    Recorder rec;
    RunDownload({}, request(url, format), 8, rec.emitter(), noYtdlp());
    auto done = rec.last();
    ASSERT_EQ(done.type, "done") << done.message;
    EXPECT_EQ(rec.shape(),
              (std::vector<std::string>{"status downloading", "progress*", "status muxing", "progress 99", "done"}));
    auto runs = lines(log);
    ASSERT_EQ(runs.size(), 1u) << "one FFmpeg run, fed through its input";
    EXPECT_NE(runs[0].find(" pipe:0 "), std::string::npos) << runs[0];
    restoreFFmpeg();

    // The same pieces, joined alone and finished after the transfer.
    const bool audio = format[0] == 'a';
    auto ex = (*extract::For(url))->Extract({}, url);
    ASSERT_TRUE(ex.ok());
    // The reference starts from the first candidate for the format. A master playlist is resolved
    // to the variant BestVariant picks for that candidate's height. The pieces are then joined
    // with 4 streams and no progress callback.
    const Source src = selectCandidates(ex->sources, format, audio).front();
    auto variant = fetch::FetchPlaylist({}, src.url, refererForPlatform("rutube"));
    ASSERT_TRUE(variant.ok());
    if (variant->playlist.is_master) {
      variant = fetch::FetchPlaylist({}, fetch::BestVariant(variant->playlist.variants, src.height).first.url,
                                     refererForPlatform("rutube"));
      ASSERT_TRUE(variant.ok());
    }
    const std::string raw = (dir_ / "alone.ts").string(), after = (dir_ / (audio ? "after.mp3" : "after.mp4")).string();
    ASSERT_TRUE(fetch::DownloadHLS({}, variant->playlist.media, refererForPlatform("rutube"), raw, 4, nullptr).ok());
    Status fin = audio ? tools::ffmpeg::ExtractMP3({}, raw, after, audioBitrate(format))
                       : tools::ffmpeg::RemuxToMP4({}, raw, after);
    ASSERT_TRUE(fin.ok()) << fin.error().message();

    // The same packets with the same bytes and times. FFmpeg places the audio
    // frames that share one transport packet's timestamp by whole ticks when
    // it reads a pipe, and by exact sample counts when it reads a file: the
    // times may differ by a tick (well below a millisecond), never more.
    const auto streamed = packets(done.path), reference = packets(after);
    // More than 50 packets ensures the comparison covers real content. Streams and sizes must
    // match exactly, and times within 0.001 s.
    EXPECT_GT(reference.size(), 50u) << format;
    ASSERT_EQ(streamed.size(), reference.size()) << format;
    for (size_t i = 0; i < reference.size(); ++i) {
      const Packet &a = streamed[i], &b = reference[i];
      ASSERT_EQ(a.stream, b.stream) << format << " packet " << i;
      EXPECT_EQ(a.size, b.size) << format << " packet " << i;
      EXPECT_NEAR(a.pts, b.pts, 0.001) << format << " packet " << i;
      EXPECT_NEAR(a.dts, b.dts, 0.001) << format << " packet " << i;
      EXPECT_NEAR(a.duration, b.duration, 0.001) << format << " packet " << i;
    }
    fs::remove_all(dir_);
  }
}

// The piped FFmpeg reads 50000 bytes and exits with 1. The download must then run FFmpeg a second
// time, on the whole raw.media intermediate with libx264, and still end with a 720-line file with
// more than 50 frames per stream.
TEST_F(DownloadTest, FailedStreamingIsReencodedFromTheIntermediate) {
  // FFmpeg takes a little of the piped input and gives up, while the pieces
  // keep coming: the download still ends with a playable file, re-encoded
  // from the complete intermediate.
  const std::string log = wrapFFmpeg("head -c 50000 >/dev/null; echo 'piped input refused' >&2; exit 1");
  Recorder rec;
  RunDownload({}, request(ImitationLinks::Rutube(), "v720"), 8, rec.emitter(), noYtdlp());
  auto done = rec.last();
  ASSERT_EQ(done.type, "done") << done.message;
  EXPECT_EQ(rec.shape(),
            (std::vector<std::string>{"status downloading", "progress*", "status muxing", "progress 99", "done"}));
  auto runs = lines(log);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].find(" pipe:0 "), std::string::npos) << runs[0];
  EXPECT_NE(runs[1].find("raw.media -c:v libx264"), std::string::npos) << runs[1];
  EXPECT_EQ(ProbeInt(done.path, "v:0", "stream=height"), 720);
  EXPECT_GT(ProbeInt(done.path, "v:0", "stream=nb_frames"), 50);
  EXPECT_GT(ProbeInt(done.path, "a:0", "stream=nb_frames"), 50);
}

// The script keeps FFmpeg's process alive for 60 s after its real work. In the first round the
// cancel comes once the log shows FFmpeg started. In the second it comes 200 ms after "status
// muxing". Both rounds expect one logged run, no child process and an empty dir_. The log is
// removed after each round so the second round counts afresh.
TEST_F(DownloadTest, CancelWhileFFmpegFollowsTheTransferLeavesNothing) {
  // FFmpeg stays alive to the very end of its run here, so the cancellation
  // surely meets it: once it has started on the first pieces, and while the
  // download waits for it after the last one.
  using namespace std::chrono_literals;
  const std::string log = wrapFFmpeg("ffmpeg \"$@\"; s=$?; sleep 60; exit $s");
  for (bool at_tail : {false, true}) {
    auto ctx = CancelToken::WithCancel({});
    std::mutex mu;
    std::condition_variable cv;
    bool muxing = false;
    std::thread canceller([&] {
      if (at_tail) {
        std::unique_lock lk(mu);
        // The 60 s cap lets the canceller thread finish even if "muxing" is never emitted, so join
        // cannot hang forever.
        cv.wait_for(lk, 60s, [&] { return muxing; });
        lk.unlock();
        std::this_thread::sleep_for(200ms);  // let the download settle into its wait
      } else {
        testing::waitFor([&] { return !lines(log).empty(); }, 60s);
      }
      ctx.Cancel();
    });
    Recorder rec;
    auto emit = rec.emitter();
    RunDownload(
        ctx, request(ImitationLinks::Rutube(), "v1080"), 8,
        [&](Event ev) {
          if (ev.type == "status" && ev.stage == "muxing") {
            std::lock_guard lk(mu);
            muxing = true;
            cv.notify_all();
          }
          emit(std::move(ev));
        },
        noYtdlp());
    canceller.join();
    for (const auto& e : rec.events()) EXPECT_TRUE(e.type == "status" || e.type == "progress") << e.type;
    EXPECT_EQ(lines(log).size(), 1u) << "no finish from the file after a cancellation";
    EXPECT_TRUE(testing::ChildProcesses().empty()) << at_tail;
    for (const auto& e : fs::directory_iterator(dir_)) ADD_FAILURE() << "left behind: " << e.path();
    fs::remove(log);
  }
}

// A name that is taken is never replaced: the second file of one title gets
// " (2)", and each job reports the file it actually wrote.
TEST_F(DownloadTest, TwoJobsWithOneTitleInOneFolder) {
  // The two jobs race, so either may take the plain name. Comparing sets accepts both orders, and
  // the heights prove that each job reported its own file.
  Recorder a, b;
  std::thread ta(
      [&] { RunDownload({}, request(ImitationLinks::Rutube(), "v720", "jobA"), 8, a.emitter(), noYtdlp()); });
  std::thread tb(
      [&] { RunDownload({}, request(ImitationLinks::Rutube(), "v360", "jobB"), 8, b.emitter(), noYtdlp()); });
  ta.join();
  tb.join();
  ASSERT_EQ(a.last().type, "done") << a.last().message;
  ASSERT_EQ(b.last().type, "done") << b.last().message;
  const std::string plain = (dir_ / SafeFilename(titleOf(ImitationLinks::Rutube()), "mp4")).string();
  const std::string second = NumberedName(plain, 2);
  EXPECT_EQ(std::set<std::string>({a.last().path, b.last().path}), std::set<std::string>({plain, second}));
  EXPECT_EQ(ProbeInt(a.last().path, "v:0", "stream=height"), 720);
  EXPECT_EQ(ProbeInt(b.last().path, "v:0", "stream=height"), 360);

  // A third download of the title keeps both and takes the next number.
  Recorder c;
  // The third job gets number 3. The 360-line file is unchanged, so the earlier files were not
  // overwritten.
  RunDownload({}, request(ImitationLinks::Rutube(), "v720", "jobC"), 8, c.emitter(), noYtdlp());
  ASSERT_EQ(c.last().type, "done") << c.last().message;
  EXPECT_EQ(c.last().path, NumberedName(plain, 3));
  EXPECT_EQ(ProbeInt(b.last().path, "v:0", "stream=height"), 360);
}

#endif

// Traced: for v720 the order is heights at or below 720 descending, then 1080. For v2160,
// {720,1080} gives 1080,720. For "vX" the order is 0,360,720. Audio goes smallest first. An
// audio-only source gives no video candidate. A second source with the same URL and a source
// without URL are dropped, leaving 1.
TEST(Candidates, OrderForTheFormat) {
  auto src = [](int64_t h, std::string url = "") {
    return Source{.kind = "video", .delivery = "hls", .url = url.empty() ? "u" + std::to_string(h) : url, .height = h};
  };
  auto heights = [](const std::vector<Source>& v) {
    std::vector<int64_t> out;
    for (const auto& s : v) out.push_back(s.height);
    return out;
  };
  std::vector<Source> four = {src(1080), src(720), src(480), src(360)};
  EXPECT_EQ(heights(selectCandidates(four, "v720", false)), (std::vector<int64_t>{720, 480, 360, 1080}));
  EXPECT_EQ(heights(selectCandidates({src(720), src(1080)}, "v2160", false)), (std::vector<int64_t>{1080, 720}));
  EXPECT_EQ(heights(selectCandidates({src(720), src(0), src(360)}, "vX", false)), (std::vector<int64_t>{0, 360, 720}));
  EXPECT_EQ(heights(selectCandidates(four, "a192", true)), (std::vector<int64_t>{360, 480, 720, 1080}));
  Source audioOnly = src(0);
  audioOnly.kind = "audio";
  EXPECT_TRUE(selectCandidates({audioOnly}, "v720", false).empty());
  Source noURL = src(360);
  noURL.url.clear();
  EXPECT_EQ(selectCandidates({src(720, "same"), src(480, "same"), noURL}, "v720", false).size(), 1u);
}

// Streams are capped at 64. A value of 0 takes the default 8, and anything below 1 becomes 1. An
// unknown audio id gives bitrate 0. A service without a Referer gives "". Two jobs in one folder
// get different intermediates.
TEST(Candidates, SmallRules) {
  EXPECT_EQ(effectiveStreams(100, 8), 64);
  EXPECT_EQ(effectiveStreams(0, 8), 8);
  EXPECT_EQ(effectiveStreams(-3, 0), 1);
  EXPECT_EQ(audioBitrate("a128"), 128);
  EXPECT_EQ(audioBitrate("a320"), 320);
  EXPECT_EQ(audioBitrate("a192"), 192);
  EXPECT_EQ(audioBitrate("a999"), 0);  // never a silent 192
  EXPECT_EQ(refererForPlatform("ok"), "https://ok.ru/");
  EXPECT_EQ(refererForPlatform("rutube"), "https://rutube.ru/");
  EXPECT_EQ(refererForPlatform("vk_audio"), "https://vk.com/");
  EXPECT_EQ(refererForPlatform("youtube"), "");
  DownloadRequest a{.job_id = "a", .output_dir = "/d"}, b{.job_id = "b", .output_dir = "/d"};
  EXPECT_NE(intermediatePath(a), intermediatePath(b));
}

}  // namespace
}  // namespace korvel::pipeline
