// Downloads that keep their pieces: a stopped job goes on from its record,
// asks the service again when the recorded source has expired, and starts
// over (saying so) when the file on the server is another one now.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "fetch/download.h"
#include "pipeline/download.h"
#include "pipeline/kept_record.h"
#include "platform/crypto.h"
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
    const fs::path state = statePath(req);
    auto record = ParseKeptRecord(readAll(state), RecordKey());
    ASSERT_TRUE(record.has_value());
    record->source.url = srv_.url(path);
    std::ofstream(state) << KeptRecordText(*record, RecordKey());
  }
  static fs::path statePath(const DownloadRequest& req) {
    return fs::path(JobFolder(req.output_dir, req.job_id)) / "state.json";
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

// A record that is damaged, of the wrong shape or not written by this Korvel
// (changed by someone without the key) is no record: the job starts over from
// the service, and never follows it or crashes on it.
TEST_F(KeptDownloadTest, ARecordNotOursOrDamagedStartsOver) {
  // The record as someone else would write it: any JSON, signed (or not) by the given key.
  auto rewrite = [](const fs::path& state, const std::function<void(nlohmann::json&)>& change, bool sign) {
    auto j = nlohmann::json::parse(readAll(state));
    j.erase("mac");
    change(j);
    if (sign)
      j["mac"] = platform::HmacSha256Hex(RecordKey(), j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    std::ofstream(state) << j.dump();
  };
  const std::string bad_utf8 = "\xff\xfe\xc3";
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    bool sign;
  } cases[] = {
      {"another source, unsigned", [&](nlohmann::json& j) { j["source"]["url"] = srv_.url("/b.mp4"); }, false},
      {"a link that is a number", [](nlohmann::json& j) { j["url"] = 12345; }, true},
      {"missing ranges that are text", [](nlohmann::json& j) { j["transfer"]["missing"] = "abc"; }, true},
      {"an author that is a number", [](nlohmann::json& j) { j["facts"]["author"] = 7; }, true},
      {"a chapter that starts at text",
       [](nlohmann::json& j) {
         j["facts"]["chapters"] = {{{"start", "x"}, {"title", "a"}}};
       },
       true},
      {"a range beyond the file",
       [](nlohmann::json& j) {
         j["transfer"]["missing"] = {{0, int64_t{1} << 40}};
       },
       true},
      {"nesting too deep",
       [](nlohmann::json& j) {
         nlohmann::json deep = 1;
         for (int i = 0; i < 100; ++i) deep = nlohmann::json::array({deep});
         j["title"] = deep;
       },
       true},
  };
  const std::string want_a = straight("/a.mp4", "s");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "bad" + std::to_string(++n);
    DownloadRequest req = request(id, dir_ / id);
    stopMidway(req, ways("/a.mp4"));
    rewrite(statePath(req), c.change, c.sign);
    extracts_ = 0;
    Run run;
    RunDownload({}, req, 4, run.emitter(), ways("/fresh/a.mp4"));
    ASSERT_EQ(run.events.back().type, "done") << run.events.back().message;
    EXPECT_EQ(extracts_.load(), 1) << "the service was not asked again";
    EXPECT_EQ(readAll(run.events.back().path), want_a);
  }
  // A title that is not UTF-8 is recorded (replaced) and read back, never refused.
  KeptRecord r{.url = "u", .title = "Клип " + bad_utf8, .source = {.delivery = "hls", .url = "https://x/y.m3u8"}};
  auto back = ParseKeptRecord(KeptRecordText(r, RecordKey()), RecordKey());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->title, "Клип \uFFFD\uFFFD\uFFFD");
  EXPECT_FALSE(ParseKeptRecord(KeptRecordText(r, RecordKey()), "another key").has_value());
}

// The job's folder in a download folder others can write to: made for this
// user alone, and one that is not (a link to elsewhere, a folder of someone
// else) is refused rather than written through.
TEST_F(KeptDownloadTest, AJobFolderNotOursIsRefused) {
  const fs::path out = dir_ / "shared";
  const fs::path victim = dir_ / "victim";
  fs::create_directories(out);
  fs::create_directories(victim);
  std::ofstream(victim / "raw.media") << "private";
  std::ofstream(victim / ".bashrc") << "private";

  DownloadRequest mine = request("mine", out);
  Run made;
  RunDownload({}, mine, 4, made.emitter(), ways("/b.mp4"));
  ASSERT_EQ(made.events.back().type, "done") << made.events.back().message;

  DownloadRequest linked = request("linked", out);
  fs::create_directory_symlink(victim, JobFolder(out.string(), "linked"));
  Run run;
  RunDownload({}, linked, 4, run.emitter(), ways("/b.mp4"));
  ASSERT_EQ(run.events.back().type, "error");
  EXPECT_NE(run.events.back().message.find("not a real folder"), std::string::npos) << run.events.back().message;
  EXPECT_EQ(readAll(victim / "raw.media"), "private");
  EXPECT_EQ(readAll(victim / ".bashrc"), "private");
  EXPECT_EQ(fs::directory_iterator(victim)->path().parent_path(), victim);  // nothing added
  EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 2);

  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
  for (auto [name, mode, owner] : {std::tuple{"theirs", 0700, 65534}, std::tuple{"open", 0777, -1}}) {
    SCOPED_TRACE(name);
    DownloadRequest req = request(name, out);
    const std::string folder = JobFolder(out.string(), name);
    fs::create_directory(folder);
    ::chmod(folder.c_str(), static_cast<mode_t>(mode));
    if (owner >= 0) {
      ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(owner)), 0);
    }
    Run r;
    RunDownload({}, req, 4, r.emitter(), ways("/b.mp4"));
    ASSERT_EQ(r.events.back().type, "error");
    EXPECT_NE(r.events.back().message.find("folder " + folder), std::string::npos) << r.events.back().message;
  }
}

}  // namespace
}  // namespace korvel::pipeline
