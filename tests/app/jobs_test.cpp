/*
 * Drives the download and conversion job layer against a real store, replacing the download engine
 * through SetRunner with lambdas that emit scripted events. Each test starts jobs through
 * StartDownload or ConvertLocal, reads the relayed page events from log_ with WaitFinal, then
 * calls WaitWorkers before reading history, because the history record is written after the final
 * event goes out. The tests cover event relay, outcome rules, refusals, shutdown, thread-start
 * failure, the App destructor and the speed helpers that build history statistics.
 */
#include "app/jobs.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_fixture.h"
#include "store/store.h"
#include "support/sanitizers.h"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

class JobsTest : public AppWithStoreTest {
 protected:
  // Passes a link wrapped in spaces and angle brackets, with an upper-case id and an extra query,
  // so every caller also checks link normalisation. A failed start is reported through EXPECT_TRUE
  // and yields an empty id.
  std::string start(const std::string& format = "v720") {
    auto id = StartDownload(*app_, " <https://rutube.ru/video/ABCDEF0123456789ABCDEF0123456789/?x=1> ", format,
                            "Заголовок", "https://pic/1.jpg", "rutube");
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message());
    return id.ok() ? *id : "";
  }
  static std::vector<std::string> names(const std::vector<std::pair<std::string, json>>& evs) {
    std::vector<std::string> out;
    for (auto& e : evs) out.push_back(e.first);
    return out;
  }
};

// A full successful run: the request the engine receives, each relayed event in order, and the
// history record with its speed statistics.
TEST_F(JobsTest, FinishedJobRelaysAndRecords) {
  std::vector<int64_t> speeds;
  // Speeds 1000, 2000 … 30000: peak 30000 and mean 465000 / 30 = 15500.
  for (int i = 1; i <= 30; ++i) speeds.push_back(i * 1000);
  DownloadRequest seen;
  // The runner runs on a worker thread, so seen is read only after WaitFinal has returned.
  app_->SetRunner([&](const CancelToken&, const DownloadRequest& req, int streams, const Emitter& emit) {
    seen = req;
    EXPECT_EQ(streams, 8);
    emit(Event{.type = "status", .stage = "downloading"});
    emit(Event{.type = "progress", .progress = 5, .speed_bps = 0});
    for (size_t i = 0; i < speeds.size(); ++i) {
      emit(Event{.type = "progress", .progress = static_cast<int64_t>(i * 3), .speed_bps = speeds[i]});
    }
    emit(Event{.type = "status", .stage = "muxing"});
    emit(Event{.type = "done",
               .progress = 100,
               .path = "/x/Заголовок.mp4",
               .filename = "Заголовок.mp4",
               .size_bytes = 1234,
               .mime = "video/mp4"});
  });
  auto id = start();
  // Blocks until the job's final event, which is dl:done, dl:error or dl:canceled.
  auto evs = log_.WaitFinal(id);
  // The link passed to start comes back lower-cased, with the query and angle brackets removed.
  EXPECT_EQ(seen.url, "https://rutube.ru/video/abcdef0123456789abcdef0123456789/");
  EXPECT_EQ(seen.kind, "video");
  EXPECT_EQ(seen.streams, 8);
  EXPECT_EQ(seen.output_dir, downloads_.string());
  EXPECT_TRUE(fs::is_directory(downloads_));
  // Status downloading, the zero-speed progress, 30 speed reports, status muxing and done.
  ASSERT_EQ(evs.size(), 1u + 1 + 30 + 1 + 1);
  // The first relayed status event has progress and speed_bps forced to 0.
  EXPECT_EQ(evs[0].second, (json{{"id", id}, {"status", "downloading"}, {"progress", 0}, {"speed_bps", 0}}));
  EXPECT_EQ(evs[1].second["speed_bps"], 0);
  EXPECT_EQ(evs[32].second["status"], "muxing");
  const auto& done = evs.back();
  EXPECT_EQ(done.first, "dl:done");
  EXPECT_EQ(done.second["file"], (json{{"filename", "Заголовок.mp4"},
                                       {"filepath", "/x/Заголовок.mp4"},
                                       {"size_bytes", 1234},
                                       {"mime", "video/mp4"}}));

  // History is written after dl:done is relayed, so the worker must end before history() is read.
  app_->WaitWorkers(10s);
  auto h = history();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].id, done.second["history_id"]);
  EXPECT_EQ(h[0].status, "done");
  EXPECT_EQ(h[0].title, "Заголовок");
  EXPECT_EQ(h[0].platform, "rutube");
  EXPECT_EQ(h[0].size_bytes, 1234);
  EXPECT_EQ(h[0].peak_speed_bps, 30000);
  // The progress report with speed 0 is not counted; with it the mean would be 465000 / 31 =
  // 15000.
  EXPECT_EQ(h[0].avg_speed_bps, 15500);  // from all 30 samples
  // 30 samples are reduced to 24 buckets, as in the SpeedStats test below.
  EXPECT_EQ(h[0].speed_samples.size(), 24u);
  EXPECT_EQ(h[0].speed_samples.front(), 1000);
  // The last bucket covers samples 28 and 29, so it holds (29000 + 30000) / 2 = 29500.
  EXPECT_EQ(h[0].speed_samples.back(), 29500);
}

