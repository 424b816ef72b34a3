/*
 * Helpers shared by the shell tests: a polling wait for conditions set on other threads, a
 * temporary folder removed with its contents when it goes out of scope, and seeded bytes that
 * repeat from run to run.
 */
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs_path.h"

namespace korvel::shell::testing {

// Polls every 10 ms and checks once more after the timeout, so a condition that turns true at the
// last moment still counts and a zero timeout tests pred once.
inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A private folder removed when the test ends.
class TempFolder {
 public:
  TempFolder() {
#ifdef _WIN32
    // No mkdtemp in the Windows C runtime: a random name, made only if new.
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() /
               ("korvel-shell-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::error_code ec;
    path_ = std::filesystem::create_directory(dir, ec) ? platform::Utf8FromPath(dir) : "";
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvel-shell-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl then names the folder it made.
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
#endif
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(platform::PathFromUtf8(path_), ec);
  }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The stream is a temporary, so the file is flushed and closed before its path is returned.
    std::ofstream(platform::PathFromUtf8(p), std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// The same seed gives the same bytes every run; each byte is the low 8 bits of one draw, so any of
// 256 values, zero included.
inline std::string randomBytes(size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

}  // namespace korvel::shell::testing
