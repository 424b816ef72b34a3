#include "fetch/progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvel::fetch {
namespace {

using namespace std::chrono_literals;

// A Progress on a clock the test moves by hand.
struct Fixture {
  Clock::time_point now = Clock::now();
  std::vector<int> calls;
  std::vector<int64_t> speeds;
  std::vector<std::pair<int64_t, int64_t>> bytes;
  Progress p{[this](int pct, int64_t speed) {
               calls.push_back(pct);
               speeds.push_back(speed);
               bytes.push_back(Progress::CallingReport());
             },
             [this] { return now; }};
};

TEST(Progress, FirstReportAlwaysPassesEvenAtZero) {
  Fixture f;
  f.p.Report(0, 1000);
  EXPECT_EQ(f.calls, std::vector<int>{0});
}

TEST(Progress, NoTotalOrNoCallbackDoesNothing) {
  Fixture f;
  f.p.Report(5, 0);
  f.p.Report(5, -1);
  EXPECT_TRUE(f.calls.empty());
  Progress silent(nullptr);
  silent.Add(10);
  silent.Report(1, 2);  // must not crash
  EXPECT_EQ(silent.bytes(), 10);
}

TEST(Progress, ThrottlingRules) {
  Fixture f;
  f.p.Report(150, 100);  // capped
  EXPECT_EQ(f.calls, std::vector<int>{100});

  Fixture g;
  g.p.Report(50, 100);
  g.now += 900ms;
  g.p.Report(500, 1000);  // equal percent within a second: suppressed
  g.now += 100ms;
  g.p.Report(505, 1000);  // equal percent a second on: passes, with the bytes it names
  EXPECT_EQ(g.bytes.back(), (std::pair<int64_t, int64_t>{505, 1000}));
  EXPECT_EQ(Progress::CallingReport(), (std::pair<int64_t, int64_t>{0, 0}));  // only inside a callback
  g.p.Report(601, 1000);                                                      // upwards: passes at once
  g.now += 100ms;
  g.p.Report(59, 100);  // a step back within 250 ms: dropped
  g.now += 150ms;
  g.p.Report(59, 100);  // exactly 250 ms: still dropped
  g.now += 50ms;
  g.p.Report(59, 100);  // 300 ms after the 60 % call: passes
  g.p.Report(58, 100);  // right after: dropped
  g.p.Report(1, 3);     // 33 %, truncated: dropped (step back)
  EXPECT_EQ(g.calls, (std::vector<int>{50, 50, 60, 59}));
}

TEST(Progress, ARetryIsHeardOnceAndTheNextReportGoesOutWhateverItsPercent) {
  Fixture f;
  int retries = 0;
  f.p.SetRetryCallback([&] { ++retries; });
  f.p.Report(40, 100);
  f.p.Retrying();
  f.p.Retrying();  // another piece waits too: still one wait to tell
  EXPECT_EQ(retries, 1);
  f.p.Report(40, 100);  // the same percent, bytes flow again: the page must hear it
  f.p.Report(40, 100);
  f.p.Retrying();
  EXPECT_EQ(retries, 2);
  EXPECT_EQ(f.calls, (std::vector<int>{40, 40}));
}

TEST(Progress, SpeedIsTheAverageOverTheWholeLife) {
  Fixture f;
  f.p.Add(1000);
  f.p.Add(500);
  EXPECT_EQ(f.p.speed(), 0);  // no time has passed
  f.now += 2s;
  EXPECT_EQ(f.p.speed(), 750);
  f.p.Report(1, 4);
  EXPECT_EQ(f.speeds, std::vector<int64_t>{750});
}

}  // namespace
}  // namespace korvel::fetch