// Runs each engine behaviour through one App; the cancel cases cancel from the test thread, and
// the others end by returning from the runner.
TEST_F(JobsTest, OutcomeRules) {
  struct Case {
    const char* name;
    std::function<void(const CancelToken&, const Emitter&)> run;
    std::string final_event, error;
    size_t history_records;
  } cases[] = {
      {"cancelled before any report", [](const CancelToken& ctx, const Emitter&) { ctx.WaitFor(30s); }, "dl:canceled",
       "", 0},
      {"cancelled after done",
       [](const CancelToken& ctx, const Emitter& emit) {
         emit(Event{.type = "done", .path = "/x/a.mp4"});
         ctx.WaitFor(30s);
       },
       "dl:canceled", "", 0},
      {"two errors keep the second",
       [](const CancelToken&, const Emitter& emit) {
         emit(Event{.type = "error", .message = "first"});
         emit(Event{.type = "error", .message = "second"});
       },
       "dl:error", "second", 1},
      {"neither done nor error",
       [](const CancelToken&, const Emitter& emit) { emit(Event{.type = "progress", .progress = 50}); }, "dl:error",
       "движок не вернул готовый файл", 1},
      {"empty error message", [](const CancelToken&, const Emitter& emit) { emit(Event{.type = "error"}); }, "dl:error",
       "движок не вернул готовый файл", 1},
  };
  for (const auto& c : cases) {
    // Each case counts its own history records, so the active profile's history is emptied first.
    ASSERT_TRUE(app_->Store()->ClearHistory({}, app_->Store()->ActiveProfile({})->id).ok());
    bool cancels = c.final_event == "dl:canceled";
    // Captures c by reference; this is safe because WaitWorkers ends the worker before the loop
    // moves to the next case.
    app_->SetRunner(
        [&](const CancelToken& ctx, const DownloadRequest&, int, const Emitter& emit) { c.run(ctx, emit); });
    auto id = start("a320");
    if (cancels) {
      // Gives the worker time to enter the runner before the cancel arrives.
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(app_->Call("CancelDownload", json::array({id})).ok());
    }
    auto evs = log_.WaitFinal(id);
    ASSERT_FALSE(evs.empty()) << c.name;
    EXPECT_EQ(evs.back().first, c.final_event) << c.name;
    json want{{"id", id}, {"error", c.error}};
    // Only failed jobs carry a kind; with no typed error from the engine it is unknown.
    if (!cancels) want["kind"] = "unknown";
    EXPECT_EQ(evs.back().second, want) << c.name;
    if (cancels) {
      // A done event emitted before the cancel is not relayed: dl:canceled is the only event, and
      // no history is written.
      EXPECT_EQ(evs.size(), 1u) << c.name;
    }
    app_->WaitWorkers(10s);
    auto h = history();
    ASSERT_EQ(h.size(), c.history_records) << c.name;
    if (!h.empty()) {
      EXPECT_EQ(h[0].status, "failed");
      EXPECT_EQ(h[0].error, c.error);
      // Format a320 makes the request an audio one, and a failed job keeps no file path.
      EXPECT_EQ(h[0].kind, "audio");
      EXPECT_EQ(h[0].filepath, "");
    }
  }
  // Cancelling an unknown or finished job does nothing.
  EXPECT_TRUE(app_->Call("CancelDownload", json::array({"nope"})).ok());
}

