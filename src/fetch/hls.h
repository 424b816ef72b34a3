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
  std::string audio_group;  // GROUP-ID of the variant's AUDIO renditions; empty: audio is in the variant
  bool operator==(const Variant&) const = default;
};

// Part of a file: `length` bytes from `offset`. A length below 0 means the whole file.
struct ByteRange {
  int64_t offset = 0;
  int64_t length = -1;
  bool whole() const { return length < 0; }
  bool operator==(const ByteRange&) const = default;
};

// The encryption an EXT-X-KEY tag names for the segments after it.
struct SegmentKey {
  std::string method;  // "AES-128", "SAMPLE-AES", ...; never "NONE"
  std::string url;     // absolute address of the key
  std::string iv;      // 16 bytes from the IV attribute; empty: the media sequence number is the IV
  bool operator==(const SegmentKey&) const = default;
};

// What the tags before a segment's URI say about it.
struct SegmentInfo {
  ByteRange range;
  int key = -1;          // index into MediaPlaylist::keys; -1: not encrypted
  int64_t sequence = 0;  // media sequence number
  bool operator==(const SegmentInfo&) const = default;
};

struct MediaPlaylist {
  std::string init_url;  // empty when the playlist has no EXT-X-MAP
  ByteRange init_range;
  int init_key = -1;  // the key in force at the EXT-X-MAP tag
  std::vector<std::string> segments;
  // One record per segment, in the same order; a playlist put together by
  // hand may leave it empty (every segment then is a whole, clear file).
  std::vector<SegmentInfo> info;
  std::vector<SegmentKey> keys;
  // A playlist with the EXTM3U header but no EXT-X-ENDLIST: segments are
  // still being added (a live stream).
  bool live = false;

  SegmentInfo Info(size_t i) const { return i < info.size() ? info[i] : SegmentInfo{.sequence = int64_t(i)}; }
};

// An alternative rendition of a master playlist (EXT-X-MEDIA).
struct Rendition {
  std::string type;  // "AUDIO", "SUBTITLES", ...
  std::string group_id;
  std::string name;
  std::string url;  // absolute; empty when the rendition is carried in the variant itself
  bool is_default = false;
  bool operator==(const Rendition&) const = default;
};

struct Playlist {
  bool is_master = false;
  std::vector<Variant> variants;
  std::vector<Rendition> renditions;
  MediaPlaylist media;
};

// Largest playlist fetched, and most entries (segments or variants) taken
// from one: far above any real video, far below what exhausts memory.
inline constexpr int64_t kMaxPlaylistBytes = 8LL * 1024 * 1024;
inline constexpr size_t kMaxPlaylistEntries = 50000;

// Parses playlist text; `base_url` (may be empty) resolves relative references.
// More than kMaxPlaylistEntries entries is an error.
Result<Playlist> ParseM3U8(const std::string& text, const std::string& base_url);

struct FetchedPlaylist {
  Playlist playlist;
  std::string url;  // the playlist's own URL, as parsed
};
Result<FetchedPlaylist> FetchPlaylist(const CancelToken& ctx, const std::string& url, const std::string& referer);

// The tallest variant not above `max_height` (see implementation); false when none.
std::pair<Variant, bool> BestVariant(const std::vector<Variant>& variants, int64_t max_height);

// The audio rendition with a playlist of its own that goes with `v`: the
// group's DEFAULT one, else its first; nullptr when the audio is in the
// variant itself.
const Rendition* AudioRenditionFor(const Playlist& master, const Variant& v);

// Why a media playlist cannot be downloaded (a live stream, an encryption
// this engine does not undo), or OK.
inline constexpr const char* kLiveRefused = "прямые трансляции не поддерживаются";
Status CheckDownloadable(const MediaPlaylist& media);

// RFC 3986 reference resolution; `base` may be empty.
std::string resolve(const std::string& base, const std::string& ref);

}  // namespace korvel::fetch
