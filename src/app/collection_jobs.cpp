/*
 * Turns a playlist or channel chosen on the page into downloads in one folder.
 * CollectionRequestFromJSON reads the list, and StartCollection checks the format and the chosen
 * places, makes a folder named after the list under the target folder, and then, for each chosen
 * video, reports a file already there, resumes an unfinished download or starts a new one.
 * CollectionItemStem puts a zero-padded place number before each name so files sort in list order.
 * ParseItemRanges reads typed places such as "1-3,7". The to_json functions shape the answer,
 * adding a failure's kind and HTTP status only when they are known.
 */
#include "app/collection_jobs.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include "app/app.h"
#include "app/error_kind.h"
#include "app/jobs.h"
#include "app/normalize.h"
#include "app/paths.h"
#include "core/formats.h"
#include "pipeline/naming.h"
#include "platform/fs_path.h"
#include "store/store.h"

namespace korvel::app {

namespace fs = std::filesystem;

void to_json(nlohmann::json& j, const CollectionItemStart& v) {
  j = nlohmann::json{{"place", v.place}, {"title", v.title}, {"url", v.url},    {"state", v.state},
                     {"id", v.job_id},   {"path", v.path},   {"error", v.error}};
  // Items without a failure kind get no error_kind key, and error_status is added only when it is
  // positive.
  if (v.error_kind.empty()) return;
  j["error_kind"] = v.error_kind;
  if (v.error_status > 0) j["error_status"] = v.error_status;
}

namespace {

// Overwrites whatever state the item had with "failed", keeping the error's text, kind and HTTP
// status for the page.
void failed(CollectionItemStart& s, const Error& e) {
  s.state = "failed";
  s.error = e.message();
  s.error_kind = ErrorKindOf(e);
  s.error_status = e.http_status();
}

}  // namespace

void to_json(nlohmann::json& j, const CollectionStart& v) {
  j = nlohmann::json{{"folder", v.folder}, {"items", v.items}};
}

Result<CollectionRequest> CollectionRequestFromJSON(const nlohmann::json& c) {
  // Any item that is not an object rejects the whole list; missing text fields become empty, and a
  // duration that is not a number is left at its default.
  if (!c.is_object() || !c.contains("items") || !c["items"].is_array()) return Error("список не передан");
  CollectionRequest r;
  r.title = c.value("title", "");
  r.platform = c.value("platform", "");
  for (const auto& i : c["items"]) {
    if (!i.is_object()) return Error("список не передан");
    extract::CollectionItem item;
    item.url = i.value("url", "");
    item.title = i.value("title", "");
    item.thumbnail = i.value("thumbnail", "");
    if (auto d = i.find("duration"); d != i.end() && d->is_number()) item.duration = d->get<double>();
    r.items.push_back(std::move(item));
  }
  return r;
}

std::string CollectionFolderName(const std::string& title) {
  std::string stem = pipeline::CleanStem(title);
  // Dots and spaces alone would name the download folder itself or the one
  // above it (Windows drops a name's trailing dots and spaces).
  return stem.find_first_not_of(". ") == std::string::npos ? "korvel" : stem;
}

std::string CollectionItemStem(int64_t place, int64_t count, const std::string& title) {
  // The width is at least 2, else the digit count of count: with 150 videos place 7 becomes "007
  // Title", with 5 it becomes "05 Title". A count of 0 or less is treated as 1.
  const size_t width = std::max<size_t>(2, std::to_string(std::max<int64_t>(count, 1)).size());
  std::string number = std::to_string(place);
  if (number.size() < width) number.insert(0, width - number.size(), '0');
  return number + " " + title;
}

Result<std::vector<int64_t>> ParseItemRanges(const std::string& text, int64_t count) {
  auto bad = [&] {
    return Error("неверный список номеров «" + text + "»: нужны номера от 1 до " + std::to_string(count) +
                 ", например 1-3,7");
  };
  // Accepts only a non-empty text that from_chars consumes completely, so " 2" or "2a" fails; this
  // is why spaces in the list are refused.
  auto number = [](std::string_view s, int64_t& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
  };
  std::set<int64_t> places;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    // Each comma-separated part is taken as a view; an empty text or a trailing comma gives an
    // empty part, which is refused.
    std::string_view part(text.data() + start, (comma == std::string::npos ? text.size() : comma) - start);
    int64_t a = 0, b = 0;
    // The split is at the first dash, so "-3" leaves an empty left side and is refused.
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) {
      if (!number(part, a)) return bad();
      b = a;
    } else if (!number(part.substr(0, dash), a) || !number(part.substr(dash + 1), b)) {
      return bad();
    }
    // Together these keep every place within 1..count; "3-1" fails on a > b. With count 10,
    // "1-3,7,2" gives {1,2,3,7}, since the set drops duplicates and sorts.
    if (a < 1 || b > count || a > b) return bad();
    for (int64_t p = a; p <= b; ++p) places.insert(p);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return std::vector<int64_t>(places.begin(), places.end());
}

