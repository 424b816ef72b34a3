#pragma once

// The yt-dlp driver's building blocks, exposed for its tests.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "tools/ytdlp.h"

namespace korvel::tools::ytdlp {

// Environment settings, read once per process (settings()).
struct Settings {
  std::string player_client = "tv,web_safari";  // YTDLP_YT_PLAYER_CLIENT
  std::string cookies;                          // YTDLP_COOKIES
  bool use_aria2 = false;                       // ENGINE_USE_ARIA2 is exactly "1"
  // A probe that runs longer is ended: a service that hangs must not hold the
  // page for the whole of its own deadline. Tests shorten it.
  std::chrono::milliseconds probe_limit{60000};
  // The user's proxy with its credentials ("--proxy"); empty: yt-dlp follows
  // the system's proxy variables itself. Filled at each run, never from the
  // environment, and never shown: errors have it taken out.
  std::string proxy;
};

// `lookup` answers an environment variable's value (empty when unset).
Settings settingsFrom(const std::function<std::string(const std::string&)>& lookup);
const Settings& settings();

bool isYouTube(const std::string& url);
std::vector<std::string> commonArgs(const Settings& s, const std::string& url);
// The aria2c arguments for `streams` connections; `aria2_available` is asked
// only when everything else allows aria2c.
std::vector<std::string> downloaderArgs(const Settings& s, int streams, const std::function<bool()>& aria2_available);
bool aria2Available();
std::string audioQuality(int kbps);

std::vector<std::string> probeArgs(const Settings& s, const std::string& url);

struct DownloadPlan {
  std::vector<std::string> args;
  std::string ext;  // "mp3" or "mp4"
};
// `print_file`, when not empty, is where yt-dlp appends each finished file's path.
DownloadPlan downloadArgs(const Settings& s, const std::string& url, const std::string& kind, int max_height, int kbps,
                          int concurrency, const std::string& output_dir, const std::vector<std::string>& aria2_args,
                          const std::string& print_file);

struct ProgressLine {
  int64_t percent = 0;
  int64_t speed_bps = 0;
  bool recognised = false;
};
ProgressLine parseProgressLine(std::string_view line);
int64_t parseSpeed(std::string_view number, std::string_view unit);

// Splits a byte stream into lines ending at "\n" or "\r" (the ending is not
// part of the line). A line longer than the limit is dropped whole.
class LineScanner {
 public:
  using LineFn = std::function<void(std::string_view)>;
  explicit LineScanner(size_t max_line = size_t{1} << 20) : max_line_(max_line) {}
  void Feed(std::string_view chunk, const LineFn& on_line);
  // The last piece when the stream did not end with a line ending.
  void Finish(const LineFn& on_line);

 private:
  std::string buf_;
  size_t max_line_;
  bool overflow_ = false;  // dropping the rest of an overlong line
};

// The file path a yt-dlp output line names as written, or empty.
std::string reportedPath(std::string_view line);

// Regular files of a folder with their modification time and size.
using FolderSnapshot = std::map<std::string, std::pair<std::filesystem::file_time_type, uintmax_t>>;
FolderSnapshot snapshotFolder(const std::string& dir);
// Names of files that are new or changed since `before`.
std::vector<std::string> changedSince(const std::string& dir, const FolderSnapshot& before);

// Chooses the produced file among `written` (file names in `dir` that this
// run wrote; those that no longer exist are skipped).
Result<std::string> findOutput(const std::string& dir, const std::string& ext, const std::vector<std::string>& written);

// Turns a failed run into the user-facing error.
Error classify(const std::string& err_text, const Error& proc_err, const std::string& op);
std::string tail(std::string_view text, size_t n);

Result<Info> parseInfo(std::string_view json_text);

Result<Info> probeWith(const CancelToken& ctx, const Settings& s, const std::string& url);
Result<Output> downloadWith(const CancelToken& ctx, const Settings& s, const std::string& url, const std::string& kind,
                            int max_height, int kbps, int concurrency, const std::string& output_dir,
                            const ProgressFn& on_progress, const FileOptions& file = {});

}  // namespace korvel::tools::ytdlp
