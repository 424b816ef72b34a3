#pragma once

#include <cstdlib>
#include <string>

#include "platform/process.h"

namespace korvel::testing {

// One value ffprobe reports for a stream ("v:0", "stream=height"), or -1.
inline int64_t ProbeInt(const std::string& path, const std::string& stream, const std::string& entry) {
  auto r = platform::RunProcess({}, {.program = "ffprobe",
                                     .args = {"-v", "error", "-select_streams", stream, "-show_entries", entry, "-of",
                                              "default=noprint_wrappers=1:nokey=1", path},
                                     .capture_stdout = true});
  if (!r.ok() || r->exit_code != 0) return -1;
  return std::atoll(r->out.c_str());
}

// A test video with sound from FFmpeg's lavfi sources; true when it was made.
inline bool MakeVideo(const std::string& path, int seconds, const std::string& size) {
  auto r = platform::RunProcess(
      {}, {.program = "ffmpeg",
           .args = {"-hide_banner", "-loglevel",
                    "error",        "-y",
                    "-f",           "lavfi",
                    "-i",           "testsrc=duration=" + std::to_string(seconds) + ":size=" + size + ":rate=25",
                    "-f",           "lavfi",
                    "-i",           "sine=frequency=440:duration=" + std::to_string(seconds),
                    "-c:v",         "libx264",
                    "-preset",      "ultrafast",
                    "-c:a",         "aac",
                    "-shortest",    path}});
  return r.ok() && r->exit_code == 0;
}

}  // namespace korvel::testing
