#pragma once

// VK's host names and the VK video reader's steps, exposed for its tests.

#include <string>
#include <vector>

#include "core/error.h"
#include "core/model.h"

namespace korvel::extract {

// VK's host names, shared by its video and audio readers.
inline constexpr const char* kVKHost = "vk.com";  // the main web host, also the player interface's
inline constexpr const char* kVKRuHost = "vk.ru";
inline constexpr const char* kVKMobileHost = "m.vk.com";
inline constexpr const char* kVKVideoHost = "vkvideo.ru";
inline constexpr const char* kVKRoot = "https://vk.com/";
// The hosts of VK itself (not of VK Video's own site).
inline const std::vector<std::string>& VKHosts() {
  static const std::vector<std::string> hosts{kVKHost, kVKRuHost, kVKMobileHost};
  return hosts;
}
// What the rest of the program takes for a VK link, audio or video.
inline std::vector<std::string> VKServiceHosts() { return {kVKHost, kVKRuHost, kVKMobileHost, kVKVideoHost}; }

// Undoes the escapes found in VK's player answer: "\/" -> "/", then
// "\u0026" -> "&", then "&amp;" -> "&". Nothing else is decoded.
// Decodes "\uXXXX" escapes (surrogate pairs included) into UTF-8; anything
// else, and escapes of NUL or lone surrogate halves, stay as written.
std::string decodeUnicodeEscapes(const std::string& text);
std::string unescapeJSONURL(const std::string& text);

// Owner and number of the first "video<owner>_<number>" in a text, else of an
// embedded player's "video_ext.php?oid=<owner>&id=<number>", as
// "<owner>_<number>"; empty when none.
std::string VKVideoID(const std::string& text);
// The "hash" of an embedded player's link, or empty.
std::string VKEmbedHash(const std::string& text);
// The player request address for an id made by VKVideoID, with the embed's
// hash when there is one.
std::string VKPlayerURL(const std::string& video_id, const std::string& hash = "");
// Reads the player answer: progressive files, the HLS manifest, title, poster.
// Errors: "vk_video: no streams found (private video or auth required)".
Result<Extraction> ParseVKPlayer(const std::string& body);

}  // namespace korvel::extract
