/*
 * Parses M3U8 text line by line into a Playlist. Master lines build variants and renditions; media
 * lines build segments, each getting its key index, sequence number and byte range from the tags
 * that came before it. Relative URIs are resolved against a base with libcurl's URL API, and
 * FetchPlaylist downloads the text and supplies that base. AudioRenditionFor, BestVariant and
 * CheckDownloadable then pick from, or check, a parsed playlist.
 */
#include "fetch/hls.h"

#include <map>
#include <optional>

#include <curl/curl.h>
#include <re2/re2.h>

#include "core/text.h"
#include "fetch/client.h"

namespace korvel::fetch {

namespace {

struct Patterns {
  RE2 resolution{R"re(RESOLUTION=(\d+)x(\d+))re"};
  RE2 bandwidth{R"re(BANDWIDTH=(\d+))re"};
  RE2 codecs{R"re(CODECS="([^"]*)")re"};
  RE2 uri{R"re(URI="([^"]+)")re"};
};

const Patterns& patterns() {
  // Allocated once and never freed, so the reference stays valid for the whole life of the
  // process.
  static const Patterns* p = new Patterns();  // compiled once, read-only afterwards
  return *p;
}

// Callers pass only text already checked as digits, by allDigits or a \d+ capture.
int64_t toInt(const std::string& digits) {
  int64_t v = 0;
  for (char c : digits) {
    // An absurdly long number stops growing here (its further digits are
    // dropped) rather than overflowing; what it is added to stays in range too.
    if (v > (INT64_MAX - 9) / 10) return v;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The attribute list after a tag's colon: NAME=value pairs, where a value may
// be a quoted string holding commas. Quotes are dropped.
std::map<std::string, std::string> attributes(const std::string& line) {
  std::map<std::string, std::string> out;
  size_t i = line.find(':');
  if (i == std::string::npos) return out;
  ++i;
  while (i < line.size()) {
    size_t eq = line.find('=', i);
    if (eq == std::string::npos) break;
    std::string name = TrimASCIISpace(line.substr(i, eq - i));
    std::string value;
    i = eq + 1;
    // For CODECS="a,b",BANDWIDTH=1 the comma inside the quotes stays in the value "a,b", and
    // BANDWIDTH is read next.
    if (i < line.size() && line[i] == '"') {
      size_t close = line.find('"', i + 1);
      // An unclosed quote takes the rest of the line as the value.
      if (close == std::string::npos) close = line.size();
      value = line.substr(i + 1, close - i - 1);
      i = close + 1;
      size_t comma = line.find(',', i);
      // Anything between the closing quote and the next comma is dropped.
      i = comma == std::string::npos ? line.size() : comma + 1;
    } else {
      size_t comma = line.find(',', i);
      if (comma == std::string::npos) comma = line.size();
      value = TrimASCIISpace(line.substr(i, comma - i));
      i = comma + 1;
    }
    // A repeated name keeps its last value.
    out[name] = std::move(value);
  }
  return out;
}

bool allDigits(const std::string& s) {
  // An empty string fails, so "1000@" and "" are rejected.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "<length>[@<offset>]"; `has_offset` tells whether the offset was written.
bool parseByteRange(const std::string& text, ByteRange* r, bool* has_offset) {
  // "1000@200" gives length 1000, offset 200, has_offset true; "1000" gives offset 0 and
  // has_offset false.
  size_t at = text.find('@');
  std::string len = text.substr(0, at);
  std::string off = at == std::string::npos ? "" : text.substr(at + 1);
  if (!allDigits(len) || (at != std::string::npos && !allDigits(off))) return false;
  r->length = toInt(len);
  r->offset = off.empty() ? 0 : toInt(off);
  *has_offset = at != std::string::npos;
  return r->length <= INT64_MAX / 2 && r->offset <= INT64_MAX / 2;  // so that offset + length never overflows
}

// "0x" and up to 32 hexadecimal digits, as 16 bytes (big-endian, zeros in front).
bool parseIV(const std::string& text, std::string* iv) {
  // The accepted length is "0x" plus 1 to 32 digits.
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X') || text.size() > 34) return false;
  // Left-padded to 32 digits: "0x1" becomes 31 zeros and "1", which ends up as a last byte of 1.
  std::string digits(32 - (text.size() - 2), '0');
  digits += text.substr(2);
  iv->assign(16, '\0');
  // Each pair of digits fills one byte, the even-indexed digit giving the high nibble.
  for (size_t k = 0; k < 32; ++k) {
    char c = digits[k];
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) return false;
    (*iv)[k / 2] = static_cast<char>((*iv)[k / 2] | (k % 2 == 0 ? v << 4 : v));
  }
  return true;
}

}  // namespace

std::string resolve(const std::string& base, const std::string& ref) {
  std::string r = TrimASCIISpace(ref);
  // With no base, the trimmed reference is returned as it stands.
  if (base.empty()) return r;
  CURLU* u = curl_url();
  // If either URL fails to parse, the trimmed reference is returned unchanged.
  std::string out = r;
  // The base must be absolute; the reference is applied to it as RFC 3986 says.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK) out = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  return out;
}

Result<Playlist> ParseM3U8(const std::string& text, const std::string& base_url) {
  const Patterns& p = patterns();
  Playlist pl;
  std::optional<Variant> pending;
  // Media playlist state: the tags seen so far that apply to the next segment.
  bool has_header = false, ended = false;
  int64_t first_sequence = 0;
  int key = -1;
  std::optional<ByteRange> range;
  bool range_has_offset = false;

  size_t pos = 0;
  // The <= lets a last line without a trailing newline still be read.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string raw = text.substr(pos, nl - pos);
    pos = nl + 1;
    // CR LF becomes LF; a lone CR stays part of the line.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string line = TrimASCIISpace(raw);
    if (line.empty()) {
      if (nl == text.size()) break;
      continue;
    }
    if (startsWith(line, "#EXT-X-STREAM-INF:")) {
      pl.is_master = true;
      Variant v;
      std::string w, h, bw, codecs;
      if (RE2::PartialMatch(line, p.resolution, &w, &h)) {
        v.width = toInt(w);
        v.height = toInt(h);
      }
      if (RE2::PartialMatch(line, p.bandwidth, &bw)) v.bandwidth = toInt(bw);
      if (RE2::PartialMatch(line, p.codecs, &codecs)) v.codecs = codecs;
      auto attrs = attributes(line);
      if (auto a = attrs.find("AUDIO"); a != attrs.end()) v.audio_group = a->second;
      // The variant waits for the next URI line; a second STREAM-INF before that line replaces it.
      pending = std::move(v);
    } else if (startsWith(line, "#EXT-X-MAP:")) {
      std::string uri;
      if (RE2::PartialMatch(line, p.uri, &uri)) {
        pl.media.init_url = resolve(base_url, uri);
        // Reset before BYTERANGE is read, so a MAP without BYTERANGE gets a default range rather
        // than an earlier one.
        pl.media.init_range = ByteRange{};
        // The init segment takes the key in force when its MAP tag appears.
        pl.media.init_key = key;
        auto attrs = attributes(line);
        bool has_offset = false;
        if (auto br = attrs.find("BYTERANGE");
            br != attrs.end() && !parseByteRange(br->second, &pl.media.init_range, &has_offset)) {
          return Error("EXT-X-MAP: bad BYTERANGE \"" + br->second + "\"");
        }
      }
    } else if (line == "#EXTM3U") {
      has_header = true;
    } else if (line == "#EXT-X-ENDLIST" || line == "#EXT-X-PLAYLIST-TYPE:VOD") {
      ended = true;  // a VOD playlist does not change, even without the end tag
    } else if (startsWith(line, "#EXT-X-MEDIA-SEQUENCE:")) {
      // 22 is the length of "#EXT-X-MEDIA-SEQUENCE:"; 17 below is the length of
      // "#EXT-X-BYTERANGE:".
      std::string n = TrimASCIISpace(line.substr(22));
      if (!allDigits(n)) return Error("EXT-X-MEDIA-SEQUENCE: bad number \"" + n + "\"");
      first_sequence = toInt(n);
    } else if (startsWith(line, "#EXT-X-BYTERANGE:")) {
      ByteRange r;
      if (!parseByteRange(TrimASCIISpace(line.substr(17)), &r, &range_has_offset)) {
        return Error("EXT-X-BYTERANGE: bad range \"" + line.substr(17) + "\"");
      }
      // The range applies only to the next segment line; it is cleared once that line takes it.
      range = r;
    } else if (startsWith(line, "#EXT-X-KEY:")) {
      auto attrs = attributes(line);
      // A missing METHOD gives an empty string, which CheckDownloadable later rejects.
      const std::string method = attrs["METHOD"];
      if (method == "NONE") {
        key = -1;
      } else {
        SegmentKey k{.method = method, .url = attrs.count("URI") ? resolve(base_url, attrs["URI"]) : ""};
        if (attrs.count("IV") && !parseIV(attrs["IV"], &k.iv)) {
          return Error("EXT-X-KEY: IV \"" + attrs["IV"] + "\" is not a 128-bit hexadecimal number");
        }
        // A key repeated tag after tag (one per segment) is one key.
        if (pl.media.keys.empty() || !(pl.media.keys.back() == k)) pl.media.keys.push_back(std::move(k));
        // Segments that follow point at this key by index until the next KEY tag.
        key = static_cast<int>(pl.media.keys.size()) - 1;
      }
    } else if (startsWith(line, "#EXT-X-MEDIA:")) {
      auto attrs = attributes(line);
      Rendition r{.type = attrs["TYPE"], .group_id = attrs["GROUP-ID"], .name = attrs["NAME"]};
      if (attrs.count("URI")) r.url = resolve(base_url, attrs["URI"]);
      r.is_default = attrs["DEFAULT"] == "YES";
      pl.renditions.push_back(std::move(r));
    } else if (startsWith(line, "#")) {
      // other tags and comments carry no meaning here
    } else {
      // Variants and segments share one cap.
      if (pl.variants.size() + pl.media.segments.size() >= kMaxPlaylistEntries) {
        return Error("m3u8 playlist has more than " + std::to_string(kMaxPlaylistEntries) + " entries");
      }
      std::string abs = resolve(base_url, line);
      // A URI line after STREAM-INF names a variant; any other URI line is a segment.
      if (pending) {
        pending->url = std::move(abs);
        pl.variants.push_back(std::move(*pending));
        pending.reset();
      } else {
        // With MEDIA-SEQUENCE:100, the third segment gets sequence 102.
        SegmentInfo info{.key = key, .sequence = first_sequence + static_cast<int64_t>(pl.media.segments.size())};
        if (range) {
          info.range = *range;
          if (!range_has_offset) {
            // The range goes on from the previous segment's, which must be of the same file.
            if (pl.media.segments.empty() || pl.media.segments.back() != abs || pl.media.info.back().range.whole()) {
              return Error("EXT-X-BYTERANGE without an offset follows no range of the same file");
            }
            const ByteRange& prev = pl.media.info.back().range;
            // A previous range of 1000@0 followed by BYTERANGE:500 gives 500@1000.
            info.range.offset = prev.offset + prev.length;
            if (info.range.offset > INT64_MAX / 2) return Error("EXT-X-BYTERANGE: offset out of range");
          }
          range.reset();
        }
        pl.media.segments.push_back(std::move(abs));
        pl.media.info.push_back(info);
      }
    }
    if (nl == text.size()) break;
  }
  // A playlist without #EXTM3U is never marked live.
  if (!pl.is_master && !pl.media.segments.empty()) pl.media.live = has_header && !ended;
  if (pl.is_master || !pl.media.segments.empty()) return pl;
  return Error("empty or unrecognized m3u8 playlist");
}

// A DEFAULT=YES rendition wins; otherwise the first matching one is used, skipping any without a
// URI.
const Rendition* AudioRenditionFor(const Playlist& master, const Variant& v) {
  if (v.audio_group.empty()) return nullptr;
  const Rendition* found = nullptr;
  for (const auto& r : master.renditions) {
    if (r.type != "AUDIO" || r.group_id != v.audio_group || r.url.empty()) continue;
    if (r.is_default) return &r;
    if (found == nullptr) found = &r;
  }
  return found;
}

Status CheckDownloadable(const MediaPlaylist& media) {
  // Every key must be AES-128 and have a URI; any other method fails.
  if (media.live) return Error(kLiveRefused);
  for (const auto& k : media.keys) {
    if (k.method.empty()) return Error("EXT-X-KEY without METHOD");
    if (k.method != "AES-128") return Error("шифрование " + k.method + " не поддерживается");
    if (k.url.empty()) return Error("EXT-X-KEY: METHOD=AES-128 without a key URI");
  }
  return Ok();
}

Result<FetchedPlaylist> FetchPlaylist(const CancelToken& ctx, const std::string& url, const std::string& referer) {
  KV_ASSIGN_OR_RETURN(std::string body, GetBytes(ctx, url, referer, kMaxPlaylistBytes));
  // The address as requested is the base, not the one after redirects; an
  // address that does not parse gives no base.
  std::string base;
  CURLU* u = curl_url();
  // The requested URL in curl's normalized form becomes the base for relative URIs.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK) base = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  KV_ASSIGN_OR_RETURN(Playlist pl, ParseM3U8(body, base));
  // When the URL does not parse, the raw URL is returned as the base.
  return FetchedPlaylist{std::move(pl), base.empty() ? url : base};
}

std::pair<Variant, bool> BestVariant(const std::vector<Variant>& variants, int64_t max_height) {
  if (variants.empty()) return {Variant{}, false};
  const Variant* best = nullptr;
  // With heights 360, 720 and 1080, a cap of 800 picks 720 and a cap of 200 picks 360; among equal
  // heights the first one is kept.
  if (max_height > 0) {
    for (const auto& v : variants) {
      if (v.height <= max_height && (best == nullptr || v.height > best->height)) best = &v;
    }
    if (best == nullptr) {
      for (const auto& v : variants) {
        if (best == nullptr || v.height < best->height) best = &v;
      }
    }
  } else {
    // Without a cap, the tallest variant is chosen, and a tie goes to the higher bandwidth.
    for (const auto& v : variants) {
      if (best == nullptr || v.height > best->height || (v.height == best->height && v.bandwidth > best->bandwidth)) {
        best = &v;
      }
    }
  }
  // best is never null here, because the list is not empty.
  return {*best, true};
}

}  // namespace korvel::fetch
