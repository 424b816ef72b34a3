/*
 * Keeps profiles, download history, unfinished jobs and settings in one SQLite file. Open narrows
 * the file's permissions, opens a serialized connection, sets a busy timeout, foreign keys and
 * WAL, creates or upgrades the tables, and then makes sure exactly one profile is active. Each
 * public method follows the same path: it checks the cancel token, locks mu_, refuses a closed
 * database, and runs statements whose values are all bound parameters. Speed samples travel as
 * JSON array text and are read back leniently, so a damaged list never fails a listing.
 */
#include "store/store.h"

#include <charconv>
#include <chrono>
#include <map>
#include <set>

#include "core/text.h"
#include "platform/crypto.h"
#include "platform/owner_only.h"
#include "store/sql.h"

namespace korvel::store {

namespace {

// Every statement uses IF NOT EXISTS, so the script runs on each open. Columns added later are not
// listed here; ensureHistoryColumns adds collection, error_kind, error_status, album, track and
// file_stem to both new and older files.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS profiles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  download_dir TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  active INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS history (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL,
  url TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  platform TEXT NOT NULL DEFAULT '',
  format_id TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT '',
  filename TEXT NOT NULL DEFAULT '',
  filepath TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT 0,
  thumbnail TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'done',
  error TEXT NOT NULL DEFAULT '',
  duration_ms INTEGER NOT NULL DEFAULT 0,
  avg_speed_bps INTEGER NOT NULL DEFAULT 0,
  peak_speed_bps INTEGER NOT NULL DEFAULT 0,
  speed_samples TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_history_profile ON history(profile_id, created_at DESC);
CREATE TABLE IF NOT EXISTS unfinished_jobs (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  thumbnail TEXT NOT NULL DEFAULT '',
  platform TEXT NOT NULL DEFAULT '',
  format_id TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT '',
  output_dir TEXT NOT NULL DEFAULT '',
  progress INTEGER NOT NULL DEFAULT 0,
  elapsed_ms INTEGER NOT NULL DEFAULT 0,
  peak_speed_bps INTEGER NOT NULL DEFAULT 0,
  speed_samples TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  paused INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// The column order fixes the indexes scanProfile reads: 0 is id, 3 is created_at and 4 is active.
constexpr const char* kProfileColumns = "SELECT id, name, download_dir, created_at, active FROM profiles";

// AddHistory's INSERT and ListHistory's SELECT share this list. The 21 placeholders and the
// read-back indexes 0 to 20 must follow this exact order.
constexpr const char* kHistoryColumns =
    "id, profile_id, url, title, platform, format_id, kind, filename, filepath, size_bytes, thumbnail, status, "
    "error, duration_ms, avg_speed_bps, peak_speed_bps, speed_samples, created_at, collection, error_kind, "
    "error_status";

// SaveUnfinished's 18 placeholders and ListUnfinished's indexes 0 to 17 both follow this order.
constexpr const char* kUnfinishedColumns =
    "id, profile_id, url, title, thumbnail, platform, format_id, kind, output_dir, progress, elapsed_ms, "
    "peak_speed_bps, speed_samples, created_at, paused, album, track, file_stem";

Profile scanProfile(const Statement& st) {
  // Only a stored 1 counts as active; any other integer reads as inactive.
  return Profile{st.Text(0), st.Text(1), st.Text(2), st.Int(3), st.Int(4) == 1};
}

std::string encodeSamples(const std::vector<int64_t>& samples) {
  // An empty list is written as [], which matches the unfinished_jobs default. History's default
  // is an empty string, which decodeSamples also reads as no samples.
  if (samples.empty()) return "[]";
  return nlohmann::json(samples).dump();
}

size_t skipSpace(const std::string& s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

// Reads what it can: a damaged list keeps the whole numbers before the damage.
// A number the text breaks off after is dropped, since it may have been longer.
std::vector<int64_t> decodeSamples(const std::string& text) {
  std::vector<int64_t> out;
  size_t i = skipSpace(text, 0);
  // Text that does not start with '[' after leading space gives no samples, and that includes the
  // empty string.
  if (i == text.size() || text[i] != '[') return out;
  ++i;
  for (;;) {
    i = skipSpace(text, i);
    int64_t v = 0;
    // from_chars accepts a leading minus but no space or plus, which is why spaces are skipped
    // first. "[]" stops here at ']' and yields an empty list; a value too large for int64 also
    // stops the loop.
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), v);
    if (ec != std::errc()) break;
    size_t next = skipSpace(text, static_cast<size_t>(end - text.data()));
    // For example, "[10, 20, 3" keeps 10 and 20 and drops 3, because the text ends right after it.
    if (next == text.size() || (text[next] != ',' && text[next] != ']')) break;
    out.push_back(v);
    // A closing bracket ends the list, and anything after it is ignored.
    if (text[next] == ']') break;
    i = next + 1;
  }
  return out;
}

}  // namespace

void to_json(nlohmann::json& j, const Profile& p) {
  j = nlohmann::json{{"id", p.id},
                     {"name", p.name},
                     {"download_dir", p.download_dir},
                     {"created_at", p.created_at},
                     {"active", p.active}};
}

// An empty sample list is sent as null rather than []. exists is sent although it is not a stored
// column. error_kind and error_status are stored but not sent.
void to_json(nlohmann::json& j, const HistoryItem& h) {
  j = nlohmann::json{
      {"id", h.id},
      {"profile_id", h.profile_id},
      {"url", h.url},
      {"title", h.title},
      {"platform", h.platform},
      {"format_id", h.format_id},
      {"kind", h.kind},
      {"filename", h.filename},
      {"filepath", h.filepath},
      {"size_bytes", h.size_bytes},
      {"thumbnail", h.thumbnail},
      {"status", h.status},
      {"error", h.error},
      {"created_at", h.created_at},
      {"duration_ms", h.duration_ms},
      {"avg_speed_bps", h.avg_speed_bps},
      {"peak_speed_bps", h.peak_speed_bps},
      {"speed_samples", h.speed_samples.empty() ? nlohmann::json(nullptr) : nlohmann::json(h.speed_samples)},
      {"collection", h.collection},
      {"exists", h.exists}};
}

// The 12 random bytes become 24 lowercase hex characters, high nibble first; for example, byte
// 0xa3 becomes "a3".
std::string NewID() {
  unsigned char bytes[12];
  if (!platform::SecureRandom(bytes, sizeof bytes).ok()) {
    // The system's random source failing is not recoverable for identifiers.
    std::abort();
  }
  static const char* hex = "0123456789abcdef";
  std::string id;
  id.reserve(24);
  for (unsigned char b : bytes) {
    id += hex[b >> 4];
    id += hex[b & 0x0f];
  }
  return id;
}

// The history is the user's alone: the database and SQLite's companion files
// are owner-only. SQLite gives new "-wal" and "-shm" files the database's
// mode; files left by an older run are narrowed here too.
bool isPlainFile(const std::string& path) { return !path.empty() && path[0] != ':' && path.rfind("file:", 0) != 0; }

void makeOwnerOnly(const std::string& path) {
  // Special SQLite names are skipped: an empty path, names starting with ':' such as :memory:, and
  // file: URIs, none of which is a plain file at that path.
  if (!isPlainFile(path)) return;
  // A failure here is SQLite's to report when it opens the path.
  IgnoreError(platform::MakeOwnerOnly(path, true));
  // The companion files may not exist yet, so their errors are ignored in the same way as the main
  // file's.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) IgnoreError(platform::MakeOwnerOnly(path + suffix));
}

// Wall-clock seconds since the epoch. Every created_at stored by this file uses this unit.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Result<std::unique_ptr<Store>> Store::Open(const CancelToken& ctx, const std::string& path,
                                           const std::string& default_profile_name) {
  // A token that is already cancelled stops the call before anything on disk is touched.
  if (auto e = ctx.Err()) return *e;
  // Run before opening, so an existing file is owner-only before SQLite writes to it again.
  makeOwnerOnly(path);
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when it fails; that handle carries the fuller
    // message and must still be closed.
    Error err = db ? DbError(db) : Error(sqlite3_errstr(rc));
    sqlite3_close(db);
    return err;
  }
  std::unique_ptr<Store> store(new Store(db));
  // From here on, every failure closes the store before returning, so the open handle is not left
  // behind with the error.
  auto fail = [&](Error e) -> Result<std::unique_ptr<Store>> {
    IgnoreError(store->Close());
    return e;
  };
  // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  // journal_mode answers with a row, so it is stepped like a query.
  if (auto s = Exec(db, "PRAGMA foreign_keys = ON"); !s.ok()) return fail(s.take_error());
  {
    Statement st(db, "PRAGMA journal_mode = WAL", {});
    auto r = st.Step();
    if (!r.ok()) return fail(r.take_error());
  }
  // The tables must exist before ensureDefaultProfile counts profiles, so migration comes first.
  if (auto s = store->migrate(); !s.ok()) return fail(s.take_error());
  if (auto s = store->ensureDefaultProfile(default_profile_name); !s.ok()) return fail(s.take_error());
  return store;
}

