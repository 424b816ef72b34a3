/*
 * Tests the App facade without a running page. They check that every page method is bound, and how
 * calls behave with no store, an open store or a damaged database. They also cover where the data
 * and download folders are placed, and how helper programs and yt-dlp copies are found and chosen.
 * AppTest points HOME and XDG_CONFIG_HOME into a per-test sandbox and puts them back afterwards.
 * Fake yt-dlp shell scripts stand in for the real program, so versions and call counts can be
 * controlled.
 */
#include "app/app.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/bound_methods.h"
#include "app/paths.h"
#include "app/paths_internal.h"
#include "store/store.h"
#include "support/sandbox.h"
#include "tools/helper_paths.h"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Points HOME and XDG_CONFIG_HOME into a fresh folder for one test.
class AppTest : public ::testing::Test {
 protected:
  // Only the home folder is created; the config folder is left absent so that each test can decide
  // what is there, or put a file in its place.
  void SetUp() override {
    fs::create_directories(root_ / "home");
    // The old values are saved before setenv overwrites them so that TearDown can restore them
    // exactly.
    saved_home_ = getenvOr("HOME");
    saved_config_ = getenvOr("XDG_CONFIG_HOME");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    restore("HOME", saved_home_);
    restore("XDG_CONFIG_HOME", saved_config_);
  }
  // An unset variable is returned as "\x01" so that restore can tell "was unset" apart from "was
  // set to an empty string" and unset it again.
  static std::string getenvOr(const char* k) {
    const char* v = std::getenv(k);
    return v ? v : "\x01";
  }
  static void restore(const char* k, const std::string& v) {
    if (v == "\x01") {
      ::unsetenv(k);
    } else {
      ::setenv(k, v.c_str(), 1);
    }
  }
  // A failure is recorded with EXPECT rather than ASSERT, and a null json is returned, so the test
  // goes on and can report further mismatches.
  json call(App& app, const std::string& method, json args = json::array()) {
    auto r = app.Call(method, args);
    EXPECT_TRUE(r.ok()) << method << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : json();
  }
  // Returns an empty string when the call unexpectedly succeeds; the failed EXPECT_FALSE has
  // already reported it.
  std::string callError(App& app, const std::string& method, json args = json::array()) {
    auto r = app.Call(method, args);
    EXPECT_FALSE(r.ok()) << method;
    return r.ok() ? "" : r.error().message();
  }

  testing::Sandbox sandbox_;
  const fs::path& root_ = sandbox_.root();
  std::string saved_home_, saved_config_;
};

// Collects every message passed to LogError so that tests can count and inspect start-up errors.
class RecordingHost : public NullHost {
 public:
  void LogError(const std::string& m) override { errors.push_back(m); }
  std::vector<std::string> errors;
};

TEST_F(AppTest, EveryMethodOfThePageIsBound) {
  for (const char* m :
       {"Probe",          "StartDownload",      "CancelDownload",    "ConvertLocal",    "ListProfiles",
        "ActiveProfile",  "CreateProfile",      "SwitchProfile",     "RenameProfile",   "DeleteProfile",
        "ListHistory",    "DeleteHistoryItem",  "ClearHistory",      "ConsentAccepted", "AcceptConsent",
        "ClearProfile",   "GetDownloadDir",     "ChooseDownloadDir", "FileExists",      "OpenFile",
        "RevealInFolder", "OpenDownloadFolder", "ListLibrary",       "OpenMediaFile",   "Thumbnail",
        "MediaCardInfo",  "YtdlpVersion",       "ListDownloads",     "PauseDownload",   "ResumeDownload",
        "RemoveDownload", "GetMaxParallel",     "SetMaxParallel",    "GetSpeedLimit",   "SetSpeedLimit"}) {
    EXPECT_TRUE(App::HasMethod(m)) << m;
  }
  // Startup is an App member but must not be reachable from the page.
  EXPECT_FALSE(App::HasMethod("Startup"));
  App app;
  EXPECT_EQ(callError(app, "Nope"), "unknown method: Nope");
  // An App that never started has no store, so a store-backed call fails with the store message
  // even when its argument is of the wrong type.
  EXPECT_EQ(callError(app, "DeleteHistoryItem", json::array({42})), "хранилище не готово");
}

