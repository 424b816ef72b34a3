#pragma once

#include <functional>
#include <string>

#include "core/cancel.h"
#include "core/error.h"
#include "core/model.h"
#include "tools/ytdlp.h"

namespace korvel::pipeline {

// The two ways of probing, replaceable so the decision between them can be
// exercised without the network or the yt-dlp program.
struct ProbeWays {
  std::function<Result<ProbeResult>(const CancelToken&, const std::string& url)> native;
  std::function<bool(const CancelToken&)> ytdlp_available;
  std::function<Result<tools::ytdlp::Info>(const CancelToken&, const std::string& url)> ytdlp_probe;
};
// The built-in extractors and the real yt-dlp driver.
ProbeWays DefaultProbeWays();

// A page link (already normalized) to its formats. YouTube goes to yt-dlp
// only; everything else to the built-in extractors, with yt-dlp as the
// fallback for OK and VK. When both fail the built-in error is returned.
// `ctx` reaches every request and child process.
Result<ProbeResult> Probe(const CancelToken& ctx, const std::string& url);
Result<ProbeResult> Probe(const CancelToken& ctx, const std::string& url, const ProbeWays& ways);

// The built-in way: registry lookup, extraction, one format per quality.
Result<ProbeResult> probeNative(const CancelToken& ctx, const std::string& url);
// The yt-dlp way, through the given probe function.
Result<ProbeResult> ytdlpProbe(const CancelToken& ctx, const std::string& url, const std::string& platform,
                               const ProbeWays& ways);

// Pure conversions, shared with the tests.
ProbeResult ProbeResultFromExtraction(const Extraction& extraction, const std::string& url);
ProbeResult ProbeResultFromInfo(const tools::ytdlp::Info& info, const std::string& url, const std::string& platform);

}  // namespace korvel::pipeline
