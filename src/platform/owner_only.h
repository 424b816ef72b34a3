#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel::platform {

// Narrows the file at `path` (UTF-8) to this user alone (0600), first making
// it, empty, when `create` and it is missing. A missing file is no failure
// otherwise. On Windows a file in the user's profile is private by its access
// list already, and nothing is done.
Status MakeOwnerOnly(const std::string& path, bool create = false);

// Makes a new file at `path` (UTF-8) for this user alone, holding
// `contents`. Fails when anything has the name already, so nothing planted
// there is written through; a file that could not be written whole is
// removed.
Status CreateOwnerOnlyFile(const std::string& path, std::string_view contents);

// Narrows the folder at `path` (UTF-8) to this user alone (0700). Nothing is
// done on Windows, for the reason MakeOwnerOnly gives.
Status MakeFolderOwnerOnly(const std::string& path);

}  // namespace korvel::platform
