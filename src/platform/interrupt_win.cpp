#include <windows.h>

#include <mutex>

#include "platform/interrupt.h"
#include "platform/thread.h"

namespace korvel::platform {

namespace {

std::mutex g_mu;
std::function<void()> g_on_interrupt;

// Runs on a thread the system starts for the event; the process ends when the
// handler returns for a closing console, so the call waits for nothing.
BOOL WINAPI onConsoleEvent(DWORD) {
  std::function<void()> fn;
  {
    std::lock_guard lk(g_mu);
    fn = std::move(g_on_interrupt);
    g_on_interrupt = nullptr;
  }
  if (fn) StartDetachedThread(std::move(fn));
  return TRUE;
}

}  // namespace

void OnInterrupt(std::function<void()> on_interrupt) {
  {
    std::lock_guard lk(g_mu);
    g_on_interrupt = std::move(on_interrupt);
  }
  SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
}

// The console's events come on threads the system starts: nothing to wait for.
struct InterruptWatch::State {};

InterruptWatch::InterruptWatch(std::function<void()> on_interrupt) : state_(std::make_unique<State>()) {
  OnInterrupt(std::move(on_interrupt));
}

void InterruptWatch::Stop() {
  if (!state_) return;
  OnInterrupt([] {});
  state_.reset();
}

InterruptWatch::~InterruptWatch() { Stop(); }

void IgnoreBrokenPipes() {}

}  // namespace korvel::platform
