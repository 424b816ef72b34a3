#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/cancel.h"

namespace korvel::fetch {

// Accumulates the bytes of one download attempt and turns (done, total)
// reports into throttled (percent, speed) callbacks: one call per whole
// percent upwards, the same percent again once a second has passed (so the
// speed stays fresh), a step back at most once per 250 ms, the first report
// always. Shared by all workers of a download; the callback runs outside the
// lock, so calls from different workers may overlap.
class Progress {
 public:
  using Callback = std::function<void(int percent, int64_t speed)>;
  using NowFn = std::function<Clock::time_point()>;

  // `now` replaces the monotonic clock (tests).
  explicit Progress(Callback cb, NowFn now = {});

  void Add(int64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
  void Report(int64_t done, int64_t total);
  // A piece waits to be asked again (the link broke): `on_retry` hears it
  // once, and the next report after it goes out whatever its percent.
  void Retrying();
  void SetRetryCallback(std::function<void()> on_retry) { on_retry_ = std::move(on_retry); }
  // Average bytes per second over the life of the record.
  int64_t speed() const;
  int64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  // Inside a callback: the (done, total) bytes of the report that called it,
  // for the callback (or one wrapping it) to pass on; (0, 0) elsewhere. A
  // HLS download's total is an estimate from the segments seen so far.
  static std::pair<int64_t, int64_t> CallingReport();

 private:
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  std::atomic<int64_t> bytes_{0};
  NowFn now_;
  Clock::time_point start_;
  Callback cb_;
  std::mutex mu_;
  bool emitted_ = false;  // lastEmit is still the zero time
  Clock::time_point last_emit_;
  int last_pct_ = -1;
  std::function<void()> on_retry_;
  bool retrying_ = false;
};

std::shared_ptr<Progress> NewProgress(Progress::Callback cb);

}  // namespace korvel::fetch
