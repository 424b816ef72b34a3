/*
 * POSIX versions of the calendar helpers. They use the reentrant gmtime_r and localtime_r.
 * ParseUtcTime reads the fields with strptime and turns them into a time with timegm, so the
 * fields count as UTC.
 */
#include <time.h>

#include "platform/calendar.h"

namespace korvel::platform {

std::tm UtcCalendar(time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

long LocalUtcOffset(time_t t) {
  std::tm local{};
  return ::localtime_r(&t, &local) ? local.tm_gmtoff : 0;
}

std::optional<time_t> ParseUtcTime(const std::string& text, const char* format) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), format, &tm);
  if (!end || *end != '\0') return std::nullopt;
  return ::timegm(&tm);
}

}  // namespace korvel::platform
