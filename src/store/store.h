#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel.h"
#include "core/error.h"

struct sqlite3;

namespace korvel::store {

// Error text when a query that needs one row finds none.
inline constexpr const char* kNoRows = "sql: no rows in result set";

struct Profile {
  std::string id;
  std::string name;
  std::string download_dir;  // empty: the default download folder
  int64_t created_at = 0;
  bool active = false;
  bool operator==(const Profile&) const = default;
};

struct HistoryItem {
  std::string id;
  std::string profile_id;
  std::string url;
  std::string title;
  std::string platform;
  std::string format_id;
  std::string kind;
  std::string filename;
  std::string filepath;
  int64_t size_bytes = 0;
  std::string thumbnail;
  std::string status;  // "done" or "failed"
  std::string error;
  std::string error_kind;    // what sort of failure, for the page (see app/error_kind.h)
  int64_t error_status = 0;  // the HTTP status of an "http" failure
  int64_t created_at = 0;
  int64_t duration_ms = 0;
  int64_t avg_speed_bps = 0;
  int64_t peak_speed_bps = 0;
  std::vector<int64_t> speed_samples;
  std::string collection;  // the playlist or channel the video came from; empty for none
  bool exists = false;     // not stored; filled by the history listing
};

// A download that has not ended: kept while it runs, is paused or waits, so
// that a crash, a kill or a quit leaves it to be resumed at the next start.
// The transfer statistics cover the time actually spent downloading.
struct UnfinishedJob {
  std::string id;  // the job's id, kept across restarts
  std::string profile_id;
  std::string url;
  std::string title;
  std::string thumbnail;
  std::string platform;
  std::string format_id;
  std::string kind;
  std::string output_dir;
  int64_t progress = 0;  // percent reached
  int64_t elapsed_ms = 0;
  int64_t peak_speed_bps = 0;
  std::vector<int64_t> speed_samples;
  int64_t created_at = 0;
  bool paused = false;  // stopped by the user, not by a closed program or a lost link
  // A video of a collection: its title, the video's place, the file's name.
  std::string album;
  int64_t track = 0;
  std::string file_stem;
  bool operator==(const UnfinishedJob&) const = default;
};

void to_json(nlohmann::json& j, const Profile& p);
void to_json(nlohmann::json& j, const HistoryItem& h);

// 24 lowercase hex characters from 12 cryptographically random bytes.
std::string NewID();
// Whole seconds since the Unix epoch.
int64_t now();

// The library store: profiles, download history and settings in one SQLite
// file. Every operation holds the store's lock for its whole run over the one
// connection, so statements of this process never interleave.
class Store {
 public:
  static Result<std::unique_ptr<Store>> Open(const CancelToken& ctx, const std::string& path,
                                             const std::string& default_profile_name);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Status Close();

  Result<std::string> GetSetting(const CancelToken& ctx, const std::string& key);
  Status SetSetting(const CancelToken& ctx, const std::string& key, const std::string& value);

  Result<std::vector<Profile>> ListProfiles(const CancelToken& ctx);
  Result<Profile> ActiveProfile(const CancelToken& ctx);
  Result<Profile> CreateProfile(const CancelToken& ctx, const std::string& name);
  Status SwitchProfile(const CancelToken& ctx, const std::string& id);
  Status RenameProfile(const CancelToken& ctx, const std::string& id, const std::string& name);
  Status SetProfileDownloadDir(const CancelToken& ctx, const std::string& id, const std::string& dir);
  Status DeleteProfile(const CancelToken& ctx, const std::string& id);

  Status AddHistory(const CancelToken& ctx, HistoryItem item);
  Result<std::vector<HistoryItem>> ListHistory(const CancelToken& ctx, const std::string& profile_id, int64_t limit);
  Status DeleteHistory(const CancelToken& ctx, const std::string& id);
  Status ClearHistory(const CancelToken& ctx, const std::string& profile_id);

  // Inserts or replaces the record of the job with the same id.
  Status SaveUnfinished(const CancelToken& ctx, UnfinishedJob job);
  // Every record, oldest first.
  Result<std::vector<UnfinishedJob>> ListUnfinished(const CancelToken& ctx);
  Status DeleteUnfinished(const CancelToken& ctx, const std::string& id);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  Status migrate();
  Status ensureHistoryColumns();
  Status ensureDefaultProfile(const std::string& name);

  std::mutex mu_;
  sqlite3* db_ = nullptr;
};

}  // namespace korvel::store
