#pragma once

#include <functional>
#include <string>

#include "core/cancel.h"
#include "core/error.h"

namespace korvel::pipeline {

// Produces `target` through a temporary file beside it: `write` gets the
// temporary path (same extension, hidden name unique to `owner`), and only a
// successful write is renamed over `target`. On failure or cancellation the
// temporary file is removed and an earlier file at `target` stays untouched.
Status WriteReplacing(const CancelToken& ctx, const std::string& target, const std::string& owner,
                      const std::function<Status(const std::string& tmp_path)>& write);

// The temporary path WriteReplacing uses for `target` and `owner`.
std::string TempPathFor(const std::string& target, const std::string& owner);

}  // namespace korvel::pipeline
