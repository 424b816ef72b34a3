#pragma once

#include <string>

namespace korvel::app {

// The kind of failure an error text describes, so the page can explain it in
// plain words while the text itself travels unchanged. One of: "network",
// "dns", "tls", "timeout", "http", "private", "removed", "region", "ytdlp",
// "ffmpeg", "disk_full", "permission", "proxy", "unsupported" (not a link of a
// service Korvel reads), "folder" (the download folder, already in plain words), "unknown".
std::string ErrorKindOf(const std::string& message);

}  // namespace korvel::app
