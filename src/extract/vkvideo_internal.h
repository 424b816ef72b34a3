#pragma once

// VK's host names and the VK video reader's steps, exposed for its tests.

#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/model.h"

namespace korvel::extract {

// VK's host names, shared by its video and audio readers.
inline constexpr const char* kVKHost = "vk.com";  // the main web host, also the player interface's
inline constexpr const char* kVKRuHost = "vk.ru";
inline constexpr const char* kVKMobileHost = "m.vk.com";
inline constexpr const char* kVKVideoHost = "vkvideo.ru";
inline constexpr const char* kVKRoot = "https://vk.com/";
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
// The "list" query value of a VK link (a video opened from a list), or empty.
std::string VKListParam(const std::string& text);
// The player request address for an id made by VKVideoID, with the embed's
// hash and the link's list when there are some.
std::string VKPlayerURL(const std::string& video_id, const std::string& hash = "", const std::string& list = "");
// Why VK's music links are refused.
inline constexpr const char* kVKMusicRefused =
    "Музыку VK скачать не получится: VK отдаёт треки и альбомы только тем, кто вошёл в свой аккаунт, а Korvel в "
    "аккаунты не входит. Видео VK скачиваются как обычно.";
// The error of a rate-limit check that VK did not let pass.
inline constexpr const char* kVKCheckFailed =
    "VK не пропустил проверку частоты запросов — слишком много запросов подряд, попробуйте через несколько минут";
// For VK's rate-limit check page (".../challenge.html?...&hash429=<h>...") the
// address that answers it: the same with "&key=" and the MD5 of <h> in hex;
// empty for any other address.
std::string VKCheckAnswerURL(const std::string& url);
// GET of a VK address that passes the rate-limit check: when VK sends the
// request to the check page, the check is answered, the cookie it sets is
// kept for the rest of the session (and sent with every later request through
// here), and the request is made once more. A check that comes back fails
// with kVKCheckFailed. Errors otherwise as fetch::GetBytes.
Result<std::string> VKGet(const CancelToken& ctx, const std::string& url);
// Drops the session's VK cookies (tests).
void ForgetVKCookies();

// Reads the player answer: progressive files, the HLS manifest, title, poster.
// Errors: "vk_video: no streams found (private video or auth required)".
Result<Extraction> ParseVKPlayer(const std::string& body);

}  // namespace korvel::extract
