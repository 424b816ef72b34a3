#pragma once

#include <string>

namespace korvel::app {

// The kind of failure an error text describes, so the page can explain it in
// plain words while the text itself travels unchanged. One of: "network",
// "dns", "tls", "timeout", "http", "private", "removed", "region", "ytdlp",
// "ffmpeg", "disk_full", "permission", "unknown".
std::string ErrorKindOf(const std::string& message);

}  // namespace korvel::app
