#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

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
  // The sandbox itself, as a string.
  std::string path() const { return root_.string(); }
  // `name` inside the sandbox (not made).
  std::string path(const std::string& name) const { return (root_ / name).string(); }
  // True when nothing is in the sandbox (nothing was left behind).
  bool empty() const { return std::filesystem::is_empty(root_); }
  // Writes `content` to `name` inside the sandbox; its path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace korvel::testing
