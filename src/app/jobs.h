#pragma once

// The jobs the page and the command line start: downloads and their list
// here, conversions in app/conversion.h; either ends through app/job_outcome.h.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/conversion.h"
#include "app/file_settings.h"
#include "app/job_outcome.h"
#include "core/cancel.h"
#include "core/error.h"
#include "core/model.h"

#include <nlohmann/json.hpp>

namespace korvel::app {

class App;

// The refusal when a pasted text does not become an http(s) link.
inline constexpr const char* kUnrecognisedLink =
    "не удалось распознать ссылку — проверь, что это ссылка на видео Rutube, VK или OK";
inline constexpr const char* kNoFileFromEngine = "движок не вернул готовый файл";
// Refused before anything is fetched: without FFmpeg no file can be made.
inline constexpr const char* kNoFFmpeg = "не найден ffmpeg — без него файл не собрать";

// What a download job runs; the real one is pipeline::RunDownload.
using DownloadRunner =
    std::function<void(const CancelToken&, const DownloadRequest&, int default_streams, const Emitter&)>;

// Starts a download job on its own worker and returns its id at once.
Result<std::string> StartDownload(App& app, const std::string& link, const std::string& format_id,
                                  const std::string& title, const std::string& thumbnail, const std::string& platform,
                                  const DownloadChoices& choices = {});

// Where a video of a playlist or channel goes: the collection's title (kept
// in the history), its place and the file's name without extension.
struct CollectionPlace {
  std::string album;
  int64_t track = 0;
  std::string file_stem;
};

// The same with the output folder given instead of the active profile's (the
// command line's "-o"); an empty folder means the profile's. `choices` adds
// the download's own subtitle languages and tag switch to the stored settings.
Result<std::string> StartDownloadTo(App& app, const std::string& link, const std::string& format_id,
                                    const std::string& title, const std::string& thumbnail, const std::string& platform,
                                    const std::string& output_dir, const CollectionPlace& place = {},
                                    const DownloadChoices& choices = {});
// The same with the file's extras already settled, for a caller that starts
// many downloads with the same ones (a collection reads the settings once).
Result<std::string> StartDownloadWithExtras(App& app, const std::string& link, const std::string& format_id,
                                            const std::string& title, const std::string& thumbnail,
                                            const std::string& platform, const std::string& output_dir,
                                            const CollectionPlace& place, const FileExtras& extras);

// Where a new job's file goes: the given folder, else the active profile's,
// created; with the profile whose history the job's record joins.
struct OutputPlace {
  std::string profile_id;
  std::string folder;
};
Result<OutputPlace> OutputFolder(App& app, const std::string& given);

// The downloads list (running, waiting, paused and interrupted jobs). A
// download stopped by a pause, or by the program closing, keeps its pieces
// and goes on from them when resumed, also after a restart; a cancelled or
// removed one leaves nothing behind.
std::vector<nlohmann::json> ListDownloads(App& app);
Status PauseDownload(App& app, const std::string& id);
// Puts a paused or interrupted job back in line under its own id.
Status ResumeDownload(App& app, const std::string& id);
// Cancels a job of the list (its pieces and record go) or any other job.
void CancelDownload(App& app, const std::string& id);
Status SetMaxParallel(App& app, int64_t n);
int GetMaxParallel(App& app);
// The speed limit of all downloads together, in bytes per second (0: none),
// kept in the settings and applied to running downloads at once.
Status SetSpeedLimit(App& app, int64_t bytes_per_sec);
int64_t GetSpeedLimit(App& app);
// At start: the jobs an earlier run left unfinished enter the list as
// "interrupted", and the limits are read from the settings.
void RestoreDownloads(App& app);
// The id of an unfinished job for this link, format and folder, or empty.
std::string FindUnfinished(App& app, const std::string& link, const std::string& format_id,
                           const std::string& output_dir);

inline constexpr const char* kNoSuchDownload = "загрузка не найдена";
inline constexpr const char* kMaxParallelRange = "одновременно можно скачивать от 1 до 10 файлов";
inline constexpr const char* kSpeedLimitRange = "ограничение скорости — от 0 (без ограничения) до 1 ГБ/с";
inline constexpr const char* kSpeedLimitSetting = "speed_limit_bps";
inline constexpr int64_t kSpeedLimitMax = 1LL << 30;

}  // namespace korvel::app
