#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/file_settings.h"
#include "core/error.h"
#include "extract/collection.h"

namespace korvel::app {

class App;

// The chosen videos of a listed collection, to download in one quality.
struct CollectionRequest {
  std::string title;
  std::string platform;
  std::vector<extract::CollectionItem> items;  // the whole collection, in its order
  std::vector<int64_t> chosen;                 // 1-based places; empty: every video
  std::string format_id;                       // the best up to a height, or MP3 at a rate
  std::string output_dir;                      // where the subfolder goes; empty: the profile's folder
  DownloadChoices choices;                     // this download's subtitles and tag switch
};

// What became of one chosen video: "queued" (a download job of the list),
// "exists" (its file is in the folder already) or "failed" (not started).
struct CollectionItemStart {
  int64_t place = 0;
  std::string title;
  std::string url;
  std::string state;
  std::string job_id;
  std::string path;
  std::string error;
  std::string error_kind;  // see app/error_kind.h
  int error_status = 0;    // the HTTP status of an "http" failure
};
struct CollectionStart {
  std::string folder;
  std::vector<CollectionItemStart> items;
};
void to_json(nlohmann::json& j, const CollectionItemStart& v);
void to_json(nlohmann::json& j, const CollectionStart& v);
// The collection record as the page sends it back (its items and title).
Result<CollectionRequest> CollectionRequestFromJSON(const nlohmann::json& collection);

// Queues the chosen videos, in the collection's order, into a subfolder named
// after the collection, each as "<place> <title>" with the place padded to the
// width of the count ("01 Title.mp4"). A video whose file is there already is
// not downloaded again. Each is probed when its turn in the line comes.
Result<CollectionStart> StartCollection(App& app, const CollectionRequest& request);

// The subfolder's name for a collection title (the file-name rules; "korvel"
// when nothing survives).
std::string CollectionFolderName(const std::string& title);
// "07 Title" for place 7 of a collection of `count` videos (at least two digits).
std::string CollectionItemStem(int64_t place, int64_t count, const std::string& title);
// "1-3,7" into places 1, 2, 3, 7 (sorted, without repeats), each within 1..count.
Result<std::vector<int64_t>> ParseItemRanges(const std::string& text, int64_t count);

}  // namespace korvel::app
