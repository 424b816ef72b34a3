// The command line with a playlist link: the collection record, chosen videos
// into the named subfolder, the summary, the exit status and Ctrl-C.
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs_path.h"
#include "platform/process.h"
#include "support/collection_imitation.h"
#include "support/env.h"
#include "support/sandbox.h"
#include "support/service_imitation.h"
#include "support/wait.h"

namespace korvel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CollectionLinks;

#ifndef _WIN32
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
#endif

class CollectionCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifdef _WIN32
    // Only probes run here (downloads end in FFmpeg): no media needed.
    auto s = testing::ServiceImitation::Start({.make_media = false});
#else
    auto s = testing::ServiceImitation::Start({.seconds = 1});
#endif
    ASSERT_TRUE(s.ok()) << s.error().message();
    imitation_ = std::move(s).value().release();
  }
  static void TearDownTestSuite() {
    delete imitation_;
    imitation_ = nullptr;
  }

  // What korvel runs with (children take this process's environment): home
  // and configuration folders of its own, the services routed to the imitation.
  std::vector<std::unique_ptr<testing::ScopedEnv>> environment() {
    fs::create_directories(root_ / "home");
#ifdef _WIN32
    const char *home = "USERPROFILE", *config = "APPDATA";
#else
    const char *home = "HOME", *config = "XDG_CONFIG_HOME";
#endif
    std::vector<std::unique_ptr<testing::ScopedEnv>> env;
    env.push_back(std::make_unique<testing::ScopedEnv>(home, platform::Utf8FromPath(root_ / "home")));
    env.push_back(std::make_unique<testing::ScopedEnv>(config, platform::Utf8FromPath(root_ / "config")));
    env.push_back(std::make_unique<testing::ScopedEnv>("KORVEL_CONNECT_TO", imitation_->ConnectTo()));
    env.push_back(std::make_unique<testing::ScopedEnv>("KORVEL_CA_FILE", imitation_->CAFile()));
    return env;
  }

  // Runs korvel to its end; its output is kept for out() and err().
  int run(const std::vector<std::string>& args) {
    auto env = environment();
    auto done = platform::RunProcess(
        {}, {.program = KORVEL_BINARY, .args = args, .capture_stdout = true, .capture_stderr = true});
    if (!done.ok()) {
      out_.clear();
      err_ = done.error().message();
      return -1;
    }
    // A Windows console ends its lines with CR LF.
    out_ = withoutCR(done->out);
    err_ = withoutCR(done->err);
    return done->exit_code;
  }
#ifndef _WIN32
  // Starts korvel in the background, its output to files; wait() ends it.
  pid_t start(const std::vector<std::string>& args) {
    auto env = environment();  // the child takes a copy at fork
    std::vector<std::string> all{KORVEL_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    const std::string out = (root_ / "stdout").string(), err = (root_ / "stderr").string();
    pid_t pid = ::fork();
    if (pid == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }
  int wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    out_ = readAll(root_ / "stdout");
    err_ = readAll(root_ / "stderr");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
#endif
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  std::set<std::string> files(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir, ec)) names.insert(platform::Utf8FromPath(f.path().filename()));
    return names;
  }
  static std::string withoutCR(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c != '\r') out += c;
    }
    return out;
  }

  testing::Sandbox sandbox_;
  const fs::path& root_ = sandbox_.root();
  std::string out_, err_;
  static testing::ServiceImitation* imitation_;
};
testing::ServiceImitation* CollectionCommand::imitation_ = nullptr;

TEST_F(CollectionCommand, ProbePrintsTheCollectionRecord) {
  ASSERT_EQ(run({"probe", CollectionLinks::RutubePlaylist()}), 0) << err();
  auto j = nlohmann::json::parse(out());
  EXPECT_EQ(j["kind"], "collection");
  EXPECT_EQ(j["platform"], "rutube");
  EXPECT_EQ(j["title"], CollectionLinks::kRutubePlaylistTitle);
  EXPECT_EQ(j["count"], 5);
  EXPECT_EQ(j["items"][2]["title"], "Ледоход на Волге");
  EXPECT_EQ(j["items"][2]["url"], CollectionLinks::RutubeItemLink("plst5005", 3));

  EXPECT_EQ(run({"probe", "https://vk.com/videos-1"}), 1);
  EXPECT_NE(err().find("только после входа"), std::string::npos) << err();
}

#ifndef _WIN32
// Downloads end in FFmpeg (no Windows build of it here); Ctrl-C is a signal.
TEST_F(CollectionCommand, ChosenVideosThenAllWithAFailureAndTheExitStatus) {
  const fs::path dir = root_ / "out" / "Плейлист 5007";
  const std::string link = CollectionLinks::RutubePlaylist(CollectionLinks::kRutubeBrokenPlaylist);
  ASSERT_EQ(run({"download", link, "-f", "v360", "-o", (root_ / "out").string(), "--items", "1,3-4", "--subs", "none"}),
            0)
      << err();
  EXPECT_EQ(files(dir), (std::set<std::string>{"01 Видео 1 из plst5007.mp4", "03 Видео 3 из plst5007.mp4",
                                               "04 Видео 4 из plst5007.mp4"}));
  EXPECT_NE(out().find((dir / "03 Видео 3 из plst5007.mp4").string()), std::string::npos) << out();
  EXPECT_NE(err().find("Скачано 3 из 3 · 0 уже было · 0 с ошибкой"), std::string::npos) << err();

  // Every video: three are there already, the removed one fails.
  EXPECT_EQ(run({"download", link, "-f", "v360", "-o", (root_ / "out").string()}), 1);
  EXPECT_NE(err().find("Скачано 0 из 4 · 3 уже было · 1 с ошибкой"), std::string::npos) << err();
  EXPECT_NE(err().find("[2/4] Видео 2 из plst5007 — ошибка"), std::string::npos) << err();
  EXPECT_EQ(files(dir).size(), 3u);

  EXPECT_EQ(run({"download", link, "--items", "5"}), 2);
  EXPECT_NE(err().find("нужны номера от 1 до 4"), std::string::npos) << err();
}

TEST_F(CollectionCommand, CtrlCStopsTheRunAndLeavesOnlyWholeFiles) {
  const fs::path dir = root_ / "out" / "Плейлист 5006";
  pid_t pid = start({"download", CollectionLinks::RutubePlaylist(CollectionLinks::kRutubeLongPlaylist), "-f", "v360",
                     "-o", (root_ / "out").string()});
  // Stopped once the first video is in its place, with the rest to come.
  ASSERT_TRUE(testing::waitFor([&] { return files(dir).count("01 Видео 1 из plst5006.mp4") > 0; }, 60s)) << err();
  ::kill(pid, SIGINT);
  EXPECT_EQ(wait(pid), 130) << err();
  auto left = files(dir);
  EXPECT_LT(left.size(), 45u);
  for (const auto& name : left) {
    // Whole numbered files only: no pieces, no half-written file, and
    // subtitles only beside a finished video.
    const std::string srt = ".ru.srt";
    if (name.size() > srt.size() && name.compare(name.size() - srt.size(), srt.size(), srt) == 0) {
      EXPECT_EQ(left.count(name.substr(0, name.size() - srt.size()) + ".mp4"), 1u) << name;
      continue;
    }
    EXPECT_EQ(name.rfind(".mp4"), name.size() - 4) << name;
    EXPECT_NE(name[0], '.') << name;
    EXPECT_GT(fs::file_size(dir / name), 1000u) << name;
  }
  EXPECT_NE(err().find("остановлено"), std::string::npos) << err();
}
#endif

}  // namespace
}  // namespace korvel::cli
