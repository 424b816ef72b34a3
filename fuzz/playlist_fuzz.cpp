// HLS playlist text as a content server might send it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fetch/hls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto playlist = korvel::fetch::ParseM3U8(text, "https://river-1-301.rutube.ru/hls-vod/a/b/master.m3u8?i=1");
  if (playlist.ok()) {
    // Each height cap, zero included, picks from the same parsed variants.
    for (int64_t limit : {0, 360, 720, 1080}) (void)korvel::fetch::BestVariant(playlist->variants, limit);
  }
  (void)korvel::fetch::ParseM3U8(text, "");
  return 0;
}
