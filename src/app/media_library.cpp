/*
 * Finds the audio and video files of a download folder by extension and describes each one for the
 * library. ListLibrary turns a folder listing into MediaItem records. MediaCardInfo asks FFmpeg
 * about one file through probeMedia, reads the answer with parseMediaProbe, and gets a preview
 * from Thumbnail. Thumbnail keeps its pictures in a "thumbs" cache under the data folder. The
 * cache key covers both the path and the modification time, so a changed file gets a new picture
 * rather than the old one. The extension table is shared by MediaKind and ListLibrary.
 */
#include "app/media_library.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

#include <re2/re2.h>

#include "app/media_library_internal.h"
#include "app/paths.h"
#include "core/text.h"
#include "platform/crypto.h"
#include "platform/file_io.h"
#include "platform/folder.h"
#include "platform/fs_path.h"
#include "platform/open.h"
#include "platform/process.h"
#include "tools/ffmpeg.h"
#include "tools/helper_paths.h"

namespace korvel::app {

namespace {

using json = nlohmann::json;

// Keys are lower-case extensions with their dot, so callers must lower-case before a lookup. The
// table is built once, on the first call.
const std::map<std::string, std::string>& extensionKinds() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    for (const char* e : {".mp4", ".m4v", ".webm", ".ogv", ".mov", ".mkv", ".avi", ".wmv", ".flv", ".ts", ".mpg",
                          ".mpeg", ".3gp", ".m2ts"}) {
      t[e] = "video";
    }
    for (const char* e : {".mp3", ".m4a", ".aac", ".ogg", ".oga", ".opus", ".wav", ".flac"}) t[e] = "audio";
    return t;
  }();
  return table;
}

// The facts of a regular file; nullopt for anything else and for nothing.
std::optional<platform::PathFacts> regularFile(const std::string& path) {
  auto facts = platform::ReadPathFacts(path);
  if (!facts.ok() || !facts->is_file) return std::nullopt;
  return *facts;
}

// Returns true only once a non-empty picture has been renamed onto `target`; on any failure the
// partial file is removed.
bool runThumb(const CancelToken& ctx, const std::string& source, const std::string& target,
              const std::string& position) {
  // Written under a private name and renamed, so a cancelled or failed run
  // never leaves a half picture where the cache looks.
  unsigned char noise[8];
  if (!platform::SecureRandom(noise, sizeof noise).ok()) return false;
  std::string partial = target + ".";
  // Only the low four bits of each byte are used, so the 8 random bytes give 8 hex digits. For
  // example, ".../k.jpg" becomes ".../k.jpg.3fa0c19e.part.jpg". The name still ends in ".jpg", so
  // FFmpeg writes a JPEG.
  for (unsigned char c : noise) partial += "0123456789abcdef"[c & 15];
  partial += ".part.jpg";
  platform::ProcessOptions opts;
  opts.program = tools::FFmpegPath();
  std::vector<std::string> args = {"-y"};
  // No position: the first picture, which in an audio file is its cover (a seek would pass it by).
  if (!position.empty()) args.insert(args.end(), {"-ss", position});
  // The scale filter makes the width 480 and keeps the aspect ratio with an even height. For
  // example, 1920x1080 becomes 480x270.
  args.insert(args.end(),
              {"-i", tools::ffmpeg::FilePath(source), "-frames:v", "1", "-vf", "scale=480:-2", "-q:v", "5", partial});
  opts.args = tools::ffmpeg::GuardInputs(args);
  auto run = platform::RunProcess(ctx, opts);
  // FFmpeg ends with status 0 but writes nothing when the position lies past
  // the end of a short video; only a written picture counts as success.
  auto written = platform::ReadPathFacts(partial);
  bool made = run.ok() && run->exit_code == 0 && written.ok() && written->size > 0;
  if (made && platform::RenameReplacing(partial, target).ok()) return true;
  IgnoreError(platform::RemovePath(partial));
  return false;
}

}  // namespace

void to_json(json& j, const MediaItem& v) {
  j = json{{"path", v.path},        {"name", v.name}, {"ext", v.ext}, {"kind", v.kind}, {"size_bytes", v.size_bytes},
           {"mod_time", v.mod_time}};
}

