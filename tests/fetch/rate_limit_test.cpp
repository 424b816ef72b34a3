#include "fetch/rate_limit.h"

#include <gtest/gtest.h>

#include <thread>

#include "fetch/download.h"
#include "fetch/fetch_test_util.h"
#include "support/loopback_server.h"

namespace korvel::fetch {
namespace {

using korvel::testing::LoopbackServer;
using testutil::pattern;
using testutil::readFile;
using testutil::Sandbox;
using namespace std::chrono_literals;

// The limit is process-wide: every test leaves it off.
struct ScopedLimit {
  explicit ScopedLimit(int64_t bps) { SetRateLimit(bps); }
  ~ScopedLimit() { SetRateLimit(0); }
};

TEST(RateLimit, ParsesRates) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"2M", 2 << 20},       {"500K", 500 << 10}, {"1.5m", 3 << 19},     {"800000", 800000},   {"0", 0},
      {"", std::nullopt},    {"M", std::nullopt}, {"-1M", std::nullopt}, {"2G", std::nullopt}, {"1..5K", std::nullopt},
      {"two", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRate(c.text), c.want) << c.text;
}

// Both engines under one limit shared by all their streams: the measured
// rate stays near it (a generous margin: the machine is shared), and a
// limit lifted midway reaches the running download.
TEST(RateLimit, HoldsAcrossStreamsAndAChangeReachesRunningDownloads) {
  LoopbackServer srv;
  Sandbox tmp;
  const std::string body = pattern(5 << 20, 5);
  srv.AddFile("/f", body);
  MediaPlaylist media;
  std::string hls_body;
  for (int i = 0; i < 6; ++i) {
    std::string seg = pattern(1 << 18, static_cast<uint32_t>(40 + i));
    srv.AddFile("/s" + std::to_string(i), seg);
    media.segments.push_back(srv.url("/s" + std::to_string(i)));
    hls_body += seg;
  }
  for (bool hls : {false, true}) {
    SCOPED_TRACE(hls ? "hls" : "ranged");
    const std::string out = tmp.path(hls ? "h" : "r");
    const int64_t limit = hls ? 1 << 20 : 4 << 20;  // about 1.3 s each
    ScopedLimit on(limit);
    auto t0 = Clock::now();
    Status st = hls ? DownloadHLS(CancelToken(), media, "", out, 8, nullptr)
                    : DownloadRanged(CancelToken(), srv.url("/f"), "", out, 8, nullptr);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_TRUE(st.ok()) << st.error().message();
    const std::string got = readFile(out);
    EXPECT_EQ(got, hls ? hls_body : body);
    double rate = static_cast<double>(got.size()) / secs;
    EXPECT_LT(rate, 1.25 * limit);
    EXPECT_GT(rate, 0.5 * limit);

    // A low limit lifted a moment after the start: the rest comes at full speed.
    SetRateLimit(64 << 10);
    std::thread lift([] {
      std::this_thread::sleep_for(300ms);
      SetRateLimit(0);
    });
    t0 = Clock::now();
    st = hls ? DownloadHLS(CancelToken(), media, "", out, 8, nullptr)
             : DownloadRanged(CancelToken(), srv.url("/f"), "", out, 8, nullptr);
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    lift.join();
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_LT(secs, static_cast<double>(got.size()) / (64 << 10) / 4);  // far from what the low limit would take
  }
}

}  // namespace
}  // namespace korvel::fetch
