#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"

namespace korvel::fetch {

struct Variant {
  std::string url;  // absolute URL of the variant's media playlist
  int64_t height = 0;
  int64_t width = 0;
  int64_t bandwidth = 0;  // bits per second
  std::string codecs;
  bool operator==(const Variant&) const = default;
};

struct MediaPlaylist {
  std::string init_url;  // empty when the playlist has no EXT-X-MAP
  std::vector<std::string> segments;
};

struct Playlist {
  bool is_master = false;
  std::vector<Variant> variants;
  MediaPlaylist media;
};

// Parses playlist text; `base_url` (may be empty) resolves relative references.
Result<Playlist> ParseM3U8(const std::string& text, const std::string& base_url);

struct FetchedPlaylist {
  Playlist playlist;
  std::string url;  // the playlist's own URL, as parsed
};
Result<FetchedPlaylist> FetchPlaylist(const CancelToken& ctx, const std::string& url, const std::string& referer);

// The tallest variant not above `max_height` (see implementation); false when none.
std::pair<Variant, bool> BestVariant(const std::vector<Variant>& variants, int64_t max_height);

// RFC 3986 reference resolution; `base` may be empty.
std::string resolve(const std::string& base, const std::string& ref);

}  // namespace korvel::fetch
