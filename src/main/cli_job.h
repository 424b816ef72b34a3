#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/file_settings.h"
#include "app/host.h"

namespace korvel::app {
class App;
}

namespace korvel::cli {

// The command line's host: shows one job's progress on the terminal (a bar
// on a TTY, plain lines otherwise) and lets the caller wait for its end.
class TerminalHost : public app::Host {
 public:
  TerminalHost();
  void Emit(const std::string& name, const nlohmann::json& payload) override;
  void LogError(const std::string& message) override;
  Result<std::string> ChooseFolder(const std::string&) override { return std::string(); }
  Result<std::string> ChooseFile(const std::string&) override { return std::string(); }

  // Shows the job's progress from now on. A job may end before it is
  // followed; its final event is kept for WaitFinal all the same.
  void Follow(const std::string& job_id);
  // Waits for the followed job's final event; returns its name and payload.
  std::pair<std::string, nlohmann::json> WaitFinal();
  // A job's final event, when it has ended.
  std::optional<std::pair<std::string, nlohmann::json>> FinalOf(const std::string& job_id);
  // Waits until some job ends, or at most `timeout`.
  void WaitAnyFinal(std::chrono::milliseconds timeout);

 private:
  void drawProgress(int64_t percent, int64_t speed, const std::string& status);

  std::mutex mu_;
  std::condition_variable cv_;
  std::string job_;
  std::map<std::string, std::pair<std::string, nlohmann::json>> finals_;  // by job id
  bool tty_;
  int64_t last_percent_ = -1;
  std::string last_status_;
};

// Runs `start` (which starts a job and returns its id) with Ctrl-C cancelling
// the job, waits for the end and prints the outcome. Returns the exit status.
// With `keep_on_interrupt`, Ctrl-C stops a download but keeps its pieces and
// record, so that the same command goes on from them.
int RunJobToEnd(const std::function<Result<std::string>(app::App&)>& start, bool keep_on_interrupt = false);

// Downloads the chosen videos of a playlist or channel link (`items` as
// "1-3,7"; empty: all) into a subfolder named after it, one line per video
// and a closing summary. Exit status 0 only when every chosen video is done
// or was there already; 130 after Ctrl-C (which, with `keep_partial`, keeps
// the unfinished ones for the same command to go on from).
int RunCollectionToEnd(const std::string& url, const std::string& format_id, const std::string& output_dir,
                       const std::string& items, bool keep_partial, const app::DownloadChoices& choices = {});

}  // namespace korvel::cli
