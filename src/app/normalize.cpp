#include "app/normalize.h"

#include <re2/re2.h>

#include "core/text.h"
#include "extract/service.h"

namespace korvel::app {

namespace {

const RE2& schemePattern() {
  static const RE2 re("^[a-zA-Z][a-zA-Z0-9+.-]*://");
  return re;
}

// Quotes, angle brackets and spaces that links are often pasted inside.
bool isWrapping(char c) { return c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' || c == ' '; }

}  // namespace

std::string normalizeURL(const std::string& text) {
  std::string link = TrimUnicodeSpace(text);
  size_t b = 0, e = link.size();
  while (b < e && isWrapping(link[b])) ++b;
  while (e > b && isWrapping(link[e - 1])) --e;
  link = link.substr(b, e - b);
  if (link.empty()) return link;

  if (!RE2::PartialMatch(link, schemePattern())) {
    if (link.rfind("//", 0) == 0) link.erase(0, 2);
    link = "https://" + link;
  }
  // Services are told apart by what the whole link mentions, so a foreign page
  // that carries a video's link in its query leads to that video.
  const std::string lowered = ToLowerASCII(link);
  const extract::Service* service = extract::RecogniseService(lowered, lowered);
  if (service == nullptr || service->canonical_link == nullptr) return link;
  return service->canonical_link(link).value_or(link);
}

}  // namespace korvel::app
