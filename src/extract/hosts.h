#pragma once

#include <string>
#include <vector>

namespace korvel::extract {

// Public host names of the services this program reads.
inline constexpr const char* kRutubeHost = "rutube.ru";
inline constexpr const char* kOKHost = "ok.ru";
inline constexpr const char* kOKLongHost = "odnoklassniki.ru";
inline constexpr const char* kVKHost = "vk.com";  // also the player API host
inline constexpr const char* kVKRuHost = "vk.ru";
inline constexpr const char* kVKMobileHost = "m.vk.com";
inline constexpr const char* kVKVideoHost = "vkvideo.ru";
inline constexpr const char* kYouTubeHost = "youtube.com";
inline constexpr const char* kYouTubeShortHost = "youtu.be";

inline const std::vector<std::string>& OKHosts() {
  static const std::vector<std::string> hosts{kOKHost, kOKLongHost};
  return hosts;
}
inline const std::vector<std::string>& VKHosts() {
  static const std::vector<std::string> hosts{kVKHost, kVKRuHost, kVKMobileHost};
  return hosts;
}

// Root addresses sent as referer to each service.
inline std::string RutubeRoot() { return std::string("https://") + kRutubeHost + "/"; }
inline std::string OKRoot() { return std::string("https://") + kOKHost + "/"; }
inline std::string VKRoot() { return std::string("https://") + kVKHost + "/"; }

}  // namespace korvel::extract
