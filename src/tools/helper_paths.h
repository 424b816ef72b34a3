#pragma once

#include <functional>
#include <string>

#include "core/cancel.h"

namespace korvel::tools {

// Process-wide paths of the helper programs. FFmpeg's starts as the bare name
// "ffmpeg" (looked up on PATH when run) and is replaced once by helper
// discovery at start-up; each value is published as a whole.
std::string FFmpegPath();
void SetFFmpegPath(std::string path);

// yt-dlp is looked for only when something needs it (a probe or download
// through it, the updates dialog): starting one costs a Python start-up, and
// nothing of a Rutube, VK or OK download needs it.
//
// The yt-dlp set outright with SetYtdlpPath, else the bare name "yt-dlp".
std::string YtdlpPath();
// Sets the yt-dlp to run, ahead of any locator; the empty text clears it.
void SetYtdlpPath(std::string path);
// Finds the yt-dlp to run when asked (the application's search: its own copy,
// beside the program, PATH). Called anew at every need, so a copy installed
// or updated meanwhile is seen; it must be cheap when nothing changed.
using YtdlpLocator = std::function<std::string(const CancelToken&)>;
void SetYtdlpLocator(YtdlpLocator locate);
// The yt-dlp to run now: the one set outright, else the locator's answer,
// else the bare name "yt-dlp".
std::string LocateYtdlp(const CancelToken& ctx);

}  // namespace korvel::tools
