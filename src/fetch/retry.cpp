#include "fetch/retry.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <random>

#include <curl/curl.h>

#include "core/text.h"
#include "fetch/progress.h"

namespace korvel::fetch {

namespace {

// The defaults, with the stall limit from KORVEL_STALL_SECONDS (whole
// seconds; 0 never drops a silent connection) when it is set and valid.
TransferSettings initialSettings() {
  TransferSettings s;
  if (const char* v = std::getenv("KORVEL_STALL_SECONDS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    long secs = std::strtol(v, &end, 10);
    if (*end == '\0' && secs >= 0 && secs <= 86400) s.stall_timeout = std::chrono::seconds(secs);
  }
  return s;
}

std::mutex g_settings_mu;
TransferSettings g_settings = initialSettings();

double jitter01() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_real_distribution<double>(0, 1)(rng);
}

}  // namespace

TransferSettings GetTransferSettings() {
  std::lock_guard lk(g_settings_mu);
  return g_settings;
}

void SetTransferSettings(const TransferSettings& s) {
  std::lock_guard lk(g_settings_mu);
  g_settings = s;
}

bool RetryableStatus(int status) { return status >= 500 || status == 408 || status == 429; }

std::optional<std::chrono::milliseconds> ParseRetryAfter(const std::string& value, std::time_t now) {
  std::string v = TrimHTTPSpace(value);
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    if (v.size() > 9) return std::chrono::milliseconds::max();  // far beyond any cap
    return std::chrono::seconds(std::stol(v));
  }
  std::time_t at = curl_getdate(v.c_str(), nullptr);
  if (at < 0) return std::nullopt;
  return std::chrono::seconds(std::max<std::time_t>(0, at - now));
}

std::chrono::milliseconds RetryDelay(int failures, std::optional<std::chrono::milliseconds> retry_after,
                                     const TransferSettings& s, double jitter) {
  if (retry_after) return std::min(*retry_after, s.retry_after_max);
  auto step = s.backoff_base;
  for (int i = 1; i < failures && step < s.backoff_max; ++i) step *= 2;
  step = std::min(step, s.backoff_max);
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(step.count()) * (0.75 + 0.5 * jitter)));
}

std::optional<Error> PieceRetry::After(AttemptFailure f, bool progressed) {
  if (f.final) return std::move(f.err);
  // Ended while the attempt was failing: what ended it is the answer.
  if (ctx_.Done()) return ctx_.ErrOrCanceled();
  if (progressed) failures_ = 0;
  ++failures_;
  if (failures_ >= s_.piece_attempts || (shared_ != nullptr && !shared_->Take())) return std::move(f.err);
  // A lone reset or server error is most often one bad connection or one
  // busy server process: asked again at once, it costs a round trip (and is
  // not worth announcing). After a server error the next attempt opens a
  // connection of its own (a broken connection is gone anyway, and a
  // stalled stream of a shared HTTP/2 connection says nothing about the
  // connection). Waits are for failures that repeat, and for the wait the
  // server asked for.
  fresh_connection_ = f.status >= 500;
  if (failures_ == 1 && !f.retry_after) return std::nullopt;
  if (progress_ != nullptr) progress_->Retrying();
  if (!ctx_.SleepFor(RetryDelay(failures_ - (f.retry_after ? 0 : 1), f.retry_after, s_, jitter01()))) {
    return ctx_.ErrOrCanceled();
  }
  return std::nullopt;
}

}  // namespace korvel::fetch
