#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "platform/fs_path.h"

namespace korvel::testing {

// A fresh folder of its own for one test (or one suite), made under the
// system's temporary folder and removed with everything in it when the
// sandbox goes. Header-only, so every suite can use it on every system.
class Sandbox {
 public:
  Sandbox() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    do {
      root_ = base / ("korvel-test-" + std::to_string(random()) + std::to_string(random()));
    } while (!std::filesystem::create_directory(root_));
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all);
  }
  ~Sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // The sandbox itself, as UTF-8 text.
  std::string path() const { return platform::Utf8FromPath(root_); }
  // `name` (UTF-8) inside the sandbox (not made); UTF-8 both ways, so names
  // outside ASCII stay whole on Windows too.
  std::string path(const std::string& name) const {
    return platform::Utf8FromPath(root_ / platform::PathFromUtf8(name));
  }
  // True when nothing is in the sandbox (nothing was left behind).
  bool empty() const { return std::filesystem::is_empty(root_); }
  // Writes `content` to `name` inside the sandbox; its path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path(name);
    std::ofstream(platform::PathFromUtf8(p), std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace korvel::testing