TEST_F(AppTest, BeforeStartupNoStore) {
  App app;
  for (const char* m : {"StartDownload", "ConvertLocal", "ListProfiles", "ListHistory", "AcceptConsent", "ClearProfile",
                        "ClearHistory"}) {
    auto r = app.Call(m, json::array({"a", "b", "c", "d", "e", "f"}));
    ASSERT_FALSE(r.ok()) << m;
    // StartDownload and ConvertLocal must fail too, but their message is not pinned down here.
    if (std::string(m) != "StartDownload" && std::string(m) != "ConvertLocal") {
      EXPECT_EQ(r.error().message(), "хранилище не готово") << m;
    }
  }
  // ConsentAccepted and GetDownloadDir still answer without a store: consent reads as not given,
  // and the folder falls back to the default under HOME.
  EXPECT_EQ(call(app, "ConsentAccepted"), false);
  EXPECT_EQ(call(app, "GetDownloadDir"), (root_ / "home" / "Korvel Downloads").string());
}

TEST_F(AppTest, StartupOpensStoreAndMethodsWork) {
  RecordingHost host;
  App app;
  app.Startup(host);
  EXPECT_TRUE(host.errors.empty());
  // The data folder is XDG_CONFIG_HOME followed by "Korvel", and the database file is created
  // inside it.
  EXPECT_EQ(app.DataDir(), (root_ / "config" / "Korvel").string());
  EXPECT_TRUE(fs::exists(root_ / "config" / "Korvel" / "korvel.db"));
  ASSERT_NE(app.Store(), nullptr);

  EXPECT_EQ(call(app, "ConsentAccepted"), false);
  call(app, "AcceptConsent");
  EXPECT_EQ(call(app, "ConsentAccepted"), true);
  // Only the exact stored value counts as accepted. Variants with spaces, a doubled digit, a word
  // or an empty value all read as not accepted.
  for (const char* v : {"true", " 1", "1 ", "11", ""}) {
    ASSERT_TRUE(app.Store()->SetSetting({}, "consent_accepted", v).ok());
    EXPECT_EQ(call(app, "ConsentAccepted"), false) << v;
  }

  // The name is trimmed, and ListProfiles then counts it beside the profile that already exists
  // after start-up.
  auto created = call(app, "CreateProfile", json::array({"  Работа  "}));
  EXPECT_EQ(created["name"], "Работа");
  EXPECT_EQ(call(app, "ListProfiles").size(), 2u);
  EXPECT_EQ(callError(app, "RenameProfile", json::array({created["id"], "   "})), "имя не может быть пустым");
  EXPECT_EQ(callError(app, "SwitchProfile", json::array({"x"})), "профиль не найден");
  // A missing argument and an argument of the wrong type each produce their own message, numbered
  // from 1.
  EXPECT_EQ(callError(app, "SwitchProfile", json::array({})), "argument 1 is missing");
  EXPECT_EQ(callError(app, "SwitchProfile", json::array({7})), "argument 1 must be text");

  // The download folder follows the active profile, else the default.
  EXPECT_EQ(call(app, "GetDownloadDir"), (root_ / "home" / "Korvel Downloads").string());
  auto active = call(app, "ActiveProfile");
  // A folder stored on the active profile overrides the default.
  ASSERT_TRUE(app.Store()->SetProfileDownloadDir({}, active["id"], "/srv/media").ok());
  EXPECT_EQ(call(app, "GetDownloadDir"), "/srv/media");
  app.Shutdown();
}

