// Pasted link text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/normalize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The explicit size keeps any embedded NUL bytes; the result is discarded, so only crashes or
  // sanitizer reports count.
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)korvel::app::normalizeURL(text);
  return 0;
}
