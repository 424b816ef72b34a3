#pragma once

#include <string>

#include "core/error.h"

namespace korvel::platform {

// Narrows the file at `path` (UTF-8) to this user alone (0600), first making
// it, empty, when `create` and it is missing. A missing file is no failure
// otherwise. On Windows a file in the user's profile is private by its access
// list already, and nothing is done.
Status MakeOwnerOnly(const std::string& path, bool create = false);

}  // namespace korvel::platform
