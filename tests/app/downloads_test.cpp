// The downloads list: a limit on downloads at once with a waiting line,
// pause and resume under the same id, jobs kept across a restart, and
// cancel or removal that leaves nothing behind.
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app/error_kind.h"
#include "app/jobs.h"
#include "fetch/rate_limit.h"
#include "pipeline/download.h"
#include "platform/process.h"
#include "store/store.h"
#ifndef _WIN32
#include "support/loopback_server.h"
#endif
#include "support/sandbox.h"
#include "support/sanitizers.h"
#include "tools/helper_paths.h"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;

// A stand-in for the pipeline: every run reports, leaves a piece in the
// job's folder, then waits until the test lets it finish (or it is stopped).
class Runs {
 public:
  DownloadRunner runner() {
    return [this](const CancelToken& ctx, const DownloadRequest& req, int, const Emitter& emit) {
      EXPECT_TRUE(req.keep_partial);
      fs::create_directories(pipeline::JobFolder(req.output_dir, req.job_id));
      std::ofstream(fs::path(pipeline::JobFolder(req.output_dir, req.job_id)) / "raw.media") << "piece";
      emit(Event{.type = "status", .stage = "downloading"});
      std::this_thread::sleep_for(20ms);  // some transfer time
      emit(Event{.type = "progress", .progress = 10, .speed_bps = 1000});
      // A link that fails on its first run: its failure is the link's ending.
      if (auto f = failures_.find(req.url); f != failures_.end() && Started(req.job_id) == 0) {
        {
          std::lock_guard lk(mu_);
          ++started_[req.job_id];
        }
        emit(Event{.type = "status", .stage = "retrying"});
        emit(Event{.type = "error", .message = f->second.message(), .error = f->second});
        return;
      }
      CancelCallback wake = ctx.OnCancel([this] {
        std::lock_guard lk(mu_);
        cv_.notify_all();
      });
      {
        std::unique_lock lk(mu_);
        ++started_[req.job_id];
        cv_.notify_all();
        cv_.wait(lk, [&] { return released_.count(req.job_id) > 0 || ctx.Done(); });
        if (ctx.Done()) return;
      }
      emit(Event{.type = "progress", .progress = 80, .speed_bps = 3000});
      fs::remove_all(pipeline::JobFolder(req.output_dir, req.job_id));
      emit(Event{.type = "done", .path = req.output_dir + "/" + req.job_id + ".mp4", .filename = req.job_id + ".mp4"});
    };
  }
  // Waits until job `id` has begun its n-th run.
  bool WaitStarted(const std::string& id, int n = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return started_[id] >= n; });
  }
  int Started(const std::string& id) {
    std::lock_guard lk(mu_);
    return started_[id];
  }
  // The first run for `url` ends with `error`.
  void FailFirst(const std::string& url, Error error) { failures_[url] = std::move(error); }
  void Release(const std::string& id) {
    std::lock_guard lk(mu_);
    released_.insert(id);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> started_;
  std::set<std::string> released_;
  std::map<std::string, Error> failures_;
};

class DownloadsTest : public AppWithStoreTest {
 protected:
  void SetUp() override {
    AppWithStoreTest::SetUp();
    app_->SetRunner(runs_.runner());
#ifdef _WIN32
    // The runner stands in for the pipeline, so FFmpeg never runs; a start
    // only asks that it be there (and it has no Windows build here).
    ffmpeg_was_ = tools::FFmpegPath();
    tools::SetFFmpegPath(sandbox_.Write("ffmpeg.exe", ""));
#endif
  }
#ifdef _WIN32
  void TearDown() override {
    AppWithStoreTest::TearDown();
    tools::SetFFmpegPath(ffmpeg_was_);
  }
  std::string ffmpeg_was_;
#endif
  std::string start(const std::string& n) {
    auto id = StartDownload(*app_, "https://ok.ru/video/" + n, "v720", "Видео " + n, "", "ok");
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message());
    return id.ok() ? *id : "";
  }
  std::string stateOf(const std::string& id) {
    for (const auto& e : ListDownloads(*app_)) {
      if (e["id"] == id) return e["state"].get<std::string>();
    }
    return "gone";
  }
  // Waits for the list to show `id` in `state`.
  bool waitState(const std::string& id, const std::string& state) {
    for (int i = 0; i < 2000; ++i) {
      if (stateOf(id) == state) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<std::string> statuses(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& [name, p] : log_.WaitFinal(id)) {
      out.push_back(name == "dl:state" ? p["status"].get<std::string>() : name);
    }
    return out;
  }
  size_t records() { return app_->Store()->ListUnfinished({})->size(); }
  fs::path piecesOf(const std::string& id) { return pipeline::JobFolder(downloads_.string(), id); }

  Runs runs_;
  EventLog after_restart_;  // the events of the App started again
};

