#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace korvel::pipeline {

// A file name made from a media title: characters other than Unicode letters,
// numbers, '-', '_', '.' and ' ' removed, white space collapsed, at most 100
// code points, "korvel" when nothing survives; then "." and `ext`.
std::string SafeFilename(const std::string& title, const std::string& ext);
// `folder` joined with SafeFilename(title, ext). Creates nothing.
std::string OutputPath(const std::string& folder, const std::string& title, const std::string& ext);
// The file's length, or the file system's error.
Result<int64_t> Size(const std::string& path);
// "512 Б", "1.5 КБ", ...; empty for n <= 0.
std::string HumanBytes(int64_t n);

}  // namespace korvel::pipeline
