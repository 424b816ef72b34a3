#pragma once

#include <string>

#include "core/cancel.h"
#include "core/error.h"

// Korvel's own copy of yt-dlp, kept in its data folder and replaced only by
// a release whose published SHA-256 it matches. Nothing here runs unless the
// user asks (the "Обновить yt-dlp" button, or fetching it for a first
// YouTube link).
namespace korvel::tools::ytdlp {

// The project's official release address; the asset and the checksum list
// ("SHA2-256SUMS") are files below it.
inline constexpr const char* kReleaseBase = "https://github.com/yt-dlp/yt-dlp/releases/latest/download/";

// The release file for this system: the zipapp "yt-dlp" (a Python program,
// run by the system's python3) on Linux, "yt-dlp.exe" on Windows.
const char* ReleaseAsset();
// "<data folder>/yt-dlp": the folder of Korvel's own copy.
std::string ManagedDir(const std::string& data_dir);
// The copy itself: ManagedDir()/ReleaseAsset().
std::string ManagedPath(const std::string& data_dir);

// Fetches the latest release through Korvel's own HTTP client: first the
// checksum list, then the asset, which must match its line in the list and
// answer "--version". Only then it replaces the copy in use, by an atomic
// rename of a temporary file beside it; any failure leaves that copy as it
// was and no temporary file behind. Returns the new copy's version.
Result<std::string> UpdateManaged(const CancelToken& ctx, const std::string& data_dir,
                                  const std::string& release_base = kReleaseBase);

}  // namespace korvel::tools::ytdlp
