/*
 * Pulls side facts out of page text: chapter lists from timestamp lines, upload dates from ISO,
 * compact or epoch text, and JSON values embedded in larger text. Each function stands alone and
 * returns an empty result rather than an error when its input does not fit.
 */
#include "extract/facts.h"

#include <re2/re2.h>

#include <cstdio>
#include <ctime>

#include "core/text.h"
#include "extract/json_read.h"

namespace korvel::extract {

namespace {

// A line that starts with a time: [h:]mm:ss, then a dash or colon maybe, then the title.
const RE2& timestampLine() {
  // The groups are optional hours, minutes, two-digit seconds, and the title with its surrounding
  // spaces trimmed; the separator may be a hyphen, an en or em dash, a colon, a pipe, a dot or a
  // closing parenthesis.
  static const RE2 re(R"(^\s*(?:(\d{1,2}):)?(\d{1,2}):(\d{2})\s*(?:[-–—:|.)]\s*)?(.+?)\s*$)");
  return re;
}

}  // namespace

std::vector<Chapter> ChaptersFromDescription(const std::string& description) {
  std::vector<Chapter> out;
  size_t pos = 0;
  // Using `<=` lets the last line run even when the text does not end with a newline; an empty
  // description is read as one empty line, which matches nothing.
  while (pos <= description.size()) {
    size_t end = description.find('\n', pos);
    if (end == std::string::npos) end = description.size();
    std::string line = description.substr(pos, end - pos);
    pos = end + 1;
    std::string h, m, s, title;
    if (!RE2::FullMatch(line, timestampLine(), &h, &m, &s, &title)) continue;
    int mins = std::stoi(m), secs = std::stoi(s);
    // Minutes over 59 are refused only when hours are given, so "75:00" means 4500 seconds while
    // "1:75:00" is skipped.
    if (secs > 59 || (!h.empty() && mins > 59)) continue;
    // Example: "1:02:03" gives 3600 + 120 + 3 = 3723.
    double start = (h.empty() ? 0 : std::stoi(h) * 3600.0) + mins * 60.0 + secs;
    // A single time that does not rise past the previous one discards the whole list, not just
    // that line.
    if (!out.empty() && start <= out.back().start) return {};
    out.push_back({start, title});
  }
  if (out.size() < 2 || out.front().start != 0) return {};
  return out;
}

std::string UploadDate(const std::string& text) {
  static const RE2 iso(R"((\d{4})-(\d{2})-(\d{2})(?:[T ].*)?)");
  static const RE2 compact(R"((\d{4})(\d{2})(\d{2}))");
  static const RE2 epoch(R"(\d{9,11})");
  std::string y, m, d;
  // Both patterns must match the whole text, so the ISO form accepts anything after a 'T' or a
  // space but nothing else after the day; the digits are passed on as written.
  if (RE2::FullMatch(text, iso, &y, &m, &d) || RE2::FullMatch(text, compact, &y, &m, &d)) {
    return y + "-" + m + "-" + d;
  }
  // Only nine to eleven digits are read as seconds, so an eight-digit text is always taken as the
  // compact form.
  if (RE2::FullMatch(text, epoch)) return UploadDateFromEpoch(std::stoll(text));
  return {};
}

std::string UploadDateFromEpoch(int64_t seconds) {
  // Zero and negative values give an empty date.
  if (seconds <= 0) return {};
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  int64_t z = seconds / 86400 + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so its last two values become January and February, which belong
  // to the next year; that is why y adds one when m <= 2.
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                static_cast<long long>(d));
  return buf;
}

std::optional<nlohmann::json> EmbeddedJSON(const std::string& text, const std::string& key) {
  // The key must be followed directly by the colon, and only its first occurrence is tried, even
  // if a later one holds a usable value.
  const std::string mark = "\"" + key + "\":";
  size_t at = text.find(mark);
  if (at == std::string::npos) return std::nullopt;
  size_t begin = at + mark.size();
  while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  if (begin >= text.size()) return std::nullopt;
  // The value's end: the bracket that closes the first one, strings skipped.
  size_t end = begin;
  if (text[begin] == '[' || text[begin] == '{') {
    int depth = 0;
    bool in_string = false;
    for (; end < text.size(); ++end) {
      char c = text[end];
      if (in_string) {
        if (c == '\\')
          ++end;
        else if (c == '"')
          in_string = false;
        continue;
      }
      if (c == '"')
        in_string = true;
      else if ((c == '[' || c == '{') && ++depth > kMaxJSONDepth)
        return std::nullopt;  // as deep as no answer is: each level would cost memory
      else if ((c == ']' || c == '}') && --depth == 0)
        break;
    }
    // Brackets that never close run to the end of the text and give nullopt.
    if (end >= text.size()) return std::nullopt;
    ++end;
  } else if (text[begin] == '"') {
    for (end = begin + 1; end < text.size() && text[end] != '"'; ++end) {
      if (text[end] == '\\') ++end;
    }
    if (end >= text.size()) return std::nullopt;
    ++end;
  } else {
    return std::nullopt;
  }
  // The parse does not throw; if the text between the bounds is not valid JSON, it is discarded
  // and the result is nullopt.
  auto v = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(begin),
                                 text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<std::string> EmbeddedJSONString(const std::string& text, const std::string& key) {
  auto v = EmbeddedJSON(text, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string StringMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool BoolMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace korvel::extract
