#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace korvel {

// What a finished file carries besides its streams. Everything is on unless
// the user switched it off.
struct FileExtras {
  bool tags = true;
  bool cover = true;
  bool subtitles = true;
  bool chapters = true;
  // The subtitle languages wanted; unset: Russian and the original language.
  std::optional<std::vector<std::string>> subtitle_langs;
};

// One download job as handed to the media pipeline.
struct DownloadRequest {
  std::string job_id;
  std::string url;
  std::string format_id;
  std::string kind;  // "audio" or "video"
  std::string output_dir;
  int64_t streams = 0;  // 0: the pipeline's default
  // The pieces stay in the job's folder when the run is cancelled, and a
  // later run with the same job id goes on from them.
  bool keep_partial = false;
  // A video of a playlist or channel: the collection's title and the video's
  // 1-based place in it (0: not part of one).
  std::string album;
  int track = 0;
  // The output file's name without extension; empty: named after the title.
  std::string file_stem;
  FileExtras extras;
};

// One downloadable stream found by an extractor.
struct Source {
  std::string format_id;
  std::string kind;
  std::string delivery;  // "progressive" or "hls"
  std::string url;
  int64_t height = 0;
  int64_t bitrate = 0;  // bits per second
  std::string codec;
  bool has_audio = false;
  bool operator==(const Source&) const = default;
};

// One subtitle track a service offers (WebVTT at `url`).
struct SubtitleTrack {
  std::string lang;   // language code as the service gives it ("ru", "en")
  std::string label;  // the service's name for it ("Русский")
  std::string url;
  bool automatic = false;  // made by speech recognition
  bool operator==(const SubtitleTrack&) const = default;
};

struct Chapter {
  double start = 0;  // seconds
  std::string title;
  bool operator==(const Chapter&) const = default;
};

// What an extractor returns for a page link.
struct Extraction {
  std::string platform;
  std::string title;
  std::string thumbnail;
  double duration = 0;
  bool has_audio = false;
  std::vector<Source> sources;
  std::string author;
  std::string upload_date;  // "YYYY-MM-DD", or empty
  std::string description;
  std::string poster;    // the full-size picture, when the service names one
  std::string language;  // the original language, when known
  std::vector<SubtitleTrack> subtitles;
  std::vector<Chapter> chapters;
};

// One quality offered to the user.
struct Format {
  std::string id;
  std::string kind;
  int64_t height = 0;
  int64_t bitrate = 0;  // kbit/s
  std::string ext;
  std::string codec;
  std::string approx_size;
  bool operator==(const Format&) const = default;
};

struct ProbeResult {
  std::string platform;
  std::string title;
  std::string thumbnail;
  double duration = 0;
  std::string url;
  bool has_audio = false;
  std::vector<Format> formats;  // empty serializes as null
  std::string author;
  std::vector<SubtitleTrack> subtitles;  // what the page offers to save ("subtitles")
  std::string language;                  // the original language, when known
};

// One report of a running download.
struct Event {
  std::string type;  // "status", "progress", "done", "error"
  std::string stage;
  int64_t progress = 0;
  int64_t speed_bps = 0;
  // Bytes received so far and the whole (0 when not known; a HLS stream's
  // whole is estimated from the segments seen so far).
  int64_t bytes_done = 0;
  int64_t bytes_total = 0;
  std::string path;
  std::string filename;
  int64_t size_bytes = 0;
  std::string sha256;
  std::string mime;
  std::string message;
  Error error;  // for "error": the failure itself (message is its text), its reason reachable
};

// Receives pipeline reports; may be called from several threads of one job.
using Emitter = std::function<void(Event)>;

// Job event payloads sent to the page.
struct JobState {
  std::string id;
  std::string status;
  int64_t progress = 0;
  int64_t speed_bps = 0;
  int64_t bytes_done = 0;   // sent while a transfer reports them
  int64_t bytes_total = 0;  // sent when known
};

struct DoneFile {
  std::string filename;
  std::string filepath;
  int64_t size_bytes = 0;
  std::string mime;
};

struct JobDone {
  std::string id;
  std::string history_id;
  DoneFile file;
};

struct JobError {
  std::string id;
  std::string error;
  std::string kind;  // what sort of failure (see app/error_kind.h); sent only when set
  int status = 0;    // the HTTP status of an "http" failure; sent only when set
};

void to_json(nlohmann::json& j, const DownloadRequest& v);
void to_json(nlohmann::json& j, const Format& v);
void to_json(nlohmann::json& j, const SubtitleTrack& v);
void from_json(const nlohmann::json& j, SubtitleTrack& v);
void from_json(const nlohmann::json& j, Format& v);
void to_json(nlohmann::json& j, const ProbeResult& v);
void from_json(const nlohmann::json& j, ProbeResult& v);
void to_json(nlohmann::json& j, const Event& v);
void to_json(nlohmann::json& j, const JobState& v);
void to_json(nlohmann::json& j, const DoneFile& v);
void to_json(nlohmann::json& j, const JobDone& v);
void to_json(nlohmann::json& j, const JobError& v);

// Format identifiers: "v360".."v2160" name a height, "a128".."a320" an MP3 rate.
int64_t FormatHeight(const std::string& format_id);   // 0 when not a video id
int64_t FormatBitrate(const std::string& format_id);  // kbit/s; 0 when not an audio id
// "audio" when the id starts with 'a', otherwise "video".
std::string FormatKind(const std::string& format_id);
bool IsAudioFormat(const std::string& format_id);
// "1080p", "MP3 192k", or the id unchanged.
std::string qualityTag(const std::string& format_id);

}  // namespace korvel
