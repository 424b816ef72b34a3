/*
 * Exercises the SQLite-backed Store against a database file in a per-test sandbox: opening new,
 * old-layout and damaged files, profiles, settings, download history, unfinished jobs, file modes
 * and use from several threads. The fixture's open() calls Store::Open with a host name and hands
 * back the Store or null. raw() reaches the same file through the SQLite C API to build old or
 * damaged layouts. Tests that edit a file a Store has already written release that Store first,
 * then open a new one to see how the edited file is read. Every call passes the fixture's one
 * CancelToken.
 */
#include "store/store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace korvel::store {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  // Runs before each test body, so each test names korvel.db inside its own sandbox directory.
  void SetUp() override { path_ = (dir_ / "korvel.db").string(); }

  // A failed Open is recorded as a non-fatal expectation carrying the error message and yields
  // null, so a caller must check the pointer before using it.
  std::unique_ptr<Store> open(const std::string& name = "host") {
    auto r = Store::Open(ctx_, path_, name);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    // std::move(r).value() moves the Store out of the result, since a unique_ptr cannot be copied.
    return r.ok() ? std::move(r).value() : nullptr;
  }

  // Raw SQL on the file, for setting up old or damaged databases.
  void raw(const std::string& sql) {
    sqlite3* db = nullptr;
    // A failed ASSERT in this void helper returns only from raw, not from the calling test, which
    // then goes on with the file unchanged.
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    // sqlite3_exec runs every statement in the string in turn, so one call can both create tables
    // and insert rows; SQLite's error text, if any, is shown with the failure.
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_close(db);
  }

  // None of the tests cancels this token.
  CancelToken ctx_;
  testing::Sandbox sandbox_;
  // Bound after sandbox_ because members initialise in declaration order; it refers into sandbox_,
  // so it lives as long as the fixture.
  const fs::path& dir_ = sandbox_.root();
  std::string path_;
};

TEST_F(StoreTest, NewFileGetsSchemaAndOneActiveProfile) {
  // The host name comes with spaces and a newline; the test expects it trimmed to "my-pc" as the
  // only profile's name, marked active, with a 24-character id.
  auto s = open("  my-pc \n");
  ASSERT_TRUE(s);
  auto profiles = s->ListProfiles(ctx_);
  ASSERT_EQ(profiles->size(), 1u);
  EXPECT_EQ((*profiles)[0].name, "my-pc");
  EXPECT_TRUE((*profiles)[0].active);
  EXPECT_EQ((*profiles)[0].id.size(), 24u);
  // Closing the first Store makes the reopen go through the existing-file path; the different host
  // name checks that reopening neither renames nor adds a profile.
  s.reset();
  // Reopening changes nothing.
  auto again = open("other");
  EXPECT_EQ(*again->ListProfiles(ctx_), *profiles);
}

TEST_F(StoreTest, BlankHostNameGivesDefaultProfileName) {
  // A name of only whitespace trims to empty, so the profile takes the numbered default name
  // checked below.
  auto s = open(" \t");
  EXPECT_EQ(s->ActiveProfile(ctx_)->name, "Профиль 1");
}

TEST_F(StoreTest, OldHistoryTableIsUpgradedInPlace) {
  // The history layout of older files: it has no duration_ms, avg_speed_bps, peak_speed_bps or
  // speed_samples, and the one row fills only some columns.
  raw("CREATE TABLE history (id TEXT PRIMARY KEY, profile_id TEXT NOT NULL, url TEXT NOT NULL, "
      "title TEXT NOT NULL DEFAULT '', platform TEXT NOT NULL DEFAULT '', format_id TEXT NOT NULL DEFAULT '', "
      "kind TEXT NOT NULL DEFAULT '', filename TEXT NOT NULL DEFAULT '', filepath TEXT NOT NULL DEFAULT '', "
      "size_bytes INTEGER NOT NULL DEFAULT 0, thumbnail TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT "
      "'done', error TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL);"
      "INSERT INTO history (id, profile_id, url, title, size_bytes, created_at) "
      "VALUES ('old1', 'p1', 'https://x', 'Old', 77, 100);");
  // Open has to add the missing columns without losing the row; they must read as zero and as an
  // empty sample list.
  auto s = open();
  auto items = s->ListHistory(ctx_, "p1", 10);
  ASSERT_EQ(items->size(), 1u);
  const auto& h = (*items)[0];
  EXPECT_EQ(h.title, "Old");
  EXPECT_EQ(h.size_bytes, 77);
  EXPECT_EQ(h.duration_ms, 0);
  EXPECT_EQ(h.avg_speed_bps, 0);
  EXPECT_EQ(h.peak_speed_bps, 0);
  EXPECT_TRUE(h.speed_samples.empty());
  // The JSON form writes an empty sample list as null, not as an empty array.
  nlohmann::json j = h;
  EXPECT_TRUE(j["speed_samples"].is_null());
}

