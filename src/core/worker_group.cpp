#include "core/worker_group.h"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "platform/thread.h"

namespace korvel {

struct WorkerGroup::Count {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;

  void SignOff() {
    std::lock_guard lk(mu);
    --running;
    cv.notify_all();
  }
};

WorkerGroup::WorkerGroup() : count_(std::make_shared<Count>()) {}

Status WorkerGroup::Start(std::function<void()> work) {
  auto count = count_;
  {
    std::lock_guard lk(count->mu);
    ++count->running;
  }
  const int failed = platform::StartDetachedThread([count, work = std::move(work)] {
    // Work turns its own failures into its outcome; an exception that still
    // gets here is dropped rather than ending the whole program.
    if (auto escaped = RunCatching(work)) IgnoreError(Status(*escaped));
    count->SignOff();
  });
  if (failed != 0) {
    count->SignOff();
    return Error("cannot start a thread: " + std::system_category().message(failed));
  }
  return Ok();
}

bool WorkerGroup::Wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(count_->mu);
  return count_->cv.wait_for(lk, timeout, [&] { return count_->running == 0; });
}

size_t WorkerGroup::Running() const {
  std::lock_guard lk(count_->mu);
  return count_->running;
}

}  // namespace korvel
