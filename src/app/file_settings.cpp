/*
 * Ties the four FileExtras switches to their page keys and stored settings through one table,
 * kSwitches, which reading, saving, the page's JSON view and parsing all walk in the same order.
 * Only a stored "0" turns a switch off. ExtrasFor starts from the stored settings and lays one
 * download's choices over them. ParseSubtitleLangs turns a comma-separated list into language
 * codes.
 */
#include "app/file_settings.h"

#include <re2/re2.h>

#include "app/app.h"
#include "core/text.h"
#include "store/store.h"

namespace korvel::app {

namespace {

// The member pointer lets each loop read or set that switch on any FileExtras.
struct Switch {
  const char* key;      // the page's name
  const char* setting;  // the stored setting
  bool FileExtras::*field;
};

const Switch kSwitches[] = {
    {"tags", "file_tags", &FileExtras::tags},
    {"cover", "file_cover", &FileExtras::cover},
    {"subtitles", "file_subtitles", &FileExtras::subtitles},
    {"chapters", "file_chapters", &FileExtras::chapters},
};

}  // namespace

FileExtras ReadFileSettings(App& app) {
  FileExtras x;
  auto* st = app.Store();
  if (st == nullptr) return x;
  for (const auto& s : kSwitches) {
    auto v = st->GetSetting(app.RootToken(), s.setting);
    // A failed read or any value other than "0" keeps the default of a fresh FileExtras.
    if (v.ok() && *v == "0") x.*s.field = false;
  }
  return x;
}

Status SaveFileSettings(App& app, const FileExtras& extras) {
  KV_ASSIGN_OR_RETURN(store::Store * st, app.NeedStore());
  // The first failing write stops the loop; switches already written stay stored.
  for (const auto& s : kSwitches) KV_TRY(st->SetSetting(app.RootToken(), s.setting, extras.*s.field ? "1" : "0"));
  return Ok();
}

nlohmann::json FileSettingsJson(const FileExtras& extras) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& s : kSwitches) j[s.key] = extras.*s.field;
  return j;
}

Result<FileExtras> FileSettingsFrom(const nlohmann::json& j, FileExtras base) {
  if (!j.is_object()) return Error("argument 1 must be an object");
  for (const auto& s : kSwitches) {
    auto it = j.find(s.key);
    if (it == j.end()) continue;
    // One non-boolean value fails the whole call, and `base` is not returned.
    if (!it->is_boolean()) return Error(std::string("\"") + s.key + "\" must be true or false");
    base.*s.field = it->get<bool>();
  }
  return base;
}

FileExtras ExtrasFor(App& app, const DownloadChoices& choices) {
  FileExtras x = ReadFileSettings(app);
  if (choices.subtitle_langs) x.subtitle_langs = choices.subtitle_langs;
  // no_tags switches off the cover as well as the tags.
  if (choices.no_tags) x.tags = x.cover = false;
  return x;
}

std::optional<std::vector<std::string>> ParseSubtitleLangs(const std::string& text) {
  static const RE2 lang("[A-Za-z]{2,3}(?:[-_][A-Za-z0-9]{2,8})?");
  const std::string t = TrimASCIISpace(text);
  // "none" gives an empty list, meaning no subtitles; empty text fails instead, because an empty
  // item does not match.
  if (t == "none") return std::vector<std::string>{};
  std::vector<std::string> out;
  size_t pos = 0;
  // `<=` lets a trailing comma produce an empty last item, so "ru," fails while "ru, en" gives
  // "ru" then "en".
  while (pos <= t.size()) {
    size_t comma = t.find(',', pos);
    if (comma == std::string::npos) comma = t.size();
    std::string item = TrimASCIISpace(t.substr(pos, comma - pos));
    if (!RE2::FullMatch(item, lang)) return std::nullopt;
    out.push_back(item);
    pos = comma + 1;
  }
  return out;
}

}  // namespace korvel::app
