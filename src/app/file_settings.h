#pragma once

// "Что сохранять в файле": whether downloads carry tags, the cover,
// subtitles and chapters. All on until the user switches one off; kept in the
// settings table like the other settings.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/model.h"

namespace korvel::app {

class App;

// The stored choice; everything on when the store is not open or holds none.
FileExtras ReadFileSettings(App& app);
// Stores the four switches (the subtitle languages are chosen per download).
Status SaveFileSettings(App& app, const FileExtras& extras);

// The page's view: {"tags": true, "cover": true, "subtitles": true, "chapters": true}.
nlohmann::json FileSettingsJson(const FileExtras& extras);
// From the page's object; a key that is missing keeps its value in `base`.
Result<FileExtras> FileSettingsFrom(const nlohmann::json& j, FileExtras base);

// What one download asks for beyond the stored settings: the subtitle
// languages (unset: the default choice; empty: none) and no tags at all.
struct DownloadChoices {
  std::optional<std::vector<std::string>> subtitle_langs;
  bool no_tags = false;
};
// The settings with one download's choices applied.
FileExtras ExtrasFor(App& app, const DownloadChoices& choices);
// "ru,en" or "none" (the command line's --subs) as languages; nullopt for a
// malformed list.
std::optional<std::vector<std::string>> ParseSubtitleLangs(const std::string& text);

}  // namespace korvel::app
