/*
 * Maps a link to the id of the first service that claims it and a platform id to whether yt-dlp
 * may serve it; a link that fails to parse or that no service claims gives "unknown", and an
 * unknown id gives false.
 */
#include "pipeline/platform.h"

#include "extract/service.h"
#include "extract/url.h"

namespace korvel::pipeline {

std::string detectPlatform(const std::string& url) {
  auto parsed = extract::ParseURL(url);
  if (!parsed.ok()) return "unknown";
  const extract::Service* service = extract::ServiceOf(*parsed);
  return service != nullptr ? service->id : "unknown";
}

bool useYtdlp(const std::string& platform) {
  const extract::Service* service = extract::FindService(platform);
  return service != nullptr && service->ytdlp;
}

Error YtdlpNeeded() { return Error("для YouTube нужен yt-dlp", ErrorKind::ToolMissing).WithTool("yt-dlp"); }

}  // namespace korvel::pipeline
