/*
 * Reads a VK video's streams and facts by asking VK's player interface and scanning its answer
 * with regular expressions. Extract takes the video id, the embed hash and the list value from the
 * link, builds the player address with VKPlayerURL, fetches it through VKGet and hands the body to
 * ParseVKPlayer. ParseVKPlayer collects progressive files by height, the HLS manifest, the title
 * and the poster, then readVKFacts adds author, date, subtitles and chapters. unescapeJSONURL and
 * decodeUnicodeEscapes undo the answer's string escapes. canonicalLink folds clips and plain or
 * embedded video links into one form, and VKVideoService joins the reader, VK's hosts and that
 * rule.
 */
#include "extract/vkvideo_internal.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>

#include <re2/re2.h>

#include "core/text.h"
#include "extract/extractor.h"
#include "extract/facts.h"
#include "extract/url.h"

namespace korvel::extract {

namespace {

// The answer is matched byte by byte, so stray invalid UTF-8 in it neither
// hides a match nor stops one.
RE2::Options bytewise() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

const RE2& idPattern() {
  // Captures owner and number; "video-123_456" gives "-123" and "456".
  static const RE2 re(R"(video(-?\d+)_(\d+))");
  return re;
}
// The embedded player's link: video_ext.php?oid=<owner>&id=<number>[&hash=<h>].
const RE2& embedPattern() {
  static const RE2 re(R"((?i)video_ext\.php\?)");
  return re;
}
const RE2& embedOwnerPattern() {
  // The value must end at "&", "#" or the text's end, so "oid=12x" gives no owner.
  static const RE2 re(R"([?&]oid=(-?\d+)(?:&|#|$))");
  return re;
}
const RE2& embedNumberPattern() {
  static const RE2 re(R"([?&]id=(\d+)(?:&|#|$))");
  return re;
}
const RE2& embedHashPattern() {
  static const RE2 re(R"([?&]hash=([0-9A-Za-z]+)(?:&|#|$))");
  return re;
}
// The "list" of a link opened from a list or a private feed; some videos play only with it.
const RE2& listPattern() {
  static const RE2 re(R"([?&]list=([0-9A-Za-z_-]+)(?:&|#|$))");
  return re;
}
const RE2& filePattern() {
  // Captures the height digits and the still-escaped address of each progressive file, e.g.
  // "url720":"https:\/\/..." gives "720".
  static const RE2 re(R"re("url(\d+)":"(https:[^"]+)")re", bytewise());
  return re;
}
const RE2& hlsPattern() {
  static const RE2 re(R"re("hls":"(https:[^"]+)")re", bytewise());
  return re;
}
const RE2& titlePattern() {
  static const RE2 re(R"re("md_title":"([^"]*)")re", bytewise());
  return re;
}
const RE2& posterPattern() {
  static const RE2 re(R"re("jpg":"(https:[^"]+)")re", bytewise());
  return re;
}

// Scans left to right and replaces non-overlapping hits; inserted text is not scanned again.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

class VKVideoExtractor : public Extractor {
 public:
  std::string Name() const override { return "vk_video"; }

  bool Matches(const ParsedURL& url) const override {
    // VK's own video site carries nothing else; on VK itself only a video's
    // address is this reader's.
    if (!Claimed(url)) return false;
    // On vkvideo.ru every claimed link is taken. Elsewhere the path must name a video and yield an
    // id, and the query is appended after "?" so that "/video_ext.php" with "oid=-1&id=2" still
    // gives "-1_2".
    if (hostIn(ToLowerASCII(url.hostname), {kVKVideoHost})) return true;
    if (url.path.find("video") == std::string::npos) return false;
    return !VKVideoID(url.path + "?" + url.raw_query).empty();
  }

  Result<Extraction> Extract(const CancelToken& ctx, const std::string& url) const override {
    // The same link feeds the id, the embed hash and the list, so an embedded link keeps its hash
    // in the player request.
    std::string id = VKVideoID(url);
    if (id.empty()) return Error("vk_video: id not found");
    auto body = VKGet(ctx, VKPlayerURL(id, VKEmbedHash(url), VKListParam(url)));
    if (!body.ok()) return Error::Wrap("vk_video: fetch player: ", body.take_error());
    return ParseVKPlayer(*body);
  }
};

}  // namespace

std::string unescapeJSONURL(const std::string& text) {
  std::string s = text;
  replaceAll(s, "\\/", "/");
  replaceAll(s, "\\u0026", "&");
  replaceAll(s, "&amp;", "&");
  return s;
}

namespace {

// The four hex digits after "\u" at `i`, or -1.
int32_t escapeAt(const std::string& s, size_t i) {
  // Returns -1 as well when fewer than six characters remain at `i`.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Example: 0x0417 becomes the two bytes 0xD0 0x97.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string decodeUnicodeEscapes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    int32_t cp = escapeAt(text, i);
    // Only the backslash is copied here; the following "u0000" is then copied byte by byte on
    // later passes.
    if (cp < 0 || cp == 0) {
      out += text[i++];
      continue;
    }
    size_t used = 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      int32_t low = escapeAt(text, i + 6);
      if (low < 0xDC00 || low > 0xDFFF) {  // a lone half stays as written
        out += text[i++];
        continue;
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      used = 12;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      out += text[i++];
      continue;
    }
    appendUtf8(out, static_cast<uint32_t>(cp));
    i += used;
  }
  return out;
}

std::string VKVideoID(const std::string& text) {
  std::string owner;
  std::string number;
  // A "video<owner>_<number>" anywhere in the text wins over the embed's oid and id.
  if (RE2::PartialMatch(text, idPattern(), &owner, &number)) return owner + "_" + number;
  if (RE2::PartialMatch(text, embedPattern()) && RE2::PartialMatch(text, embedOwnerPattern(), &owner) &&
      RE2::PartialMatch(text, embedNumberPattern(), &number)) {
    return owner + "_" + number;
  }
  return {};
}

std::string VKEmbedHash(const std::string& text) {
  std::string hash;
  if (!RE2::PartialMatch(text, embedPattern()) || !RE2::PartialMatch(text, embedHashPattern(), &hash)) return {};
  return hash;
}

std::string VKListParam(const std::string& text) {
  std::string list;
  if (!RE2::PartialMatch(text, listPattern(), &list)) return {};
  return list;
}

std::string VKPlayerURL(const std::string& video_id, const std::string& hash, const std::string& list) {
  std::string url = std::string("https://") + kVKHost + "/al_video.php?act=show&al=1&video=" + QueryEscape(video_id);
  // An embedded video's hash opens it to whoever holds the link.
  if (!hash.empty()) url += "&hash=" + QueryEscape(hash);
  if (!list.empty()) url += "&list=" + QueryEscape(list);
  return url;
}

namespace {

// The player's author, date, subtitles ("subs") and chapters ("time_codes"),
// each read as JSON where it sits in the answer; a missing or odd one is skipped.
void readVKFacts(const std::string& body, Extraction& e) {
  // Copies the thumbnail, so it must run after ParseVKPlayer has set it.
  e.poster = e.thumbnail;
  if (auto author = EmbeddedJSONString(body, "md_author")) e.author = *author;
  static const RE2 date(R"re("date":(\d{9,11})[,}])re");
  std::string seconds;
  // Nine to eleven digits followed by "," or "}" are taken as seconds since the epoch.
  if (RE2::PartialMatch(body, date, &seconds)) e.upload_date = UploadDateFromEpoch(std::stoll(seconds));
  if (auto subs = EmbeddedJSON(body, "subs"); subs && subs->is_array()) {
    for (const auto& s : *subs) {
      SubtitleTrack t{
          .lang = StringMember(s, "lang"), .label = StringMember(s, "title"), .url = StringMember(s, "url")};
      if (auto a = s.is_object() ? s.find("is_auto") : s.end(); s.is_object() && a != s.end()) {
        // "is_auto" counts when it is true or a nonzero integer; other types leave the track's
        // default.
        t.automatic = a->is_boolean() ? a->get<bool>() : (a->is_number_integer() && a->get<int64_t>() != 0);
      }
      if (!t.lang.empty() && !t.url.empty()) e.subtitles.push_back(std::move(t));
    }
  }
  if (auto codes = EmbeddedJSON(body, "time_codes"); codes && codes->is_array()) {
    for (const auto& c : *codes) {
      auto time = c.is_object() ? c.find("time") : c.end();
      if (!c.is_object() || time == c.end() || !time->is_number()) continue;
      Chapter ch{.start = time->get<double>(), .title = StringMember(c, "text")};
      // Starts must rise strictly; times 0, 60, 30 drop every chapter rather than keep a wrong
      // order.
      if (!e.chapters.empty() && ch.start <= e.chapters.back().start) {
        e.chapters.clear();
        break;
      }
      e.chapters.push_back(std::move(ch));
    }
  }
}

}  // namespace

Result<Extraction> ParseVKPlayer(const std::string& body) {
  std::vector<Source> sources;
  std::set<std::string> taken;
  re2::StringPiece input(body);
  std::string heightText;
  std::string fileURL;
  // Each match consumes the input up to its end, so every "url<height>" entry is visited once, in
  // answer order.
  while (RE2::FindAndConsume(&input, filePattern(), &heightText, &fileURL)) {
    int64_t height = 0;
    auto [end, ec] = std::from_chars(heightText.data(), heightText.data() + heightText.size(), height);
    // A height too long to be a number is no height at all.
    if (ec != std::errc() || end != heightText.data() + heightText.size() || height == 0) continue;
    std::string id = VideoFormatID(height);
    // Only the first file per format id is kept; a later duplicate height is skipped.
    if (!taken.insert(id).second) continue;
    sources.push_back(ProgressiveSource(height, unescapeJSONURL(fileURL)));
  }
  std::string manifest;
  // At most one manifest is taken, the first "hls" entry, added after the progressive files.
  if (RE2::PartialMatch(body, hlsPattern(), &manifest)) sources.push_back(ManifestSource(unescapeJSONURL(manifest)));
  if (sources.empty()) return Error("vk_video: no streams found (private video or auth required)", ErrorKind::Private);
  // Stable, so sources of equal height keep their order; highest first.
  std::stable_sort(sources.begin(), sources.end(),
                   [](const Source& a, const Source& b) { return a.height > b.height; });

  Extraction e;
  e.platform = "vk_video";
  std::string title;
  // Titles often come with their letters escaped ("\u0417\u0430..."); shown
  // and used as a file name as they are, they would be unreadable.
  if (RE2::PartialMatch(body, titlePattern(), &title)) title = decodeUnicodeEscapes(unescapeJSONURL(title));
  e.title = orDefault(title, "VK видео");
  std::string poster;
  if (RE2::PartialMatch(body, posterPattern(), &poster)) e.thumbnail = unescapeJSONURL(poster);
  e.has_audio = true;
  e.sources = std::move(sources);
  readVKFacts(body, e);
  return e;
}

namespace {

// A clip is a video: both become the plain video link. An embedded player's
// link keeps its hash, which opens the video to whoever holds the link; without
// one it is the plain video too.
std::optional<std::string> canonicalLink(const std::string& link) {
  static const RE2 videoOrClip(R"((?i)(?:video|clip)(-?\d+)_(\d+))");
  const std::string base = std::string("https://") + kVKHost + "/";
  std::string owner;
  std::string number;
  std::string list = VKListParam(link);
  // The embed form is tried first so a hash is never lost to the plain video match.
  if (RE2::PartialMatch(link, embedPattern()) && RE2::PartialMatch(link, embedOwnerPattern(), &owner) &&
      RE2::PartialMatch(link, embedNumberPattern(), &number)) {
    std::string hash;
    if (!RE2::PartialMatch(link, embedHashPattern(), &hash)) {
      return base + "video" + owner + "_" + number + (list.empty() ? "" : "?list=" + list);
    }
    return base + "video_ext.php?oid=" + owner + "&id=" + number + "&hash=" + hash +
           (list.empty() ? "" : "&list=" + list);
  }
  if (RE2::PartialMatch(link, videoOrClip, &owner, &number)) {
    return base + "video" + owner + "_" + number + (list.empty() ? "" : "?list=" + list);
  }
  return std::nullopt;
}

}  // namespace

// Unlike the audio service it sets no sections and lets yt-dlp serve these links.
Service VKVideoService() {
  return {
      .id = "vk_video",
      .label = "VK Видео",
      .hosts = VKServiceHosts(),
      .referer = kVKRoot,
      .ytdlp = true,
      .canonical_link = canonicalLink,
      .new_extractor = [] { return std::unique_ptr<Extractor>(std::make_unique<VKVideoExtractor>()); },
  };
}

}  // namespace korvel::extract