// The destructor drops Close's result. Call Close directly to learn whether SQLite refused to
// close.
Store::~Store() { IgnoreError(Close()); }

Status Store::Close() {
  std::lock_guard lk(mu_);
  if (!db_) return Ok();
  int rc = sqlite3_close(db_);
  // When sqlite3_close fails, for example while a statement is still unfinalized, db_ is kept so a
  // later Close can try again.
  if (rc != SQLITE_OK) return Error(sqlite3_errstr(rc));
  db_ = nullptr;
  return Ok();
}

Status Store::migrate() {
  char* msg = nullptr;
  // sqlite3_exec runs the whole multi-statement script. On failure, msg is allocated by SQLite and
  // is freed with sqlite3_free once the Error is built.
  if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e(msg ? msg : "schema failed");
    sqlite3_free(msg);
    return e;
  }
  return ensureHistoryColumns();
}

Status Store::ensureHistoryColumns() {
  // Columns added after a table first shipped; an older file gains them in
  // place, its rows taking the defaults.
  struct Added {
    const char* table;
    const char* name;
    const char* definition;
  };
  static const Added columns[] = {
      {"history", "duration_ms", "duration_ms INTEGER NOT NULL DEFAULT 0"},
      {"history", "avg_speed_bps", "avg_speed_bps INTEGER NOT NULL DEFAULT 0"},
      {"history", "peak_speed_bps", "peak_speed_bps INTEGER NOT NULL DEFAULT 0"},
      {"history", "speed_samples", "speed_samples TEXT NOT NULL DEFAULT ''"},
      {"history", "collection", "collection TEXT NOT NULL DEFAULT ''"},
      {"history", "error_kind", "error_kind TEXT NOT NULL DEFAULT ''"},
      {"history", "error_status", "error_status INTEGER NOT NULL DEFAULT 0"},
      {"unfinished_jobs", "album", "album TEXT NOT NULL DEFAULT ''"},
      {"unfinished_jobs", "track", "track INTEGER NOT NULL DEFAULT 0"},
      {"unfinished_jobs", "file_stem", "file_stem TEXT NOT NULL DEFAULT ''"},
  };
  std::map<std::string, std::set<std::string>> have;
  // Both tables are read before any ALTER, so have reflects the file as it was opened.
  for (const char* table : {"history", "unfinished_jobs"}) {
    Statement st(db_, (std::string("PRAGMA table_info(") + table + ")").c_str(), {});
    for (;;) {
      auto r = st.Step();
      if (!r.ok()) return r.take_error();
      if (!*r) break;
      have[table].insert(st.Text(1));
    }
  }
  for (const auto& c : columns) {
    // A column that is already present is skipped, so running this on every open adds each column
    // at most once.
    if (have[c.table].count(c.name)) continue;
    // SQLite cannot bind table names or column definitions, so the fixed strings from the list
    // above are joined into the statement.
    std::string sql = std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.definition;
    KV_TRY(Exec(db_, sql.c_str()));
  }
  // A database of an earlier version lists no pause: its jobs come back interrupted.
  bool paused_column = false;
  {
    // Read again because CREATE TABLE IF NOT EXISTS does not add paused to a table that already
    // existed without it.
    Statement st(db_, "PRAGMA table_info(unfinished_jobs)", {});
    for (;;) {
      auto r = st.Step();
      if (!r.ok()) return r.take_error();
      if (!*r) break;
      if (st.Text(1) == "paused") paused_column = true;
    }
  }
  if (!paused_column) KV_TRY(Exec(db_, "ALTER TABLE unfinished_jobs ADD COLUMN paused INTEGER NOT NULL DEFAULT 0"));
  return Ok();
}

