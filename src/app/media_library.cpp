#include "app/media_library.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <re2/re2.h>

#include "app/media_library_internal.h"
#include "app/paths.h"
#include "core/text.h"
#include "platform/crypto.h"
#include "platform/fs_path.h"
#include "platform/open.h"
#include "platform/process.h"
#include "tools/ffmpeg.h"
#include "tools/helper_paths.h"

namespace korvel::app {

namespace {

using json = nlohmann::json;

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

bool statPath(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

bool isRegularFile(const std::string& path, struct stat& st) { return statPath(path, st) && S_ISREG(st.st_mode); }

bool runThumb(const CancelToken& ctx, const std::string& source, const std::string& target,
              const std::string& position) {
  // Written under a private name and renamed, so a cancelled or failed run
  // never leaves a half picture where the cache looks.
  static std::atomic<unsigned> counter{0};
  std::string partial = target + "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".part.jpg";
  platform::ProcessOptions opts;
  opts.program = tools::FFmpegPath();
  std::vector<std::string> args = {"-y"};
  // No position: the first picture, which in an audio file is its cover (a seek would pass it by).
  if (!position.empty()) args.insert(args.end(), {"-ss", position});
  args.insert(args.end(),
              {"-i", tools::ffmpeg::FilePath(source), "-frames:v", "1", "-vf", "scale=480:-2", "-q:v", "5", partial});
  opts.args = tools::ffmpeg::GuardInputs(args);
  auto run = platform::RunProcess(ctx, opts);
  // FFmpeg ends with status 0 but writes nothing when the position lies past
  // the end of a short video; only a written picture counts as success.
  struct stat st {};
  bool made = run.ok() && run->exit_code == 0 && statPath(partial, st) && st.st_size > 0;
  if (made && ::rename(partial.c_str(), target.c_str()) == 0) return true;
  ::unlink(partial.c_str());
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

std::string MediaLink(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "/media?path=";
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string ThumbnailKey(const std::string& path, int64_t mod_time) {
  std::string text = path + "|" + std::to_string(mod_time);
  return platform::Sha1Hex(text);
}

std::vector<MediaItem> ListLibrary(const CancelToken& ctx, const std::string& folder) {
  std::vector<MediaItem> items;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return items;
  while (dirent* e = ::readdir(dir)) {
    if (ctx.Done()) break;
    std::string name = e->d_name;
    // Hidden names are work in progress (".<job>.part.mp4") or not ours to show.
    if (name.empty() || name[0] == '.') continue;
    auto ext = ToLowerASCII(FileExtension(name));
    auto kind = extensionKinds().find(ext);
    if (kind == extensionKinds().end()) continue;
    MediaItem item;
    item.path = folder + "/" + name;
    struct stat st {};
    if (!statPath(item.path, st) || S_ISDIR(st.st_mode)) continue;
    item.name = name;
    item.ext = ext.substr(1);
    item.kind = kind->second;
    item.size_bytes = st.st_size;
    item.mod_time = st.st_mtime;
    items.push_back(std::move(item));
  }
  ::closedir(dir);
  std::stable_sort(items.begin(), items.end(),
                   [](const MediaItem& a, const MediaItem& b) { return a.mod_time > b.mod_time; });
  return items;
}

std::string Thumbnail(const CancelToken& ctx, const std::string& data_dir, const std::string& path) {
  const bool audio = MediaKind(path) == "audio";
  if (!audio && MediaKind(path) != "video") return "";
  struct stat st {};
  if (!isRegularFile(path, st)) return "";
  if (data_dir.empty()) return "";
  std::string cache = data_dir + "/thumbs";
  IgnoreError(ensureDir(cache));
  std::string target = cache + "/" + ThumbnailKey(path, st.st_mtime) + ".jpg";
  struct stat cached {};
  // An audio file's only picture is its cover.
  if (statPath(target, cached) || (!audio && runThumb(ctx, path, target, "00:00:03")) ||
      runThumb(ctx, path, target, audio ? "" : "00:00:00")) {
    return MediaLink(target);
  }
  return "";
}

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

MediaProbe probeMedia(const CancelToken& ctx, const std::string& path) {
  platform::ProcessOptions opts;
  opts.program = tools::FFmpegPath();
  opts.args = tools::ffmpeg::GuardInputs({"-hide_banner", "-i", tools::ffmpeg::FilePath(path)});
  opts.capture_stderr = true;
  auto run = platform::RunProcess(ctx, opts);
  if (!run.ok()) return {};
  return parseMediaProbe(run->err);
}

CardInfo MediaCardInfo(const CancelToken& ctx, const std::string& data_dir, const std::string& path) {
  CardInfo info;
  // Only files of this machine are looked at, never what a link or a device would give.
  struct stat st {};
  if (!isRegularFile(path, st)) return info;
  auto probe = probeMedia(ctx, path);
  info.duration = probe.duration;
  info.width = probe.width;
  info.height = probe.height;
  info.title = probe.title;
  info.artist = probe.artist;
  info.thumb = Thumbnail(ctx, data_dir, path);
  return info;
}

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return statPath(path, st) && !S_ISDIR(st.st_mode);
}

Status OpenFile(const std::string& path) { return platform::OpenPath(path); }

Status RevealInFolder(const CancelToken& ctx, const std::string& path) { return platform::RevealInFolder(ctx, path); }

Status OpenDownloadFolder(const std::string& folder) {
  IgnoreError(ensureDir(folder));
  return platform::OpenPath(folder);
}

Result<std::string> OpenMediaFile(Host& host) { return host.ChooseFile("Открыть видео или аудио"); }

Result<OpenedMedia> OpenMediaForServing(const std::string& path) {
  if (path.empty()) return Error("no path");
  OpenedMedia m;
  // Non-blocking, so a named pipe behind the link cannot hold a server thread
  // forever; only regular files are served.
#ifdef _WIN32
  m.fd = ::_wopen(platform::PathFromUtf8(path).c_str(), O_RDONLY | O_BINARY | O_NOINHERIT);
#else
  m.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
#endif
  if (m.fd < 0) return Error(std::string("open: ") + std::strerror(errno));
  if (::fstat(m.fd, &m.st) != 0 || !S_ISREG(m.st.st_mode)) {
    ::close(m.fd);
    return Error("not a file");
  }
  return m;
}

}  // namespace korvel::app
