#pragma once

#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"

namespace korvel::app {

// The data folder: "<program folder>/data" in portable mode (a "portable.txt"
// beside the program), else "<user config folder>/Korvel", else the program
// folder's "data". Created with its parents; the folder itself is owner-only (0700).
Result<std::string> dataDir();

// "<Downloads or home or temp>/Korvel Downloads"; not created here.
std::string defaultDownloadDir();

// Creates a folder with its parents (mode 0755).
Status ensureDir(const std::string& path);

// Looks for ffmpeg beside the program (then in bin/, data/) and for the newest
// yt-dlp there and on PATH, and publishes what it finds; the bare names stay otherwise.
void resolveHelpers();

}  // namespace korvel::app