// Keeps exactly one active profile. An empty table gets a first, active profile; any count of
// active rows other than one is reset to the oldest profile.
Status Store::ensureDefaultProfile(const std::string& name) {
  std::lock_guard lk(mu_);
  int64_t count = 0;
  KV_ASSIGN_OR_RETURN(count, QueryInt(db_, "SELECT COUNT(*) FROM profiles"));
  if (count == 0) {
    std::string n = TrimASCIISpace(name);
    // A blank or whitespace-only name falls back to a fixed default name.
    if (n.empty()) n = "Профиль 1";
    return Exec(db_, "INSERT INTO profiles (id, name, download_dir, created_at, active) VALUES (?, ?, '', ?, 1)",
                {NewID(), n, now()});
  }
  int64_t active = 0;
  KV_ASSIGN_OR_RETURN(active, QueryInt(db_, "SELECT COUNT(*) FROM profiles WHERE active = 1"));
  if (active == 1) return Ok();
  // For example, with 0 or 2 active rows, every row is cleared and then the row with the earliest
  // created_at is set active.
  KV_TRY(Exec(db_, "UPDATE profiles SET active = 0"));
  return Exec(db_, "UPDATE profiles SET active = 1 WHERE id = (SELECT id FROM profiles ORDER BY created_at LIMIT 1)");
}

