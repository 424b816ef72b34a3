#pragma once

#include <string>

#include "core/cancel.h"
#include "core/error.h"

namespace korvel::fetch {

// Whole body into memory: up to 3 attempts (waits of 300 and 600 ms), at most
// 64 MiB kept. Errors carry no prefix, e.g. "GET <url> -> 404".
Result<std::string> GetBytes(const CancelToken& ctx, const std::string& url, const std::string& referer);

}  // namespace korvel::fetch