TEST_F(AppTest, HistoryExistsFlagAndClearProfile) {
  App app;
  NullHost host;
  app.Startup(host);
  auto* st = app.Store();
  ASSERT_NE(st, nullptr);
  auto profile = *st->ActiveProfile({});
  fs::path file = root_ / "home" / "clip.mp4";
  std::ofstream(file) << "data";
  fs::create_directories(root_ / "home" / "folder.mp4");
  ASSERT_TRUE(st->AddHistory({}, {.id = "done",
                                  .profile_id = profile.id,
                                  .url = "u",
                                  .filepath = file.string(),
                                  .status = "done",
                                  .created_at = 3})
                  .ok());
  ASSERT_TRUE(st->AddHistory({}, {.id = "failed",
                                  .profile_id = profile.id,
                                  .url = "u",
                                  .filepath = file.string(),
                                  .status = "failed",
                                  .created_at = 2})
                  .ok());
  ASSERT_TRUE(st->AddHistory({}, {.id = "gone",
                                  .profile_id = profile.id,
                                  .url = "u",
                                  .filepath = (root_ / "home" / "folder.mp4").string(),
                                  .status = "done",
                                  .created_at = 1})
                  .ok());
  // Items are listed newest first (created_at 3, 2, 1). Only a "done" item whose path is a regular
  // file reads as existing; a failed item and a path that is a folder both read false.
  auto list = call(app, "ListHistory");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["exists"], true);
  EXPECT_EQ(list[1]["exists"], false);
  EXPECT_EQ(list[2]["exists"], false);

  call(app, "AcceptConsent");
  // ClearProfile resets consent as well as the history, but files on disk are left in place.
  call(app, "ClearProfile");
  EXPECT_EQ(call(app, "ConsentAccepted"), false);
  EXPECT_TRUE(call(app, "ListHistory").empty());
  EXPECT_TRUE(fs::exists(file));  // files on disk stay
}

TEST_F(AppTest, DamagedDatabaseMeansNoStoreButNoCrash) {
  fs::create_directories(root_ / "config" / "Korvel");
  {
    std::ofstream f(root_ / "config" / "Korvel" / "korvel.db", std::ios::binary);
    // 8192 bytes of a fixed pattern make a file that cannot be opened as a database.
    for (int i = 0; i < 8192; ++i) f.put(static_cast<char>((i * 131) ^ 0x5a));
  }
  RecordingHost host;
  App app;
  app.Startup(host);
  ASSERT_EQ(host.errors.size(), 1u);
  // rfind(prefix, 0) == 0 is a starts-with check: exactly one error is logged, and it begins with
  // "open db: ".
  EXPECT_EQ(host.errors[0].rfind("open db: ", 0), 0u) << host.errors[0];
  EXPECT_EQ(app.Store(), nullptr);
  EXPECT_EQ(callError(app, "ListHistory"), "хранилище не готово");
  // Without a store, the calls that need none still work as they do before Startup.
  EXPECT_EQ(call(app, "GetDownloadDir"), (root_ / "home" / "Korvel Downloads").string());
  EXPECT_EQ(call(app, "ConsentAccepted"), false);
}

TEST_F(AppTest, UnusableConfigFolderFallsBack) {
  // A file where the configuration folder should be: the data folder cannot be made.
  std::ofstream(root_ / "config") << "not a folder";
  RecordingHost host;
  App app;
  app.Startup(host);
  ASSERT_EQ(host.errors.size(), 1u);
  // The error comes from creating the data folder, so opening the database is never reached.
  EXPECT_EQ(host.errors[0].rfind("data dir: ", 0), 0u) << host.errors[0];
  EXPECT_EQ(callError(app, "ListProfiles"), "хранилище не готово");
}

TEST_F(AppTest, DataFolderRules) {
  fs::path exe = root_ / "prog";
  fs::create_directories(exe);
  Result<std::string> config = (root_ / "cfg").string();
  Result<std::string> noConfig = Error("no config");
  // dataDirFrom takes the program folder and the config folder. A usable config folder gives
  // "<cfg>/Korvel"; without one, "<program>/data" is used.
  EXPECT_EQ(*dataDirFrom(exe.string(), config), (root_ / "cfg" / "Korvel").string());
  EXPECT_EQ(*dataDirFrom(exe.string(), noConfig), (exe / "data").string());
  // With both inputs failing, the config folder's error is returned as it is.
  EXPECT_EQ(dataDirFrom(noConfig, noConfig).error().message(), "no config");
  std::ofstream(exe / "portable.txt") << "";
  // A portable.txt beside the program takes precedence over a working config folder and selects
  // "<program>/data", which is created.
  EXPECT_EQ(*dataDirFrom(exe.string(), config), (exe / "data").string());
  EXPECT_TRUE(fs::is_directory(exe / "data"));
  // Owner-only, also when an older version made it readable by others.
  fs::permissions(root_ / "cfg" / "Korvel", fs::perms(0755));
  for (const auto& found : {dataDirFrom(exe.string(), config), dataDirFrom(noConfig, config)}) {
    EXPECT_EQ(fs::status(*found).permissions() & fs::perms::all, fs::perms::owner_all) << *found;
  }
}

