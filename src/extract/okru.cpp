/*
 * Reads an OK video page into an Extraction. The player's data-options attribute is found and
 * HTML-decoded, then parsed as JSON; its flashvars.metadata string is parsed again as a second
 * JSON document. readMetadata reads that document strictly into OKMetadata, and readFacts adds the
 * author and subtitles leniently. ParseOKPage turns named qualities into progressive sources and
 * the HLS manifest into one more source, and OKService puts this reader and its canonical-link
 * function into the service table.
 */
#include "extract/okru_internal.h"

#include <algorithm>
#include <map>
#include <optional>

#include <re2/re2.h>

#include "core/text.h"
#include "extract/extractor.h"
#include "extract/facts.h"
#include "extract/json_read.h"
#include "fetch/client.h"

namespace korvel::extract {

namespace {

constexpr const char* kOKHost = "ok.ru";
constexpr const char* kOKLongHost = "odnoklassniki.ru";
constexpr const char* kOKRoot = "https://ok.ru/";

// OK quality names and the heights they stand for.
const std::map<std::string, int64_t>& qualityHeights() {
  // Names are looked up after ASCII lowercasing; a stream whose name is not in this table is
  // dropped.
  static const std::map<std::string, int64_t> table{
      {"mobile", 144}, {"lowest", 240}, {"low", 360},   {"sd", 480},
      {"hd", 720},     {"full", 1080},  {"quad", 1440}, {"ultra", 2160},
  };
  return table;
}

const RE2& optionsPattern() {
  static const RE2 re(R"re(data-options="([^"]+)")re", [] {
    RE2::Options o;
    // Latin-1 lets the pattern match whatever bytes the page holds, even when they are not valid
    // UTF-8; only the first data-options attribute is captured.
    o.set_encoding(RE2::Options::EncodingLatin1);  // byte by byte, as the page came
    return o;
  }());
  return re;
}

struct OKMetadata {
  std::string title;
  std::string movie_poster;
  std::string poster;
  std::vector<std::pair<std::string, std::string>> videos;  // name, url
  std::string hls_manifest_url;
  std::string author;
  std::vector<SubtitleTrack> subtitles;
};

// Author and subtitle tracks: read when present and well formed, else skipped.
void readFacts(const nlohmann::json& doc, OKMetadata& m) {
  if (!doc.is_object()) return;
  // A missing author, an author that is not an object, or a name that is not a string leaves
  // author empty.
  if (auto a = doc.find("author"); a != doc.end()) m.author = StringMember(*a, "name");
  auto tracks = doc.find("subtitleTracks");
  if (tracks == doc.end() || !tracks->is_array()) return;
  for (const auto& t : *tracks) {
    SubtitleTrack s{.lang = StringMember(t, "language"),
                    .label = StringMember(t, "title"),
                    .url = StringMember(t, "url"),
                    .automatic = BoolMember(t, "isAuto")};
    // Tracks without a language or a url are dropped.
    if (!s.lang.empty() && !s.url.empty()) m.subtitles.push_back(std::move(s));
  }
}

Status readMetadata(const nlohmann::json& doc, OKMetadata& m) {
  KV_TRY(ExpectObject(doc, "metadata"));
  // A null metadata document is accepted and leaves every field empty, which later ends in "no
  // playable streams".
  if (doc.is_null()) return Ok();
  auto movie = ReadObject(doc, "movie");
  if (!movie.ok()) return movie.take_error();
  if (*movie != nullptr) {
    KV_TRY(ReadString(**movie, "title", m.title));
    KV_TRY(ReadString(**movie, "poster", m.movie_poster));
  }
  KV_TRY(ReadString(doc, "poster", m.poster));
  auto videos = ReadArray(doc, "videos");
  if (!videos.ok()) return videos.take_error();
  if (*videos != nullptr) {
    for (const auto& v : **videos) {
      // Null entries pass ExpectObject and add an empty name and url pair, which the source loop
      // then skips.
      KV_TRY(ExpectObject(v, "video"));
      std::string name;
      std::string url;
      if (v.is_object()) {
        KV_TRY(ReadString(v, "name", name));
        KV_TRY(ReadString(v, "url", url));
      }
      m.videos.emplace_back(std::move(name), std::move(url));
    }
  }
  KV_TRY(ReadString(doc, "hlsManifestUrl", m.hls_manifest_url));
  // It runs last and cannot fail, so a malformed author or track never rejects an otherwise
  // readable page.
  readFacts(doc, m);
  return Ok();
}

class OKExtractor : public Extractor {
 public:
  std::string Name() const override { return "ok"; }
  bool Matches(const ParsedURL& url) const override { return Claimed(url); }