TEST_F(DownloadsTest, ALimitOfTwoMakesTheThirdWaitItsTurn) {
  ASSERT_TRUE(app_->Call("SetMaxParallel", json::array({2})).ok());
  EXPECT_EQ(*app_->Call("GetMaxParallel", json::array()), 2);
  EXPECT_FALSE(app_->Call("SetMaxParallel", json::array({11})).ok());
  EXPECT_FALSE(app_->Call("SetMaxParallel", json::array({0})).ok());
  const auto a = start("1"), b = start("2"), c = start("3");
  ASSERT_TRUE(runs_.WaitStarted(a));
  ASSERT_TRUE(runs_.WaitStarted(b));
  EXPECT_EQ(stateOf(c), "queued");
  EXPECT_EQ(runs_.Started(c), 0);
  auto listed = *app_->Call("ListDownloads", json::array());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["title"], "Видео 1");
  EXPECT_EQ(listed[2]["status"], "queued");
  runs_.Release(b);
  ASSERT_TRUE(runs_.WaitStarted(c));  // the place b left
  runs_.Release(a);
  runs_.Release(c);
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"downloading", "downloading", "downloading", "dl:done"}));
  EXPECT_EQ(statuses(b), (std::vector<std::string>{"downloading", "downloading", "downloading", "dl:done"}));
  EXPECT_EQ(statuses(c), (std::vector<std::string>{"queued", "downloading", "downloading", "downloading", "dl:done"}));
  app_->WaitWorkers(10s);
  EXPECT_TRUE(ListDownloads(*app_).empty());
  EXPECT_EQ(records(), 0u);
  EXPECT_EQ(history().size(), 3u);
  // The limit is a setting: it outlives the program.
  app_.reset();
  app_ = std::make_unique<App>();
  app_->Startup(log_);
  EXPECT_EQ(GetMaxParallel(*app_), 2);
}

TEST_F(DownloadsTest, SpeedLimitIsASettingThatReachesTheTransfers) {
  ASSERT_TRUE(app_->Call("SetSpeedLimit", json::array({2 << 20})).ok());
  EXPECT_EQ(fetch::RateLimit(), 2 << 20);
  EXPECT_FALSE(app_->Call("SetSpeedLimit", json::array({-1})).ok());
  EXPECT_EQ(fetch::RateLimit(), 2 << 20);
  app_.reset();
  fetch::SetRateLimit(0);
  app_ = std::make_unique<App>();
  app_->Startup(log_);
  EXPECT_EQ(*app_->Call("GetSpeedLimit", json::array()), 2 << 20);
  ASSERT_TRUE(app_->Call("SetSpeedLimit", json::array({0})).ok());
  EXPECT_EQ(fetch::RateLimit(), 0);
}

TEST_F(DownloadsTest, PauseKeepsTheJobAndResumeGoesOnUnderItsId) {
  const auto a = start("1");
  ASSERT_TRUE(runs_.WaitStarted(a));
  ASSERT_TRUE(app_->Call("PauseDownload", json::array({a})).ok());
  ASSERT_TRUE(waitState(a, "paused"));
  EXPECT_TRUE(fs::exists(piecesOf(a) / "raw.media"));
  auto rows = *app_->Store()->ListUnfinished({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].speed_samples, std::vector<int64_t>{1000});
  EXPECT_GT(rows[0].elapsed_ms, 0);
  std::this_thread::sleep_for(1s);  // a pause, which must not count as transfer time

  ASSERT_TRUE(app_->Call("ResumeDownload", json::array({a})).ok());
  ASSERT_TRUE(runs_.WaitStarted(a, 2));
  runs_.Release(a);
  EXPECT_EQ(statuses(a), (std::vector<std::string>{"downloading", "downloading", "paused", "queued", "downloading",
                                                   "downloading", "downloading", "dl:done"}));
  app_->WaitWorkers(10s);
  auto h = history();
  ASSERT_EQ(h.size(), 1u);
  // Both runs count, the pause does not.
  EXPECT_EQ(h[0].speed_samples, (std::vector<int64_t>{1000, 1000, 3000}));
  EXPECT_EQ(h[0].peak_speed_bps, 3000);
  EXPECT_GE(h[0].duration_ms, 40);
  EXPECT_LT(h[0].duration_ms, 1000);
  EXPECT_EQ(records(), 0u);
  EXPECT_FALSE(app_->Call("PauseDownload", json::array({"nope"})).ok());
  EXPECT_FALSE(app_->Call("ResumeDownload", json::array({"nope"})).ok());
}

