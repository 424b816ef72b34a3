#pragma once

// The media library's building blocks, exposed for its tests.

#include <cstdint>
#include <string>

#include "app/media_library.h"
#include "core/cancel.h"

namespace korvel::app {

// "video", "audio" or empty, by the lower-cased extension.
std::string MediaKind(const std::string& path);
// SHA-1 (40 lower-case hex digits) of "<path>|<mtime>".
std::string ThumbnailKey(const std::string& path, int64_t mod_time);

struct MediaProbe {
  int64_t width = 0;
  int64_t height = 0;
  double duration = 0;
  std::string title;  // the file's own tags
  std::string artist;
};
// Reads size, length and the title and artist tags from FFmpeg's diagnostic text ("ffmpeg -i path").
MediaProbe probeMedia(const CancelToken& ctx, const std::string& path);
MediaProbe parseMediaProbe(const std::string& ffmpeg_stderr);

}  // namespace korvel::app
