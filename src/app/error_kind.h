#pragma once

#include <string>

#include "core/error.h"

namespace korvel::app {

// The kind of failure the page explains in plain words, from the error's
// reason (the text itself travels unchanged, for "Подробнее"). One of:
// "network", "dns", "tls", "timeout", "http" (the status goes beside it),
// "private", "removed", "region", "ytdlp" (missing), "ytdlp_failed" (it ran
// and failed), "ffmpeg" (missing or failed), "disk_full", "permission", "proxy",
// "unsupported" (not a link of a service Korvel reads), "folder" (the download
// folder, already in plain words), "unknown".
std::string ErrorKindOf(const Error& error);

}  // namespace korvel::app
