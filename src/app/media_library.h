#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/host.h"
#include "core/cancel.h"
#include "core/error.h"
#include "platform/file_io.h"

namespace korvel::app {

// One media file of the download folder.
struct MediaItem {
  std::string path;  // download folder joined with the name
  std::string name;  // as stored on disk
  std::string ext;   // lower case, without the dot
  std::string kind;  // "video" or "audio"
  int64_t size_bytes = 0;
  int64_t mod_time = 0;  // seconds since the epoch
};

// Details of one local file for a library card; every key is always present.
struct CardInfo {
  std::string thumb;  // local-media link of the preview, or empty
  double duration = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::string title;   // from the file's tags, or empty
  std::string artist;  // from the file's tags, or empty
};

void to_json(nlohmann::json& j, const MediaItem& v);
void to_json(nlohmann::json& j, const CardInfo& v);

// The part of a file name from the last dot after the last "/" or "\", as
// written (with the dot); empty when there is none.
std::string FileExtension(const std::string& name);
// "/media?path=" and the path escaped as a query value (space as "+").
std::string MediaLink(const std::string& path);

// Media files directly inside `folder`, newest first. Unreadable folder: empty.
std::vector<MediaItem> ListLibrary(const CancelToken& ctx, const std::string& folder);

// Link of a cached preview of a video file, made with FFmpeg when missing
// (at 00:00:03, else at the first frame), or of an audio file's cover; empty
// when none can be made.
// `data_dir` holds the "thumbs" cache folder.
std::string Thumbnail(const CancelToken& ctx, const std::string& data_dir, const std::string& path);

CardInfo MediaCardInfo(const CancelToken& ctx, const std::string& data_dir, const std::string& path);

// False for the empty path; true when the path exists and is not a folder.
bool FileExists(const std::string& path);
Status OpenFile(const std::string& path);
Status RevealInFolder(const CancelToken& ctx, const std::string& path);
// Creates the folder (errors ignored) and opens it.
Status OpenDownloadFolder(const std::string& folder);
// The native open-file dialog for media; empty text when cancelled.
Result<std::string> OpenMediaFile(Host& host);

// The file behind a local-media request, opened for reading. An empty path, a
// file that cannot be opened and a folder are all errors (answered with 404).
struct OpenedMedia {
  platform::File file;
  int64_t size = 0;
  int64_t modified = 0;  // seconds since 1970
};
Result<OpenedMedia> OpenMediaForServing(const std::string& path);

}  // namespace korvel::app
