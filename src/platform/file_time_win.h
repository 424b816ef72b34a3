#pragma once

#include <windows.h>

#include <cstdint>

namespace korvel::platform {

// A file time of Windows (100 ns steps from 1601-01-01) in whole seconds
// since 1970-01-01, as POSIX counts; 0 for anything earlier.
inline int64_t UnixSecondsFromFileTime(const FILETIME& time) {
  constexpr uint64_t kTicksTo1970 = 116444736000000000ull;
  const uint64_t ticks = (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  return ticks > kTicksTo1970 ? static_cast<int64_t>((ticks - kTicksTo1970) / 10000000) : 0;
}

}  // namespace korvel::platform