TEST_F(StoreTest, UnfinishedJobsAreKeptAcrossReopenAndAddedToOldFiles) {
  // A file from before the table existed opens unchanged and gains it.
  raw("CREATE TABLE history (id TEXT PRIMARY KEY, profile_id TEXT NOT NULL, url TEXT NOT NULL, "
      "title TEXT NOT NULL DEFAULT '', platform TEXT NOT NULL DEFAULT '', format_id TEXT NOT NULL DEFAULT '', "
      "kind TEXT NOT NULL DEFAULT '', filename TEXT NOT NULL DEFAULT '', filepath TEXT NOT NULL DEFAULT '', "
      "size_bytes INTEGER NOT NULL DEFAULT 0, thumbnail TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT "
      "'done', error TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL);"
      "INSERT INTO history (id, profile_id, url, created_at) VALUES ('old1', 'p1', 'https://x', 100);");
  // a fills every field, Cyrillic text included, so the comparison after reopening checks that
  // each column round-trips; b sets only id, url and created_at.
  UnfinishedJob a{.id = "a",
                  .profile_id = "p",
                  .url = "https://rutube.ru/video/1/",
                  .title = "Первое",
                  .format_id = "v720",
                  .kind = "video",
                  .output_dir = "/tmp/out",
                  .progress = 40,
                  .elapsed_ms = 1500,
                  .peak_speed_bps = 900,
                  .speed_samples = {100, 900},
                  .created_at = 10,
                  .paused = true,
                  .album = "Весна",
                  .track = 3,
                  .file_stem = "03 Первое"};
  UnfinishedJob b{.id = "b", .url = "https://ok.ru/video/2", .created_at = 20};
  {
    auto s = open();
    ASSERT_TRUE(s);
    auto old_rows = s->ListHistory(ctx_, "p1", 10);
    ASSERT_TRUE(old_rows.ok()) << old_rows.error().message();
    EXPECT_EQ(old_rows->size(), 1u);
    EXPECT_TRUE(s->ListUnfinished(ctx_)->empty());
    // b is saved before a but has the later created_at (20 against 10), so the order checked after
    // reopening follows created_at, not insertion.
    ASSERT_TRUE(s->SaveUnfinished(ctx_, b).ok());
    ASSERT_TRUE(s->SaveUnfinished(ctx_, a).ok());
    // Saving the same id again overwrites the row: after reopening there are two rows, and a reads
    // back with progress 55.
    a.progress = 55;  // saved again: replaced, not doubled
    ASSERT_TRUE(s->SaveUnfinished(ctx_, a).ok());
  }
  auto s = open();
  auto rows = s->ListUnfinished(ctx_);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], a);  // oldest first
  // b never had samples and reads back as an empty vector.
  EXPECT_EQ((*rows)[1].speed_samples, std::vector<int64_t>{});
  ASSERT_TRUE(s->DeleteUnfinished(ctx_, "a").ok());
  // Deleting an id that does not exist still succeeds.
  ASSERT_TRUE(s->DeleteUnfinished(ctx_, "nothing").ok());
  EXPECT_EQ(s->ListUnfinished(ctx_)->size(), 1u);
}

TEST_F(StoreTest, UnfinishedJobsOfAnEarlierVersionComeBackNotPaused) {
  // The table as it was before a pause was kept.
  raw("CREATE TABLE unfinished_jobs (id TEXT PRIMARY KEY, profile_id TEXT NOT NULL DEFAULT '', url TEXT NOT NULL, "
      "title TEXT NOT NULL DEFAULT '', thumbnail TEXT NOT NULL DEFAULT '', platform TEXT NOT NULL DEFAULT '', "
      "format_id TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL DEFAULT '', output_dir TEXT NOT NULL DEFAULT '', "
      "progress INTEGER NOT NULL DEFAULT 0, elapsed_ms INTEGER NOT NULL DEFAULT 0, peak_speed_bps INTEGER NOT NULL "
      "DEFAULT 0, speed_samples TEXT NOT NULL DEFAULT '[]', created_at INTEGER NOT NULL);"
      "INSERT INTO unfinished_jobs (id, url, progress, created_at) VALUES ('j1', 'https://ok.ru/video/1', 30, 5);");
  // Open has to add the paused column to the existing table; the old row keeps its progress of 30
  // and reads as not paused.
  auto s = open();
  ASSERT_TRUE(s);
  auto rows = s->ListUnfinished(ctx_);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].progress, 30);
  EXPECT_FALSE((*rows)[0].paused);
}

