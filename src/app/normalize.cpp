#include "app/normalize.h"

#include <algorithm>
#include <cctype>

#include <re2/re2.h>

namespace korvel::app {

namespace {

struct Patterns {
  RE2 scheme{"^[a-zA-Z][a-zA-Z0-9+.-]*://"};
  RE2 vk{"(?i)(?:video|clip)(-?\\d+)_(\\d+)"};
  RE2 rutube{"(?i)(?:video|shorts|embed)/([0-9a-fA-F]{16,40})"};
  // A private video plays only with its key, so the key stays in its link.
  RE2 rutubePrivate{"(?i)video/private/([0-9a-fA-F]{32})/?\\?(?:[^#]*&)?p=([A-Za-z0-9_-]+)(?:&|#|$)"};
  // VK's embedded player: video_ext.php?oid=<owner>&id=<number>[&hash=<h>], in any order.
  RE2 vkEmbed{"(?i)video_ext\\.php\\?"};
  RE2 vkEmbedOwner{"[?&]oid=(-?\\d+)(?:&|#|$)"};
  RE2 vkEmbedNumber{"[?&]id=(\\d+)(?:&|#|$)"};
  RE2 vkEmbedHash{"[?&]hash=([0-9A-Za-z]+)(?:&|#|$)"};
  RE2 ok{"(?i)/video/(\\d+)"};
  RE2 youtube{"(?i)(?:youtu\\.be/|/shorts/|/embed/|/live/|[?&]v=)([A-Za-z0-9_-]{11})"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool isTrimmed(char c) { return c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' || c == ' '; }

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool contains(const std::string& haystack, const char* needle) { return haystack.find(needle) != std::string::npos; }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::string normalizeURL(const std::string& text) {
  const auto& p = patterns();
  size_t b = 0, e = text.size();
  while (b < e && isWhite(text[b])) ++b;
  while (e > b && isWhite(text[e - 1])) --e;
  while (b < e && isTrimmed(text[b])) ++b;
  while (e > b && isTrimmed(text[e - 1])) --e;
  std::string link = text.substr(b, e - b);
  if (link.empty()) return link;

  if (!RE2::PartialMatch(link, p.scheme)) {
    if (link.rfind("//", 0) == 0) link.erase(0, 2);
    link = "https://" + link;
  }
  const std::string low = lower(link);
  std::string a, b2;

  if (contains(low, "youtube.com") || contains(low, "youtu.be")) {
    if (RE2::PartialMatch(link, p.youtube, &a)) return "https://www.youtube.com/watch?v=" + a;
    return link;
  }
  if (contains(low, "rutube.ru")) {
    if (RE2::PartialMatch(link, p.rutubePrivate, &a, &b2)) {
      return "https://rutube.ru/video/private/" + lower(a) + "/?p=" + b2;
    }
    if (RE2::PartialMatch(link, p.rutube, &a)) return "https://rutube.ru/video/" + lower(a) + "/";
    return link;
  }
  if (contains(low, "ok.ru") || contains(low, "odnoklassniki")) {
    if (RE2::PartialMatch(link, p.ok, &a)) return "https://ok.ru/video/" + a;
    return link;
  }
  if (contains(low, "vkvideo.ru") || contains(low, "vk.com") || contains(low, "vk.ru") || contains(low, "m.vk.com")) {
    if (contains(low, "audio")) return link;
    if (RE2::PartialMatch(link, p.vkEmbed) && RE2::PartialMatch(link, p.vkEmbedOwner, &a) &&
        RE2::PartialMatch(link, p.vkEmbedNumber, &b2)) {
      // Without its hash an embed is the plain video; with it the player link stays, hash included.
      std::string hash;
      if (!RE2::PartialMatch(link, p.vkEmbedHash, &hash)) return "https://vk.com/video" + a + "_" + b2;
      return "https://vk.com/video_ext.php?oid=" + a + "&id=" + b2 + "&hash=" + hash;
    }
    if (RE2::PartialMatch(link, p.vk, &a, &b2)) return "https://vk.com/video" + a + "_" + b2;
    return link;
  }
  return link;
}

}  // namespace korvel::app
