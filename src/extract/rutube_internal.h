#pragma once

// The Rutube reader's steps, exposed for its tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/model.h"
#include "fetch/hls.h"

namespace korvel::extract {

// The fields of Rutube's play-options answer that this program reads.
struct RutubeOptions {
  std::string title;
  int64_t duration_ms = 0;
  std::string thumbnail_url;
  std::string m3u8;
  std::string default_url;
  std::string detail;  // raw JSON text of "detail"; empty when absent
  // Facts for the file; a missing or odd one is left empty, never an error.
  std::string author;
  std::string created;
  std::string description;
  std::vector<SubtitleTrack> captions;
};

// The video id (16 to 40 hex digits after video/, video/private/, shorts/,
// embed/ or play/embed/), or nullopt.
std::optional<std::string> RutubeVideoID(const std::string& page_url);
// The key of a private video link ("video/private/<id>/?p=<key>"), or empty.
std::string RutubePrivateKey(const std::string& page_url);
// The play-options request address for a video id; a private video's key
// goes along as "p".
std::string RutubeOptionsURL(const std::string& video_id, const std::string& private_key = "");
// Decodes a play-options body; errors are "rutube: decode options: ...".
Result<RutubeOptions> ParseRutubeOptions(const std::string& body);
// The master playlist address, or the error that explains why there is none.
Result<std::string> RutubeMasterURL(const RutubeOptions& options);
// Sources from the fetched playlist: one per quality of a master, or one
// "v720" source for a media playlist at `playlist_url`.
Result<std::vector<Source>> RutubeSources(const fetch::Playlist& playlist, const std::string& playlist_url);
// The extraction for decoded options and their sources.
Extraction RutubeExtraction(const RutubeOptions& options, std::vector<Source> sources);

}  // namespace korvel::extract
