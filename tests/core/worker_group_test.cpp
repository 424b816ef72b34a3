#include "core/worker_group.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "core/cancel.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(WorkerGroup, WaitSeesEveryWorkerEnd) {
  WorkerGroup group;
  EXPECT_TRUE(group.Wait(0ms));
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(group.Start([done] { ++*done; }).ok());
  EXPECT_TRUE(group.Wait(10s));
  EXPECT_EQ(*done, 8);
  EXPECT_EQ(group.Running(), 0u);
}

// A bounded wait gives up on a stuck worker, which later signs off on the
// count it shares with the group even when the group is gone by then.
TEST(WorkerGroup, WorkerOutlivesBoundedWaitAndGroup) {
  auto release = CancelToken::WithCancel({});
  auto ended = std::make_shared<std::atomic<bool>>(false);
  WorkerGroup observer;
  {
    WorkerGroup group;
    observer = group;
    ASSERT_TRUE(group
                    .Start([release, ended] {
                      release.WaitFor(30s);
                      *ended = true;
                    })
                    .ok());
    EXPECT_FALSE(group.Wait(20ms));
    EXPECT_EQ(group.Running(), 1u);
  }
  release.Cancel();
  EXPECT_TRUE(observer.Wait(10s));
  EXPECT_TRUE(*ended);
}

}  // namespace
}  // namespace korvel