TEST_F(DownloadsTest, ARestartListsJobsAsInterruptedToResumeOrRemove) {
  const auto a = start("1"), b = start("2"), c = start("3");
  ASSERT_TRUE(runs_.WaitStarted(a));
  ASSERT_TRUE(runs_.WaitStarted(b));
  ASSERT_TRUE(runs_.WaitStarted(c));
  ASSERT_TRUE(PauseDownload(*app_, c).ok());
  ASSERT_TRUE(waitState(c, "paused"));
  // A normal quit keeps running jobs, pieces and all.
  app_.reset();
  EXPECT_TRUE(fs::exists(piecesOf(a)));
  EXPECT_TRUE(fs::exists(piecesOf(b)));
  app_ = std::make_unique<App>();
  app_->SetRunner(runs_.runner());
  app_->Startup(after_restart_);
  EXPECT_EQ(stateOf(a), "interrupted");
  EXPECT_EQ(stateOf(b), "interrupted");
  EXPECT_EQ(stateOf(c), "paused") << "the user's pause outlives the program";
  ASSERT_TRUE(app_->Call("RemoveDownload", json::array({c})).ok());

  // "Удалить": pieces and record go.
  ASSERT_TRUE(app_->Call("RemoveDownload", json::array({b})).ok());
  EXPECT_EQ(stateOf(b), "gone");
  EXPECT_FALSE(fs::exists(piecesOf(b)));
  EXPECT_EQ(records(), 1u);

  // Resumed under the id it had, and finished.
  ASSERT_TRUE(app_->Call("ResumeDownload", json::array({a})).ok());
  ASSERT_TRUE(runs_.WaitStarted(a, 2));
  runs_.Release(a);
  auto evs = after_restart_.WaitFinal(a);
  EXPECT_EQ(evs.back().first, "dl:done");
  EXPECT_EQ(evs.front().second["status"], "queued");
  app_->WaitWorkers(10s);
  EXPECT_EQ(records(), 0u);
  EXPECT_TRUE(ListDownloads(*app_).empty());
}

// The network gone for good keeps the job with its pieces, interrupted, to
// go on from them; any other failure ends it and leaves nothing.
TEST_F(DownloadsTest, ALostLinkInterruptsTheJobAndKeepsItsPieces) {
  runs_.FailFirst("https://ok.ru/video/1",
                  Error::Wrap("download failed: ", Error("GET https://cdn.ok.ru/x: Failed to connect to cdn.ok.ru "
                                                         "port 443: Connection refused",
                                                         ErrorKind::Network)));
  runs_.FailFirst("https://ok.ru/video/2",
                  Error::Wrap("download failed: ", Error::Http("GET https://cdn.ok.ru/y -> 404", 404)));
  const auto lost = start("1"), broken = start("2");
  ASSERT_TRUE(waitState(lost, "interrupted"));
  EXPECT_TRUE(fs::exists(piecesOf(lost) / "raw.media"));
  auto listed = ListDownloads(*app_);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0]["error_kind"], "network");

  EXPECT_EQ(log_.WaitFinal(broken).back().first, "dl:error");
  app_->WaitWorkers(10s);
  auto rows = *app_->Store()->ListUnfinished({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, lost);
  EXPECT_FALSE(rows[0].paused);
  EXPECT_FALSE(fs::exists(piecesOf(broken))) << "a failed job leaves no pieces";
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].status, "failed");

  // The card heard the retries; the interrupted job goes on under its id.
  auto seen = log_.Events();
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const auto& e) {
    return e.first == "dl:state" && e.second["id"] == lost && e.second["status"] == "retrying";
  }));
  ASSERT_TRUE(app_->Call("ResumeDownload", json::array({lost})).ok());
  ASSERT_TRUE(runs_.WaitStarted(lost, 2));
  EXPECT_TRUE(ListDownloads(*app_)[0].value("error", "x").empty());
  runs_.Release(lost);
  EXPECT_EQ(log_.WaitFinal(lost).back().first, "dl:done");
  app_->WaitWorkers(10s);
  EXPECT_EQ(records(), 0u);
}

