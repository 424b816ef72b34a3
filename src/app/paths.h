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

// Looks for ffmpeg beside the program (then in bin/, data/) and publishes what
// it finds (the bare name stays otherwise); sets the yt-dlp locator, which
// picks the newest yt-dlp there and on PATH when one is first needed. Starts
// no process.
void resolveHelpers();
// The folder of Korvel's own yt-dlp (in the data folder), searched first.
void setManagedYtdlpDir(std::string dir);

}  // namespace korvel::app
