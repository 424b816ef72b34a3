#pragma once

#include <cstdint>

#include "core/cancel.h"

namespace korvel::fetch {

// Most streams (connections) one download may run.
inline constexpr int kMaxStreams = 64;

// How many streams a download runs. It starts at the count asked for and,
// while enough of the download is left for it to pay off, multiplies the
// count as long as each step brings clearly more throughput (servers that cap each
// connection reward more of them); a step that does not, or a server that
// answers 429 or 503, takes it back to the count before. Fixed: the count
// asked for, always. Not thread-safe: one download's control loop owns it.
class StreamCount {
 public:
  StreamCount(int start, bool adaptive) : target_(start), adaptive_(adaptive) {}

  // Twice a second or so: `bytes` received so far, `left` still to come (-1
  // when unknown). Returns the count to run from now on.
  int Tick(int64_t bytes, int64_t left, Clock::time_point now);
  // The server pushed back (429 or 503) since the last tick.
  void PushedBack() { pushed_back_ = true; }
  int target() const { return target_; }

 private:
  enum class Phase { Measuring, Probing, Settled };
  int target_;
  const bool adaptive_;
  Phase phase_ = Phase::Measuring;
  bool pushed_back_ = false;
  bool started_ = false;
  int64_t last_bytes_ = 0;
  Clock::time_point last_{};
  double rate_before_ = 0;  // throughput at the count before the step
  int before_ = 0;
};

}  // namespace korvel::fetch
