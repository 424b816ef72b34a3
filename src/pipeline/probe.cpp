/*
 * Turns a page link into a ProbeResult by one of the two ways held in a ProbeWays: the built-in
 * extractor or yt-dlp. Probe chooses by the link's platform. YouTube goes only to yt-dlp. Other
 * platforms try the built-in way first and fall back to yt-dlp only when it fails, the service
 * allows yt-dlp and the program is there. Both ways end in a pure conversion that keeps one video
 * format per distinct format id, with an estimated size when one can be worked out.
 */
#include "pipeline/probe.h"

#include <cstdint>
#include <set>

#include "extract/extractor.h"
#include "pipeline/naming.h"
#include "pipeline/platform.h"

namespace korvel::pipeline {

namespace {
// Bits per second times seconds, in bytes; absurd inputs saturate instead of overflowing.
int64_t approxBytes(int64_t bitrate, double seconds) {
  double bytes = static_cast<double>(bitrate) * seconds / 8;
  // The negated comparison also sends NaN here. 9.2e18 lies just below INT64_MAX, so the cast
  // below cannot overflow.
  if (!(bytes < 9.2e18)) return INT64_MAX;
  return static_cast<int64_t>(bytes);
}
}  // namespace

ProbeWays DefaultProbeWays() {
  ProbeWays w;
  w.native = probeNative;
  w.ytdlp_available = tools::ytdlp::Available;
  w.ytdlp_probe = tools::ytdlp::Probe;
  return w;
}

Result<ProbeResult> Probe(const CancelToken& ctx, const std::string& url) {
  // Built once on the first call and reused after that; C++ makes this initialization thread-safe.
  static const ProbeWays ways = DefaultProbeWays();
  return Probe(ctx, url, ways);
}

Result<ProbeResult> Probe(const CancelToken& ctx, const std::string& url, const ProbeWays& ways) {
  std::string platform = detectPlatform(url);
  if (platform == "youtube") {
    // Without yt-dlp a YouTube link fails at once; the built-in way is never tried for it.
    if (!ways.ytdlp_available(ctx)) return YtdlpNeeded();
    return ytdlpProbe(ctx, url, platform, ways);
  }
  auto native = ways.native(ctx, url);
  if (native.ok()) return native;
  if (useYtdlp(platform) && ways.ytdlp_available(ctx)) {
    auto fallback = ytdlpProbe(ctx, url, platform, ways);
    if (fallback.ok()) return fallback;
    // The built-in reader's error says more about these services than yt-dlp's.
  }
  // Reached when the fallback was not tried or also failed, so the caller gets the built-in error.
  return native;
}

Result<ProbeResult> probeNative(const CancelToken& ctx, const std::string& url) {
  KV_ASSIGN_OR_RETURN(Extraction extraction, extract::ExtractLink(ctx, url));
  return ProbeResultFromExtraction(extraction, url);
}

Result<ProbeResult> ytdlpProbe(const CancelToken& ctx, const std::string& url, const std::string& platform,
                               const ProbeWays& ways) {
  KV_ASSIGN_OR_RETURN(tools::ytdlp::Info info, ways.ytdlp_probe(ctx, url));
  return ProbeResultFromInfo(info, url, platform);
}

ProbeResult ProbeResultFromExtraction(const Extraction& extraction, const std::string& url) {
  ProbeResult r;
  r.platform = extraction.platform;
  r.title = extraction.title;
  r.thumbnail = extraction.thumbnail;
  r.duration = extraction.duration;
  r.has_audio = extraction.has_audio;
  r.url = url;
  r.author = extraction.author;
  r.language = extraction.language;
  r.subtitles = extraction.subtitles;
  std::set<std::string> taken;
  for (const auto& s : extraction.sources) {
    // Only video sources count, and only the first source with a given format id; later sources
    // with the same id are skipped.
    if (s.kind != "video" || !taken.insert(s.format_id).second) continue;
    Format f;
    f.id = s.format_id;
    f.kind = "video";
    f.ext = "mp4";
    f.height = s.height;
    // Bits per second become kilobits, so 2,500,000 gives 2500. The size estimate below still uses
    // the raw value.
    f.bitrate = s.bitrate / 1000;
    f.codec = s.codec;
    if (s.bitrate > 0 && extraction.duration > 0) {
      // For example, 2,000,000 bps over 60 s is 15,000,000 bytes, which HumanBytes shows as "14.3
      // МБ".
      f.approx_size = HumanBytes(approxBytes(s.bitrate, extraction.duration));
    }
    r.formats.push_back(std::move(f));
  }
  return r;
}

ProbeResult ProbeResultFromInfo(const tools::ytdlp::Info& info, const std::string& url, const std::string& platform) {
  ProbeResult r;
  r.platform = platform;
  r.title = info.title;
  r.thumbnail = info.thumbnail;
  r.duration = info.duration;
  r.has_audio = info.has_audio;
  r.url = url;
  r.author = info.uploader;
  r.language = info.language;
  r.subtitles = info.subtitles;
  std::set<std::string> taken;
  for (int64_t h : info.heights) {
    std::string id = extract::VideoFormatID(h);
    // Two heights that give the same format id make only one format.
    if (!taken.insert(id).second) continue;
    Format f;
    f.id = id;
    f.kind = "video";
    f.ext = "mp4";
    f.height = h;
    auto size = info.size_by_height.find(h);
    // A missing or zero size leaves approx_size empty.
    if (size != info.size_by_height.end() && size->second > 0) f.approx_size = HumanBytes(size->second);
    r.formats.push_back(std::move(f));
  }
  return r;
}

}  // namespace korvel::pipeline
