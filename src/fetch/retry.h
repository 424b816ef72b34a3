#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "core/error.h"

namespace korvel::fetch {

class Progress;

// How the parallel downloads ride out a misbehaving server. One set for the
// whole process; a download reads it once when it starts.
struct TransferSettings {
  // Attempts of one part or segment in a row that bring no new byte.
  int piece_attempts = 8;
  // Retries one whole download may spend; negative: sized from the download.
  int shared_retries = -1;
  // Waits between attempts: base doubling up to max, with jitter.
  std::chrono::milliseconds backoff_base{250};
  std::chrono::milliseconds backoff_max{4000};
  // Longest wait a Retry-After answer is granted.
  std::chrono::milliseconds retry_after_max{30000};
  // A connection that delivers nothing for this long is dropped; 0 never.
  std::chrono::milliseconds stall_timeout{20000};
  // A part with more than this left is split when a stream runs out of work.
  int64_t steal_min_bytes = 2LL * 1024 * 1024;
  // A part or segment that brings no byte for this long (or four times its
  // usual gap between reads, if longer) is asked for again by a free
  // stream, and the first of the two to deliver keeps it; 0 never.
  std::chrono::milliseconds hedge_after{1500};
  // Whether a download may run more streams than it was started with (up
  // to 64) while more of them bring more throughput.
  bool adaptive_streams = true;
  // When above 0: every download runs exactly this many streams, whatever
  // its caller asked for (the command line's --streams).
  int fixed_streams = 0;
};

TransferSettings GetTransferSettings();
void SetTransferSettings(const TransferSettings& s);

// An attempt that brings fewer new bytes than this before it fails counts as
// one without progress: a server that sends a trickle and hangs up (or
// promises 10 GB and sends 5 bytes) cannot keep a part alive for ever.
inline constexpr int64_t kMinProgressBytes = 64 * 1024;

// The message of a download whose object changed between two requests.
inline constexpr const char* kChangedOnServer = "the file changed on the server during the download";
// That failure as an error value, its reason set.
inline Error ChangedOnServerError() { return Error(kChangedOnServer, ErrorKind::ChangedOnServer); }

// True for answers worth asking again: 5xx, 408 and 429.
bool RetryableStatus(int status);

// The wait a Retry-After value asks for: whole seconds or an HTTP date
// (measured from `now`); nullopt when it is neither.
std::optional<std::chrono::milliseconds> ParseRetryAfter(const std::string& value, std::time_t now);

// The wait before attempt number `failures` + 1 after `failures` failures in
// a row (from 1): the server's Retry-After up to its cap, or the backoff with
// `jitter` (0..1) spreading it over 75..125 % of its step.
std::chrono::milliseconds RetryDelay(int failures, std::optional<std::chrono::milliseconds> retry_after,
                                     const TransferSettings& s, double jitter);

// What one attempt of a part or segment came to.
struct AttemptFailure {
  Error err;
  bool final = false;  // no further attempt can help
  std::optional<std::chrono::milliseconds> retry_after;
  int status = 0;  // the answer's status, when the failure is one
};

// The retries one download may still spend, shared by all its streams.
class RetryBudget {
 public:
  explicit RetryBudget(int n) : left_(n) {}
  bool Take() { return left_.fetch_sub(1, std::memory_order_relaxed) > 0; }

 private:
  std::atomic<int> left_;
};

// Decides whether a piece that failed is tried again, and waits for it.
// Returns the error to give up with, or nullopt once the wait is over.
class PieceRetry {
 public:
  // `progress` (may be null) hears of every wait before another attempt.
  PieceRetry(const CancelToken& ctx, const TransferSettings& s, RetryBudget* shared, Progress* progress = nullptr)
      : ctx_(ctx), s_(s), shared_(shared), progress_(progress) {}
  // `progressed`: the attempt brought at least kMinProgressBytes new bytes
  // (a fresh run of failures starts).
  std::optional<Error> After(AttemptFailure f, bool progressed);
  // Whether the next attempt should open a connection of its own rather than
  // reuse one (it follows a server error).
  bool FreshConnection() const { return fresh_connection_; }

 private:
  const CancelToken& ctx_;
  const TransferSettings& s_;
  RetryBudget* shared_;
  Progress* progress_;
  int failures_ = 0;
  bool fresh_connection_ = false;
};

}  // namespace korvel::fetch
