#include <time.h>

#include <iomanip>
#include <locale>
#include <sstream>

#include "platform/calendar.h"

namespace korvel::platform {

std::tm UtcCalendar(time_t t) {
  std::tm tm{};
  ::gmtime_s(&tm, &t);
  return tm;
}

long LocalUtcOffset(time_t t) {
  std::tm local{};
  return ::localtime_s(&local, &t) == 0 ? static_cast<long>(::_mkgmtime(&local) - t) : 0;
}

std::optional<time_t> ParseUtcTime(const std::string& text, const char* format) {
  // No strptime in the Windows C runtime; the C++ library reads the same
  // fields in the classic locale.
  std::tm tm{};
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, format);
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return ::_mkgmtime(&tm);
}

}  // namespace korvel::platform
