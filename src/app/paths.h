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
// Same rules with the inputs given, for tests and for the real call above.
Result<std::string> dataDirFrom(const Result<std::string>& exe_dir, const Result<std::string>& config_dir);

// "<Downloads or home or temp>/Korvel Downloads"; not created here.
std::string defaultDownloadDir();

// Creates a folder with its parents (mode 0755).
Status ensureDir(const std::string& path);

// The first "<folder>/<name>" that exists and is not a folder; empty when none.
std::string findBinary(const std::vector<std::string>& folders, const std::vector<std::string>& names);
// Every yt-dlp to choose from: in `folders` (beside the program), then in the
// absolute folders of `path_env` (a PATH value) where it is executable; each once.
std::vector<std::string> ytdlpCandidates(const std::vector<std::string>& folders, const std::string& path_env);
// The candidate that reports the newest version; the first when none can say;
// empty for none. Asks only when there is a choice.
std::string newestYtdlp(const CancelToken& ctx, const std::vector<std::string>& candidates);
// Looks for ffmpeg beside the program (then in bin/, data/) and for the newest
// yt-dlp there and on PATH, and publishes what it finds; the bare names stay otherwise.
void resolveHelpers();

}  // namespace korvel::app