// Files from before videos of playlists were kept apart: the history gains
// the collection's title and the unfinished jobs their place in it, old rows
// reading as "none".
TEST_F(StoreTest, CollectionFieldsAreAddedToOldFilesInPlace) {
  // History here already has the speed columns but no collection; unfinished_jobs lacks paused,
  // album, track and file_stem.
  raw("CREATE TABLE history (id TEXT PRIMARY KEY, profile_id TEXT NOT NULL, url TEXT NOT NULL, "
      "title TEXT NOT NULL DEFAULT '', platform TEXT NOT NULL DEFAULT '', format_id TEXT NOT NULL DEFAULT '', "
      "kind TEXT NOT NULL DEFAULT '', filename TEXT NOT NULL DEFAULT '', filepath TEXT NOT NULL DEFAULT '', "
      "size_bytes INTEGER NOT NULL DEFAULT 0, thumbnail TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT "
      "'done', error TEXT NOT NULL DEFAULT '', duration_ms INTEGER NOT NULL DEFAULT 0, avg_speed_bps INTEGER NOT "
      "NULL DEFAULT 0, peak_speed_bps INTEGER NOT NULL DEFAULT 0, speed_samples TEXT NOT NULL DEFAULT '', "
      "created_at INTEGER NOT NULL);"
      "CREATE TABLE unfinished_jobs (id TEXT PRIMARY KEY, profile_id TEXT NOT NULL DEFAULT '', url TEXT NOT NULL, "
      "title TEXT NOT NULL DEFAULT '', thumbnail TEXT NOT NULL DEFAULT '', platform TEXT NOT NULL DEFAULT '', "
      "format_id TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL DEFAULT '', output_dir TEXT NOT NULL DEFAULT '', "
      "progress INTEGER NOT NULL DEFAULT 0, elapsed_ms INTEGER NOT NULL DEFAULT 0, peak_speed_bps INTEGER NOT NULL "
      "DEFAULT 0, speed_samples TEXT NOT NULL DEFAULT '[]', created_at INTEGER NOT NULL);"
      "INSERT INTO history (id, profile_id, url, title, duration_ms, created_at) "
      "VALUES ('old1', 'p1', 'https://x', 'Old', 1200, 100);"
      "INSERT INTO unfinished_jobs (id, url, progress, created_at) VALUES ('u1', 'https://y', 30, 5);");
  auto s = open();
  ASSERT_TRUE(s);
  auto old_rows = s->ListHistory(ctx_, "p1", 10);
  ASSERT_TRUE(old_rows.ok()) << old_rows.error().message();
  ASSERT_EQ(old_rows->size(), 1u);
  EXPECT_EQ((*old_rows)[0].title, "Old");
  EXPECT_EQ((*old_rows)[0].duration_ms, 1200);
  EXPECT_EQ((*old_rows)[0].collection, "");
  auto kept = s->ListUnfinished(ctx_);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].progress, 30);
  // The added track column reads 0 for the old job.
  EXPECT_EQ((*kept)[0].track, 0);

  // created_at 200 is later than the old row's 100, so this row lists first; its collection text,
  // with a colon and Cyrillic, must survive both the store and the JSON conversion.
  ASSERT_TRUE(
      s->AddHistory(
           ctx_,
           HistoryItem{.id = "new", .profile_id = "p1", .url = "u", .created_at = 200, .collection = "Весна: лучшее"})
          .ok());
  auto rows = s->ListHistory(ctx_, "p1", 10);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].collection, "Весна: лучшее");
  nlohmann::json j = (*rows)[0];
  EXPECT_EQ(j["collection"], "Весна: лучшее");
}