void to_json(json& j, const CardInfo& v) {
  j = json{{"thumb", v.thumb},   {"duration", v.duration}, {"width", v.width},
           {"height", v.height}, {"title", v.title},       {"artist", v.artist}};
}

// Examples: "clip.MP4" gives ".MP4", "a.tar.gz" gives ".gz", and "dir.v2/readme" gives "" because
// the dot comes before the last separator.
std::string FileExtension(const std::string& name) {
  auto sep = name.find_last_of("/\\");
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return "";
  return name.substr(dot);
}

std::string MediaKind(const std::string& path) {
  auto ext = ToLowerASCII(FileExtension(path));
  auto it = extensionKinds().find(ext);
  return it == extensionKinds().end() ? "" : it->second;
}

std::string MediaLink(const std::string& path) { return "/media?path=" + PercentEncode(path, "", SpaceAs::Plus); }

std::string ThumbnailKey(const std::string& path, int64_t mod_time) {
  std::string text = path + "|" + std::to_string(mod_time);
  return platform::Sha1Hex(text);
}

// On cancellation it returns the items gathered so far, still sorted. Entries are skipped when
// their name is hidden, when their extension is unknown, or when they turn out to be folders.
std::vector<MediaItem> ListLibrary(const CancelToken& ctx, const std::string& folder) {
  std::vector<MediaItem> items;
  auto entries = platform::ListFolder(folder);
  if (!entries.ok()) return items;
  for (const auto& e : *entries) {
    if (ctx.Done()) break;
    const std::string& name = e.name;
    // Hidden names are work in progress (".<job>.part.mp4") or not ours to show.
    if (name.empty() || name[0] == '.') continue;
    auto ext = ToLowerASCII(FileExtension(name));
    auto kind = extensionKinds().find(ext);
    if (kind == extensionKinds().end()) continue;
    MediaItem item;
    item.path = folder + "/" + name;
    auto facts = platform::ReadPathFacts(item.path);
    if (!facts.ok() || facts->is_folder) continue;
    item.name = name;
    // ext matched the table, so it is not empty and dropping its dot is safe.
    item.ext = ext.substr(1);
    item.kind = kind->second;
    item.size_bytes = facts->size;
    item.mod_time = facts->modified;
    items.push_back(std::move(item));
  }
  // A stable sort keeps the folder's listing order among files with the same modification time.
  std::stable_sort(items.begin(), items.end(),
                   [](const MediaItem& a, const MediaItem& b) { return a.mod_time > b.mod_time; });
  return items;
}

// Tries in order: a picture already in the cache, then a video frame at 3 seconds, then a frame at
// 0 seconds. An audio file gets one run without a position. For example, a 2-second video fails at
// 3 seconds, because FFmpeg writes nothing, and succeeds at 0.
std::string Thumbnail(const CancelToken& ctx, const std::string& data_dir, const std::string& path) {
  const bool audio = MediaKind(path) == "audio";
  if (!audio && MediaKind(path) != "video") return "";
  auto source = regularFile(path);
  if (!source) return "";
  if (data_dir.empty()) return "";
  std::string cache = data_dir + "/thumbs";
  // A cache folder that cannot be made only leads to runThumb failing and an empty link.
  IgnoreError(ensureDir(cache));
  std::string target = cache + "/" + ThumbnailKey(path, source->modified) + ".jpg";
  // An audio file's only picture is its cover.
  if (platform::ReadPathFacts(target).ok() || (!audio && runThumb(ctx, path, target, "00:00:03")) ||
      runThumb(ctx, path, target, audio ? "" : "00:00:00")) {
    return MediaLink(target);
  }
  return "";
}

