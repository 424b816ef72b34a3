#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::platform {

// std::filesystem paths from and to Korvel's UTF-8 texts. The plain
// std::string constructor and .string() read and write the narrow text in the
// C library's locale on Windows (MinGW's libstdc++), which mangles anything
// outside ASCII; going through char8_t is exact on every system.
inline std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string Utf8FromPath(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace korvel::platform
