#include "pipeline/finish.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/processes.h"
#include "support/sandbox.h"
#include "tools/helper_paths.h"

namespace korvel::pipeline {
namespace {

namespace fs = std::filesystem;

// A stand-in FFmpeg per case; the real one is covered by the download tests.
class StreamingFinishTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = tools::FFmpegPath(); }
  void TearDown() override {
    tools::SetFFmpegPath(saved_);
    EXPECT_TRUE(testing::ChildProcesses().empty());
  }
  // `body` runs with $out set to the output path (the last argument).
  void fakeFFmpeg(const std::string& body) {
    const std::string script = path("ffmpeg");
    std::ofstream(script) << "#!/bin/sh\nfor a; do out=$a; done\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
    tools::SetFFmpegPath(script);
  }
  // `n` pieces of `bytes` each; their total size.
  int64_t makePieces(int n, size_t bytes) {
    for (int i = 0; i < n; ++i) std::ofstream(path("p" + std::to_string(i))) << std::string(bytes, 'a' + i % 26);
    return static_cast<int64_t>(n) * static_cast<int64_t>(bytes);
  }
  std::string path(const std::string& name) const { return sandbox_.path(name); }
  testing::Sandbox sandbox_;
  std::string saved_;
};

TEST_F(StreamingFinishTest, OnlyAWholeRunSucceeds) {
  const std::string readAll = "cat > \"$out\"";
  struct Case {
    const char* name;
    std::string ffmpeg;
    int pieces;
    bool missing_piece;  // one piece gone before it is fed
    int64_t extra;       // added to the size the caller expects
    std::string want;    // "" for success, else the start of the error
  } cases[] = {
      {"every byte taken", readAll, 40, false, 0, ""},
      {"fewer bytes than arrived", readAll, 3, false, 1, "ffmpeg read 3000 of 3001 bytes"},
      {"piece unreadable", readAll, 5, true, 0, "open " + path("p2")},
      // More pieces than are ever queued: feeding must not wait for a reader that is gone.
      {"ffmpeg gone at once", "echo refused >&2; exit 1", 40, false, 0, "ffmpeg failed: exit status 1: refused"},
      {"ffmpeg gone midway", "head -c 5000 >/dev/null; exit 2", 40, false, 0, "ffmpeg failed: exit status 2"},
  };
  for (const auto& c : cases) {
    fakeFFmpeg(c.ffmpeg);
    const int64_t total = makePieces(c.pieces, 1000);
    if (c.missing_piece) fs::remove(path("p2"));
    const std::string tmp = path("out.part.mp4");
    StreamingFinish finish({}, tmp, 0);
    for (int i = 0; i < c.pieces; ++i) finish.Feed(path("p" + std::to_string(i)));
    Status st = finish.Finish(total + c.extra);
    if (c.want.empty()) {
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message();
      EXPECT_EQ(fs::file_size(tmp), static_cast<uintmax_t>(total)) << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message().rfind(c.want, 0), 0u) << c.name << ": " << st.error().message();
    }
    fs::remove(tmp);
  }
}

TEST_F(StreamingFinishTest, AbortEndsFFmpegAndRemovesItsOutput) {
  fakeFFmpeg("cat > \"$out\"; sleep 60");
  makePieces(2, 1000);
  const std::string tmp = path("out.part.mp4");
  {
    StreamingFinish finish({}, tmp, 0);
    finish.Feed(path("p0"));
    finish.Feed(path("p1"));
    EXPECT_TRUE(finish.Started());
    for (int i = 0; i < 1000 && !fs::exists(tmp); ++i) ::usleep(10000);
    ASSERT_TRUE(fs::exists(tmp));
    // Destroyed without Finish: the same as Abort.
  }
  EXPECT_FALSE(fs::exists(tmp));
}

// A finished file never replaces one that is there: it takes the next free
// name. Its temporary file is made afresh, so a link planted at that name
// leads nowhere; a failed write leaves the folder as it was.
TEST(WriteNew, TakesAFreeNameAndNeverFollowsALink) {
  testing::Sandbox box;
  const fs::path work = box.root() / "work";
  fs::create_directory(work);
  const std::string tmp = (work / "finished.mp4").string();
  const std::string target = box.path("Клип.mp4");
  auto write = [](const std::string& body) {
    return [body](const std::string& t) {
      std::ofstream(t, std::ios::binary | std::ios::app) << body;
      return Status(Ok());
    };
  };
  auto read = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::ofstream(box.path("private")) << "private";
  fs::create_symlink(box.path("private"), tmp);

  auto first = WriteNew({}, tmp, target, write("one"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, target);
  EXPECT_EQ(read(box.path("private")), "private");
  auto second = WriteNew({}, tmp, target, write("two"));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, box.path("Клип (2).mp4"));
  EXPECT_EQ(read(target), "one");
  EXPECT_EQ(read(*second), "two");

  auto failed = WriteNew({}, tmp, target, [](const std::string&) { return Status(Error("ffmpeg failed")); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "ffmpeg failed");
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_FALSE(fs::exists(box.path("Клип (3).mp4")));
  EXPECT_EQ(NumberedName("/d/a.b.mp3", 12), "/d/a.b (12).mp3");
}

}  // namespace
}  // namespace korvel::pipeline
