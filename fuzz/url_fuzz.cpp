// Link parsing, extractor lookup and platform detection on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "extract/extractor.h"
#include "extract/url.h"
#include "pipeline/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)korvel::extract::ParseURL(text);
  (void)korvel::extract::For(text);
  (void)korvel::pipeline::detectPlatform(text);
  (void)korvel::extract::QueryEscape(text);
  return 0;
}
