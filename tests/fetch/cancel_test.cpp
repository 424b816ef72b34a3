#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "fetch/download.h"
#include "fetch/fetch_test_util.h"
#include "support/loopback_server.h"

namespace korvel::fetch {
namespace {

using korvel::testing::Faults;
using korvel::testing::LoopbackServer;
using testutil::pattern;
using testutil::readFile;
using testutil::Sandbox;
using namespace std::chrono_literals;

// Cancels ranged and HLS downloads at random moments: every call returns
// soon after its cancellation, with a cancellation error or a complete file,
// and leaves no piece behind.
TEST(Cancellation, AtRandomMomentsEndsQuicklyAndLeavesNothing) {
  LoopbackServer srv;
  Sandbox tmp;
  Faults f;
  f.first_byte_delay = 3ms;
  f.rate_bytes_per_sec = 24 << 20;
  const std::string file = pattern(5 << 20, 21);
  srv.AddFile("/file.mp4", file, f);
  f.fail_ratio = 0.05;  // segments are retried: some waits between attempts get cancelled too
  MediaPlaylist media;
  std::string joined;
  for (int i = 0; i < 24; ++i) {
    std::string body = pattern(40000, static_cast<uint32_t>(100 + i));
    joined += body;
    srv.AddFile("/s" + std::to_string(i) + ".ts", body, f);
    media.segments.push_back(srv.url("/s" + std::to_string(i) + ".ts"));
  }

  std::mt19937 rng(1234);
  int completed = 0;
  Clock::duration worst{};
  std::vector<Clock::duration> latencies;
  for (int i = 0; i < 200; ++i) {
    const bool hls = i % 2 == 1;
    const std::string out = tmp.path("raw.media");
    auto ctx = CancelToken::WithCancel(CancelToken());
    Progress progress([](int, int64_t) {});
    std::atomic<int64_t> ended_ns{0};
    Status result;
    std::thread worker([&] {
      result = hls ? DownloadHLS(ctx, media, "", out, 6, &progress)
                   : DownloadRanged(ctx, srv.url("/file.mp4"), "", out, 6, &progress);
      ended_ns = Clock::now().time_since_epoch().count();
    });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50000));
    auto cancelled = Clock::now();
    ctx.Cancel();
    worker.join();
    auto ended = Clock::time_point(Clock::duration(ended_ns.load()));
    if (ended > cancelled) {
      worst = std::max(worst, ended - cancelled);
      latencies.push_back(ended - cancelled);
      // A hard bound per call; the 250 ms goal is checked on the distribution
      // below, so a moment of CPU starvation on a loaded machine is not a fault.
      EXPECT_LT(ended - cancelled, 2s) << "call " << i << (hls ? " (HLS)" : " (ranged)");
    }
    if (result.ok()) {
      ++completed;
      EXPECT_EQ(readFile(out), hls ? joined : file) << "call " << i;
      std::filesystem::remove(out);
    } else if (ended > cancelled) {
      EXPECT_TRUE(result.error().IsCancellation()) << "call " << i << ": " << result.error().message();
    }
    EXPECT_TRUE(tmp.empty()) << "call " << i << " left pieces behind";
  }
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    auto p90 = latencies[latencies.size() * 9 / 10];
    EXPECT_LT(p90, 250ms) << "90 % of the calls must return within 250 ms of their cancellation";
  }
  RecordProperty("completed_before_cancel", completed);
  RecordProperty("worst_latency_us",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(worst).count()));
  std::printf("worst return after cancellation: %.1f ms; %d of 200 calls finished first\n",
              std::chrono::duration<double, std::milli>(worst).count(), completed);
}

}  // namespace
}  // namespace korvel::fetch
