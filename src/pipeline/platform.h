#pragma once

#include <string>

#include "core/error.h"

namespace korvel::pipeline {

// The platform of a link: "youtube", "rutube", "ok", "vk_video", "vk_audio"
// or "unknown": the first service whose descriptor claims the link (the same
// rule its reader follows).
std::string detectPlatform(const std::string& url);

// Platforms for which yt-dlp may stand in when the built-in path fails.
bool useYtdlp(const std::string& platform);

// A YouTube link on a machine without yt-dlp: "для YouTube нужен yt-dlp".
Error YtdlpNeeded();

}  // namespace korvel::pipeline
