#pragma once

#include <functional>

namespace korvel::platform {

// Calls `on_interrupt` once, on a thread of its own, when the user stops the
// program from its terminal (Ctrl-C, or TERM on POSIX; Ctrl-C, Ctrl-Break or
// the console closing on Windows). Call it before starting other threads: on
// POSIX the signals are blocked in the calling thread and inherited from it.
void OnInterrupt(std::function<void()> on_interrupt);

}  // namespace korvel::platform
