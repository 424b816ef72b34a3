#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/cancel.h"

namespace korvel::fetch {

// One speed limit for every download and stream of the process, in bytes per
// second; 0 means none. A change reaches transfers that are waiting within
// a fraction of a second.
void SetRateLimit(int64_t bytes_per_sec);
int64_t RateLimit();

// Takes `n` received bytes out of the shared allowance, waiting as long as
// the limit asks. Returns false when `ctx` ended during the wait.
bool AwaitRate(const CancelToken& ctx, int64_t n);

// "2M", "500K", "1.5M", "800000" (K and M are 1024-based; "0" is no limit);
// nullopt for anything else.
std::optional<int64_t> ParseRate(const std::string& text);

}  // namespace korvel::fetch