// Every refusal returns an error and leaves JobCount at 0.
TEST_F(JobsTest, StartRefusals) {
  // Empty, blank, non-http and quote-only links all give the same unrecognised-link message.
  for (const char* link : {"", "   ", "ftp://example.com/x", "\"\""}) {
    auto r = StartDownload(*app_, link, "v720", "", "", "");
    ASSERT_FALSE(r.ok()) << link;
    EXPECT_EQ(r.error().message(), kUnrecognisedLink);
  }
  // A download folder that cannot be made is reported and starts nothing.
  std::ofstream(root_ / "blocker") << "x";
  auto p = *app_->Store()->ActiveProfile({});
  // A regular file named blocker makes the download folder blocker/sub impossible to create.
  ASSERT_TRUE(app_->Store()->SetProfileDownloadDir({}, p.id, (root_ / "blocker" / "sub").string()).ok());
  EXPECT_FALSE(StartDownload(*app_, "https://ok.ru/video/1", "v720", "", "", "").ok());
  EXPECT_EQ(app_->JobCount(), 0u);
  // An App built without a store refuses both kinds of job before it reads the source or the link.
  App noStore;
  EXPECT_EQ(StartDownload(noStore, "https://ok.ru/video/1", "v720", "", "", "").error().message(),
            "хранилище не готово");
  EXPECT_EQ(ConvertLocal(noStore, "/missing", "v480", "", "", "", "").error().message(), "хранилище не готово");
  EXPECT_EQ(ConvertLocal(*app_, (root_ / "missing.mp4").string(), "v480", "", "", "", "").error().message(),
            "исходный файл не найден");
  // A directory counts as a missing source, the same as an absent file.
  EXPECT_EQ(ConvertLocal(*app_, root_.string(), "v480", "", "", "", "").error().message(), "исходный файл не найден");
  // A quality outside the format table starts nothing, whichever way it comes.
  std::ofstream(root_ / "source.mp4") << "x";
  // Each bad format is checked on both entry points; the message ends with the format as given,
  // even when it is empty.
  for (const std::string format : {"a256", "v999", ""}) {
    auto download = StartDownload(*app_, "https://ok.ru/video/1", format, "", "", "");
    ASSERT_FALSE(download.ok()) << format;
    EXPECT_EQ(download.error().message(), "неизвестный формат: " + format);
    auto convert = ConvertLocal(*app_, (root_ / "source.mp4").string(), format, "", "", "", "");
    ASSERT_FALSE(convert.ok()) << format;
    EXPECT_EQ(convert.error().message(), "неизвестный формат: " + format);
  }
  EXPECT_EQ(app_->JobCount(), 0u);
}

// Two jobs block until they are cancelled; Shutdown must cancel both, drop them from the job count
// and refuse any later start.
TEST_F(JobsTest, ShutdownCancelsRunningJobs) {
  app_->SetRunner([](const CancelToken& ctx, const DownloadRequest&, int, const Emitter&) { ctx.WaitFor(60s); });
  auto a = start();
  auto b = start();
  EXPECT_NE(a, b);
  app_->Shutdown();
  EXPECT_EQ(app_->JobCount(), 0u);
  EXPECT_EQ(log_.WaitFinal(a).back().first, "dl:canceled");
  EXPECT_EQ(log_.WaitFinal(b).back().first, "dl:canceled");
  // No new jobs once shut down.
  EXPECT_FALSE(StartDownload(*app_, "https://ok.ru/video/1", "v720", "", "", "").ok());
}

// Without room for another thread, one download fails; the process goes on.
TEST_F(JobsTest, AWorkerThatCannotStartFailsOnlyItsJob) {
#ifdef KORVEL_UNDER_TSAN
  GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from a threaded process";
#endif
  app_->SetRunner([](const CancelToken& ctx, const DownloadRequest&, int, const Emitter&) { ctx.WaitFor(60s); });
  // Downloads beyond the limit wait in line without a thread: every start must try for one.
  ASSERT_TRUE(SetMaxParallel(*app_, kMaxParallelLimit).ok());
  // The address-space limit is set in a forked child, so the test process keeps its memory and the
  // child reports only through its exit code.
  pid_t pid = ::fork();
  if (pid == 0) {
    // An address-space limit just above what is in use leaves no room for a thread's stack.
    long pages = 0;
    // The first field of statm is the total program size in pages.
    std::ifstream("/proc/self/statm") >> pages;
    // For example, 50000 pages of 4096 bytes give about 195 MiB, plus 1 MiB of headroom.
    rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 20);
    struct rlimit rl {
      limit, limit
    };
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(3);
    // Stacks cached from earlier threads (a few, up to 40 MiB) still serve some starts.
    size_t started = 0;
    // Keeps the last attempt, so after the loop it holds the first refused start, or the 64th
    // success.
    Result<std::string> download = Error("not tried");
    for (int i = 0; i < 64; ++i) {
      download = StartDownload(*app_, "https://ok.ru/video/1", "v720", "", "", "");
      if (!download.ok()) break;
      ++started;
    }
    auto convert = ConvertLocal(*app_, "/proc/self/exe", "v480", "", "", "", "");
    // Both the download and the conversion must be refused, with the download's error naming the
    // failed thread start.
    bool refused =
        !download.ok() && !convert.ok() && download.error().message().find("не удалось запустить") != std::string::npos;
    // JobCount equal to started shows the refused start left no job behind; exit code 3 means
    // setrlimit failed and 4 means the check failed.
    if (!refused) std::fprintf(stderr, "%zu started; conversion: %s\n", started, convert.ok() ? "started" : "refused");
    ::_exit(refused && app_->JobCount() == started ? 0 : 4);
  }
  int status = 0;
  // The parent fails unless the child exited normally with status 0.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Closing must not hang on a worker that ignores cancellation.