Result<std::string> Store::GetSetting(const CancelToken& ctx, const std::string& key) {
  if (auto e = ctx.Err()) return *e;
  std::lock_guard lk(mu_);
  // db_ is null only after a successful Close. Checking it after taking the lock means a closed
  // store answers with an error instead of using a closed handle.
  if (!db_) return Error("sql: database is closed");
  Statement st(db_, "SELECT value FROM settings WHERE key = ?", {key});
  auto r = st.Step();
  if (!r.ok()) return r.take_error();
  // A missing key is not an error: it returns an empty string, just as a key stored with an empty
  // value does.
  return *r ? st.Text(0) : std::string();
}

Status Store::SetSetting(const CancelToken& ctx, const std::string& key, const std::string& value) {
  if (auto e = ctx.Err()) return *e;
  std::lock_guard lk(mu_);
  if (!db_) return Error("sql: database is closed");
  // An upsert: a new key is inserted, and an existing key has only its value replaced.
  return Exec(db_,
              "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
              {key, value});
}

Result<std::vector<Profile>> Store::ListProfiles(const CancelToken& ctx) {
  if (auto e = ctx.Err()) return *e;
  std::lock_guard lk(mu_);
  if (!db_) return Error("sql: database is closed");
  // Oldest first, the same order used to choose a fallback active profile.
  std::string sql = std::string(kProfileColumns) + " ORDER BY created_at";
  Statement st(db_, sql.c_str(), {});
  std::vector<Profile> out;
  for (;;) {
    auto r = st.Step();
    if (!r.ok()) return r.take_error();
    if (!*r) break;
    out.push_back(scanProfile(st));
  }
  return out;
}

Result<Profile> Store::ActiveProfile(const CancelToken& ctx) {
  if (auto e = ctx.Err()) return *e;
  std::lock_guard lk(mu_);
  if (!db_) return Error("sql: database is closed");
  std::string sql = std::string(kProfileColumns) + " WHERE active = 1 LIMIT 1";
  Statement st(db_, sql.c_str(), {});
  auto r = st.Step();
  if (!r.ok()) return r.take_error();
  // No active row is reported as NotFound.
  if (!*r) return Error(kNoRows, ErrorKind::NotFound);
  return scanProfile(st);
}

Result<Profile> Store::CreateProfile(const CancelToken& ctx, const std::string& name) {
  if (auto e = ctx.Err()) return *e;
  std::lock_guard lk(mu_);
  if (!db_) return Error("sql: database is closed");
  // A new profile starts inactive, with an empty download folder. An empty name gets a fixed
  // default, but unlike in ensureDefaultProfile, a whitespace-only name is kept as given.
  Profile p{NewID(), name.empty() ? "Профиль" : name, "", now(), false};
  KV_TRY(Exec(db_, "INSERT INTO profiles (id, name, download_dir, created_at, active) VALUES (?, ?, '', ?, 0)",
              {p.id, p.name, p.created_at}));
  return p;
}

Status Store::SwitchProfile(const CancelToken& ctx, const std::string& id) {
  if (auto e = ctx.Err()) return *e;
  std::lock_guard lk(mu_);
  if (!db_) return Error("sql: database is closed");
  int64_t n = 0;
  // Existence is checked first because the UPDATE below would deactivate every profile for an
  // unknown id.
  KV_ASSIGN_OR_RETURN(n, QueryInt(db_, "SELECT COUNT(*) FROM profiles WHERE id = ?", {id}));
  if (n == 0) return Error("профиль не найден");
  // One statement sets the chosen profile active and every other profile inactive.
  return Exec(db_, "UPDATE profiles SET active = CASE WHEN id = ? THEN 1 ELSE 0 END", {id});
}