// Without FFmpeg no file can be made: the start says so before anything is fetched.
TEST_F(DownloadsTest, AMissingFFmpegIsReportedBeforeTheStart) {
  const std::string was = tools::FFmpegPath();
  tools::SetFFmpegPath((root_ / "no-such-ffmpeg").string());
  auto id = StartDownload(*app_, "https://ok.ru/video/1", "v720", "Видео", "", "ok");
  tools::SetFFmpegPath(was);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), kNoFFmpeg);
  EXPECT_EQ(ErrorKindOf(id.error()), "ffmpeg");
  EXPECT_TRUE(ListDownloads(*app_).empty());
  EXPECT_EQ(records(), 0u);
}

TEST_F(DownloadsTest, CancelLeavesNothingWhateverTheState) {
  ASSERT_TRUE(app_->Call("SetMaxParallel", json::array({1})).ok());
  const auto running = start("1"), waiting = start("2"), paused = start("3");
  ASSERT_TRUE(runs_.WaitStarted(running));
  ASSERT_TRUE(PauseDownload(*app_, paused).ok());  // paused while still in line
  EXPECT_EQ(stateOf(paused), "paused");
  // The running one last: its end would hand its place to the waiting one.
  for (const auto& id : {waiting, paused, running}) {
    ASSERT_TRUE(app_->Call("CancelDownload", json::array({id})).ok());
    EXPECT_EQ(log_.WaitFinal(id).back().first, "dl:canceled");
  }
  app_->WaitWorkers(10s);
  EXPECT_TRUE(ListDownloads(*app_).empty());
  EXPECT_EQ(records(), 0u);
  EXPECT_EQ(runs_.Started(waiting), 0);
  EXPECT_EQ(runs_.Started(paused), 0);
  EXPECT_TRUE(fs::is_empty(downloads_)) << "pieces left behind";
  EXPECT_TRUE(history().empty());
}

