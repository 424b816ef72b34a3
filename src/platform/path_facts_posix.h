#pragma once

// What the POSIX sides of the layer read from a stat record, whether they
// stat a name or an open file.

#include <sys/stat.h>

#include <cstdint>

#include "platform/folder.h"

namespace korvel::platform {

inline PathFacts PathFactsOf(const struct stat& st) {
  PathFacts facts;
  facts.is_file = S_ISREG(st.st_mode);
  facts.is_folder = S_ISDIR(st.st_mode);
  if (facts.is_file) facts.size = static_cast<int64_t>(st.st_size);
  facts.modified = static_cast<int64_t>(st.st_mtime);
  return facts;
}

}  // namespace korvel::platform
