#include "app/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/paths.h"
#include "tools/helper_paths.h"

namespace korvel::app {

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status ensureDir(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Error("mkdir " + path + ": " + ec.message());
  if (!isDir(path)) return Error("mkdir " + path + ": not a directory");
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
  // The history, settings and device identity are the user's alone.
  if (::chmod(dir.c_str(), 0700) != 0) return Error("chmod " + dir + ": " + std::strerror(errno));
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
  return (fs::path(base) / "Korvel Downloads").string();
}

std::string findBinary(const std::vector<std::string>& folders, const std::vector<std::string>& names) {
  for (const auto& folder : folders) {
    for (const auto& name : names) {
      std::string p = (fs::path(folder) / name).string();
      if (exists(p) && !isDir(p)) return p;
    }
  }
  return "";
}

void resolveHelpers() {
  std::vector<std::string> folders;
  if (auto exe = platform::ExecutableDir(); exe.ok()) folders = {*exe, *exe + "/bin", *exe + "/data"};
  // This build carries no FFmpeg of its own, so nothing is unpacked when none is found.
  if (auto ff = findBinary(folders, {"ffmpeg.exe", "ffmpeg"}); !ff.empty()) tools::SetFFmpegPath(ff);
  if (auto yt = findBinary(folders, {"yt-dlp.exe", "yt-dlp"}); !yt.empty()) tools::SetYtdlpPath(yt);
}

}  // namespace korvel::app
