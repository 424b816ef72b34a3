#pragma once

#include <functional>
#include <memory>

namespace korvel::platform {

// Calls `on_interrupt` once, on a thread of its own, when the user stops the
// program from its terminal (Ctrl-C, or TERM on POSIX; Ctrl-C, Ctrl-Break or
// the console closing on Windows). Call it before starting other threads: on
// POSIX the signals are blocked in the calling thread and inherited from it.
void OnInterrupt(std::function<void()> on_interrupt);

// OnInterrupt for a while: `on_interrupt` is called at most once, on a thread
// of its own, until Stop (or the end of the object). On POSIX the terminal
// hanging up (HUP) stops the program too, and Stop waits for a call under
// way. Make it before other threads start, for the reason OnInterrupt gives.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> on_interrupt);
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  ~InterruptWatch();
  void Stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A write to a closed pipe or connection fails as an error value instead of
// ending the process (POSIX's SIGPIPE; Windows has no such signal).
void IgnoreBrokenPipes();

}  // namespace korvel::platform
