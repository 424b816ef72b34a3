#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/model.h"

namespace korvel::app {

class App;

// The refusal when a pasted text does not become an http(s) link.
inline constexpr const char* kUnrecognisedLink =
    "не удалось распознать ссылку — проверь, что это ссылка на видео Rutube, VK или OK";
inline constexpr const char* kNoFileFromEngine = "движок не вернул готовый файл";
inline constexpr const char* kSourceNotFound = "исходный файл не найден";

// What a download job runs; the real one is pipeline::RunDownload.
using DownloadRunner =
    std::function<void(const CancelToken&, const DownloadRequest&, int default_streams, const Emitter&)>;

// Starts a download job on its own worker and returns its id at once.
Result<std::string> StartDownload(App& app, const std::string& link, const std::string& format_id,
                                  const std::string& title, const std::string& thumbnail, const std::string& platform);

// The same with the output folder given instead of the active profile's (the
// command line's "-o"); an empty folder means the profile's.
Result<std::string> StartDownloadTo(App& app, const std::string& link, const std::string& format_id,
                                    const std::string& title, const std::string& thumbnail, const std::string& platform,
                                    const std::string& output_dir);

// Starts a local conversion of an existing file; returns the job id at once.
Result<std::string> ConvertLocal(App& app, const std::string& source, const std::string& format_id,
                                 const std::string& title, const std::string& link, const std::string& thumbnail,
                                 const std::string& platform, const std::string& output_dir = "");

// Reduces samples to at most n bucket means.
std::vector<int64_t> downsampleInt64(const std::vector<int64_t>& values, int n);
// Integer mean, 0 for none.
int64_t meanInt64(const std::vector<int64_t>& values);

}  // namespace korvel::app
