#include <re2/re2.h>

#include "extract/extractor.h"
#include "extract/vkvideo_internal.h"

namespace korvel::extract {

namespace {

// Audio is not read natively: it needs a signed-in session and decrypting
// encrypted HLS. Claiming the addresses keeps them away from the video reader.
class VKAudioExtractor : public Extractor {
 public:
  std::string Name() const override { return "vk_audio"; }

  bool Matches(const ParsedURL& url) const override {
    static const RE2 audioID(R"(audio(-?\d+)_(\d+)(?:_([0-9a-fA-F]+))?)");
    return matchHost(url, VKHosts()) && url.path.find("audio") != std::string::npos &&
           RE2::PartialMatch(url.path, audioID);
  }

  Result<Extraction> Extract(const CancelToken&, const std::string&) const override {
    return Error(
        "vk_audio: not implemented \u2014 VK Audio requires an authenticated session and encrypted-HLS "
        "decryption; planned for a later iteration");
  }
};

}  // namespace

// Claims VK's links that mention "audio" before VK video sees them; they are
// never rewritten, and yt-dlp may stand in for the missing reader.
Service VKAudioService() {
  return {
      .id = "vk_audio",
      .label = "VK Аудио",
      .hosts = VKServiceHosts(),
      .section = "audio",
      .referer = kVKRoot,
      .ytdlp = true,
      .new_extractor = [] { return std::unique_ptr<Extractor>(std::make_unique<VKAudioExtractor>()); },
  };
}

}  // namespace korvel::extract
