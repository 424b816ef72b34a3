#pragma once

// The rules behind the data folder and the helper programs, with their inputs
// given, exposed for tests.

#include <string>
#include <vector>

#include "app/paths.h"
#include "core/cancel.h"
#include "core/error.h"

namespace korvel::app {

// The rules of dataDir() with the program folder and the user config folder given.
Result<std::string> dataDirFrom(const Result<std::string>& exe_dir, const Result<std::string>& config_dir);

// The first "<folder>/<name>" that exists and is not a folder; empty when none.
std::string findBinary(const std::vector<std::string>& folders, const std::vector<std::string>& names);
// Every yt-dlp to choose from: in `folders` (beside the program), then in the
// absolute folders of `path_env` (a PATH value) where it is executable; each once.
std::vector<std::string> ytdlpCandidates(const std::vector<std::string>& folders, const std::string& path_env);
// The candidate that reports the newest version; the first when none can say;
// empty for none. Asks only when there is a choice.
std::string newestYtdlp(const CancelToken& ctx, const std::vector<std::string>& candidates);

}  // namespace korvel::app
