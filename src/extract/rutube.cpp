#include "extract/rutube_internal.h"

#include <re2/re2.h>

#include "core/text.h"
#include "extract/extractor.h"
#include "extract/json_read.h"
#include "fetch/client.h"

namespace korvel::extract {

namespace {

constexpr const char* kRutubeHost = "rutube.ru";
constexpr const char* kRutubeRoot = "https://rutube.ru/";

// The video id: 16 to 40 hex digits after video/, video/private/, shorts/,
// embed/ or play/embed/, in any letter case (pasted links come in capitals too).
const RE2& idPattern() {
  static const RE2 re("(?i)(?:video/private|video|shorts|embed)/([0-9a-f]{16,40})");
  return re;
}
// A private video plays only with its key ("p").
const RE2& privateKeyPattern() {
  static const RE2 re("(?i:video/private/)[0-9a-fA-F]{16,40}/?\\?(?:[^#]*&)?p=([A-Za-z0-9_-]+)(?:&|#|$)");
  return re;
}

// One link per video; a private video's link keeps its key.
std::optional<std::string> canonicalLink(const std::string& link) {
  auto id = RutubeVideoID(link);
  if (!id) return std::nullopt;
  std::string base = std::string("https://") + kRutubeHost + "/video/";
  std::string key = RutubePrivateKey(link);
  if (!key.empty()) return base + "private/" + ToLowerASCII(*id) + "/?p=" + key;
  return base + ToLowerASCII(*id) + "/";
}

std::string trimQuotes(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return s.substr(b, e - b);
}

Status readOptions(const nlohmann::json& doc, RutubeOptions& o) {
  KV_TRY(ExpectObject(doc, "play options"));
  if (doc.is_null()) return Ok();
  KV_TRY(ReadString(doc, "title", o.title));
  KV_TRY(ReadInt64(doc, "duration", o.duration_ms));
  KV_TRY(ReadString(doc, "thumbnail_url", o.thumbnail_url));
  auto balancer = ReadObject(doc, "video_balancer");
  if (!balancer.ok()) return balancer.take_error();
  if (*balancer != nullptr) {
    KV_TRY(ReadString(**balancer, "m3u8", o.m3u8));
    KV_TRY(ReadString(**balancer, "default", o.default_url));
  }
  return Ok();
}

class RutubeExtractor : public Extractor {
 public:
  std::string Name() const override { return "rutube"; }
  bool Matches(const ParsedURL& url) const override { return matchHost(url, {kRutubeHost}); }

  Result<Extraction> Extract(const CancelToken& ctx, const std::string& url) const override {
    auto id = RutubeVideoID(url);
    if (!id) return Error("rutube: video id not found in url");
    auto body = fetch::GetBytes(ctx, RutubeOptionsURL(*id, RutubePrivateKey(url)), kRutubeRoot);
    if (!body.ok()) return Error::Wrap("rutube: play options: ", body.take_error());
    KV_ASSIGN_OR_RETURN(RutubeOptions options, ParseRutubeOptions(*body));
    KV_ASSIGN_OR_RETURN(std::string master, RutubeMasterURL(options));
    auto fetched = fetch::FetchPlaylist(ctx, master, kRutubeRoot);
    if (!fetched.ok()) return Error::Wrap("rutube: master playlist: ", fetched.take_error());
    KV_ASSIGN_OR_RETURN(std::vector<Source> sources, RutubeSources(fetched->playlist, fetched->url));
    return RutubeExtraction(options, std::move(sources));
  }
};

}  // namespace

std::optional<std::string> RutubeVideoID(const std::string& page_url) {
  std::string id;
  if (!RE2::PartialMatch(page_url, idPattern(), &id)) return std::nullopt;
  return id;
}

std::string RutubePrivateKey(const std::string& page_url) {
  std::string key;
  if (!RE2::PartialMatch(page_url, privateKeyPattern(), &key)) return {};
  return key;
}

std::string RutubeOptionsURL(const std::string& video_id, const std::string& private_key) {
  std::string url = std::string("https://") + kRutubeHost + "/api/play/options/" + video_id +
                    "/?no_404=true&referer=" + QueryEscape(kRutubeRoot) + "&pver=v2";
  // The service refuses a private video without its key.
  if (!private_key.empty()) url += "&p=" + QueryEscape(private_key);
  return url;
}

Result<RutubeOptions> ParseRutubeOptions(const std::string& body) {
  auto doc = ParseJSON(body);
  if (!doc.ok()) return Error::Wrap("rutube: decode options: ", doc.take_error());
  RutubeOptions o;
  auto st = readOptions(*doc, o);
  if (!st.ok()) return Error::Wrap("rutube: decode options: ", st.take_error());
  if (doc->is_object()) o.detail = RawMember(body, "detail").value_or("");
  return o;
}

Result<std::string> RutubeMasterURL(const RutubeOptions& options) {
  if (!options.m3u8.empty()) return options.m3u8;
  if (!options.default_url.empty()) return options.default_url;
  std::string detail = trimQuotes(TrimASCIISpace(options.detail));
  if (detail.find("blocking_rule") != std::string::npos) {
    return Error("видео недоступно: заблокировано RuTube (правообладатель/регион)");
  }
  if (detail.empty() || detail == "null") detail = "no HLS master in play options (geo-block / removed?)";
  return Error("rutube: " + detail);
}

Result<std::vector<Source>> RutubeSources(const fetch::Playlist& playlist, const std::string& playlist_url) {
  std::vector<Source> sources;
  if (playlist.is_master) {
    sources = SourcesFromHLSMaster(playlist.variants);
  } else {
    Source s;
    s.format_id = "v720";
    s.kind = "video";
    s.delivery = "hls";
    s.url = playlist_url;
    s.height = 720;
    s.has_audio = true;
    sources.push_back(std::move(s));
  }
  if (sources.empty()) return Error("rutube: no playable variants");
  return sources;
}

Extraction RutubeExtraction(const RutubeOptions& options, std::vector<Source> sources) {
  Extraction e;
  e.platform = "rutube";
  e.title = orDefault(options.title, "RuTube видео");
  e.thumbnail = options.thumbnail_url;
  e.duration = static_cast<double>(options.duration_ms) / 1000.0;
  e.has_audio = true;
  e.sources = std::move(sources);
  return e;
}

Service RutubeService() {
  return {
      .id = "rutube",
      .label = "Rutube",
      .hosts = {kRutubeHost},
      .referer = kRutubeRoot,
      .ytdlp = false,  // Rutube goes the built-in way only
      .canonical_link = canonicalLink,
      .new_extractor = [] { return std::unique_ptr<Extractor>(std::make_unique<RutubeExtractor>()); },
  };
}

}  // namespace korvel::extract
