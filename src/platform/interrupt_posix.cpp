/*
 * Signals become calls on ordinary threads. The chosen signals are blocked in the caller, so
 * threads started afterwards inherit the block and no handler runs. A waiting thread takes them
 * with sigwait or sigtimedwait instead.
 */
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <thread>

#include "platform/interrupt.h"
#include "platform/thread.h"

namespace korvel::platform {

void OnInterrupt(std::function<void()> on_interrupt) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The block comes before the thread starts, so the thread inherits it, as sigwait needs; it
  // waits for one signal only, so fn runs at most once.
  StartDetachedThread([set, fn = std::move(on_interrupt)] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) fn();
  });
}

struct InterruptWatch::State {
  sigset_t signals;
  std::atomic<bool> stop{false};
  std::thread waiter;
};

InterruptWatch::InterruptWatch(std::function<void()> on_interrupt) : state_(std::make_unique<State>()) {
  State* s = state_.get();
  sigemptyset(&s->signals);
  sigaddset(&s->signals, SIGINT);
  sigaddset(&s->signals, SIGTERM);
  sigaddset(&s->signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &s->signals, nullptr);
  // Waits in short steps, so Stop is heard within one.
  s->waiter = std::thread([s, fn = std::move(on_interrupt)] {
    timespec tick{0, 200 * 1000 * 1000};
    while (!s->stop.load()) {
      // Returns the signal number, or -1 on the 200 ms timeout or an interruption, after which
      // `stop` is checked again.
      if (sigtimedwait(&s->signals, nullptr, &tick) > 0) {
        fn();
        return;
      }
    }
  });
}

void InterruptWatch::Stop() {
  if (!state_) return;
  state_->stop.store(true);
  // The waiter holds a raw pointer to State, so it is joined before state_ is freed; this waits at
  // most one tick, or until a running fn returns.
  if (state_->waiter.joinable()) state_->waiter.join();
  state_.reset();
}

InterruptWatch::~InterruptWatch() { Stop(); }

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace korvel::platform