Result<CollectionStart> StartCollection(App& app, const CollectionRequest& request) {
  auto st = app.NeedStore();
  if (!st.ok()) return st.take_error();
  if (FindFormat(request.format_id) == nullptr) return Error(UnknownFormatText(request.format_id));
  std::string base = request.output_dir;
  if (base.empty()) {
    auto profile = (*st)->ActiveProfile(app.RootToken());
    if (!profile.ok()) return profile.take_error();
    // With no folder in the request, the active profile's folder is used, or the default one when
    // the profile has none set.
    base = profile->download_dir.empty() ? defaultDownloadDir() : profile->download_dir;
  }
  const int64_t count = static_cast<int64_t>(request.items.size());
  std::vector<int64_t> chosen = request.chosen;
  // An empty choice means every video of the list.
  if (chosen.empty()) {
    for (int64_t p = 1; p <= count; ++p) chosen.push_back(p);
  }
  // Sorting and dropping repeats means each video is handled once, and the bounds test below needs
  // only the two ends.
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  if (chosen.empty()) return Error("не выбрано ни одного видео");
  // After this test, place - 1 is a valid index into items for each chosen place.
  if (chosen.front() < 1 || chosen.back() > count) return Error("в списке нет видео с таким номером");

  CollectionStart out;
  out.folder = platform::Utf8FromPath(platform::PathFromUtf8(base) /
                                      platform::PathFromUtf8(CollectionFolderName(request.title)));
  KV_TRY(ensureDir(out.folder));
  // Audio formats are saved as mp3 and every other format as mp4.
  const char* ext = IsAudioFormat(request.format_id) ? "mp3" : "mp4";
  const FileExtras extras = ExtrasFor(app, request.choices);  // read once for every video of the list
  for (int64_t place : chosen) {
    const extract::CollectionItem& item = request.items[static_cast<size_t>(place - 1)];
    CollectionItemStart s{.place = place, .title = item.title, .url = item.url};
    const std::string stem = CollectionItemStem(place, count, item.title);
    s.path = pipeline::OutputPath(out.folder, stem, ext);
    std::error_code ec;
    // The error_code overload keeps this from throwing: a path that cannot be examined counts as
    // absent, and an existing file is reported as "exists" without being downloaded again.
    if (fs::is_regular_file(platform::PathFromUtf8(s.path), ec)) {
      s.state = "exists";
    } else if (std::string kept = FindUnfinished(app, item.url, request.format_id, out.folder); !kept.empty()) {
      // Left unfinished by an earlier run: it goes on from its pieces.
      Status resumed = ResumeDownload(app, kept);
      // The state is set to queued first; a failed resume then overwrites it through failed, and
      // the item keeps the job id either way.
      s.state = "queued";
      s.job_id = kept;
      if (!resumed.ok()) failed(s, resumed.error());
    } else {
      // The album and track tags carry the list title and place; a failure to start marks only
      // this item, and the remaining videos are still tried.
      auto id = StartDownloadWithExtras(
          app, item.url, request.format_id, item.title, item.thumbnail, request.platform, out.folder,
          CollectionPlace{.album = request.title, .track = place, .file_stem = stem}, extras);
      if (id.ok()) {
        s.state = "queued";
        s.job_id = *id;
      } else {
        failed(s, id.error());
      }
    }
    out.items.push_back(std::move(s));
  }
  return out;
}

}  // namespace korvel::app
