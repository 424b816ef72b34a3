// Downloads that keep their pieces: a stopped job goes on from its record,
// asks the service again when the recorded source has expired, and starts
// over (saying so) when the file on the server is another one now.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fetch/download.h"
#include "pipeline/download.h"
#include "support/loopback_server.h"
#include "support/media.h"
#include "support/sandbox.h"

namespace korvel::pipeline {
namespace {

namespace fs = std::filesystem;
using korvel::testing::Faults;
using korvel::testing::LoopbackServer;
using namespace std::chrono_literals;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class KeptDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clips_box_ = new testing::Sandbox;
    clips_ = clips_box_->root();
    ASSERT_TRUE(testing::MakeVideo((clips_ / "a.mp4").string(), 4, "640x360"));
    ASSERT_TRUE(testing::MakeVideo((clips_ / "b.mp4").string(), 3, "320x240"));
  }
  static void TearDownTestSuite() { delete clips_box_; }

  void SetUp() override {
    dir_ = sandbox_.root();
    a_ = readAll(clips_ / "a.mp4");
    b_ = readAll(clips_ / "b.mp4");
    Faults slow;
    slow.rate_bytes_per_sec = static_cast<int64_t>(a_.size());  // about a second for the whole clip
    srv_.AddFile("/a.mp4", a_, slow);
    srv_.AddFile("/fresh/a.mp4", a_);
    srv_.AddFile("/b.mp4", b_);
    srv_.AddHandler("/expired.mp4", [](const testing::HttpRequest&) { return testing::HttpResponse{.status = 403}; });
  }

  DownloadRequest request(const std::string& job, const fs::path& out) {
    return {.job_id = job,
            .url = "https://ok.ru/video/1",
            .format_id = "v360",
            .kind = "video",
            .output_dir = out.string(),
            .streams = 4,
            .keep_partial = true};
  }
  // The service, answering with the given source path; counts the asks.
  DownloadWays ways(const std::string& path) {
    DownloadWays w = DefaultDownloadWays();
    w.ytdlp_available = [](const CancelToken&) { return false; };
    w.extract = [this, path](const CancelToken&, const std::string&) -> Result<Extraction> {
      ++extracts_;
      return Extraction{
          .platform = "ok",
          .title = "Клип",
          .sources = {Source{
              .format_id = "v360", .kind = "video", .delivery = "progressive", .url = srv_.url(path), .height = 360}}};
    };
    return w;
  }
  // Runs a job until part of the media has arrived, then stops it.
  void stopMidway(const DownloadRequest& req, const DownloadWays& w) {
    auto ctx = CancelToken::WithCancel({});
    const fs::path raw = intermediatePath(req);
    std::thread stopper([&] {
      std::error_code ec;
      while (!ctx.Done() && (!fs::exists(raw, ec) || fs::file_size(raw, ec) < a_.size() / 4)) {
        std::this_thread::sleep_for(5ms);
      }
      ctx.Cancel();
    });
    std::vector<Event> events;
    RunDownload(
        ctx, req, 4, [&](Event ev) { events.push_back(ev); }, w);
    ctx.Cancel();
    stopper.join();
    for (const auto& e : events) ASSERT_NE(e.type, "done") << "the clip arrived before it could be stopped";
    ASSERT_TRUE(fs::exists(fs::path(JobFolder(req.output_dir, req.job_id)) / "state.json"));
  }
  // Points the kept record at another source, as time or the server would.
  void recordSource(const DownloadRequest& req, const std::string& path) {
    const fs::path state = fs::path(JobFolder(req.output_dir, req.job_id)) / "state.json";
    auto j = nlohmann::json::parse(readAll(state));
    j["source"]["url"] = srv_.url(path);
    std::ofstream(state) << j.dump();
  }
  struct Run {
    std::vector<Event> events;
    std::mutex mu;
    Emitter emitter() {
      return [this](Event ev) {
        std::lock_guard lk(mu);
        events.push_back(std::move(ev));
      };
    }
    std::vector<std::string> notes() {
      std::vector<std::string> out;
      for (const auto& e : events) {
        if (e.type == "note") out.push_back(e.message);
      }
      return out;
    }
  };
  // The file a download without any stop makes of the source at `path`.
  std::string straight(const std::string& path, const std::string& job) {
    const fs::path out = dir_ / ("straight-" + job);
    DownloadRequest req = request(job, out);
    req.keep_partial = false;
    Run run;
    RunDownload({}, req, 4, run.emitter(), ways(path));
    EXPECT_EQ(run.events.back().type, "done") << run.events.back().message;
    return readAll(run.events.back().path);
  }

