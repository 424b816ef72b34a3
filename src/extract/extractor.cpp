/*
 * Maps a link to the reader that handles it, and gives readers shared helpers for host matching,
 * quality naming and building sources. Services() is one ordered table; FindService,
 * RecogniseService and ServiceOf search it front to back, so earlier entries win. The registry is
 * built from the same table on first use, and For asks each extractor's Matches in turn.
 * ExtractLink runs For, then Extract, and cleans the service's texts with ValidUTF8 before
 * returning them.
 */
#include "extract/extractor.h"

#include <algorithm>
#include <initializer_list>
#include <map>

#include "core/formats.h"
#include "core/text.h"

namespace korvel::extract {

// Each defined in its service's file.
Service YouTubeService();
Service RutubeService();
Service OKService();
Service VKAudioService();
Service VKVideoService();

// One line per service. The order is the order of recognition: a link that
// mentions two services belongs to the first; VK audio claims VK's music
// section before VK video takes the rest.
const std::vector<Service>& Services() {
  static const std::vector<Service> services{
      YouTubeService(), RutubeService(), OKService(), VKAudioService(), VKVideoService(),
  };
  return services;
}

const Service* FindService(std::string_view id) {
  for (const auto& s : Services()) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

const Service* RecogniseService(std::string_view lowered, std::string_view section_text) {
  auto mentions = [](std::string_view text, const std::vector<std::string>& marks) {
    for (const auto& m : marks) {
      if (text.find(m) != std::string_view::npos) return true;
    }
    return false;
  };
  for (const auto& s : Services()) {
    // A service is a candidate when any of its hosts or other marks occurs anywhere in `lowered`
    // as a plain substring; if it lists sections, `section_text` must also contain one of them, or
    // the search moves on to the next service.
    if (!mentions(lowered, s.hosts) && !mentions(lowered, s.other_marks)) continue;
    if (!s.sections.empty() && !mentions(section_text, s.sections)) continue;
    return &s;
  }
  return nullptr;
}

bool Claims(const Service& service, const ParsedURL& url) {
  // The hostname is lowercased here because hostIn compares byte for byte; the path's section
  // words are still matched in the case they are written in.
  if (!hostIn(ToLowerASCII(url.hostname), service.hosts)) return false;
  if (service.sections.empty()) return true;
  return std::any_of(service.sections.begin(), service.sections.end(),
                     [&](const std::string& word) { return url.path.find(word) != std::string::npos; });
}

const Service* ServiceOf(const ParsedURL& url) {
  for (const auto& s : Services()) {
    if (Claims(s, url)) return &s;
  }
  return nullptr;
}

bool Extractor::Claimed(const ParsedURL& url) const {
  const Service* service = FindService(Name());
  return service != nullptr && Claims(*service, url);
}

namespace {
std::vector<std::unique_ptr<Extractor>>& mutableRegistry() {
  static std::vector<std::unique_ptr<Extractor>> registry = [] {
    std::vector<std::unique_ptr<Extractor>> r;
    for (const auto& s : Services()) {
      // Services without a factory get no built-in extractor, so the registry can be shorter than
      // Services() while keeping its order.
      if (s.new_extractor != nullptr) r.push_back(s.new_extractor());
    }
    return r;
  }();
  return registry;
}
}  // namespace

const std::vector<std::unique_ptr<Extractor>>& Registry() { return mutableRegistry(); }

void Register(std::unique_ptr<Extractor> extractor) { mutableRegistry().push_back(std::move(extractor)); }

Result<const Extractor*> For(const std::string& raw_url) {
  auto parsed = ParseURL(raw_url);
  if (!parsed.ok()) return Error::Wrap(ErrorKind::Unsupported, "bad url: ", parsed.take_error());
  for (const auto& e : Registry()) {
    if (e->Matches(*parsed)) return static_cast<const Extractor*>(e.get());
  }
  return Error("unsupported url / platform: " + parsed->host, ErrorKind::Unsupported);
}

Result<Extraction> ExtractLink(const CancelToken& ctx, const std::string& url) {
  KV_ASSIGN_OR_RETURN(const Extractor* extractor, For(url));
  KV_ASSIGN_OR_RETURN(Extraction ex, extractor->Extract(ctx, url));
  // Only the title, thumbnail, platform and each source's url and codec are cleaned; every other
  // field is returned as Extract set it.
  ex.title = ValidUTF8(ex.title);
  ex.thumbnail = ValidUTF8(ex.thumbnail);
  ex.platform = ValidUTF8(ex.platform);
  for (auto& s : ex.sources) {
    s.url = ValidUTF8(s.url);
    s.codec = ValidUTF8(s.codec);
  }
  return ex;
}

bool hasDomainSuffix(const std::string& host, const std::string& domain) {
  // Example: "m.vk.com" against "vk.com" ends with the domain and has '.' just before it, so true;
  // "myvk.com" also ends with it but has 'y' there, so false; an equal host is false here because
  // it must be strictly longer.
  return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

bool hostIn(const std::string& host, const std::vector<std::string>& domains) {
  return std::any_of(domains.begin(), domains.end(),
                     [&](const std::string& d) { return host == d || hasDomainSuffix(host, d); });
}

bool matchHost(const ParsedURL& url, const std::vector<std::string>& domains) { return hostIn(url.hostname, domains); }

namespace {

// The lowest measure at which each video height of the format table is
// named, tallest first; below the last one a stream is the lowest quality.
struct Step {
  int64_t from;
  int64_t height;
};

std::string videoFormatByStep(int64_t measure, std::initializer_list<Step> steps) {
  int64_t height = KnownFormats().front().height;
  // Steps are tried tallest first and the first threshold reached wins; e.g. a measure of 1920
  // fails 3200 and 2240 and stops at 1600, giving 1080.
  for (const Step& s : steps) {
    if (measure >= s.from) {
      height = s.height;
      break;
    }
  }
  return VideoFormatOfHeight(height)->id;
}

}  // namespace

std::string VideoTier(int64_t width, int64_t height) {
  // The long side decides, so a vertical 1080x1920 stream gets the same name as 1920x1080, and
  // 1280x536 still counts as 720 because 1280 is at least 1100.
  return videoFormatByStep(std::max(width, height),
                           {{3200, 2160}, {2240, 1440}, {1600, 1080}, {1100, 720}, {760, 480}});
}

std::string VideoFormatID(int64_t height) {
  // By height alone the thresholds are lower: 1000 reaches 950 and names 1080, while 400 reaches
  // none and keeps the height of the first entry of KnownFormats().
  return videoFormatByStep(height, {{1800, 2160}, {1240, 1440}, {950, 1080}, {620, 720}, {430, 480}});
}

std::vector<Source> SourcesFromHLSMaster(const std::vector<fetch::Variant>& variants) {
  std::vector<std::string> order;  // qualities in order of first appearance
  // The map holds pointers into `variants` that are valid only during this call; it tracks the
  // best variant per quality, while `order` keeps the output in first-seen order rather than the
  // map's sorted order.
  std::map<std::string, const fetch::Variant*> best;
  for (const auto& v : variants) {
    if (v.height <= 0) continue;
    std::string id = VideoTier(v.width, v.height);
    auto it = best.find(id);
    if (it == best.end()) {
      best[id] = &v;
      order.push_back(id);
    } else if (v.bandwidth > it->second->bandwidth) {
      it->second = &v;
    }
  }
  std::vector<Source> out;
  for (const auto& id : order) {
    const fetch::Variant& v = *best[id];
    Source s;
    s.format_id = id;
    s.kind = "video";
    s.delivery = "hls";
    s.url = v.url;
    s.height = v.height;
    s.bitrate = v.bandwidth;
    s.codec = v.codecs;
    s.has_audio = true;
    out.push_back(std::move(s));
  }
  return out;
}

std::string orDefault(const std::string& text, const std::string& fallback) { return text.empty() ? fallback : text; }

Source ProgressiveSource(int64_t height, std::string url) {
  Source s;
  s.format_id = VideoFormatID(height);
  s.kind = "video";
  s.delivery = "progressive";
  s.url = std::move(url);
  s.height = height;
  s.has_audio = true;
  return s;
}

Source ManifestSource(std::string url) {
  // The id and height both come from the kDefaultFormat entry, whatever the manifest holds; that
  // entry must exist, because FindFormat's result is dereferenced directly.
  const KnownFormat& assumed = *FindFormat(kDefaultFormat);
  Source s;
  s.format_id = assumed.id;
  s.kind = "video";
  s.delivery = "hls";
  s.url = std::move(url);
  s.height = assumed.height;
  s.has_audio = true;
  return s;
}

}  // namespace korvel::extract
