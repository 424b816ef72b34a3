#include "extract/extractor.h"
#include "extract/vkvideo_internal.h"

namespace korvel::extract {

namespace {

// VK's music (tracks, albums, a user's "audios") plays only for a signed-in
// account, and Korvel signs in nowhere; yt-dlp has no reader for it either.
// Claiming the addresses refuses them at once, in words the user can act on,
// instead of a long run that can only fail.
class VKAudioExtractor : public Extractor {
 public:
  std::string Name() const override { return "vk_audio"; }

  bool Matches(const ParsedURL& url) const override { return Claimed(url); }

  Result<Extraction> Extract(const CancelToken&, const std::string&) const override { return Error(kVKMusicRefused); }
};

}  // namespace

// Claims VK's music links before VK video sees them; they are never rewritten
// and never handed to yt-dlp. (A wall post with an audio in it is no music
// link: it stays with VK video's rules.)
Service VKAudioService() {
  return {
      .id = "vk_audio",
      .label = "VK Аудио",
      .hosts = VKServiceHosts(),
      .sections = {"audio", "/music/"},
      .referer = kVKRoot,
      .ytdlp = false,
      .new_extractor = [] { return std::unique_ptr<Extractor>(std::make_unique<VKAudioExtractor>()); },
  };
}

}  // namespace korvel::extract
