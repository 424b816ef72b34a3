#include "app/error_kind.h"

#include <initializer_list>
#include <string_view>

#include <re2/re2.h>

#include "core/text.h"

namespace korvel::app {

namespace {

// Lower-cased ASCII letters (the services' Russian texts are matched by the
// lower-case middle of their words), with the links taken out: a link may contain any
// word ("…/private/…", "…/removed-clip") and says nothing about the failure.
std::string searchable(const std::string& message) {
  static const RE2 links(R"((?i)(https?|wss?)://[^\s"']+)");
  std::string text = message;
  RE2::GlobalReplace(&text, links, "<link>");
  return ToLowerASCII(text);
}

bool hasAny(const std::string& text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

// "GET … -> 404", "range GET -> 403", yt-dlp's "HTTP Error 429: …".
bool httpStatus(const std::string& text) {
  static const RE2 status(R"((?:->\s*|http error\s+)([45]\d\d)\b)");
  return RE2::PartialMatch(text, status);
}

}  // namespace

std::string ErrorKindOf(const std::string& message) {
  const std::string t = searchable(message);
  // A text that is not a link of a service Korvel reads (the page says which).
  if (hasAny(t, {"unsupported url", "bad url:", "не удалось распознать ссылку"})) return "unsupported";
  // The download folder, worded in Russian where it failed (a path may hold any word).
  if (hasAny(t, {"не удалось создать папку «", "это файл, а не папка", "в папку «"})) return "folder";
  // Missing tools first: their messages may also name a link or a status.
  if (hasAny(t, {"для youtube нужен yt-dlp", "exec: \"yt-dlp\"", "yt-dlp: executable file not found"})) return "ytdlp";
  if (hasAny(t,
             {"exec: \"ffmpeg\"", "ffmpeg: executable file not found", "ffmpeg\": no such file", "не найден ffmpeg"})) {
    return "ffmpeg";
  }
  // A proxy in the way failed, whatever the service would have said.
  if (hasAny(t, {"прокси не пропускает"})) return "proxy";
  // The services' own refusals, as the extractors and yt-dlp word them.
  if (hasAny(t, {"приватн", "private video", "login required", "auth required", "требует авторизацию",
                 "sign in to confirm", "private or login"})) {
    return "private";
  }
  if (hasAny(t, {"регион", "blocking_rule", "not available in your country", "geo restriction", "geo-restricted",
                 "geo restricted"})) {
    return "region";
  }
  if (hasAny(t, {"удален", "недоступн", "video unavailable", "has been removed", "was deleted", "removed"})) {
    return "removed";
  }
  // The local disk.
  if (hasAny(t, {"no space left on device", "disk quota exceeded", "file too large"})) return "disk_full";
  if (hasAny(t, {"permission denied", "read-only file system", "operation not permitted"})) return "permission";
  // The network, from the most particular cause to the most general.
  if (hasAny(t, {"could not resolve", "couldn't resolve", "name resolution", "name or service not known",
                 "nodename nor servname", "no address associated with hostname", "getaddrinfo"})) {
    return "dns";
  }
  if (hasAny(t, {"timeout was reached", "timed out", "deadline exceeded", "operation too slow"})) return "timeout";
  if (hasAny(t,
             {"couldn't connect", "could not connect", "failed to connect", "connection refused", "connection reset",
              "network is unreachable", "no route to host", "recv failure", "send failure", "empty reply from server",
              "transfer closed", "partial file", "urlopen error", "remote end closed connection"})) {
    return "network";
  }
  if (hasAny(t, {"ssl", "tls", "certificate"})) return "tls";
  if (httpStatus(t)) return "http";
  return "unknown";
}

}  // namespace korvel::app