TEST_F(StoreTest, ActiveFlagIsRepairedToTheOldest) {
  // One setup marks every profile active, the other none; both must be repaired to the same result
  // when the file is opened.
  for (const char* setup : {"UPDATE profiles SET active = 1", "UPDATE profiles SET active = 0"}) {
    // Each pass starts from an empty directory so the second setup does not see the first pass's
    // rows.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Opening and closing creates the schema and the host's profile, whose created_at is the
    // current time.
    open().reset();
    // b (created_at 1) and c (created_at 5) are both older than the host profile, so b is the
    // oldest of the three and must end as the single active one.
    raw("INSERT INTO profiles (id, name, created_at, active) VALUES ('b', 'B', 1, 1), ('c', 'C', 5, 1);");
    raw(setup);
    auto s = open();
    auto profiles = *s->ListProfiles(ctx_);
    ASSERT_EQ(profiles.size(), 3u);
    EXPECT_EQ(profiles[0].id, "b");
    int active = 0;
    // Each bool adds 0 or 1, so the sum counts the active profiles.
    for (const auto& p : profiles) active += p.active;
    EXPECT_EQ(active, 1) << setup;
    EXPECT_EQ(s->ActiveProfile(ctx_)->id, "b") << setup;
  }
}

TEST_F(StoreTest, NotADatabaseFailsToOpen) {
  {
    std::ofstream f(path_, std::ios::binary);
    // Fills 4096 bytes from a fixed arithmetic pattern; the first byte is 0, so the file cannot
    // begin with SQLite's header.
    for (int i = 0; i < 4096; ++i) f.put(static_cast<char>((i * 7919) & 0xff));
  }
  auto r = Store::Open(ctx_, path_, "h");
  ASSERT_FALSE(r.ok());
  // The message must keep SQLite's "not a database" wording.
  EXPECT_NE(r.error().message().find("not a database"), std::string::npos) << r.error().message();
  // Open is expected to fail when the file's directory does not exist, rather than create it.
  EXPECT_FALSE(Store::Open(ctx_, (dir_ / "missing-dir" / "x.db").string(), "h").ok());
}

// Other users of the machine must not read the history.
TEST_F(StoreTest, DatabaseFilesAreOwnerOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "no mode bits on Windows; the data folder under the profile is private";
#endif
  // Creates the file empty; the chmod below gives it mode 0644, which Open must tighten.
  std::ofstream(path_) << "";
  ::chmod(path_.c_str(), 0644);  // left by an older version
  auto store = open();
  ASSERT_NE(store, nullptr);
  // A write is needed for the -wal and -shm files to exist; the stat below requires both, so the
  // store must run in write-ahead logging mode.
  ASSERT_TRUE(store->SetSetting(ctx_, "k", "v").ok());
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((path_ + suffix).c_str(), &st), 0) << suffix;
    // Only the permission bits are compared: owner read and write, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "korvel.db" << suffix;
  }
}

TEST_F(StoreTest, Settings) {
  auto s = open();
  // A key never set reads as an empty string, not as an error.
  EXPECT_EQ(*s->GetSetting(ctx_, "consent_accepted"), "");
  ASSERT_TRUE(s->SetSetting(ctx_, "consent_accepted", "x").ok());
  // Setting a key that exists replaces its value.
  ASSERT_TRUE(s->SetSetting(ctx_, "consent_accepted", "1").ok());
  EXPECT_EQ(*s->GetSetting(ctx_, "consent_accepted"), "1");
  // Hostile keys and values are plain data.
  std::string evil = "'; DROP TABLE settings; --";
  // This text would end the statement if pasted into SQL; reading it back unchanged, with the
  // other key still intact, shows keys and values go in as bound data.
  ASSERT_TRUE(s->SetSetting(ctx_, evil, evil).ok());
  EXPECT_EQ(*s->GetSetting(ctx_, evil), evil);
  EXPECT_EQ(*s->GetSetting(ctx_, "consent_accepted"), "1");
}

