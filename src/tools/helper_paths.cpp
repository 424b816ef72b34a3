/*
 * Keeps the helper program paths and the yt-dlp locator as process-wide values, each behind its
 * own mutex, so a reader always gets a whole copy of the string. LocateYtdlp prefers a path set
 * outright, then the locator's answer, then the bare name.
 */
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
  // Allocated once and never freed, so the setting can still be read during static destruction at
  // exit.
  static auto* s = new PathSetting{{}, "ffmpeg"};
  return *s;
}
PathSetting& ytdlp() {
  static auto* s = new PathSetting{{}, ""};
  return *s;
}

struct LocatorSetting {
  std::mutex mu;
  std::shared_ptr<const YtdlpLocator> locate;
};

LocatorSetting& locator() {
  static auto* s = new LocatorSetting();
  return *s;
}

}  // namespace

std::string FFmpegPath() { return ffmpeg().Get(); }
void SetFFmpegPath(std::string path) { ffmpeg().Set(std::move(path)); }

std::string YtdlpPath() {
  std::string set = ytdlp().Get();
  return set.empty() ? "yt-dlp" : set;
}
void SetYtdlpPath(std::string path) { ytdlp().Set(std::move(path)); }

void SetYtdlpLocator(YtdlpLocator locate) {
  // An empty function is stored as null, and LocateYtdlp then skips the search.
  auto shared = locate ? std::make_shared<const YtdlpLocator>(std::move(locate)) : nullptr;
  std::lock_guard lk(locator().mu);
  locator().locate = std::move(shared);
}

std::string LocateYtdlp(const CancelToken& ctx) {
  if (std::string set = ytdlp().Get(); !set.empty()) return set;
  std::shared_ptr<const YtdlpLocator> locate;
  {
    std::lock_guard lk(locator().mu);
    // The copied shared pointer keeps this locator alive even if SetYtdlpLocator replaces it while
    // the call runs.
    locate = locator().locate;
  }
  // The search runs outside the lock: it may start yt-dlp to ask its version.
  if (locate) {
    if (std::string found = (*locate)(ctx); !found.empty()) return found;
  }
  return "yt-dlp";
}

}  // namespace korvel::tools
