#pragma once

#include <string>

#include "core/error.h"

namespace korvel::platform {

// The user's configuration folder: $XDG_CONFIG_HOME, else ~/.config.
Result<std::string> UserConfigDir();
// The home folder: $HOME, else the password database.
Result<std::string> HomeDir();
// The user's download folder per xdg-user-dirs (XDG_DOWNLOAD_DIR), else ~/Downloads
// when it exists; empty when neither applies.
std::string XdgDownloadDir(const std::string& home);
// $TMPDIR, else /tmp.
std::string TempDir();
// What separates the folders of PATH, how a program file's name ends, and a
// full path to a folder as the user would type one here.
#ifdef _WIN32
inline constexpr char kPathListSeparator = ';';
inline constexpr const char* kProgramFileEnding = ".exe";
inline constexpr const char* kFullPathExample = "D:\\Видео";
#else
inline constexpr char kPathListSeparator = ':';
inline constexpr const char* kProgramFileEnding = "";
inline constexpr const char* kFullPathExample = "/home/user/Видео";
#endif
// Folder of the running program file (from /proc/self/exe).
Result<std::string> ExecutableDir();
// The host name with surrounding white space removed; empty when unknown.
std::string HostName();

}  // namespace korvel::platform