TEST(AppLifetime, DestructorWaitsOnlyBrieflyForWorkers) {
  // The worker blocks on this token for up to 40 s, and only the test cancels it.
  auto release = CancelToken::WithCancel({});
  // A shared atomic flag outlives the App, so the worker can set it after the App is gone.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    // Leaving this scope runs the App destructor while the worker is still blocked.
    App app;
    ASSERT_TRUE(app.StartWorker([release, ended] {
                     release.WaitFor(40s);
                     *ended = true;
                   })
                    .ok());
  }
  // The destructor returned before the worker ended.
  EXPECT_FALSE(*ended) << "the App waited for the stuck worker";
  // Releases the worker, so its thread ends instead of waiting out 40 s.
  release.Cancel();
}

// Bucket i of n covers samples [i·size/n, (i+1)·size/n), and its value is the integer mean of
// those samples.
TEST(SpeedStats, DownsampleAndMean) {
  std::vector<int64_t> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back(i);
  auto reduced = downsampleInt64(thirty, 24);
  ASSERT_EQ(reduced.size(), 24u);
  EXPECT_EQ(reduced[0], 0);    // bucket [0,1)
  EXPECT_EQ(reduced[1], 1);    // bucket [1,2)
  // 3·30/24 = 3.75 and 4·30/24 = 5 give the bucket [3,5), and (3+4)/2 truncates to 3.
  EXPECT_EQ(reduced[3], 3);    // bucket [3,5) -> (3+4)/2
  EXPECT_EQ(reduced[23], 28);  // bucket [28,30)
  std::vector<int64_t> few = {5, 6, 7};
  // Fewer samples than buckets, or a bucket count of 0, returns the input unchanged.
  EXPECT_EQ(downsampleInt64(few, 24), few);
  EXPECT_EQ(downsampleInt64(thirty, 0), thirty);
  // An empty list gives 0; other means truncate, so {1,2} gives 1 and 0…29 gives 435 / 30 = 14.
  EXPECT_EQ(meanInt64({}), 0);
  EXPECT_EQ(meanInt64({1, 2}), 1);
  EXPECT_EQ(meanInt64(thirty), 14);
}

// The kind and status go out with the job's failure and stay with its
// history record, so the page never reads them back out of the text.
TEST_F(AppWithStoreTest, AFailedJobCarriesItsKindToThePageAndTheHistory) {
  app_->SetRunner([](const CancelToken&, const DownloadRequest&, int, const Emitter& emit) {
    // Wrap prepends each prefix to the message while the HTTP kind and status 410 survive both
    // layers.
    Error e = Error::Wrap("download failed: ",
                          Error::Wrap("rutube: play options: ", Error::Http("GET https://rutube.ru/x -> 410", 410)));
    emit(Event{.type = "error", .message = e.message(), .error = e});
  });
  auto id =
      StartDownload(*app_, "https://rutube.ru/video/0123456789abcdef0123456789abcdef/", "v720", "Клип", "", "rutube");
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto events = log_.WaitFinal(*id);
  ASSERT_EQ(events.back().first, "dl:error");
  // The kind and status come from the typed error, not from parsing the message.
  EXPECT_EQ(events.back().second["kind"], "http");
  EXPECT_EQ(events.back().second["status"], 410);
  auto listed = *app_->Call("ListHistory", json::array());
  ASSERT_EQ(listed.size(), 1u);
  // The history list stores the full wrapped message together with the separate error_kind and
  // error_status fields.
  EXPECT_EQ(listed[0]["error"], "download failed: rutube: play options: GET https://rutube.ru/x -> 410");
  EXPECT_EQ(listed[0]["error_kind"], "http");
  EXPECT_EQ(listed[0]["error_status"], 410);
}

}  // namespace
}  // namespace korvel::app
