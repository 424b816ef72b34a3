#pragma once

// Conversions: a lower quality or an MP3 made by FFmpeg from a file on disk.
// A conversion is a job of the job table (cancelled like a download) but not
// of the downloads list; it ends, is recorded and is announced like one.

#include <string>

#include "core/error.h"

namespace korvel::app {

class App;

inline constexpr const char* kSourceNotFound = "исходный файл не найден";

// Starts a local conversion of an existing file; returns the job id at once.
// The file goes to `output_dir`, or the active profile's folder when empty,
// as "<title> <quality>" under a name that is never the source's.
Result<std::string> ConvertLocal(App& app, const std::string& source, const std::string& format_id,
                                 const std::string& title, const std::string& link, const std::string& thumbnail,
                                 const std::string& platform, const std::string& output_dir = "");

}  // namespace korvel::app
