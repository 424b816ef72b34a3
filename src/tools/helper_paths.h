#pragma once

#include <string>

namespace korvel::tools {

// Process-wide paths of the helper programs. They start as the bare names
// "ffmpeg" and "yt-dlp" (looked up on PATH when run) and are replaced once by
// helper discovery at start-up; each value is published as a whole.
std::string FFmpegPath();
std::string YtdlpPath();
void SetFFmpegPath(std::string path);
void SetYtdlpPath(std::string path);

}  // namespace korvel::tools
