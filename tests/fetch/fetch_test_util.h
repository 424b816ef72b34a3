#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "fetch/retry.h"

namespace korvel::fetch::testutil {

// A fresh folder per test, removed with its content afterwards.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("korvel-fetch-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& root() const { return path_; }
  bool empty() const { return std::filesystem::is_empty(path_); }

 private:
  std::filesystem::path path_;
};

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

// Quick retries and a short stall limit for the length of a test; the
// settings before it come back afterwards.
class ScopedSettings {
 public:
  ScopedSettings() : saved_(GetTransferSettings()) {
    TransferSettings s = saved_;
    s.backoff_base = std::chrono::milliseconds(10);
    s.backoff_max = std::chrono::milliseconds(80);
    s.stall_timeout = std::chrono::milliseconds(300);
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

inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace korvel::fetch::testutil