Status Store::RenameProfile(const CancelToken& ctx, const std::string& id, const std::string& name) {
  if (auto e = ctx.Err()) return *e;
  // Checked before locking. Only an empty name is refused, and an unknown id updates no row yet
  // still returns Ok.
  if (name.empty()) return Error("имя не может быть пустым");
  std::lock_guard lk(mu_);
  if (!db_) return Error("sql: database is closed");
  return Exec(db_, "UPDATE profiles SET name = ? WHERE id = ?", {name, id});
}

Status Store::SetProfileDownloadDir(const CancelToken& ctx, const std::string& id, const std::string& dir) {
  if (auto e = ctx.Err()) return *e;
  std::lock_guard lk(mu_);
  if (!db_) return Error("sql: database is closed");
  // An unknown id updates no row and still returns Ok.
  return Exec(db_, "UPDATE profiles SET download_dir = ? WHERE id = ?", {dir, id});
}

Status Store::DeleteProfile(const CancelToken& ctx, const std::string& id) {
  if (auto e = ctx.Err()) return *e;
  std::lock_guard lk(mu_);
  if (!db_) return Error("sql: database is closed");
  int64_t count = 0;
  KV_ASSIGN_OR_RETURN(count, QueryInt(db_, "SELECT COUNT(*) FROM profiles"));
  // The last remaining profile cannot be deleted, so at least one profile always exists to be
  // active.
  if (count < 2) return Error("нельзя удалить единственный профиль");
  // QueryInt reports a missing id as NotFound, which becomes a user-facing message. The value says
  // whether the profile being deleted was the active one.
  auto active = QueryInt(db_, "SELECT active FROM profiles WHERE id = ?", {id});
  if (!active.ok()) {
    if (active.error().Reason() == ErrorKind::NotFound) return Error("профиль не найден");
    return active.take_error();
  }
  // The profile's history rows are deleted first. Its unfinished_jobs rows are not touched by this
  // method.
  KV_TRY(Exec(db_, "DELETE FROM history WHERE profile_id = ?", {id}));
  KV_TRY(Exec(db_, "DELETE FROM profiles WHERE id = ?", {id}));
  if (*active == 1) {
    // Deleting the active profile passes activity to the oldest remaining profile.
    return Exec(db_, "UPDATE profiles SET active = 1 WHERE id = (SELECT id FROM profiles ORDER BY created_at LIMIT 1)");
  }
  return Ok();
}

Status Store::AddHistory(const CancelToken& ctx, HistoryItem item) {
  if (auto e = ctx.Err()) return *e;
  std::lock_guard lk(mu_);
  if (!db_) return Error("sql: database is closed");
  // A blank id, a zero created_at and an empty status are filled with a fresh id, the current time
  // and "done".
  if (item.id.empty()) item.id = NewID();
  if (item.created_at == 0) item.created_at = now();
  if (item.status.empty()) item.status = "done";
  std::string sql = std::string("INSERT INTO history (") + kHistoryColumns +
                    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  // The values follow kHistoryColumns one to one; exists has no column and is not stored.
  return Exec(db_, sql.c_str(),
              {item.id,
               item.profile_id,
               item.url,
               item.title,
               item.platform,
               item.format_id,
               item.kind,
               item.filename,
               item.filepath,
               item.size_bytes,
               item.thumbnail,
               item.status,
               item.error,
               item.duration_ms,
               item.avg_speed_bps,
               item.peak_speed_bps,
               encodeSamples(item.speed_samples),
               item.created_at,
               item.collection,
               item.error_kind,
               item.error_status});
}

Result<std::vector<HistoryItem>> Store::ListHistory(const CancelToken& ctx, const std::string& profile_id,
                                                    int64_t limit) {
  if (auto e = ctx.Err()) return *e;
  std::lock_guard lk(mu_);
  if (!db_) return Error("sql: database is closed");
  // A limit of zero or below means the 500 newest rows.
  if (limit <= 0) limit = 500;
  std::string sql =
      std::string("SELECT ") + kHistoryColumns + " FROM history WHERE profile_id = ? ORDER BY created_at DESC LIMIT ?";
  Statement st(db_, sql.c_str(), {profile_id, limit});
  std::vector<HistoryItem> out;
  for (;;) {
    auto r = st.Step();
    if (!r.ok()) return r.take_error();
    if (!*r) break;
    HistoryItem h;
    h.id = st.Text(0);
    h.profile_id = st.Text(1);
    h.url = st.Text(2);
    h.title = st.Text(3);
    h.platform = st.Text(4);
    h.format_id = st.Text(5);
    h.kind = st.Text(6);
    h.filename = st.Text(7);
    h.filepath = st.Text(8);
    h.size_bytes = st.Int(9);
    h.thumbnail = st.Text(10);
    h.status = st.Text(11);
    h.error = st.Text(12);
    h.duration_ms = st.Int(13);
    h.avg_speed_bps = st.Int(14);
    h.peak_speed_bps = st.Int(15);
    // A damaged samples string yields the numbers that come before the damage instead of failing
    // the whole listing.
    h.speed_samples = decodeSamples(st.Text(16));
    h.created_at = st.Int(17);
    h.collection = st.Text(18);
    h.error_kind = st.Text(19);
    h.error_status = st.Int(20);
    out.push_back(std::move(h));
  }
  return out;
}

