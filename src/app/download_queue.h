#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel.h"
#include "core/model.h"

namespace korvel::app {

// How many downloads run at once unless the user chose otherwise, and the
// setting that keeps the choice.
inline constexpr int kDefaultMaxParallel = 3;
inline constexpr int kMaxParallelLimit = 10;
inline constexpr const char* kMaxParallelSetting = "max_parallel_downloads";

// One download that has not ended: running ("active"), waiting for a free
// place ("queued"), paused by the user ("paused") or left unfinished by an
// earlier run of the program ("interrupted").
struct DownloadEntry {
  std::string id;
  std::string url;
  std::string title;
  std::string format_id;
  std::string thumbnail;
  std::string platform;
  std::string kind;
  std::string profile_id;
  std::string output_dir;
  std::string state;
  std::string status;  // the last "dl:state" status
  int64_t progress = 0;
  int64_t speed_bps = 0;
  int64_t bytes_done = 0;
  int64_t bytes_total = 0;
  std::string error;
  std::string error_kind;  // see app/error_kind.h
  int error_status = 0;    // the HTTP status of an "http" failure
  // Statistics of the runs so far: transfer time and speeds, pauses excluded.
  int64_t elapsed_ms = 0;
  int64_t peak_speed_bps = 0;
  std::vector<int64_t> speed_samples;
  int64_t created_at = 0;
  // A video of a collection: its title, the video's place, the file's name.
  std::string album;
  int64_t track = 0;
  std::string file_stem;
  // What the file carries besides its streams (not kept across a restart:
  // a job resumed then takes the stored settings).
  FileExtras extras;
};

// The page's view of an entry.
void to_json(nlohmann::json& j, const DownloadEntry& e);

// Why a running download was stopped; none means the program is closing.
enum class StopReason { None, Pause, Cancel };

// The downloads list: entries in the order they were added, the waiting
// line and the limit of downloads running at once. Every operation holds the
// list's lock for itself alone; none calls out while holding it except to
// cancel a token.
class DownloadQueue {
 public:
  void SetLimit(int n);
  int Limit() const;

  void Add(DownloadEntry e);
  std::optional<DownloadEntry> Get(const std::string& id) const;
  std::vector<DownloadEntry> List() const;
  // Changes an entry in place; false when there is none with that id.
  bool Update(const std::string& id, const std::function<void(DownloadEntry&)>& change);
  void Erase(const std::string& id);

  // Moves a paused or interrupted entry to the end of the waiting line as
  // "queued"; false when there is none such.
  bool Enqueue(const std::string& id);
  // Marks as "active" the waiting entries, oldest in line first, that fit
  // under the limit, and returns them with the tokens their runs stop by.
  std::vector<std::pair<DownloadEntry, CancelToken>> TakeStartable();
  // Gives a started entry's place back (its worker could not start).
  void Requeue(const std::string& id);

  // Pauses an entry: a running one is stopped (true: its worker settles it),
  // a waiting one becomes "paused" at once.
  enum class PauseWay { Unknown, Stopping, PausedNow, Nothing };
  PauseWay Pause(const std::string& id);
  // Cancels an entry: a running one is stopped for good (`running`; its
  // worker removes it), any other is taken out of the list here and handed
  // back in `entry` for its pieces and record to go.
  struct Cancelled {
    bool found = false;
    bool running = false;
    DownloadEntry entry;
  };
  Cancelled Cancel(const std::string& id);
  // The end of a run: why it was stopped (none when it ended by itself or
  // the program is closing). From here a cancel is left to the worker.
  StopReason EndRun(const std::string& id);
  // A stopped run's entry stays in the list as `state`; false when a cancel
  // came in meanwhile (the worker removes it instead).
  bool Settle(const std::string& id, const std::string& state, const std::function<void(DownloadEntry&)>& change);

 private:
  struct Item {
    DownloadEntry entry;
    uint64_t line = 0;  // place in the waiting line
    CancelToken token;
    StopReason reason = StopReason::None;
  };
  Item* find(const std::string& id);
  const Item* find(const std::string& id) const;

  mutable std::mutex mu_;
  std::vector<Item> items_;
  uint64_t next_line_ = 0;
  int limit_ = kDefaultMaxParallel;
};

}  // namespace korvel::app
