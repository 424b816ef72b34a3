#include "tools/helper_paths.h"

#include <memory>
#include <mutex>

namespace korvel::tools {
namespace {

struct PathSetting {
  std::mutex mu;
  std::string value;
  std::string Get() {
    std::lock_guard lk(mu);
    return value;
  }
  void Set(std::string v) {
    std::lock_guard lk(mu);
    value = std::move(v);
  }
};

PathSetting& ffmpeg() {
  static auto* s = new PathSetting{{}, "ffmpeg"};
  return *s;
}
PathSetting& ytdlp() {
  static auto* s = new PathSetting{{}, "yt-dlp"};
  return *s;
}

}  // namespace

std::string FFmpegPath() { return ffmpeg().Get(); }
std::string YtdlpPath() { return ytdlp().Get(); }
void SetFFmpegPath(std::string path) { ffmpeg().Set(std::move(path)); }
void SetYtdlpPath(std::string path) { ytdlp().Set(std::move(path)); }

}  // namespace korvel::tools
