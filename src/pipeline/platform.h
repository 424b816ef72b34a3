#pragma once

#include <string>

namespace korvel::pipeline {

// The platform of a link: "youtube", "rutube", "ok", "vk_video", "vk_audio"
// or "unknown". Plain "contains" tests on the lower-cased host, so any host
// that merely mentions a service's domain counts as that service.
std::string detectPlatform(const std::string& url);

// Platforms for which yt-dlp may stand in when the built-in path fails.
bool useYtdlp(const std::string& platform);

}  // namespace korvel::pipeline
