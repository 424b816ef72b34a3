#pragma once

// The facts a finished file carries besides its streams (tags, cover,
// subtitles, chapters): chosen from the extraction and the request, prepared
// while the transfer runs, and written by the FFmpeg run that finishes it.

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/model.h"
#include "tools/ffmpeg.h"

namespace korvel::pipeline {

// The subtitle tracks to save: the requested languages, or by default
// Russian and the original language. Automatic captions only when their
// language was asked for by name and no uploaded track has it. One per language.
std::vector<SubtitleTrack> ChooseSubtitles(const std::vector<SubtitleTrack>& tracks, const FileExtras& extras,
                                           const std::string& original_language);

// The tags for the file (empty when tags are off): title, artist, date (the
// year for MP3), comment (the source link), description (MP4), album and
// track for a collection item. Values are cleaned by CleanTagValue.
std::vector<std::pair<std::string, std::string>> FileTags(const Extraction& facts, const DownloadRequest& req,
                                                          bool audio);

// Service text made safe for a tag: control characters dropped (line breaks
// kept when `multiline`), at most `max_bytes`, cut on a character boundary.
std::string CleanTagValue(std::string_view text, bool multiline, size_t max_bytes = 4000);

// FFmpeg's metadata-file text holding the chapters; the last one ends at
// `duration` seconds (or a second after its start when that is unknown).
std::string ChaptersMetadata(const std::vector<Chapter>& chapters, double duration);

// The three-letter code MP4 keeps for a language ("ru" -> "rus"); "und" when unknown.
std::string Iso639_2(const std::string& lang);

// A local conversion that keeps what its source carries: tags, the cover,
// text tracks (MP4) and chapters. An MP3 at `kbps` when `audio`, else an MP4
// scaled to `height` lines. `scratch` is a folder of its own for the cover,
// removed afterwards. A source whose extras FFmpeg refuses is converted
// without them.
Status ConvertKeepingFacts(const CancelToken& ctx, const std::string& source, const std::string& out, bool audio,
                           int kbps, int height, const std::string& scratch);

// Fetches the poster and the chosen subtitles through the transfer engine and
// turns them into a JPEG cover, SRT files and a chapters file, on a thread of
// its own, while the transfer runs. Whatever cannot be fetched or read within
// `deadline` is left out; it never fails the download. The scratch folder
// goes with the object.
class ExtrasPreparation {
 public:
  ExtrasPreparation(const CancelToken& ctx, Extraction facts, DownloadRequest req, bool audio, std::string folder,
                    std::string referer, std::chrono::milliseconds deadline);
  ~ExtrasPreparation();
  ExtrasPreparation(const ExtrasPreparation&) = delete;
  ExtrasPreparation& operator=(const ExtrasPreparation&) = delete;

  // Waits for the preparation; what the finishing run writes.
  const tools::ffmpeg::Extras& Get();
  // Moves the subtitles beside `out` as "<name>.<lang>.srt" (after Get); a
  // name already taken keeps what is there.
  void SaveSidecars(const std::string& out) const;

 private:
  void prepare(const CancelToken& ctx);

  Extraction facts_;
  DownloadRequest req_;
  bool audio_;
  std::string folder_, referer_;
  std::chrono::milliseconds deadline_;
  tools::ffmpeg::Extras extras_;
  std::vector<std::pair<std::string, std::string>> sidecars_;  // language as given, SRT file
  std::thread worker_;
};

}  // namespace korvel::pipeline
