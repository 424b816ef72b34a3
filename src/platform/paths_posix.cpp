/*
 * Finds the user's standard folders and names on POSIX systems, mostly from environment variables,
 * with the password database and the xdg-user-dirs file as fallbacks. HomeDir feeds UserConfigDir,
 * which XdgDownloadDir uses to locate user-dirs.dirs; the caller passes the home folder into
 * XdgDownloadDir separately, for expanding "$HOME" and rejecting home itself. Failures come back
 * as Error values from the Result functions, or as empty strings from XdgDownloadDir and HostName.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/text.h"

namespace korvel::platform {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is unset and one set to an empty value both give "", so callers treat them
  // alike.
  return v ? std::string(v) : std::string();
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::string> HomeDir() {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // A non-zero return (such as a 4096-byte buffer being too small) or a missing or empty pw_dir
  // falls through to the error.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return Error("$HOME is not defined");
}

Result<std::string> UserConfigDir() {
  std::string dir = env("XDG_CONFIG_HOME");
  // Relative values are invalid per the XDG rules and are ignored.
  if (!dir.empty() && dir[0] == '/') return dir;
  auto home = HomeDir();
  if (!home.ok()) return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return *home + "/.config";
}

std::string XdgDownloadDir(const std::string& home) {
  std::string fromEnv = env("XDG_DOWNLOAD_DIR");
  if (!fromEnv.empty() && fromEnv[0] == '/') return fromEnv;
  auto config = UserConfigDir();
  if (config.ok()) {
    // user-dirs.dirs holds shell-style lines: XDG_DOWNLOAD_DIR="$HOME/Downloads"
    std::ifstream in(*config + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      line = TrimASCIISpace(line);
      const std::string key = "XDG_DOWNLOAD_DIR=";
      // A prefix test: commented-out lines begin with '#' and are skipped.
      if (line.rfind(key, 0) != 0) continue;
      std::string value = line.substr(key.size());
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (value.rfind("$HOME", 0) == 0) {
        // Without a known home a "$HOME" value cannot be expanded, so the line is passed over.
        if (home.empty()) continue;
        // Drops the five characters of "$HOME": "$HOME/Downloads" with home "/home/a" becomes
        // "/home/a/Downloads".
        value = home + value.substr(5);
      }
      // A download folder equal to home means "not configured" for xdg-user-dirs.
      if (!value.empty() && value[0] == '/' && value != home && value != home + "/" && isDir(value)) return value;
    }
  }
  if (!home.empty() && isDir(home + "/Downloads")) return home + "/Downloads";
  return "";
}

std::string TempDir() {
  std::string dir = env("TMPDIR");
  // Taken as it is, with no check that it is absolute.
  return dir.empty() ? "/tmp" : dir;
}

Result<std::string> ExecutableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("executable path: " + ec.message());
  return exe.parent_path().string();
}

std::string HostName() {
  char buf[256] = {};
  // Passing one byte less keeps the zeroed last byte as a terminator even if the name is cut
  // short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return TrimASCIISpace(buf);
}

}  // namespace korvel::platform
