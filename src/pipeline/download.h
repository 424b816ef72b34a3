#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/model.h"
#include "tools/ytdlp.h"

namespace korvel::pipeline {

// The outside ways a download can take; tests replace them.
struct DownloadWays {
  std::function<Result<Extraction>(const CancelToken&, const std::string& url)> extract;
  std::function<bool(const CancelToken&)> ytdlp_available;
  std::function<Result<tools::ytdlp::Output>(const CancelToken&, const std::string& url, const std::string& kind,
                                             int max_height, int kbps, int streams, const std::string& output_dir,
                                             const tools::ytdlp::ProgressFn& on_progress,
                                             const tools::ytdlp::FileOptions& file)>
      ytdlp_download;
  // How long the poster and subtitles may take to arrive and be read.
  std::chrono::milliseconds extras_deadline{15000};
};
DownloadWays DefaultDownloadWays();

// Carries one download from request to finished file, reporting everything
// through `emit`: status, progress, done or error events. Returns nothing; a
// cancelled run simply ends (no terminal event from the built-in way). With
// `keep_partial`, a failed run leaves its pieces too: the caller keeps them
// when the link was lost and removes them otherwise. While a piece waits to
// be asked again, a "status" event with stage "retrying" goes out.
void RunDownload(const CancelToken& ctx, const DownloadRequest& req, int default_streams, const Emitter& emit);
void RunDownload(const CancelToken& ctx, const DownloadRequest& req, int default_streams, const Emitter& emit,
                 const DownloadWays& ways);

// Requested streams, else the default; then kept within 1..64.
int effectiveStreams(int64_t requested, int default_streams);
// Video sources ordered for the format: the best not above the target height
// first, then the closest taller ones; lowest first for audio. Deduplicated.
std::vector<Source> selectCandidates(const std::vector<Source>& sources, const std::string& format_id, bool audio);
// Drops sources with an empty URL or one seen before.
std::vector<Source> dedupeSources(const std::vector<Source>& sources);
// The MP3 rate of an audio format of the table (kbit/s); 0 for any other id.
int audioBitrate(const std::string& format_id);
// The service's root URL for its content servers, or empty.
std::string refererForPlatform(const std::string& platform);
// Where the unfinished media of one job lies: in the job's own folder
// (JobFolder), so jobs sharing a folder never share it.
std::string intermediatePath(const DownloadRequest& req);
// The hidden folder of a job, this user's alone (0700): the media so far,
// FFmpeg's output until it is whole and, for a job that keeps its pieces,
// the record of how far it got ("state.json").
std::string JobFolder(const std::string& output_dir, const std::string& job_id);
// Removes a kept job's pieces for good.
void RemoveJobPieces(const std::string& output_dir, const std::string& job_id);
// Whether a kept job has pieces on disk.
bool HasJobPieces(const std::string& output_dir, const std::string& job_id);

// The note sent (an Event of type "note") when kept pieces belong to another
// version of the file than the server now has.
inline constexpr const char* kStartedOver = "файл на сервере изменился — загрузка начата заново";
// The note sent when the recorded source has expired and a fresh one is used.
inline constexpr const char* kFreshSource = "ссылка на файл устарела — получена новая";

}  // namespace korvel::pipeline