TEST_F(StoreTest, Profiles) {
  auto s = open();
  auto first = *s->ActiveProfile(ctx_);
  // An empty name gets the plain default name, and a created profile starts inactive.
  auto unnamed = *s->CreateProfile(ctx_, "");
  EXPECT_EQ(unnamed.name, "Профиль");
  EXPECT_FALSE(unnamed.active);
  auto twin1 = *s->CreateProfile(ctx_, "Twin");
  // Equal names are allowed; only the ids differ.
  auto twin2 = *s->CreateProfile(ctx_, "Twin");
  EXPECT_NE(twin1.id, twin2.id);
  EXPECT_EQ(s->ActiveProfile(ctx_)->id, first.id);

  // An unknown id fails with this message and leaves the active profile as it was.
  EXPECT_EQ(s->SwitchProfile(ctx_, "nope").error().message(), "профиль не найден");
  EXPECT_EQ(s->ActiveProfile(ctx_)->id, first.id);
  // Switching to the profile that is already active succeeds.
  ASSERT_TRUE(s->SwitchProfile(ctx_, first.id).ok());
  ASSERT_TRUE(s->SwitchProfile(ctx_, twin1.id).ok());
  EXPECT_EQ(s->ActiveProfile(ctx_)->id, twin1.id);

  EXPECT_EQ(s->RenameProfile(ctx_, twin1.id, "").error().message(), "имя не может быть пустым");
  // A rename keeps the quotes and the trailing newline as given, whereas the host name at Open is
  // trimmed.
  ASSERT_TRUE(s->RenameProfile(ctx_, twin1.id, "Renamed \"quoted\"\n").ok());
  // The folder path, with a space and Cyrillic, is stored as given.
  ASSERT_TRUE(s->SetProfileDownloadDir(ctx_, twin1.id, "/tmp/Мои загрузки").ok());
  auto active = *s->ActiveProfile(ctx_);
  EXPECT_EQ(active.name, "Renamed \"quoted\"\n");
  EXPECT_EQ(active.download_dir, "/tmp/Мои загрузки");
}

TEST_F(StoreTest, DeletingProfiles) {
  auto s = open();
  auto only = *s->ActiveProfile(ctx_);
  // With a single profile the count check comes before the lookup, so even an unknown id gets the
  // single-profile message.
  EXPECT_EQ(s->DeleteProfile(ctx_, "whatever").error().message(), "нельзя удалить единственный профиль");
  EXPECT_EQ(s->DeleteProfile(ctx_, only.id).error().message(), "нельзя удалить единственный профиль");

  auto second = *s->CreateProfile(ctx_, "two");
  auto third = *s->CreateProfile(ctx_, "three");
  // With three profiles, an unknown id is reported as not found instead.
  EXPECT_EQ(s->DeleteProfile(ctx_, "nope").error().message(), "профиль не найден");
  ASSERT_TRUE(s->SwitchProfile(ctx_, third.id).ok());
  ASSERT_TRUE(s->AddHistory(ctx_, HistoryItem{.profile_id = third.id, .url = "u"}).ok());
  ASSERT_TRUE(s->AddHistory(ctx_, HistoryItem{.profile_id = second.id, .url = "u"}).ok());

  // Deleting the active profile removes its history and makes the oldest remaining profile active;
  // the other profile's history stays.
  ASSERT_TRUE(s->DeleteProfile(ctx_, third.id).ok());
  EXPECT_EQ(s->ActiveProfile(ctx_)->id, only.id);  // oldest remaining
  // A limit of 0 lists every row.
  EXPECT_TRUE(s->ListHistory(ctx_, third.id, 0)->empty());
  EXPECT_EQ(s->ListHistory(ctx_, second.id, 0)->size(), 1u);

  ASSERT_TRUE(s->DeleteProfile(ctx_, second.id).ok());  // inactive: active stays
  EXPECT_EQ(s->ActiveProfile(ctx_)->id, only.id);
}

TEST_F(StoreTest, History) {
  auto s = open();
  auto p = *s->ActiveProfile(ctx_);
  // Only profile, url and title are set; the store must fill a 24-character id, status "done" and
  // created_at near now().
  ASSERT_TRUE(s->AddHistory(ctx_, HistoryItem{.profile_id = p.id, .url = "u0", .title = "defaults"}).ok());
  auto items = *s->ListHistory(ctx_, p.id, 10);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id.size(), 24u);
  EXPECT_EQ(items[0].status, "done");
  // Compared as doubles within 5 seconds so a slow run does not fail.
  EXPECT_NEAR(static_cast<double>(items[0].created_at), static_cast<double>(now()), 5);
  EXPECT_TRUE(items[0].speed_samples.empty());

  // Five failed records with created_at 1001 to 1005, all older than the defaulted one, each
  // holding a sample of 2^40 to check values beyond 32 bits.
  for (int i = 1; i <= 5; ++i) {
    HistoryItem h{.id = "h" + std::to_string(i),
                  .profile_id = p.id,
                  .url = "u",
                  .status = "failed",
                  .error = "boom",
                  .created_at = 1000 + i,
                  .speed_samples = {1, 2, int64_t{1} << 40}};
    ASSERT_TRUE(s->AddHistory(ctx_, h).ok());
  }
  // Newest first, limit 3: the defaulted record, then h5, then h4.
  auto three = *s->ListHistory(ctx_, p.id, 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[1].id, "h5");  // the defaulted record is newest
  EXPECT_EQ(three[1].speed_samples, (std::vector<int64_t>{1, 2, int64_t{1} << 40}));
  // A negative limit is treated like 0 and returns all six rows.
  EXPECT_EQ(s->ListHistory(ctx_, p.id, -5)->size(), 6u);
  EXPECT_TRUE(s->ListHistory(ctx_, "other", 0)->empty());

  // Deleting a missing id succeeds; deleting h3 leaves five rows.
  ASSERT_TRUE(s->DeleteHistory(ctx_, "nothing").ok());
  ASSERT_TRUE(s->DeleteHistory(ctx_, "h3").ok());
  EXPECT_EQ(s->ListHistory(ctx_, p.id, 0)->size(), 5u);
  ASSERT_TRUE(s->ClearHistory(ctx_, p.id).ok());
  EXPECT_TRUE(s->ListHistory(ctx_, p.id, 0)->empty());
}