  static inline testing::Sandbox* clips_box_ = nullptr;
  static fs::path clips_;
  testing::Sandbox sandbox_;
  fs::path dir_;
  std::string a_, b_;
  LoopbackServer srv_;
  std::atomic<int> extracts_{0};
};
fs::path KeptDownloadTest::clips_;

TEST_F(KeptDownloadTest, GoesOnFromTheRecordOrAsksAgainOrStartsOver) {
  struct Case {
    const char* name;
    const char* recorded;  // the source the record names when the job goes on ("" as kept)
    int asks;              // of the service while going on
    const char* note;
    const char* made_from;
  } cases[] = {
      {"the recorded source", "", 0, nullptr, "/a.mp4"},
      {"an expired source is asked for again", "/expired.mp4", 1, kFreshSource, "/a.mp4"},
      {"another file on the server", "/b.mp4", 0, kStartedOver, "/b.mp4"},
  };
  const std::string want_a = straight("/a.mp4", "sa"), want_b = straight("/b.mp4", "sb");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / ("out" + std::to_string(++n));
    DownloadRequest req = request("job" + std::to_string(n), out);
    stopMidway(req, ways("/a.mp4"));
    if (*c.recorded) recordSource(req, c.recorded);
    srv_.ResetCounters();
    extracts_ = 0;
    Run run;
    RunDownload({}, req, 4, run.emitter(), ways("/fresh/a.mp4"));
    ASSERT_EQ(run.events.back().type, "done") << run.events.back().message;
    EXPECT_EQ(extracts_.load(), c.asks);
    EXPECT_EQ(run.notes(), c.note ? std::vector<std::string>{c.note} : std::vector<std::string>{});
    EXPECT_EQ(readAll(run.events.back().path), std::string(c.made_from) == "/a.mp4" ? want_a : want_b);
    if (!c.note || std::string(c.note) == kFreshSource) {
      // The bytes kept were not fetched again.
      for (const auto& r : srv_.Log()) EXPECT_NE(r.Header("range"), "") << r.path;
    }
    // Nothing of the job stays beside the file.
    EXPECT_FALSE(fs::exists(JobFolder(req.output_dir, req.job_id)));
  }
}

// A failed run keeps its pieces and record: the job's owner keeps them when
// the link was lost (to go on later) and removes them otherwise.
TEST_F(KeptDownloadTest, AFailedRunLeavesItsPiecesToTheCaller) {
  const fs::path out = dir_ / "failed";
  DownloadRequest req = request("jf", out);
  stopMidway(req, ways("/a.mp4"));
  recordSource(req, "/expired.mp4");
  Run run;
  RunDownload({}, req, 4, run.emitter(), ways("/expired.mp4"));  // the fresh source has expired too
  EXPECT_EQ(run.events.back().type, "error");
  EXPECT_TRUE(fs::exists(fs::path(JobFolder(req.output_dir, req.job_id)) / "state.json"));
  RemoveJobPieces(req.output_dir, req.job_id);
  EXPECT_FALSE(fs::exists(JobFolder(req.output_dir, req.job_id)));
  EXPECT_TRUE(fs::is_empty(out)) << "no file beside the job's folder";
}

}  // namespace
}  // namespace korvel::pipeline
