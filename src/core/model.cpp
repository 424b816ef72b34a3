/*
 * Converts the download, probe and job types to and from JSON, leaving out most fields that hold
 * their default value. It also derives height, bitrate, kind and a short quality tag from a format
 * id through the known-format table.
 */
#include "core/model.h"

#include "core/formats.h"

namespace korvel {

namespace {

using json = nlohmann::json;

// Writes the key only when the value differs from a value-initialized T, so an empty string or a
// zero number is omitted; T must support !=.
template <typename T>
void putIf(json& j, const char* key, const T& v) {
  if (v != T{}) j[key] = v;
}

}  // namespace

void to_json(json& j, const DownloadRequest& v) {
  j = json{
      {"job_id", v.job_id}, {"url", v.url}, {"format_id", v.format_id}, {"kind", v.kind}, {"output_dir", v.output_dir}};
  putIf(j, "streams", v.streams);
}

void to_json(json& j, const Format& v) {
  j = json::object();
  j["id"] = v.id;
  j["kind"] = v.kind;
  putIf(j, "height", v.height);
  putIf(j, "bitrate", v.bitrate);
  j["ext"] = v.ext;
  putIf(j, "codec", v.codec);
  putIf(j, "approx_size", v.approx_size);
}

void from_json(const json& j, Format& v) {
  // Reset first so keys missing from the input leave defaults rather than values of a previous
  // object; value() supplies each fallback.
  v = Format{};
  v.id = j.value("id", "");
  v.kind = j.value("kind", "");
  v.height = j.value("height", int64_t{0});
  v.bitrate = j.value("bitrate", int64_t{0});
  v.ext = j.value("ext", "");
  v.codec = j.value("codec", "");
  v.approx_size = j.value("approx_size", "");
}

void to_json(json& j, const ProbeResult& v) {
  j = json::object();
  j["platform"] = v.platform;
  j["title"] = v.title;
  putIf(j, "thumbnail", v.thumbnail);
  putIf(j, "duration", v.duration);
  j["url"] = v.url;
  j["has_audio"] = v.has_audio;
  // An empty format list is written as null rather than an empty array, whereas subtitles are left
  // out entirely when empty.
  j["formats"] = v.formats.empty() ? json(nullptr) : json(v.formats);
  putIf(j, "author", v.author);
  putIf(j, "language", v.language);
  if (!v.subtitles.empty()) j["subtitles"] = v.subtitles;
}

void to_json(json& j, const SubtitleTrack& v) {
  j = json{{"lang", v.lang}, {"label", v.label}, {"automatic", v.automatic}};
}

void from_json(const json& j, SubtitleTrack& v) {
  v = SubtitleTrack{};
  v.lang = j.value("lang", "");
  v.label = j.value("label", "");
  v.automatic = j.value("automatic", false);
}

void from_json(const json& j, ProbeResult& v) {
  v = ProbeResult{};
  v.platform = j.value("platform", "");
  v.title = j.value("title", "");
  v.thumbnail = j.value("thumbnail", "");
  v.duration = j.value("duration", 0.0);
  v.url = j.value("url", "");
  v.has_audio = j.value("has_audio", false);
  // Formats are read only when present as an array, so a null written by to_json comes back as an
  // empty list.
  if (j.contains("formats") && j["formats"].is_array()) v.formats = j["formats"].get<std::vector<Format>>();
  v.author = j.value("author", "");
  v.language = j.value("language", "");
  if (j.contains("subtitles") && j["subtitles"].is_array()) {
    v.subtitles = j["subtitles"].get<std::vector<SubtitleTrack>>();
  }
}

void to_json(json& j, const Event& v) {
  j = json::object();
  j["type"] = v.type;
  putIf(j, "stage", v.stage);
  putIf(j, "progress", v.progress);
  putIf(j, "speed_bps", v.speed_bps);
  putIf(j, "bytes_done", v.bytes_done);
  putIf(j, "bytes_total", v.bytes_total);
  putIf(j, "path", v.path);
  putIf(j, "filename", v.filename);
  putIf(j, "size_bytes", v.size_bytes);
  putIf(j, "sha256", v.sha256);
  putIf(j, "mime", v.mime);
  putIf(j, "message", v.message);
}

void to_json(json& j, const JobState& v) {
  j = json{{"id", v.id}, {"status", v.status}, {"progress", v.progress}, {"speed_bps", v.speed_bps}};
  // bytes_done and bytes_total appear only when positive, while progress and speed are always
  // sent.
  if (v.bytes_done > 0) j["bytes_done"] = v.bytes_done;
  if (v.bytes_total > 0) j["bytes_total"] = v.bytes_total;
}

void to_json(json& j, const DoneFile& v) {
  j = json{{"filename", v.filename}, {"filepath", v.filepath}, {"size_bytes", v.size_bytes}, {"mime", v.mime}};
}

void to_json(json& j, const JobDone& v) { j = json{{"id", v.id}, {"history_id", v.history_id}, {"file", v.file}}; }

void to_json(json& j, const JobError& v) {
  j = json{{"id", v.id}, {"error", v.error}};
  // An empty kind or a status of 0 is left out of the error object.
  if (!v.kind.empty()) j["kind"] = v.kind;
  if (v.status > 0) j["status"] = v.status;
}

int64_t FormatHeight(const std::string& format_id) {
  const KnownFormat* f = FindFormat(format_id);
  return f != nullptr ? f->height : 0;
}

int64_t FormatBitrate(const std::string& format_id) {
  const KnownFormat* f = FindFormat(format_id);
  return f != nullptr ? f->bitrate : 0;
}

// Decides by the first letter alone, so any id starting with 'a' counts as audio, listed or not,
// and an empty id counts as video.
bool IsAudioFormat(const std::string& format_id) { return !format_id.empty() && format_id[0] == 'a'; }

std::string FormatKind(const std::string& format_id) { return IsAudioFormat(format_id) ? "audio" : "video"; }

std::string qualityTag(const std::string& format_id) {
  // Height is tried before bitrate: "v720" gives "720p", "a192" gives "MP3 192k", and an id the
  // table lacks comes back unchanged.
  if (int64_t h = FormatHeight(format_id); h > 0) return std::to_string(h) + "p";
  if (int64_t r = FormatBitrate(format_id); r > 0) return "MP3 " + std::to_string(r) + "k";
  return format_id;
}

}  // namespace korvel
