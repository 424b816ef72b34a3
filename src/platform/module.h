#pragma once

#include <string>

#include "core/error.h"

namespace korvel::platform {

// The address of the function `symbol` in the loadable module at `path`
// (UTF-8; a shared library, on Windows a DLL), which then stays loaded for
// the rest of the run. An error, with the system's words for why, when the
// module does not load or lacks the function.
Result<void*> LoadModuleFunction(const std::string& path, const char* symbol);

}  // namespace korvel::platform
