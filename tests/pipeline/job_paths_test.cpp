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
  EXPECT_FALSE(HasJobPieces(out, "j1"));
  const std::string folder = JobFolder(out, "j1");
  EXPECT_EQ(PathFromUtf8(folder).parent_path(), PathFromUtf8(out));
  fs::create_directories(PathFromUtf8(folder));
  box.Write("Загрузки/" + platform::Utf8FromPath(PathFromUtf8(folder).filename()) + "/raw.media", "piece");
  EXPECT_TRUE(HasJobPieces(out, "j1"));
  EXPECT_FALSE(HasJobPieces(out, "j2"));
  RemoveJobPieces(out, "j1");
  EXPECT_FALSE(HasJobPieces(out, "j1"));
  EXPECT_TRUE(fs::is_empty(PathFromUtf8(out)));
}

TEST(JobPaths, AWrittenFileReplacesTheOldOneAndAFailedOneLeavesIt) {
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
  ASSERT_TRUE(WriteReplacing({}, target, "j1", write("первый")).ok());
  EXPECT_EQ(readAll(target), "первый");
  ASSERT_TRUE(WriteReplacing({}, target, "j2", write("второй")).ok());
  EXPECT_EQ(readAll(target), "второй");

  Status failed = WriteReplacing({}, target, "j3", [](const std::string& path) -> Status {
    std::ofstream(PathFromUtf8(path), std::ios::binary) << "обрывок";
    return Error("прервано");
  });
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(readAll(target), "второй");
  int files = 0;
  for (const auto& e : fs::directory_iterator(PathFromUtf8(box.path("Видео")))) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1) << "no temporary file left behind";
}

}  // namespace
}  // namespace korvel::pipeline
