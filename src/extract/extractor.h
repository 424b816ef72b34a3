#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/model.h"
#include "extract/service.h"
#include "extract/url.h"
#include "fetch/hls.h"

namespace korvel::extract {

// A reader of one service's pages. Implementations are stateless; one
// instance of each lives in the registry and may serve any number of threads.
class Extractor {
 public:
  virtual ~Extractor() = default;
  virtual Result<Extraction> Extract(const CancelToken& ctx, const std::string& url) const = 0;
  // Whether this reader takes the link: its service claims it (Claims), and
  // a reader may ask more of it.
  virtual bool Matches(const ParsedURL& url) const = 0;
  virtual std::string Name() const = 0;

 protected:
  // Whether the service named Name() claims the link.
  bool Claimed(const ParsedURL& url) const;
};

// The registry: the built-in readers of Services(), in the same order (Rutube,
// OK, VK audio, VK video). Filled on first use; read-only afterwards.
const std::vector<std::unique_ptr<Extractor>>& Registry();
// Appends an extractor. Only for start-up, before any lookup runs.
void Register(std::unique_ptr<Extractor> extractor);

// The first registered extractor that claims the URL, or
// "bad url: ..." / "unsupported url / platform: <host>".
Result<const Extractor*> For(const std::string& raw_url);

// The link read by its extractor (For, then Extract), with the texts that
// came from the service cleaned once, here: bytes that are not UTF-8 are
// replaced, so titles reach files, records and the page intact.
Result<Extraction> ExtractLink(const CancelToken& ctx, const std::string& url);

// True when `host` is one of the domains or a subdomain of one.
// Byte-for-byte: no case folding.
bool hostIn(const std::string& host, const std::vector<std::string>& domains);
// hostIn for the URL's host name.
bool matchHost(const ParsedURL& url, const std::vector<std::string>& domains);
// True when `host` ends with "." + `domain`.
bool hasDomainSuffix(const std::string& host, const std::string& domain);

// Quality name from a resolution, judged by its long side.
std::string VideoTier(int64_t width, int64_t height);
// Quality name from a bare height.
std::string VideoFormatID(int64_t height);

// One source per quality of a master playlist: variants without a height are
// skipped; within a quality the highest bandwidth wins (the first on a tie).
std::vector<Source> SourcesFromHLSMaster(const std::vector<fetch::Variant>& variants);

std::string orDefault(const std::string& text, const std::string& fallback);

// Source shapes shared by the extractors.
Source ProgressiveSource(int64_t height, std::string url);
Source ManifestSource(std::string url);  // "v1080", height 1080

}  // namespace korvel::extract
