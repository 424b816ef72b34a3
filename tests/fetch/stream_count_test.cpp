#include "fetch/stream_count.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace korvel::fetch {
namespace {

using namespace std::chrono_literals;

// Runs a StreamCount against a server whose throughput at n streams is
// `rate(n)` bytes per second, a tick a second, and returns the count after
// each tick.
std::vector<int> drive(StreamCount& c, const std::function<double(int)>& rate, int64_t size, int ticks,
                       int push_back_at = -1) {
  auto t = Clock::now();
  int64_t bytes = 0;
  std::vector<int> seen;
  c.Tick(0, size, t);
  for (int i = 0; i < ticks; ++i) {
    t += 1s;
    bytes = std::min<int64_t>(size, bytes + static_cast<int64_t>(rate(c.target())));
    if (i == push_back_at) c.PushedBack();
    seen.push_back(c.Tick(bytes, size - bytes, t));
  }
  return seen;
}

TEST(StreamCount, GrowsWhileItPaysAndStepsBackWhenItDoesNot) {
  constexpr int64_t kMB = 1 << 20;
  // Each connection capped at 1 MB/s, 40 MB/s in all, 200 MB.
  StreamCount capped(8, true);
  auto per_conn = [](int n) { return std::min(40.0, static_cast<double>(n)) * kMB; };
  EXPECT_EQ(drive(capped, per_conn, 200 * kMB, 5), (std::vector<int>{32, 64, 64, 64, 64}));

  // One shared link: more streams bring nothing, so the step is taken back.
  StreamCount shared(8, true);
  auto flat = [](int) { return 40.0 * kMB; };
  EXPECT_EQ(drive(shared, flat, 400 * kMB, 4), (std::vector<int>{32, 8, 8, 8}));

  // 429 or 503 during a step: back to the count before it.
  StreamCount pushed(8, true);
  EXPECT_EQ(drive(pushed, per_conn, 200 * kMB, 3, 1), (std::vector<int>{32, 8, 8}));

  // Too little left to pay off, or adapting turned off: the count stays.
  StreamCount small(8, true);
  EXPECT_EQ(drive(small, per_conn, 20 * kMB, 3), (std::vector<int>{8, 8, 8}));
  StreamCount fixed(8, false);
  EXPECT_EQ(drive(fixed, per_conn, 200 * kMB, 3), (std::vector<int>{8, 8, 8}));
}

}  // namespace
}  // namespace korvel::fetch
