#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace korvel::platform {

// One name in a folder, as ListFolder sees it (links are followed).
struct FolderEntry {
  std::string name;  // UTF-8, without the folder
  bool is_file = false;
  bool is_folder = false;
  uintmax_t size = 0;  // of a file; 0 otherwise
  std::filesystem::file_time_type modified{};
};

// What the system tells of one path, links followed.
struct PathFacts {
  bool is_file = false;
  bool is_folder = false;
  int64_t size = 0;      // of a file; 0 otherwise
  int64_t modified = 0;  // seconds since 1970-01-01 UTC
};

// The facts of `path` (UTF-8); an error when nothing is there or it cannot
// be looked at.
Result<PathFacts> ReadPathFacts(const std::string& path);

// What `folder` (a UTF-8 path) holds, in no particular order. Entries that
// vanish while the folder is read are left out.
Result<std::vector<FolderEntry>> ListFolder(const std::string& folder);

// True when `path` (UTF-8) is a file this user may start as a program. On
// Windows any file is (what runs is decided by its name's ending).
bool IsRunnableFile(const std::string& path);

// True when this user may make files in `folder` (UTF-8). On Windows, where
// permissions are lists rather than mode bits, a file is made and removed.
bool IsWritableFolder(const std::string& folder);

// True when `path` (UTF-8) lies on a drive that is not there, such as an
// unplugged disk's letter on Windows; what the system says to a folder made
// there varies (Wine: the name is too long). Never on POSIX systems.
bool IsOnMissingDrive(const std::string& path);

// Makes a new folder for this user alone in the temporary folder (TempDir),
// named `prefix` and an unguessable ending, so nothing can be placed in it or
// swapped under it; its UTF-8 path.
Result<std::string> MakePrivateTempFolder(const std::string& prefix);

// Removes a file, or a folder when it is empty. Nothing at `path` (UTF-8)
// is no failure.
Status RemovePath(const std::string& path);

// Makes `path` (UTF-8) a new, empty file: whatever had the name (a file or
// a link) is removed first, never followed, and the file is made exclusively.
Status CreateFreshFile(const std::string& path);

// Removes `path` (UTF-8) and everything under it, links themselves and not
// what they lead to. Every name is gone when it returns; on POSIX systems the
// space the files held is given back on a thread of its own, so a large
// file's removal holds nobody up (the file system frees the blocks of an
// unlinked file when its last descriptor closes). Nothing at `path` is no
// failure; what would not go is named in the error, the rest still goes.
// The space comes back a moment after the last removal, not during it.
Status RemoveTree(const std::string& path);

}  // namespace korvel::platform
