#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace korvel {

namespace detail {
struct CancelState;
}

using Clock = std::chrono::steady_clock;

// A cancellation token in the manner of a Go context: it ends when its cancel
// function is called, when its deadline passes or when its parent ends, and
// then stays ended. Copies share the same state. The default token never ends.
class CancelToken;

// Keeps a cancellation callback registered; unregisters on destruction and
// waits for the callback if it is running on another thread at that moment.
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&&) noexcept;
  CancelCallback& operator=(CancelCallback&&) noexcept;
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback();
  void Reset();

 private:
  friend class CancelToken;
  CancelCallback(std::shared_ptr<detail::CancelState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class CancelToken {
 public:
  CancelToken() = default;  // never ends

  // A child token with its own cancel function.
  static CancelToken WithCancel(const CancelToken& parent);
  // A child token that also ends at the given time.
  static CancelToken WithDeadline(const CancelToken& parent, Clock::time_point deadline);
  static CancelToken WithTimeout(const CancelToken& parent, Clock::duration timeout);

  // Ends this token and all tokens derived from it. Idempotent; no-op on the default token.
  void Cancel() const;

  bool Done() const;
  // Canceled / DeadlineExceeded once ended; nullopt while alive.
  std::optional<Error> Err() const;
  // The error to return: Err() or, oddly, a plain Canceled if called while alive.
  Error ErrOrCanceled() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for up to `d`; returns false early (and at once) when the token ends.
  bool SleepFor(Clock::duration d) const;
  // Blocks until the token ends or `d` passes; true when it ended.
  bool WaitFor(Clock::duration d) const;

  // Runs `fn` once when the token ends (at once, on this thread, if it already
  // has). `fn` must not block for long and must not throw.
  [[nodiscard]] CancelCallback OnCancel(std::function<void()> fn) const;

 private:
  static std::shared_ptr<detail::CancelState> NewChild(const std::shared_ptr<detail::CancelState>& parent);
  static CancelCallback Register(const std::shared_ptr<detail::CancelState>& st, std::function<void()> fn,
                                 bool run_if_done);
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace korvel
