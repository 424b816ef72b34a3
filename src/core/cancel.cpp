/*
 * Implements cancellation tokens as shared CancelState objects, each holding the ending reason, an
 * optional deadline and callbacks keyed by increasing id. End sets the reason once and drains the
 * callbacks. Children register an End-forwarding callback in their parent, so ending cascades down
 * the tree. One detached timer thread ends states whose deadline passes, holding them only weakly.
 * CancelCallback owns one registration and on release removes it or waits for it to finish on
 * another thread.
 */
#include "core/cancel.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "platform/thread.h"

namespace korvel {
namespace detail {

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ErrorKind> reason;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Ids start at 1 so that 0 can mean no registration and no callback running.
  uint64_t next_id = 1;
  uint64_t running_id = 0;  // callback being run by the ending thread
  std::thread::id running_thread;
  CancelCallback parent_link;  // our registration in the parent, released with us

  void End(ErrorKind why);
};

void CancelState::End(ErrorKind why) {
  std::unique_lock lk(mu);
  // Only the first End wins; a later call, say a deadline after a Cancel, keeps the first reason
  // and runs nothing.
  if (reason) return;
  reason = why;
  cv.notify_all();
  // Recorded so that a callback which resets its own registration does not wait for itself.
  running_thread = std::this_thread::get_id();
  // Callbacks run one at a time outside the lock, so they may use the token.
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    running_id = it->first;
    auto fn = std::move(it->second);
    callbacks.erase(it);
    lk.unlock();
    fn();
    lk.lock();
    running_id = 0;
    // Wakes Reset calls waiting for this callback to finish.
    cv.notify_all();
  }
}

namespace {

// One thread ends tokens whose deadline passes, so blocked waits wake on time.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static auto* timer = new DeadlineTimer();  // lives as long as the process
    return *timer;
  }
  void Add(Clock::time_point when, const std::shared_ptr<CancelState>& state) {
    std::lock_guard lk(mu_);
    heap_.push(Entry{when, state});
    if (!started_) {
      // Not started when the system has no thread to give: the next deadline tries again.
      started_ = platform::StartDetachedThread([this] { Run(); }) == 0;
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point when;
    // Weak so a queued deadline does not keep an abandoned token's state alive; expired entries
    // are simply popped.
    std::weak_ptr<CancelState> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = heap_.top().when;
      if (Clock::now() < when) {
        // The loop re-checks the top after waking, since Add may have pushed an earlier deadline
        // meanwhile.
        cv_.wait_until(lk, when);
        continue;
      }
      auto st = heap_.top().state.lock();
      heap_.pop();
      if (st) {
        // The timer lock is dropped while ending, so callbacks may add new deadlines without
        // deadlocking.
        lk.unlock();
        st->End(ErrorKind::DeadlineExceeded);
        st.reset();
        lk.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
  bool started_ = false;
};

}  // namespace
}  // namespace detail

using detail::CancelState;

CancelCallback::CancelCallback(CancelCallback&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }

CancelCallback& CancelCallback::operator=(CancelCallback&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelCallback::~CancelCallback() { Reset(); }

void CancelCallback::Reset() {
  if (!state_) return;
  {
    std::unique_lock lk(state_->mu);
    // erase returning 0 means the callback already ran, is running or was never stored; only the
    // running-on-another-thread case waits.
    if (state_->callbacks.erase(id_) == 0 && state_->running_id == id_ &&
        state_->running_thread != std::this_thread::get_id()) {
      // The callback is running elsewhere right now: wait so that whatever it
      // touches is still alive until it returns.
      state_->cv.wait(lk, [&] { return state_->running_id != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

CancelCallback CancelToken::Register(const std::shared_ptr<CancelState>& st, std::function<void()> fn,
                                     bool run_if_done) {
  std::unique_lock lk(st->mu);
  if (st->reason) {
    lk.unlock();
    if (run_if_done) fn();
    // An ended state stores nothing, so the returned CancelCallback is empty and its Reset does
    // nothing.
    return {};
  }
  uint64_t id = st->next_id++;
  st->callbacks.emplace(id, std::move(fn));
  return CancelCallback(st, id);
}

std::shared_ptr<CancelState> CancelToken::NewChild(const std::shared_ptr<CancelState>& parent) {
  auto st = std::make_shared<CancelState>();
  if (!parent) return st;
  {
    std::lock_guard lk(parent->mu);
    st->deadline = parent->deadline;
  }
  std::weak_ptr<CancelState> weak = st;
  CancelState* p = parent.get();
  bool parent_done = false;
  st->parent_link = Register(
      parent,
      [weak, p] {
        // Holds the child weakly so the parent's callback map does not keep it alive; the child
        // takes the parent's reason, Canceled or DeadlineExceeded.
        if (auto child = weak.lock()) child->End(p->reason.value_or(ErrorKind::Canceled));
      },
      false);
  {
    std::lock_guard lk(parent->mu);
    // Checked after registering, because Register with run_if_done false drops the callback when
    // the parent had already ended; this ends the child at once in that case.
    parent_done = parent->reason.has_value();
  }
  if (parent_done) st->End(parent->reason.value_or(ErrorKind::Canceled));
  return st;
}

CancelToken CancelToken::WithCancel(const CancelToken& parent) {
  CancelToken t;
  t.state_ = NewChild(parent.state_);
  return t;
}

CancelToken CancelToken::WithDeadline(const CancelToken& parent, Clock::time_point deadline) {
  CancelToken t;
  t.state_ = NewChild(parent.state_);
  bool later_than_parent;
  {
    std::lock_guard lk(t.state_->mu);
    // A deadline no earlier than the inherited one changes nothing: with the parent at 10 s and
    // the child asking 15 s, the child keeps 10 s and adds no timer entry, since the parent's end
    // reaches it anyway.
    later_than_parent = t.state_->deadline && *t.state_->deadline <= deadline;
    if (!later_than_parent) t.state_->deadline = deadline;
  }
  if (!later_than_parent) {
    // A deadline already past ends the token at once instead of queuing a timer entry.
    if (Clock::now() >= deadline) {
      t.state_->End(ErrorKind::DeadlineExceeded);
    } else {
      detail::DeadlineTimer::Get().Add(deadline, t.state_);
    }
  }
  return t;
}

CancelToken CancelToken::WithTimeout(const CancelToken& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void CancelToken::Cancel() const {
  if (state_) state_->End(ErrorKind::Canceled);
}

bool CancelToken::Done() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->reason.has_value();
}

std::optional<Error> CancelToken::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  if (!state_->reason) return std::nullopt;
  return *state_->reason == ErrorKind::DeadlineExceeded ? Error::DeadlineExceeded() : Error::Canceled();
}

Error CancelToken::ErrOrCanceled() const {
  auto e = Err();
  return e ? *e : Error::Canceled();
}

std::optional<Clock::time_point> CancelToken::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

bool CancelToken::WaitFor(Clock::duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(state_->mu);
  // Returns true at once if the token had already ended before the call.
  return state_->cv.wait_for(lk, d, [&] { return state_->reason.has_value(); });
}

bool CancelToken::SleepFor(Clock::duration d) const { return !WaitFor(d); }

CancelCallback CancelToken::OnCancel(std::function<void()> fn) const {
  if (!state_) return {};
  return Register(state_, std::move(fn), true);
}

}  // namespace korvel
