// An OK video page: the data-options attribute, its character references and
// the two layers of JSON inside it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "extract/okru_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string page(reinterpret_cast<const char*>(data), size);
  (void)korvel::extract::ParseOKPage(page);
  (void)korvel::extract::DecodeHTMLAttribute(page);
  return 0;
}
