#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace korvel::platform {

// The UTC calendar fields of `t`.
std::tm UtcCalendar(time_t t);

// How far local time is ahead of UTC at `t`, in seconds (negative west of
// Greenwich); 0 when unknown.
long LocalUtcOffset(time_t t);

// The whole of `text` read as a UTC time in `format` (strptime's fields);
// nullopt when it does not match to its end.
std::optional<time_t> ParseUtcTime(const std::string& text, const char* format);

}  // namespace korvel::platform