// A download whose process is killed outright midway goes on after a
// restart, under its id, and makes the very file a download never stopped
// makes.
#ifndef _WIN32
// (It kills a forked process and makes its clip with FFmpeg.)
TEST(DownloadRecovery, AKilledProcessGoesOnAfterARestart) {
#ifdef KORVEL_UNDER_TSAN
  GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from a threaded process";
#endif
  korvel::testing::Sandbox sandbox;
  const fs::path& root = sandbox.root();
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  // Noise does not compress: a clip large enough for a download by ranges.
  const std::string clip = (root / "clip.mp4").string();
  auto made = platform::RunProcess(
      {},
      {.program = "ffmpeg",
       .args = {"-hide_banner", "-loglevel", "error",   "-y",
                "-f",           "lavfi",     "-i",      "testsrc2=duration=2:size=320x180:rate=25,noise=alls=60:allf=t",
                "-f",           "lavfi",     "-i",      "sine=frequency=440:duration=2",
                "-c:v",         "libx264",   "-preset", "ultrafast",
                "-qp",          "0",         "-c:a",    "aac",
                "-shortest",    clip}});
  ASSERT_TRUE(made.ok() && made->exit_code == 0);
  std::ifstream in(clip, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 4u << 20);

  testing::LoopbackServer srv;
  testing::Faults slow;
  slow.rate_bytes_per_sec = static_cast<int64_t>(bytes.size()) / 24;  // 8 streams: about three seconds
  srv.AddFile("/slow.mp4", bytes, slow);
  srv.AddFile("/fast.mp4", bytes);
  auto runnerFor = [&srv](const std::string& path) -> DownloadRunner {
    pipeline::DownloadWays ways = pipeline::DefaultDownloadWays();
    ways.ytdlp_available = [](const CancelToken&) { return false; };
    ways.extract = [url = srv.url(path)](const CancelToken&, const std::string&) -> Result<Extraction> {
      return Extraction{.platform = "ok",
                        .title = "Клип",
                        .sources = {Source{.kind = "video", .delivery = "progressive", .url = url, .height = 180}}};
    };
    return [ways](const CancelToken& ctx, const DownloadRequest& req, int streams, const Emitter& emit) {
      pipeline::RunDownload(ctx, req, streams, emit, ways);
    };
  };
  const std::string link = "https://ok.ru/video/1";

  // The file an uninterrupted download makes.
  std::string straight;
  {
    EventLog log;
    App app;
    app.SetRunner(runnerFor("/fast.mp4"));
    app.Startup(log);
    auto id = StartDownloadTo(app, link, "v360", "Клип", "", "ok", (root / "straight").string());
    ASSERT_TRUE(id.ok());
    auto evs = log.WaitFinal(*id);
    ASSERT_EQ(evs.back().first, "dl:done") << evs.back().second.dump();
    std::ifstream f(evs.back().second["file"]["filepath"].get<std::string>(), std::ios::binary);
    straight.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(straight.empty());
  }

  // The first run, killed once a third of the clip is on the disk.
  const fs::path out = root / "out";
  int ids[2];
  ASSERT_EQ(::pipe(ids), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    NullHost host;
    App app;
    app.SetRunner(runnerFor("/slow.mp4"));
    app.Startup(host);
    auto id = StartDownloadTo(app, link, "v360", "Клип", "", "ok", out.string());
    std::string text = id.ok() ? *id : std::string(24, '-');
    if (::write(ids[1], text.data(), text.size()) != 24) ::_exit(3);
    ::pause();
    ::_exit(0);
  }
  char idbuf[24];
  ASSERT_EQ(::read(ids[0], idbuf, sizeof idbuf), 24);
  const std::string id(idbuf, sizeof idbuf);
  const fs::path state = fs::path(pipeline::JobFolder(out.string(), id)) / "state.json";
  auto missing = [&]() -> int64_t {
    std::ifstream f(state);
    auto j = nlohmann::json::parse(f, nullptr, false);
    if (!j.is_object() || !j.contains("transfer")) return -1;
    int64_t left = 0;
    for (const auto& r : j["transfer"].value("missing", nlohmann::json::array())) {
      left += r[1].get<int64_t>() - r[0].get<int64_t>();
    }
    return j["transfer"].value("way", "") == "ranged" ? left : -1;
  };
  for (int i = 0; i < 2000; ++i) {
    int64_t left = missing();
    if (left >= 0 && left < static_cast<int64_t>(bytes.size()) * 2 / 3) break;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ids[0]);
  ::close(ids[1]);
  const int64_t left = missing();
  ASSERT_GT(left, 0) << "the clip was whole before the kill";
  ASSERT_LT(left, static_cast<int64_t>(bytes.size()));

  // The next start lists it as interrupted; resumed, it goes on from the bytes kept.
  srv.ResetCounters();
  EventLog log;
  {
    App app;
    app.SetRunner(runnerFor("/fast.mp4"));  // the record's own source is asked, not the service
    app.Startup(log);
    auto listed = ListDownloads(app);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], id);
    EXPECT_EQ(listed[0]["state"], "interrupted");
    ASSERT_TRUE(ResumeDownload(app, id).ok());
    auto evs = log.WaitFinal(id);
    ASSERT_EQ(evs.back().first, "dl:done") << evs.back().second.dump();
    std::ifstream f(evs.back().second["file"]["filepath"].get<std::string>(), std::ios::binary);
    const std::string resumed((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(resumed == straight) << "the resumed file differs from an uninterrupted download";
    app.WaitWorkers(10s);
    EXPECT_TRUE(app.Store()->ListUnfinished({})->empty());
    EXPECT_EQ(app.Store()->ListHistory({}, app.Store()->ActiveProfile({})->id, 0)->size(), 2u);
  }
  int64_t fetched = 0;
  for (const auto& r : srv.Log()) {
    EXPECT_EQ(r.path, "/slow.mp4");
    EXPECT_NE(r.Header("range"), "") << "a request for the whole file";
    fetched += 1;
  }
  EXPECT_GT(fetched, 0);
  EXPECT_FALSE(fs::exists(pipeline::JobFolder(out.string(), id)));
}
#endif

}  // namespace
}  // namespace korvel::app
