/*
 * Exercises CancelToken, a tree of tokens in which cancelling or a passed deadline ends a token
 * and every token made from it. Err reports the reason, and waiters and sleepers wake when the
 * token ends. Registered callbacks run exactly once. The tests cover a default token that cannot
 * end, a child that inherits its parent's deadline, callback handles that unregister when dropped,
 * and races between cancelling and registering on several threads.
 */
#include "core/cancel.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, DefaultNeverEnds) {
  // A default-built token has no way to end, so Cancel on it is ignored and Err stays empty.
  CancelToken t;
  t.Cancel();
  EXPECT_FALSE(t.Done());
  EXPECT_FALSE(t.Err().has_value());
}

TEST(CancelToken, CancelEndsTokenAndChildrenButNotParent) {
  auto parent = CancelToken::WithCancel({});
  auto child = CancelToken::WithCancel(parent);
  // The grandchild's hour-long timeout plays no part; it ends with the child and carries the
  // child's Canceled reason.
  auto grandchild = CancelToken::WithTimeout(child, 1h);
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err()->Is(ErrorKind::Canceled));
  // A child made from an ended parent is born ended.
  EXPECT_TRUE(CancelToken::WithCancel(child).Done());
}

TEST(CancelToken, DeadlineEndsWithReasonAndWakesWaiters) {
  auto t = CancelToken::WithTimeout({}, 50ms);
  auto child = CancelToken::WithCancel(t);
  auto start = Clock::now();
  // WaitFor returns true when the token ended within the bound; the two-second check shows it woke
  // at the 50 ms deadline rather than at the 5 s limit.
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(t.Err()->Is(ErrorKind::DeadlineExceeded));
  EXPECT_TRUE(child.Err()->Is(ErrorKind::DeadlineExceeded));
  // A child cannot extend its parent's deadline.
  auto longer = CancelToken::WithTimeout(CancelToken::WithTimeout({}, 1s), 1h);
  // The inner hour would put the deadline an hour away, but it is capped at the parent's one
  // second, so it lands within two seconds of now.
  EXPECT_LE(*longer.Deadline(), Clock::now() + 2s);
}

TEST(CancelToken, CallbacksRunOnceAndCanBeReleased) {
  auto t = CancelToken::WithCancel({});
  std::atomic<int> runs{0}, released{0};
  // OnCancel returns a handle that keeps the callback registered; `gone` is destroyed at the end
  // of the block, so its callback never fires.
  auto keep = t.OnCancel([&] { runs++; });
  {
    auto gone = t.OnCancel([&] { released++; });
  }
  // Two threads cancel at the same time, yet the kept callback runs only once.
  std::thread other([&] { t.Cancel(); });
  t.Cancel();
  other.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(released.load(), 0);
  // Registering on an ended token runs the callback at once.
  int late = 0;
  auto cb = t.OnCancel([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(CancelToken, SleepReturnsEarlyOnCancel) {
  auto t = CancelToken::WithCancel({});
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    t.Cancel();
  });
  auto start = Clock::now();
  // SleepFor returns false when cancellation cuts the sleep short; the cancel comes after about 30
  // ms, far below the 10 s asked.
  EXPECT_FALSE(t.SleepFor(10s));
  EXPECT_LT(Clock::now() - start, 2s);
  canceller.join();
}

TEST(CancelToken, ManyThreadsCancellingAndRegistering) {
  for (int round = 0; round < 50; ++round) {
    auto parent = CancelToken::WithCancel({});
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // Each child registers while the parent may already be cancelling; whether it registers
      // before or after, its callback must fire once, giving exactly four per round across 50
      // rounds.
      threads.emplace_back([&] {
        auto child = CancelToken::WithCancel(parent);
        auto cb = child.OnCancel([&] { fired++; });
        child.WaitFor(1s);
      });
    }
    parent.Cancel();
    for (auto& th : threads) th.join();
    EXPECT_EQ(fired.load(), 4);
  }
}

}  // namespace
}  // namespace korvel
