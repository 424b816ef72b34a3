// Where a job keeps its pieces and how its file is put in place, in folders
// with Cyrillic names: every path is UTF-8 and stays whole on every system.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/download.h"
#include "pipeline/finish.h"
#include "pipeline/naming.h"
#include "platform/fs_path.h"
#include "support/sandbox.h"

namespace korvel::pipeline {
namespace {

namespace fs = std::filesystem;
using platform::PathFromUtf8;

// Opens through PathFromUtf8 so Cyrillic names reach the file system whole; a file that cannot be
// opened yields an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(JobPaths, PiecesOfAJobLiveInTheirOwnFolderUntilRemoved) {
  korvel::testing::Sandbox box;
  const std::string out = box.path("Загрузки");
  fs::create_directories(PathFromUtf8(out));
  // Before anything is written, the job has no pieces.
  EXPECT_FALSE(HasJobPieces(out, "j1"));
  const std::string folder = JobFolder(out, "j1");
  // The job's folder sits directly inside the output folder.
  EXPECT_EQ(PathFromUtf8(folder).parent_path(), PathFromUtf8(out));
  fs::create_directories(PathFromUtf8(folder));
  // The folder's own name is turned back into UTF-8 so the piece lands in the real job folder and
  // presence is checked against an actual file.
  box.Write("Загрузки/" + platform::Utf8FromPath(PathFromUtf8(folder).filename()) + "/raw.media", "piece");
  EXPECT_TRUE(HasJobPieces(out, "j1"));
  // Pieces belong to one job id: "j2" sees nothing of "j1".
  EXPECT_FALSE(HasJobPieces(out, "j2"));
  RemoveJobPieces(out, "j1");
  EXPECT_FALSE(HasJobPieces(out, "j1"));
  // Removing a job's pieces takes its folder too, leaving the output folder empty.
  EXPECT_TRUE(fs::is_empty(PathFromUtf8(out)));
}

TEST(JobPaths, AWrittenFileTakesAFreeNameAndAFailedOneLeavesNothing) {
  korvel::testing::Sandbox box;
  fs::create_directories(PathFromUtf8(box.path("Видео")));
  const std::string target = OutputPath(box.path("Видео"), "Клип: «Ёлка»", "mp4");
  EXPECT_EQ(PathFromUtf8(target).parent_path(), PathFromUtf8(box.path("Видео")));
  const std::string tmp = TempPathFor(target, "j1");
  EXPECT_EQ(PathFromUtf8(tmp).parent_path(), PathFromUtf8(box.path("Видео")));
  EXPECT_EQ(PathFromUtf8(tmp).extension(), ".mp4") << "FFmpeg picks the container by the name";

  auto write = [](const std::string& body) {
    return [body](const std::string& path) {
      std::ofstream(PathFromUtf8(path), std::ios::binary) << body;
      return Ok();
    };
  };
  auto first = WriteNew({}, tmp, target, write("первый"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, target);
  // The same target again: the first file stays and the new one takes NumberedName(target, 2).
  auto second = WriteNew({}, tmp, target, write("второй"));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, NumberedName(target, 2));
  EXPECT_EQ(readAll(target), "первый");
  EXPECT_EQ(readAll(*second), "второй");

  // Leaves partial bytes in the temporary file and then fails.
  auto failed = WriteNew({}, tmp, target, [](const std::string& path) -> Status {
    std::ofstream(PathFromUtf8(path), std::ios::binary) << "обрывок";
    return Error("прервано");
  });
  EXPECT_FALSE(failed.ok());
  int files = 0;
  for (const auto& e : fs::directory_iterator(PathFromUtf8(box.path("Видео")))) files += e.is_regular_file() ? 1 : 0;
  // Only the two finished files remain; the partial temporary file was removed.
  EXPECT_EQ(files, 2) << "no temporary file left behind";
}

}  // namespace
}  // namespace korvel::pipeline
