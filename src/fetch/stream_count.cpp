#include "fetch/stream_count.h"

#include <algorithm>

namespace korvel::fetch {

namespace {

// A step must bring this much more throughput to be kept (more than the
// noise of a busy network).
constexpr double kWorthIt = 1.15;
// Each step multiplies the count: one stream at a time would take longer
// to find the right count than most downloads last.
constexpr int kStep = 4;
// Below this many seconds left at the current rate no step is tried: the
// new connections would barely start before the end.
constexpr double kSecondsToPayOff = 3;

}  // namespace

int StreamCount::Tick(int64_t bytes, int64_t left, Clock::time_point now) {
  if (!adaptive_) return target_;
  if (!started_) {
    started_ = true;
    last_ = now;
    last_bytes_ = bytes;
    return target_;
  }
  const double secs = std::chrono::duration<double>(now - last_).count();
  if (secs <= 0) return target_;
  const double rate = static_cast<double>(bytes - last_bytes_) / secs;
  last_ = now;
  last_bytes_ = bytes;
  if (pushed_back_) {
    pushed_back_ = false;
    if (phase_ == Phase::Probing)
      target_ = before_;
    else
      target_ = std::max(1, target_ / 2);
    phase_ = Phase::Settled;
    return target_;
  }
  const bool worth_a_step =
      target_ < kMaxStreams && rate > 0 && (left < 0 || static_cast<double>(left) / rate > kSecondsToPayOff);
  auto step = [&] {
    before_ = target_;
    rate_before_ = rate;
    target_ = std::min(kMaxStreams, target_ * kStep);
    phase_ = Phase::Probing;
  };
  switch (phase_) {
    case Phase::Measuring:
      if (worth_a_step) step();
      break;
    case Phase::Probing:
      if (rate > rate_before_ * kWorthIt) {
        if (worth_a_step) {
          step();
        } else {
          phase_ = Phase::Settled;
        }
      } else {
        target_ = before_;
        phase_ = Phase::Settled;
      }
      break;
    case Phase::Settled:
      break;
  }
  return target_;
}

}  // namespace korvel::fetch
