#pragma once

#include <string>

#include "core/error.h"
#include "core/model.h"

namespace korvel::extract {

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
