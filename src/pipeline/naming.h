#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"

namespace korvel::pipeline {

// The longest file name Linux file systems accept, in bytes.
inline constexpr size_t kMaxNameBytes = 255;

// A media title cleaned for a file name: characters other than Unicode letters,
// numbers, '-', '_', '.' and ' ' removed, white space collapsed, at most 100
// code points and at most `max_bytes` bytes (cut on a character boundary).
// Empty when nothing survives.
std::string CleanStem(const std::string& title, size_t max_bytes = kMaxNameBytes);
// CleanStem of the title ("korvel" when nothing survives), then "." and `ext`;
// the title is cut so that the whole name fits kMaxNameBytes.
std::string SafeFilename(const std::string& title, const std::string& ext);
// The cleaned title, a space and the cleaned `tag` (a quality label, a
// number), then "." and `ext`. The title alone is cut to make room, so the tag
// always survives whole; without a title the tag stands alone.
std::string TaggedFilename(const std::string& title, const std::string& tag, const std::string& ext);
// `folder` joined with SafeFilename(title, ext). Creates nothing.
std::string OutputPath(const std::string& folder, const std::string& title, const std::string& ext);
// The file's length, or the file system's error.
Result<int64_t> Size(const std::string& path);
// "512 Б", "1.5 КБ", ...; empty for n <= 0.
std::string HumanBytes(int64_t n);

}  // namespace korvel::pipeline
