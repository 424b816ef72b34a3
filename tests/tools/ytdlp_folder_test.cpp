// How a yt-dlp run's output is found: the folder is read before and after
// the run, by UTF-8 path, so a Cyrillic folder or file name works on every
// system (Windows' narrow paths would mangle them).

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/folder.h"
#include "tools/tools_test_util.h"
#include "tools/ytdlp_internal.h"

namespace korvel::tools::ytdlp {
namespace {

using namespace korvel::tools::testing;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(YtdlpOutputFolder, NewAndChangedFilesOfACyrillicFolderAreFound) {
  korvel::testing::Sandbox box;
  const std::string dir = box.path("Мои видео");
  // PathFromUtf8 turns the UTF-8 text into a native path, so the Cyrillic name is created intact.
  fs::create_directories(platform::PathFromUtf8(dir));
  box.Write("Мои видео/старое.mp4", "old");
  box.Write("Мои видео/заметка.txt", "note");
  fs::create_directories(platform::PathFromUtf8(box.path("Мои видео/папка")));
  const FolderSnapshot before = snapshotFolder(dir);
  EXPECT_EQ(before.size(), 2u) << "folders are not files";
  ASSERT_EQ(before.count("старое.mp4"), 1u);

  box.Write("Мои видео/Клип «Ёлка».mp4", "new video");
  // An empty .part file still counts as written, and so does the note rewritten with longer
  // content.
  box.Write("Мои видео/Клип «Ёлка».mp4.part", "");
  box.Write("Мои видео/заметка.txt", "a longer note");
  const auto written = changedSince(dir, before);
  EXPECT_THAT(written, UnorderedElementsAre("Клип «Ёлка».mp4", "Клип «Ёлка».mp4.part", "заметка.txt"));

  // Among the written names, the one with the expected mp4 extension is chosen over the .part and
  // .txt files.
  auto out = findOutput(dir, "mp4", written);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(readFile(platform::PathFromUtf8(*out)), "new video");
  // Converting the path back with Utf8FromPath must give the same name, with the guillemets and Ё
  // intact.
  EXPECT_EQ(platform::Utf8FromPath(platform::PathFromUtf8(*out).filename()), "Клип «Ёлка».mp4");
  EXPECT_FALSE(findOutput(dir, "mp4", {"пропавший.mp4"}).ok()) << "a file that is gone is no output";
}

TEST(YtdlpOutputFolder, ListingSaysWhatEachNameIs) {
  korvel::testing::Sandbox box;
  box.Write("файл.bin", "12345");
  fs::create_directories(platform::PathFromUtf8(box.path("подпапка")));
  auto entries = platform::ListFolder(box.path());
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  std::vector<std::string> seen;
  for (const auto& e : *entries) {
    // Each entry becomes a single label, so one matcher checks its kind and, for files, the byte
    // size.
    seen.push_back(e.name + (e.is_file ? " file " + std::to_string(e.size) : "") + (e.is_folder ? " folder" : ""));
  }
  EXPECT_THAT(seen, UnorderedElementsAre("файл.bin file 5", "подпапка folder"));
  // A missing folder makes ListFolder fail, while snapshotFolder treats it as an empty listing.
  EXPECT_FALSE(platform::ListFolder(box.path("нет такой")).ok());
  EXPECT_THAT(snapshotFolder(box.path("нет такой")), ElementsAre());
}

}  // namespace
}  // namespace korvel::tools::ytdlp
