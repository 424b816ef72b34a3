// VK's player answer (al_video.php), read with patterns only.
#include <cstddef>
#include <cstdint>
#include <string>

#include "extract/vkvideo_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  (void)korvel::extract::ParseVKPlayer(body);
  (void)korvel::extract::unescapeJSONURL(body);
  (void)korvel::extract::VKVideoID(body);
  return 0;
}
