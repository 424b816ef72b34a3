// YouTube has no built-in reader: yt-dlp serves it. Its descriptor says how
// its links are known and made canonical.

#include <optional>
#include <string>

#include <re2/re2.h>

#include "extract/extractor.h"

namespace korvel::extract {

namespace {

constexpr const char* kYouTubeHost = "youtube.com";
constexpr const char* kYouTubeShortHost = "youtu.be";

// The 11-character id after the short host, /shorts/, /embed/, /live/ or a
// "v" parameter anywhere in the query.
std::optional<std::string> canonicalLink(const std::string& link) {
  static const RE2 id(R"((?i)(?:youtu\.be/|/shorts/|/embed/|/live/|[?&]v=)([A-Za-z0-9_-]{11}))");
  std::string v;
  if (!RE2::PartialMatch(link, id, &v)) return std::nullopt;
  return "https://www.youtube.com/watch?v=" + v;
}

}  // namespace

Service YouTubeService() {
  return {
      .id = "youtube",
      .label = "YouTube",
      .hosts = {kYouTubeHost, kYouTubeShortHost},
      .ytdlp = true,
      .canonical_link = canonicalLink,
  };
}

}  // namespace korvel::extract
