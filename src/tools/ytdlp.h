#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/model.h"

// Driver for the external yt-dlp program: availability, metadata probe and
// download with progress. The program's path is tools::YtdlpPath().
namespace korvel::tools::ytdlp {

// What a probe learns about a link.
struct Info {
  std::string title;
  std::string thumbnail;
  double duration = 0;                        // seconds
  std::vector<int64_t> heights;               // distinct video heights, highest first
  bool has_audio = false;                     // some format carries sound
  std::map<int64_t, int64_t> size_by_height;  // estimated bytes; the largest seen per height
  std::string uploader;
  std::string language;  // the original language, when yt-dlp knows it
  // The uploaded subtitles, then automatic captions; each the WebVTT one when there is one.
  std::vector<SubtitleTrack> subtitles;
};

// The file a download produced.
struct Output {
  std::string path;  // full path
  std::string ext;   // the expected extension: "mp3" or "mp4"
};

// What yt-dlp writes into the file besides its streams. Off by default, so a
// plain call asks for none of it.
struct FileOptions {
  bool tags = false;
  bool cover = false;
  bool chapters = false;
  std::vector<std::string> subtitle_langs;  // saved beside the video and embedded; empty: none
};

// Progress of a download: percent (0-100) and speed in bytes per second.
using ProgressFn = std::function<void(int64_t percent, int64_t speed_bps)>;

// True when the yt-dlp to use (LocateYtdlp) reports its version with exit
// status 0. The answer is remembered per copy (KnownVersion).
bool Available(const CancelToken& ctx);

// The version the yt-dlp at `program` reports ("2024.08.06"), trimmed.
Result<std::string> Version(const CancelToken& ctx, const std::string& program);
// Version(), remembered per copy: copies are told apart by their resolved real
// path (one folder may be on PATH twice, or under two names), and a copy whose
// size or modification time changed is asked again. Failures are remembered
// too, except a question cut short by `ctx`.
Result<std::string> KnownVersion(const CancelToken& ctx, const std::string& program);
// Remembers `version` as the answer of the copy at `program` as it is now:
// the updater asked the new file before moving it over the old one, and where
// modification times are kept in whole seconds (Windows) a copy replaced
// within the second by one of the same size would keep the old answer.
void RememberVersion(const std::string& program, const std::string& version);
// The resolved real path of a program (a bare name through PATH); empty when
// it does not exist.
std::string RealPath(const std::string& program);
// The release date a version names ("YYYY.MM.DD", maybe with more after it),
// as days since 1970-01-01; nullopt when it names none.
std::optional<int64_t> ReleaseDay(const std::string& version);
// Releases older than this are worth replacing: YouTube changes often.
inline constexpr int64_t kStaleAfterDays = 183;
// True when the version was released more than kStaleAfterDays before `today`
// (days since 1970-01-01). A version without a date is not judged.
bool IsStale(const std::string& version, int64_t today);
// Orders two version texts by release (then by the numbers after the date);
// one without a date is older than any with one.
bool OlderThan(const std::string& a, const std::string& b);

// Asks yt-dlp for the link's metadata ("-J"). Errors are classified into the
// user-facing messages ("видео приватное или требует входа", ...).
Result<Info> Probe(const CancelToken& ctx, const std::string& url);

// Downloads the link into `output_dir` under yt-dlp's own title-based name.
// kind "audio" makes an MP3 at `kbps` (<= 0: 192); anything else an MP4 of at
// most `max_height` lines (<= 0: 1080). `concurrency` <= 0 means 16.
// `on_progress` (may be empty) is called on this thread, one call at a time.
// Cancelling `ctx` ends yt-dlp and everything it started; the error then
// reports a cancellation (IsCancellation()). Partial files are left in place.
Result<Output> Download(const CancelToken& ctx, const std::string& url, const std::string& kind, int max_height,
                        int kbps, int concurrency, const std::string& output_dir, const ProgressFn& on_progress,
                        const FileOptions& file = {});

// yt-dlp's options for `file` ("--embed-metadata", "--embed-subs", ...).
std::vector<std::string> FileArgs(const FileOptions& file, const std::string& kind);

}  // namespace korvel::tools::ytdlp
