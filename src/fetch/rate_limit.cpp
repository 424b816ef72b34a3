#include "fetch/rate_limit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace korvel::fetch {

namespace {

// A virtual schedule of the bytes allowed so far: every taker moves `due`
// forward by its bytes' share of time and waits until `due` is no further
// ahead of now than the burst allowance. At most a tenth of a second of
// bytes passes early, so no one-second window goes much over the limit.
struct Bucket {
  std::mutex mu;
  int64_t rate = 0;
  uint64_t generation = 0;  // moves on every change of the limit
  Clock::time_point due{};
};

Bucket& bucket() {
  static Bucket* b = new Bucket();  // lives as long as the process
  return *b;
}

constexpr auto kBurst = std::chrono::milliseconds(100);
// Sleeps are cut into slices so that a changed limit is seen soon.
constexpr auto kSlice = std::chrono::milliseconds(200);

}  // namespace

void SetRateLimit(int64_t bytes_per_sec) {
  Bucket& b = bucket();
  std::lock_guard lk(b.mu);
  b.rate = std::max<int64_t>(0, bytes_per_sec);
  ++b.generation;
  b.due = Clock::now();
}

int64_t RateLimit() {
  Bucket& b = bucket();
  std::lock_guard lk(b.mu);
  return b.rate;
}

bool AwaitRate(const CancelToken& ctx, int64_t n) {
  Bucket& b = bucket();
  for (;;) {
    Clock::time_point until;
    uint64_t gen = 0;
    {
      std::lock_guard lk(b.mu);
      if (b.rate <= 0) return !ctx.Done();
      auto now = Clock::now();
      b.due = std::max(b.due, now - kBurst);
      b.due += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(b.rate)));
      until = b.due - kBurst;
      gen = b.generation;
    }
    for (;;) {
      auto now = Clock::now();
      if (now >= until) return !ctx.Done();
      if (!ctx.SleepFor(std::min<Clock::duration>(until - now, kSlice))) return false;
      std::lock_guard lk(b.mu);
      if (b.generation != gen) break;  // a new limit: these bytes are asked for again under it
    }
  }
}

std::optional<int64_t> ParseRate(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::string num = text;
  double unit = 1;
  char last = num.back();
  if (last == 'K' || last == 'k') unit = 1024;
  if (last == 'M' || last == 'm') unit = 1024.0 * 1024;
  if (unit != 1) num.pop_back();
  if (num.empty() || num.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
  if (std::count(num.begin(), num.end(), '.') > 1 || num.front() == '.' || num.back() == '.') return std::nullopt;
  double v = std::strtod(num.c_str(), nullptr) * unit;
  if (!std::isfinite(v) || v >= 1e15) return std::nullopt;
  return static_cast<int64_t>(std::llround(v));
}

}  // namespace korvel::fetch
