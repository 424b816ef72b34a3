#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel {

// One quality the program makes: "v360".."v2160" an MP4 of that height,
// "a128".."a320" an MP3 of that rate. The model's format helpers (core/model.h),
// the pipeline, the readers, the command line and the page all take their
// formats from this one table; an id it does not list is refused everywhere.
struct KnownFormat {
  std::string id;
  std::string kind;     // "video" or "audio"
  int64_t height = 0;   // video: lines
  int64_t bitrate = 0;  // audio: kbit/s
  std::string label;    // the page's name for it
};

// Videos from the lowest height up, then audios from the lowest rate up (the
// order the command line lists them in).
const std::vector<KnownFormat>& KnownFormats();
// The format with this id, or nullptr.
const KnownFormat* FindFormat(std::string_view id);
// The video format of exactly this height, or nullptr.
const KnownFormat* VideoFormatOfHeight(int64_t height);
// The format the command line and a new download take when none is named.
inline constexpr std::string_view kDefaultFormat = "v1080";
// The refusal of an id the table does not list.
std::string UnknownFormatText(std::string_view id);

void to_json(nlohmann::json& j, const KnownFormat& v);

}  // namespace korvel
