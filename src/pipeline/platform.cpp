#include "pipeline/platform.h"

#include <cctype>

#include "extract/hosts.h"
#include "extract/url.h"

namespace korvel::pipeline {

namespace {
bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }
}  // namespace

std::string detectPlatform(const std::string& url) {
  auto parsed = extract::ParseURL(url);
  if (!parsed.ok()) return "unknown";
  std::string host = parsed->hostname;
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (contains(host, extract::kYouTubeHost) || contains(host, extract::kYouTubeShortHost)) return "youtube";
  if (contains(host, extract::kRutubeHost)) return "rutube";
  if (contains(host, extract::kOKHost) || contains(host, "odnoklassniki")) return "ok";
  if (contains(host, extract::kVKHost) || contains(host, extract::kVKRuHost) || contains(host, extract::kVKVideoHost) ||
      contains(host, extract::kVKMobileHost)) {
    return contains(parsed->path, "audio") ? "vk_audio" : "vk_video";
  }
  return "unknown";
}

bool useYtdlp(const std::string& platform) {
  return platform == "youtube" || platform == "ok" || platform == "vk_video" || platform == "vk_audio";
}

}  // namespace korvel::pipeline