TEST_F(StoreTest, SamplesAreCompactAndDamageIsTolerated) {
  auto s = open();
  // a has two samples, b none; both texts are read straight from the file below.
  ASSERT_TRUE(s->AddHistory(ctx_, HistoryItem{.id = "a", .profile_id = "p", .url = "u", .speed_samples = {5, 6}}).ok());
  ASSERT_TRUE(s->AddHistory(ctx_, HistoryItem{.id = "b", .profile_id = "p", .url = "u"}).ok());
  s.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // Ordering by id puts a before b.
  sqlite3_prepare_v2(db, "SELECT id, speed_samples FROM history ORDER BY id", -1, &st, nullptr);
  std::vector<std::string> texts;
  while (sqlite3_step(st) == SQLITE_ROW) texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  // Samples are stored as a JSON array with no spaces, and an empty list as "[]".
  EXPECT_EQ(texts, (std::vector<std::string>{"[5,6]", "[]"}));
  // Damaged texts keep the whole numbers before the damage; the record is always listed.
  struct Case {
    // text is written into the column; want is what ListHistory must return, e.g. "[1,2" keeps
    // only 1 because the last number has no delimiter after it, "[3,1.5,4]" stops at the fraction,
    // and a first number beyond int64 leaves nothing.
    const char* text;
    std::vector<int64_t> want;
  } damaged[] = {
      {"[7,8,\"x\"", {7, 8}},  {"garbage", {}},    {"[1,2", {1}},  // the 2 may have been cut from a longer number
      {" [ 5 , 6 ] ", {5, 6}}, {"[3,1.5,4]", {3}}, {"[99999999999999999999,1]", {}},
      {"{\"a\":1}", {}},       {"[]x", {}},
  };
  s = open();
  for (size_t k = 0; k < std::size(damaged); ++k) {
    // Rows are created through the Store with empty samples, then overwritten with the raw texts
    // while no Store is open.
    ASSERT_TRUE(s->AddHistory(ctx_, HistoryItem{.id = "d" + std::to_string(k), .profile_id = "q", .url = "u"}).ok());
  }
  s.reset();
  for (size_t k = 0; k < std::size(damaged); ++k) {
    // The damaged text is quoted straight into SQL; none of the cases contains a single quote.
    raw("UPDATE history SET speed_samples = '" + std::string(damaged[k].text) + "' WHERE id = 'd" + std::to_string(k) +
        "';");
  }
  s = open();
  auto items = *s->ListHistory(ctx_, "q", 0);
  ASSERT_EQ(items.size(), std::size(damaged));
  for (const auto& h : items) {
    // Ids run "d0" to "d7", so the number after the 'd' finds the case again.
    const auto& c = damaged[std::stoi(h.id.substr(1))];
    EXPECT_EQ(h.speed_samples, c.want) << c.text;
  }
}

TEST_F(StoreTest, ConcurrentWritersAndIds) {
  auto s = open();
  std::vector<std::thread> threads;
  // Four threads share one Store, each adding 25 rows and reading after every add, so 100 rows
  // must exist at the end.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(s->AddHistory(ctx_, HistoryItem{.profile_id = "p", .url = std::to_string(t)}).ok());
        EXPECT_TRUE(s->ListHistory(ctx_, "p", 5).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto items = *s->ListHistory(ctx_, "p", 0);
  EXPECT_EQ(items.size(), 100u);
  std::set<std::string> ids;
  for (const auto& h : items) {
    ids.insert(h.id);
    // Every id must be lowercase hex; the set size of 100 shows none collided.
    EXPECT_EQ(h.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace korvel::store