  Result<Extraction> Extract(const CancelToken& ctx, const std::string& url) const override {
    auto page = fetch::GetBytes(ctx, url, kOKRoot);
    if (!page.ok()) return Error::Wrap("ok: fetch page: ", page.take_error());
    return ParseOKPage(*page);
  }
};

std::optional<std::string> canonicalLink(const std::string& link) {
  static const RE2 id(R"((?i)/video/(\d+))");
  std::string number;
  // The match ignores case and is not anchored: the first "/video/" followed by digits anywhere in
  // the link gives the number, and the host, query and fragment are dropped when the link is
  // rebuilt on ok.ru.
  if (!RE2::PartialMatch(link, id, &number)) return std::nullopt;
  return std::string("https://") + kOKHost + "/video/" + number;
}

}  // namespace

Result<Extraction> ParseOKPage(const std::string& page) {
  std::string raw;
  // A page without the attribute is reported as Private.
  if (!RE2::PartialMatch(page, optionsPattern(), &raw)) {
    return Error("ok: player options not found (private or login required)", ErrorKind::Private);
  }
  std::string optionsText = DecodeHTMLAttribute(raw);
  // The attribute is decoded first because the JSON inside it arrives with HTML character
  // references.
  auto options = ParseJSON(optionsText);
  if (!options.ok()) return Error::Wrap("ok: decode options: ", options.take_error());
  std::string metadataText;
  {
    Status st = ExpectObject(*options, "player options");
    if (st.ok() && options->is_object()) {
      auto flashvars = ReadObject(*options, "flashvars");
      if (!flashvars.ok()) {
        st = flashvars.take_error();
      } else if (*flashvars != nullptr) {
        st = ReadString(**flashvars, "metadata", metadataText);
      }
    }
    if (!st.ok()) return Error::Wrap("ok: decode options: ", st.take_error());
  }
  // The metadata is JSON text carried inside a string; when flashvars or metadata is absent, or
  // the options are null, the text stays empty and ParseJSON refuses it, so the page fails here.
  auto metadataDoc = ParseJSON(metadataText);
  if (!metadataDoc.ok()) return Error::Wrap("ok: decode metadata: ", metadataDoc.take_error());
  OKMetadata meta;
  if (auto st = readMetadata(*metadataDoc, meta); !st.ok())
    return Error::Wrap("ok: decode metadata: ", st.take_error());

  std::vector<Source> sources;
  for (const auto& [name, url] : meta.videos) {
    auto it = qualityHeights().find(ToLowerASCII(name));
    if (it == qualityHeights().end() || url.empty()) continue;
    sources.push_back(ProgressiveSource(it->second, url));
  }
  // The manifest goes after the progressive streams, and either kind alone is enough.
  if (!meta.hls_manifest_url.empty()) sources.push_back(ManifestSource(meta.hls_manifest_url));
  if (sources.empty()) return Error("ok: no playable streams");

  Extraction e;
  e.platform = "ok";
  e.title = orDefault(meta.title, "OK видео");
  // The movie's own poster is preferred, then the document-level poster; the poster field copies
  // the same choice.
  e.thumbnail = orDefault(meta.movie_poster, meta.poster);
  e.has_audio = true;
  e.sources = std::move(sources);
  e.author = meta.author;
  e.poster = e.thumbnail;
  e.subtitles = std::move(meta.subtitles);
  return e;
}

Service OKService() {
  // Claims matches these hosts as domains or subdomains, while the extra mark lets
  // RecogniseService find the long name as a substring under any zone.
  return {
      .id = "ok",
      .label = "OK",
      .hosts = {kOKHost, kOKLongHost},
      .other_marks = {"odnoklassniki"},  // the long name in any zone
      .referer = kOKRoot,
      .ytdlp = true,
      .canonical_link = canonicalLink,
      .new_extractor = [] { return std::unique_ptr<Extractor>(std::make_unique<OKExtractor>()); },
  };
}

}  // namespace korvel::extract
