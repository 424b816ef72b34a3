/*
 * Starts work on a detached std::thread, turning a failed start into a nonzero error code.
 */
#include <system_error>
#include <thread>

#include "platform/thread.h"

namespace korvel::platform {

int StartDetachedThread(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : -1;
  }
  return 0;
}

}  // namespace korvel::platform