Status Store::DeleteHistory(const CancelToken& ctx, const std::string& id) {
  if (auto e = ctx.Err()) return *e;
  std::lock_guard lk(mu_);
  if (!db_) return Error("sql: database is closed");
  return Exec(db_, "DELETE FROM history WHERE id = ?", {id});
}

Status Store::ClearHistory(const CancelToken& ctx, const std::string& profile_id) {
  if (auto e = ctx.Err()) return *e;
  std::lock_guard lk(mu_);
  if (!db_) return Error("sql: database is closed");
  return Exec(db_, "DELETE FROM history WHERE profile_id = ?", {profile_id});
}

Status Store::SaveUnfinished(const CancelToken& ctx, UnfinishedJob job) {
  if (auto e = ctx.Err()) return *e;
  std::lock_guard lk(mu_);
  if (!db_) return Error("sql: database is closed");
  // created_at is filled only when it is zero, so a caller that passes back the first value keeps
  // the job's place in ListUnfinished.
  if (job.created_at == 0) job.created_at = now();
  // INSERT OR REPLACE on the id key makes a repeated save of the same job overwrite every column
  // of the earlier row.
  std::string sql = std::string("INSERT OR REPLACE INTO unfinished_jobs (") + kUnfinishedColumns +
                    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return Exec(db_, sql.c_str(),
              {job.id, job.profile_id, job.url, job.title, job.thumbnail, job.platform, job.format_id, job.kind,
               job.output_dir, job.progress, job.elapsed_ms, job.peak_speed_bps, encodeSamples(job.speed_samples),
               job.created_at, int64_t{job.paused ? 1 : 0}, job.album, job.track, job.file_stem});
}

Result<std::vector<UnfinishedJob>> Store::ListUnfinished(const CancelToken& ctx) {
  if (auto e = ctx.Err()) return *e;
  std::lock_guard lk(mu_);
  if (!db_) return Error("sql: database is closed");
  // rowid breaks ties between jobs with the same created_at second. A replaced row can get a new
  // rowid, which moves it after other jobs from that second.
  std::string sql = std::string("SELECT ") + kUnfinishedColumns + " FROM unfinished_jobs ORDER BY created_at, rowid";
  Statement st(db_, sql.c_str(), {});
  std::vector<UnfinishedJob> out;
  for (;;) {
    auto r = st.Step();
    if (!r.ok()) return r.take_error();
    if (!*r) break;
    out.push_back(UnfinishedJob{.id = st.Text(0),
                                .profile_id = st.Text(1),
                                .url = st.Text(2),
                                .title = st.Text(3),
                                .thumbnail = st.Text(4),
                                .platform = st.Text(5),
                                .format_id = st.Text(6),
                                .kind = st.Text(7),
                                .output_dir = st.Text(8),
                                .progress = st.Int(9),
                                .elapsed_ms = st.Int(10),
                                .peak_speed_bps = st.Int(11),
                                .speed_samples = decodeSamples(st.Text(12)),
                                .created_at = st.Int(13),
                                .paused = st.Int(14) != 0,
                                .album = st.Text(15),
                                .track = st.Int(16),
                                .file_stem = st.Text(17)});
  }
  return out;
}

Status Store::DeleteUnfinished(const CancelToken& ctx, const std::string& id) {
  if (auto e = ctx.Err()) return *e;
  std::lock_guard lk(mu_);
  if (!db_) return Error("sql: database is closed");
  // Deleting an id that is not present still returns Ok.
  return Exec(db_, "DELETE FROM unfinished_jobs WHERE id = ?", {id});
}

}  // namespace korvel::store
