#pragma once

#include <functional>

namespace korvel::platform {

// Runs `work` on a new thread nobody joins. Returns 0, or the system's error
// code when no thread could be made (then `work` is dropped, never run).
// Below the error types on purpose: the core's own workers start here.
int StartDetachedThread(std::function<void()> work);

}  // namespace korvel::platform
