// Rutube's play-options answer, and the id search on a page link.
#include <cstddef>
#include <cstdint>
#include <string>

#include "extract/rutube_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto options = korvel::extract::ParseRutubeOptions(body);
  if (options.ok()) {
    auto master = korvel::extract::RutubeMasterURL(*options);
    (void)korvel::extract::RutubeExtraction(*options, {});
    if (master.ok()) (void)master->size();
  }
  (void)korvel::extract::RutubeVideoID(body);
  return 0;
}