// Example: "Duration: 00:01:02.50" gives 62.5. A part that does not parse completely counts as 0.
// Width and height come from the first "Video:" line that has a "WxH" pair of 2 to 5 digits each
// after a comma or space. For example, "..., 1920x1080 [SAR 1:1]" gives 1920 and 1080.
MediaProbe parseMediaProbe(const std::string& text) {
  static const RE2 duration_re(R"(Duration: (\d+):(\d+):(\d+\.\d+))");
  static const RE2 video_re(R"(Video: \w+[^\n]*?[, ](\d{2,5})x(\d{2,5}))");
  MediaProbe p;
  std::string h, m, s;
  if (RE2::PartialMatch(text, duration_re, &h, &m, &s)) {
    auto num = [](const std::string& v) {
      char* end = nullptr;
      double d = std::strtod(v.c_str(), &end);
      return end && *end == '\0' ? d : 0.0;
    };
    p.duration = num(h) * 3600 + num(m) * 60 + num(s);
  }
  // The file's own tags: the first block of four-space lines after "Input #0".
  static const RE2 title_re(R"((?m)^    title\s*: ([^\r\n]*))");
  static const RE2 artist_re(R"((?m)^    artist\s*: ([^\r\n]*))");
  const size_t input = text.find("Input #0");
  // With no "Duration:" after the input line, the subtraction wraps around and substr takes
  // everything to the end. Stream tags are indented deeper, so the four-space anchor keeps them
  // out of the match.
  const std::string head =
      input == std::string::npos ? std::string() : text.substr(input, text.find("Duration:", input) - input);
  RE2::PartialMatch(head, title_re, &p.title);
  RE2::PartialMatch(head, artist_re, &p.artist);
  std::string w, hgt;
  if (RE2::PartialMatch(text, video_re, &w, &hgt)) {
    p.width = std::strtoll(w.c_str(), nullptr, 10);
    p.height = std::strtoll(hgt.c_str(), nullptr, 10);
  }
  return p;
}

// Only the input is given, so FFmpeg prints its description and stops. The exit code is not looked
// at; any run that starts is parsed.
MediaProbe probeMedia(const CancelToken& ctx, const std::string& path) {
  platform::ProcessOptions opts;
  opts.program = tools::FFmpegPath();
  opts.args = tools::ffmpeg::GuardInputs({"-hide_banner", "-i", tools::ffmpeg::FilePath(path)});
  opts.capture_stderr = true;
  auto run = platform::RunProcess(ctx, opts);
  if (!run.ok()) return {};
  return parseMediaProbe(run->err);
}

// A path that is not a regular file gives zero numbers and empty texts, and no probe is made.
CardInfo MediaCardInfo(const CancelToken& ctx, const std::string& data_dir, const std::string& path) {
  CardInfo info;
  // Only files of this machine are looked at, never what a link or a device would give.
  if (!regularFile(path)) return info;
  auto probe = probeMedia(ctx, path);
  info.duration = probe.duration;
  info.width = probe.width;
  info.height = probe.height;
  info.title = probe.title;
  info.artist = probe.artist;
  info.thumb = Thumbnail(ctx, data_dir, path);
  return info;
}

// Unlike regularFile, this accepts anything that exists and is not a folder.
bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  auto facts = platform::ReadPathFacts(path);
  return facts.ok() && !facts->is_folder;
}

Status OpenFile(const std::string& path) { return platform::OpenPath(path); }

Status RevealInFolder(const CancelToken& ctx, const std::string& path) { return platform::RevealInFolder(ctx, path); }

Status OpenDownloadFolder(const std::string& folder) {
  IgnoreError(ensureDir(folder));
  return platform::OpenPath(folder);
}

Result<std::string> OpenMediaFile(Host& host) { return host.ChooseFile("Открыть видео или аудио"); }

// Size and modification time are read from the opened handle, so they describe the file actually
// opened even if the name changes afterwards.
Result<OpenedMedia> OpenMediaForServing(const std::string& path) {
  if (path.empty()) return Error("no path");
  // Never waits on a named pipe behind the name; only regular files are served.
  KV_ASSIGN_OR_RETURN(platform::File file, platform::File::OpenRegularRead(path));
  KV_ASSIGN_OR_RETURN(platform::PathFacts facts, file.Facts());
  return OpenedMedia{std::move(file), facts.size, facts.modified};
}

}  // namespace korvel::app
