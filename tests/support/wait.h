#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace korvel::testing {

// Polls `pred` until it holds or `timeout` has passed, instead of a fixed
// sleep; true when it held (a last look is taken at the deadline).
inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace korvel::testing
