#include "app/paths.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "app/paths_internal.h"
#include "platform/folder.h"
#include "platform/fs_path.h"
#include "platform/owner_only.h"
#include "platform/paths.h"
#include "tools/helper_paths.h"
#include "tools/ytdlp.h"

namespace korvel::app {

namespace fs = std::filesystem;

namespace {

// Through std::filesystem from UTF-8, so a Cyrillic folder is the same
// folder on Windows too (narrow paths there go through the C library's code
// page).
bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(platform::PathFromUtf8(p), ec);
}

bool isDir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(platform::PathFromUtf8(p), ec);
}

}  // namespace

namespace {

// Why a folder could not be made, in the words the page shows as they are.
std::string folderCause(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return "такого пути нет";
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return "нет прав на запись";
  if (ec == std::errc::read_only_file_system) return "диск доступен только для чтения";
  if (ec == std::errc::no_space_on_device) return "на диске нет места";
  if (ec == std::errc::not_a_directory || ec == std::errc::file_exists) return "в пути стоит файл, а не папка";
  if (ec == std::errc::filename_too_long) return "слишком длинный путь";
  return ec.message();
}

}  // namespace

Status ensureDir(const std::string& path) {
  if (exists(path) && !isDir(path))
    return Error("«" + path + "» — это файл, а не папка; выбери папку", ErrorKind::Folder);
  std::error_code ec;
  const fs::path folder = platform::PathFromUtf8(path);
  // A drive that is not there (an unplugged disk): its reason is known
  // whatever the system says to folders made on it.
  if (platform::IsOnMissingDrive(path)) {
    return Error("не удалось создать папку «" + path + "»: такого пути нет", ErrorKind::Folder);
  }
  fs::create_directories(folder, ec);
  if (ec) return Error("не удалось создать папку «" + path + "»: " + folderCause(ec), ErrorKind::Folder);
  if (!isDir(path)) return Error("«" + path + "» — это файл, а не папка; выбери папку", ErrorKind::Folder);
  return Ok();
}

Result<std::string> dataDirFrom(const Result<std::string>& exe_dir, const Result<std::string>& config_dir) {
  std::string dir;
  if (exe_dir.ok() && exists(*exe_dir + "/portable.txt")) {
    dir = *exe_dir + "/data";
  } else if (config_dir.ok()) {
    dir = *config_dir + "/Korvel";
  } else if (exe_dir.ok()) {
    dir = *exe_dir + "/data";
  } else {
    return config_dir.error();
  }
  KV_TRY(ensureDir(dir));
  // The history, settings and device identity are the user's alone (on
  // Windows the user's folders are private by their access lists already).
  KV_TRY(platform::MakeFolderOwnerOnly(dir));
  return dir;
}

Result<std::string> dataDir() { return dataDirFrom(platform::ExecutableDir(), platform::UserConfigDir()); }

std::string defaultDownloadDir() {
  auto home = platform::HomeDir();
  std::string base;
  if (home.ok()) {
    base = platform::XdgDownloadDir(*home);
    if (base.empty()) base = *home;
  } else {
    base = platform::TempDir();
  }
  return platform::Utf8FromPath(platform::PathFromUtf8(base) / "Korvel Downloads");
}

std::string findBinary(const std::vector<std::string>& folders, const std::vector<std::string>& names) {
  for (const auto& folder : folders) {
    for (const auto& name : names) {
      std::string p = platform::Utf8FromPath(platform::PathFromUtf8(folder) / platform::PathFromUtf8(name));
      if (exists(p) && !isDir(p)) return p;
    }
  }
  return "";
}

std::vector<std::string> ytdlpCandidates(const std::vector<std::string>& folders, const std::string& path_env) {
  std::vector<std::string> all;
  // Told apart by what they resolve to: with a merged /usr, /bin and /usr/bin
  // on PATH name the same program, which is worth asking only once.
  std::vector<std::string> real;
  auto add = [&all, &real](const std::string& p) {
    if (p.empty()) return;
    std::string r = tools::ytdlp::RealPath(p);
    if (r.empty()) r = p;
    if (std::find(real.begin(), real.end(), r) != real.end()) return;
    real.push_back(r);
    all.push_back(p);
  };
  for (const auto& folder : folders) add(findBinary({folder}, {"yt-dlp.exe", "yt-dlp"}));
  const char separator = platform::kPathListSeparator;
  size_t start = 0;
  while (start <= path_env.size()) {
    size_t end = path_env.find(separator, start);
    if (end == std::string::npos) end = path_env.size();
    std::string folder = path_env.substr(start, end - start);
    // An empty entry means the working folder, which is no place to pick a program from.
    if (!folder.empty() && platform::PathFromUtf8(folder).is_absolute()) {
      std::string found = findBinary({folder}, {"yt-dlp.exe", "yt-dlp"});
      if (!found.empty() && platform::IsRunnableFile(found)) add(found);
    }
    start = end + 1;
  }
  return all;
}

std::string newestYtdlp(const CancelToken& ctx, const std::vector<std::string>& candidates) {
  if (candidates.size() <= 1) return candidates.empty() ? "" : candidates[0];
  std::string best = candidates[0];
  std::string bestVersion;
  for (const auto& c : candidates) {
    auto ask = CancelToken::WithTimeout(ctx, std::chrono::seconds(10));
    auto v = tools::ytdlp::KnownVersion(ask, c);
    if (!v.ok()) continue;
    if (bestVersion.empty() || tools::ytdlp::OlderThan(bestVersion, *v)) {
      best = c;
      bestVersion = *v;
    }
  }
  return best;
}

namespace {

struct ManagedFolder {
  std::mutex mu;
  std::string dir;
};

ManagedFolder& managedFolder() {
  static auto* m = new ManagedFolder();
  return *m;
}

}  // namespace

void setManagedYtdlpDir(std::string dir) {
  std::lock_guard lk(managedFolder().mu);
  managedFolder().dir = std::move(dir);
}

void resolveHelpers() {
  std::vector<std::string> folders;
  if (auto exe = platform::ExecutableDir(); exe.ok()) folders = {*exe, *exe + "/bin", *exe + "/data"};
  // This build carries no FFmpeg of its own, so nothing is unpacked when none is found.
  if (auto ff = findBinary(folders, {"ffmpeg.exe", "ffmpeg"}); !ff.empty()) tools::SetFFmpegPath(ff);
  // yt-dlp is chosen when first needed, not here: asking each copy its
  // version starts Python, and most downloads never need it. Distributions
  // ship releases that are soon too old for YouTube; a newer one put beside
  // the program or installed by the user wins.
  tools::SetYtdlpLocator([folders](const CancelToken& ctx) {
    const char* path = std::getenv("PATH");
    std::vector<std::string> all = folders;
    {
      // Korvel's own copy first: it wins a tie.
      std::lock_guard lk(managedFolder().mu);
      if (!managedFolder().dir.empty()) all.insert(all.begin(), managedFolder().dir);
    }
    return newestYtdlp(ctx, ytdlpCandidates(all, path ? path : ""));
  });
}

}  // namespace korvel::app
