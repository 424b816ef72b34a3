/*
 * Holds the fixed table of output qualities and looks formats up in it by id or by exact video
 * height.
 */
#include "core/formats.h"

namespace korvel {

const std::vector<KnownFormat>& KnownFormats() {
  // Built once on first use and returned by reference, so pointers from the lookups stay valid for
  // the program's life.
  static const std::vector<KnownFormat> table = {
      {"v360", "video", 360, 0, "MP4 · 360p"},         {"v480", "video", 480, 0, "MP4 · 480p"},
      {"v720", "video", 720, 0, "MP4 · 720p"},         {"v1080", "video", 1080, 0, "MP4 · 1080p"},
      {"v1440", "video", 1440, 0, "MP4 · 1440p (2K)"}, {"v2160", "video", 2160, 0, "MP4 · 2160p (4K)"},
      {"a128", "audio", 0, 128, "MP3 · 128 kbps"},     {"a192", "audio", 0, 192, "MP3 · 192 kbps"},
      {"a320", "audio", 0, 320, "MP3 · 320 kbps"},
  };
  return table;
}

const KnownFormat* FindFormat(std::string_view id) {
  for (const auto& f : KnownFormats()) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

const KnownFormat* VideoFormatOfHeight(int64_t height) {
  for (const auto& f : KnownFormats()) {
    // Only exact heights match: 1000 lines finds nothing rather than the nearest entry.
    if (f.kind == "video" && f.height == height) return &f;
  }
  return nullptr;
}

std::string UnknownFormatText(std::string_view id) { return "неизвестный формат: " + std::string(id); }

void to_json(nlohmann::json& j, const KnownFormat& v) {
  j = nlohmann::json{{"id", v.id}, {"kind", v.kind}, {"label", v.label}};
  // A zero height or bitrate is left out, so video entries carry no bitrate key and audio entries
  // no height key.
  if (v.height > 0) j["height"] = v.height;
  if (v.bitrate > 0) j["bitrate"] = v.bitrate;
}

}  // namespace korvel
