#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "fetch/retry.h"
#include "support/sandbox.h"

namespace korvel::fetch::testutil {

using korvel::testing::Sandbox;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Bytes that differ by position, so misplaced data shows.
inline std::string pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  std::mt19937 rng(seed);
  for (size_t i = 0; i < size; i += 4) {
    uint32_t v = rng();
    for (size_t k = 0; k < 4 && i + k < size; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// Quick retries and a short stall limit for the length of a test, with the
// stream count fixed (new streams' handshakes on a busy machine could pass
// for stalls under so short a limit); the settings before it come back
// afterwards.
class ScopedSettings {
 public:
  ScopedSettings() : saved_(GetTransferSettings()) {
    TransferSettings s = saved_;
    s.backoff_base = std::chrono::milliseconds(10);
    s.backoff_max = std::chrono::milliseconds(80);
    s.stall_timeout = std::chrono::milliseconds(300);
    s.adaptive_streams = false;
    SetTransferSettings(s);
  }
  ~ScopedSettings() { SetTransferSettings(saved_); }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;
  template <typename Fn>
  void Change(Fn fn) {
    TransferSettings s = GetTransferSettings();
    fn(s);
    SetTransferSettings(s);
  }

 private:
  TransferSettings saved_;
};

}  // namespace korvel::fetch::testutil