TEST_F(AppTest, DownloadFolderRules) {
  // Without a Downloads folder, "Korvel Downloads" goes straight under HOME.
  EXPECT_EQ(defaultDownloadDir(), (root_ / "home" / "Korvel Downloads").string());
  fs::create_directories(root_ / "home" / "Downloads");
  EXPECT_EQ(defaultDownloadDir(), (root_ / "home" / "Downloads" / "Korvel Downloads").string());
  fs::create_directories(root_ / "home" / "Загрузки");
  fs::create_directories(root_ / "config");
  // The XDG user-dirs file is read from XDG_CONFIG_HOME, and $HOME in it expands to the sandbox
  // home, taking precedence over the plain Downloads folder.
  std::ofstream(root_ / "config" / "user-dirs.dirs") << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n";
  EXPECT_EQ(defaultDownloadDir(), (root_ / "home" / "Загрузки" / "Korvel Downloads").string());
  EXPECT_FALSE(fs::exists(root_ / "home" / "Загрузки" / "Korvel Downloads"));  // not created here
}

TEST_F(AppTest, FindBinary) {
  fs::path a = root_ / "a", b = root_ / "a" / "bin";
  fs::create_directories(b);
  std::ofstream(b / "ffmpeg") << "";
  fs::create_directories(a / "ffmpeg.exe");  // a folder is not a program
  // Folders are searched in order and each folder tries every name. A folder named like the
  // program is skipped, so b's ffmpeg is found.
  EXPECT_EQ(findBinary({a.string(), b.string()}, {"ffmpeg.exe", "ffmpeg"}), (b / "ffmpeg").string());
  std::ofstream(a / "ffmpeg") << "";
  // Once a has a real ffmpeg, it wins: the folder order decides before the name order.
  EXPECT_EQ(findBinary({a.string(), b.string()}, {"ffmpeg.exe", "ffmpeg"}), (a / "ffmpeg").string());
  EXPECT_EQ(findBinary({}, {"ffmpeg"}), "");
}

// A stand-in yt-dlp that prints `version` (or fails when it is empty).
void fakeYtdlp(const fs::path& file, const std::string& version) {
  fs::create_directories(file.parent_path());
  // An empty version makes the script exit with status 1, as a copy that does not answer.
  std::ofstream(file) << "#!/bin/sh\n" << (version.empty() ? "exit 1" : "echo " + version) << "\n";
  fs::permissions(file, fs::perms(0755));
}

// A newer yt-dlp beside the program or on PATH wins over an old one.
TEST_F(AppTest, NewestYtdlpIsChosen) {
  fs::path beside = root_ / "prog", bin = root_ / "prog" / "bin", user = root_ / "user", system = root_ / "system";
  fakeYtdlp(bin / "yt-dlp", "2023.03.04");
  fakeYtdlp(user / "yt-dlp", "2024.08.06");
  fakeYtdlp(system / "yt-dlp", "2023.11.16");
  fakeYtdlp(root_ / "broken" / "yt-dlp", "");
  fs::create_directories(root_ / "noexec");
  // Without the execute bit, even a far-future version must never be chosen.
  std::ofstream(root_ / "noexec" / "yt-dlp") << "#!/bin/sh\necho 2099.01.01\n";  // not executable

  // The PATH value mixes a folder whose copy cannot run, an empty entry, a relative entry, a
  // failing copy, two good ones, and the user folder a second time.
  std::string path = (root_ / "noexec").string() + "::relative:" + (root_ / "broken").string() + ":" + user.string() +
                     ":" + system.string() + ":" + user.string();
  auto candidates = ytdlpCandidates({beside.string(), bin.string()}, path);
  // Candidates start with those beside the program (only bin has one), then PATH in order.
  // Non-executable copies and empty or relative entries are dropped, and the repeated user folder
  // appears once.
  EXPECT_EQ(candidates, (std::vector<std::string>{(bin / "yt-dlp").string(), (root_ / "broken" / "yt-dlp").string(),
                                                  (user / "yt-dlp").string(), (system / "yt-dlp").string()}));
  // Among the answers, the copy in the user folder reports the latest release date and is chosen.
  EXPECT_EQ(newestYtdlp({}, candidates), (user / "yt-dlp").string());
  // Without a choice nothing is run; without an answer the first one stays.
  EXPECT_EQ(newestYtdlp({}, {(root_ / "broken" / "yt-dlp").string()}), (root_ / "broken" / "yt-dlp").string());
  EXPECT_EQ(newestYtdlp({}, {(root_ / "broken" / "yt-dlp").string(), (root_ / "missing").string()}),
            (root_ / "broken" / "yt-dlp").string());
  EXPECT_EQ(newestYtdlp({}, {}), "");

  // The page's updates dialog learns the version in use and whether it is stale.
  std::string saved = tools::YtdlpPath();
  App app;
  tools::SetYtdlpPath((bin / "yt-dlp").string());
  // An old release reads as stale. A copy outside Korvel's data folder reports managed false.
  EXPECT_EQ(
      call(app, "YtdlpVersion"),
      (json{{"version", "2023.03.04"}, {"stale", true}, {"path", (bin / "yt-dlp").string()}, {"managed", false}}));
  fakeYtdlp(root_ / "today" / "yt-dlp", "2099.01.01");
  tools::SetYtdlpPath((root_ / "today" / "yt-dlp").string());
  EXPECT_EQ(call(app, "YtdlpVersion")["stale"], false);
  // A path that does not exist yields an empty version rather than a failed call.
  tools::SetYtdlpPath((root_ / "missing").string());
  EXPECT_EQ(call(app, "YtdlpVersion")["version"], "");
  tools::SetYtdlpPath("");
}

