// YouTube playlists and channels through yt-dlp's flat listing, with a
// stand-in yt-dlp that answers as the real one does.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/collection.h"
#include "support/env.h"
#include "support/sandbox.h"
#include "tools/helper_paths.h"

namespace korvel::pipeline {
namespace {

namespace fs = std::filesystem;

// SetUp saves the yt-dlp path in use and TearDown puts it back, so each test can point the
// collection probe at its own scripted yt-dlp without changing the path that later tests see.
class YouTubeListing : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = tools::YtdlpPath(); }
  void TearDown() override { tools::SetYtdlpPath(saved_); }

  // A yt-dlp that reports its version and answers a listing with `body`
  // (and exit status `status`), writing its arguments beside itself.
  void standIn(const std::string& body, int status) {
#ifdef _WIN32
    // Windows runs no scripts: a stand-in program answers as it is told.
    env_.clear();
    // Clearing env_ first destroys the ScopedEnv objects of any earlier call before the new
    // answer, status and argument-file variables are set, so two calls in one test do not stack
    // their variables.
    env_.push_back(std::make_unique<testing::ScopedEnv>("KORVEL_STANDIN_ANSWER", sandbox_.Write("answer", body)));
    env_.push_back(std::make_unique<testing::ScopedEnv>("KORVEL_STANDIN_STATUS", std::to_string(status)));
    env_.push_back(std::make_unique<testing::ScopedEnv>("KORVEL_STANDIN_ARGS", sandbox_.path("args")));
    tools::SetYtdlpPath(KORVEL_YTDLP_STANDIN);
#else
    // The shell script answers --version with success so the availability check passes. It writes
    // its arguments to the args file and prints `body` through a quoted heredoc, so quotes and
    // dollar signs in the JSON reach the probe unchanged. It then exits with `status`.
    const fs::path script = sandbox_.root() / "yt-dlp";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "case \"$*\" in *--version*) echo 2099.01.01; exit 0;; esac\n"
                          << "echo \"$@\" > '" << (sandbox_.root() / "args").string() << "'\n"
                          << "cat <<'EOF'\n"
                          << body << "\nEOF\n"
                          << "exit " << status << "\n";
    ::chmod(script.c_str(), 0755);
    tools::SetYtdlpPath(script.string());
#endif
  }
  // Only the first line is read. The script writes the file with `>`, so it holds the arguments of
  // the latest run only.
  std::string args() {
    std::ifstream in(sandbox_.root() / "args");
    std::string line;
    std::getline(in, line);
    return line;
  }

  testing::Sandbox sandbox_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
  std::string saved_;
};

// The entry with neither id nor url is dropped, leaving 2 items. A bare id "bbbbbbbbbbb" becomes a
// full watch URL. Of two thumbnails the last one wins. The recorded arguments show that the link
// comes after "--", so it cannot be read as an option.
TEST_F(YouTubeListing, FlatEntriesBecomeTheCollectionsVideos) {
  standIn(R"({"_type": "playlist", "title": "Мой плейлист", "id": "PLx", "entries": [
    {"_type": "url", "id": "aaaaaaaaaaa", "url": "https://www.youtube.com/watch?v=aaaaaaaaaaa", "title": "Один",
     "duration": 61.0, "channel": "Канал", "thumbnails": [{"url": "https://i.ytimg.com/s.jpg"}, {"url": "https://i.ytimg.com/b.jpg"}]},
    {"_type": "url", "id": "bbbbbbbbbbb", "url": "bbbbbbbbbbb", "title": "Два", "duration": null},
    {"_type": "url", "title": "без адреса"}]})",
          0);
  const std::string link = "https://www.youtube.com/playlist?list=PLx";
  auto c = ProbeCollection(CancelToken(), link);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(args(), "--flat-playlist -J --no-warnings --ignore-config -- " + link);
  EXPECT_EQ(c->service, "youtube");
  EXPECT_EQ(c->title, "Мой плейлист");
  ASSERT_EQ(c->items.size(), 2u);
  EXPECT_EQ(c->items[0].url, "https://www.youtube.com/watch?v=aaaaaaaaaaa");
  EXPECT_DOUBLE_EQ(c->items[0].duration, 61);
  EXPECT_EQ(c->items[0].thumbnail, "https://i.ytimg.com/b.jpg");
  EXPECT_EQ(c->items[1].url, "https://www.youtube.com/watch?v=bbbbbbbbbbb");
}

// A non-zero exit from yt-dlp fails the probe. A path to a file that does not exist fails it as
// well, with the specific message checked below.
TEST_F(YouTubeListing, AFailingOrMissingYtdlpIsAnError) {
  standIn("ERROR: [youtube:tab] This playlist does not exist", 1);
  EXPECT_FALSE(ProbeCollection(CancelToken(), "https://www.youtube.com/@nobody").ok());
  tools::SetYtdlpPath((sandbox_.root() / "missing").string());
  auto missing = ProbeCollection(CancelToken(), "https://www.youtube.com/@nobody");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "для YouTube нужен yt-dlp");
}

}  // namespace
}  // namespace korvel::pipeline
