#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "core/error.h"

namespace korvel {

// Detached work, counted until it returns, so an owner can wait for it with a
// deadline instead of joining threads it does not want to hang on. Copies
// share one count; a worker keeps that count alive, so one that outlives its
// group (or a bounded wait) still signs off safely. Any thread may call.
class WorkerGroup {
 public:
  WorkerGroup();

  // Runs `work` on a new detached thread. When no thread can be made, `work`
  // is dropped (never run) and the error carries the system's reason.
  Status Start(std::function<void()> work);
  // True when every worker has ended, waiting at most `timeout`.
  bool Wait(std::chrono::milliseconds timeout) const;
  // Workers started and not yet ended.
  size_t Running() const;

 private:
  struct Count;
  std::shared_ptr<Count> count_;
};

}  // namespace korvel