// Start-up runs no yt-dlp: the first thing that needs one looks for it. The
// same copy reached twice on PATH (a merged /usr: /bin is /usr/bin) is asked
// its version once, and asked again only when the file changes.
TEST_F(AppTest, YtdlpIsLookedForOnlyWhenNeeded) {
  fs::path bin = root_ / "usr" / "bin", calls = root_ / "calls.txt";
  fs::create_directories(bin);
  // The symlink makes root/bin and root/usr/bin the same folder, so PATH reaches one copy under
  // two paths.
  fs::create_directory_symlink(bin, root_ / "bin");
  auto writeStandIn = [&](const std::string& version) {
    std::ofstream(bin / "yt-dlp") << "#!/bin/sh\necho \"$*\" >> " << calls.string() << "\necho " << version << "\n";
    fs::permissions(bin / "yt-dlp", fs::perms(0755));
  };
  writeStandIn("2099.01.01");
  std::string saved_path = getenvOr("PATH");
  ::setenv("PATH", ((root_ / "bin").string() + ":" + bin.string()).c_str(), 1);
  // Clearing the chosen path makes the next use search for yt-dlp again.
  tools::SetYtdlpPath("");
  auto lines = [&] {
    std::ifstream in(calls);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  {
    NullHost host;
    App app;
    app.Startup(host);
    ASSERT_NE(app.Store(), nullptr);
    EXPECT_EQ(call(app, "GetDownloadDir"), (root_ / "home" / "Korvel Downloads").string());
    EXPECT_FALSE(fs::exists(calls)) << "yt-dlp ran before anything needed it";

    EXPECT_EQ(call(app, "YtdlpVersion")["version"], "2099.01.01");
    EXPECT_EQ(call(app, "YtdlpVersion")["version"], "2099.01.01");
    // Two calls through two PATH entries led to a single run: the version is remembered by the
    // copy's real path.
    EXPECT_EQ(lines(), std::vector<std::string>{"--ignore-config --version"});
    // The longer version text changes the file's size, so the remembered answer no longer matches
    // and a second run follows.
    writeStandIn("2099.02.02.1");  // updated in place: another size
    EXPECT_EQ(call(app, "YtdlpVersion")["version"], "2099.02.02.1");
    EXPECT_EQ(lines().size(), 2u);

    // Korvel's own copy in its data folder is used when it is the newest.
    fs::path managed = root_ / "config" / "Korvel" / "yt-dlp" / "yt-dlp";
    // A newer copy in the data folder wins over the one on PATH and is reported as managed.
    fakeYtdlp(managed, "2099.03.03");
    auto v = call(app, "YtdlpVersion");
    EXPECT_EQ(v["version"], "2099.03.03");
    EXPECT_EQ(v["managed"], true);
  }
  restore("PATH", saved_path);
  tools::SetYtdlpLocator(nullptr);
}

}  // namespace
}  // namespace korvel::app
