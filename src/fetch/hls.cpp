#include "fetch/hls.h"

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
  static const Patterns* p = new Patterns();  // compiled once, read-only afterwards
  return *p;
}

int64_t toInt(const std::string& digits) {
  int64_t v = 0;
  for (char c : digits) {
    if (v > (INT64_MAX - 9) / 10) return v;  // absurdly long numbers saturate instead of overflowing
    v = v * 10 + (c - '0');
  }
  return v;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::string resolve(const std::string& base, const std::string& ref) {
  std::string r = TrimASCIISpace(ref);
  if (base.empty()) return r;
  CURLU* u = curl_url();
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

  size_t pos = 0;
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
      pending = std::move(v);
    } else if (startsWith(line, "#EXT-X-MAP:")) {
      std::string uri;
      if (RE2::PartialMatch(line, p.uri, &uri)) pl.media.init_url = resolve(base_url, uri);
    } else if (startsWith(line, "#")) {
      // other tags and comments carry no meaning here
    } else {
      std::string abs = resolve(base_url, line);
      if (pending) {
        pending->url = std::move(abs);
        pl.variants.push_back(std::move(*pending));
        pending.reset();
      } else {
        pl.media.segments.push_back(std::move(abs));
      }
    }
    if (nl == text.size()) break;
  }
  if (pl.is_master || !pl.media.segments.empty()) return pl;
  return Error("empty or unrecognized m3u8 playlist");
}

Result<FetchedPlaylist> FetchPlaylist(const CancelToken& ctx, const std::string& url, const std::string& referer) {
  KV_ASSIGN_OR_RETURN(std::string body, GetBytes(ctx, url, referer));
  // The address as requested is the base, not the one after redirects; an
  // address that does not parse gives no base.
  std::string base;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK) base = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  KV_ASSIGN_OR_RETURN(Playlist pl, ParseM3U8(body, base));
  return FetchedPlaylist{std::move(pl), base.empty() ? url : base};
}

std::pair<Variant, bool> BestVariant(const std::vector<Variant>& variants, int64_t max_height) {
  if (variants.empty()) return {Variant{}, false};
  const Variant* best = nullptr;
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
    for (const auto& v : variants) {
      if (best == nullptr || v.height > best->height || (v.height == best->height && v.bandwidth > best->bandwidth)) {
        best = &v;
      }
    }
  }
  return {*best, true};
}

}  // namespace korvel::fetch
