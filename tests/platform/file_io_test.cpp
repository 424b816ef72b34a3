#include "platform/file_io.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/folder.h"
#include "platform/fs_path.h"
#include "platform/owner_only.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;

// Paths as the rest of Korvel holds them: UTF-8 text on every system.
std::string utf8(const fs::path& p) { return Utf8FromPath(p); }

std::string readAll(const std::string& path) {
  auto f = File::OpenRead(path);
  EXPECT_TRUE(f.ok()) << path;
  if (!f.ok()) return "";
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = f->Read(buf, sizeof buf);
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

void writeFile(const std::string& path, const std::string& text) {
  auto f = File::Create(path);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_TRUE(f->Write(text.data(), text.size()).ok());
}

class FileIoTest : public ::testing::Test {
 protected:
  std::string path(const char* name) { return utf8(dir_ / PathFromUtf8(name)); }
  korvel::testing::Sandbox sandbox_;
  const fs::path& dir_ = sandbox_.root();
};

// Parts written by several threads at their own offsets into a file sized up
// front give back exactly the whole.
TEST_F(FileIoTest, PositionedWritesFromThreadsMakeTheWhole) {
  const size_t part = 100000, parts = 8;
  std::string want(part * parts, '\0');
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  std::string target = path("whole.bin");
  auto f = File::Create(target);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->Resize(static_cast<int64_t>(want.size())).ok());
  std::vector<std::thread> writers;
  for (size_t k = 0; k < parts; ++k) {
    writers.emplace_back([&, k] {
      // Small pieces, last part first, so the writes interleave.
      size_t idx = parts - 1 - k;
      for (size_t off = 0; off < part; off += 4096) {
        size_t n = std::min<size_t>(4096, part - off);
        size_t at = idx * part + off;
        EXPECT_TRUE(f->WriteAt(want.data() + at, n, static_cast<int64_t>(at)).ok());
      }
    });
  }
  for (auto& t : writers) t.join();
  f->Close();
  EXPECT_EQ(readAll(target), want);
}

TEST_F(FileIoTest, CreateEmptiesResizeGrowsWithZerosAppendConcatenates) {
  std::string a = path("a.part"), b = path("b.part");
  writeFile(a, "old content that must go");
  writeFile(a, "first|");
  writeFile(b, "second");
  auto out = File::Create(path("joined"));
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(out->AppendFrom(a).ok());
  ASSERT_TRUE(out->AppendFrom(b).ok());
  ASSERT_TRUE(out->Resize(15).ok());
  out->Close();
  EXPECT_EQ(readAll(path("joined")), std::string("first|second\0\0\0", 15));
}

// Names outside ASCII (and with "%") are kept through create, rename and
// read; renaming replaces a file already there.
TEST_F(FileIoTest, RenameReplacesAndKeepsCyrillicNames) {
  std::string from = path("загрузка 100%.part");
  std::string to = path("Видео (1080p).mp4");
  writeFile(to, "stale");
  writeFile(from, "fresh bytes");
  ASSERT_TRUE(RenameReplacing(from, to).ok());
  EXPECT_EQ(readAll(to), "fresh bytes");
  EXPECT_FALSE(fs::exists(dir_ / PathFromUtf8("загрузка 100%.part")));
  EXPECT_TRUE(fs::exists(dir_ / PathFromUtf8("Видео (1080p).mp4")));
  EXPECT_EQ(Utf8FromPath(PathFromUtf8(to)), to);
}

TEST_F(FileIoTest, MissingFilesAreErrorsNamingThePath) {
  auto f = File::OpenRead(path("missing"));
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().message().find("missing"), std::string::npos);
  auto out = File::Create(path("out"));
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->AppendFrom(path("missing")).ok());
  EXPECT_FALSE(RenameReplacing(path("missing"), path("other")).ok());
}

// A file the user chose is read at any offset through a link, and its facts
// agree with the folder's; a folder, a missing name and nothing at all are
// refused.
TEST_F(FileIoTest, RegularFilesOpenForPositionedReadsAndTellTheirFacts) {
  std::string media = path("клип.mp4");
  writeFile(media, "0123456789");
  auto f = File::OpenRegularRead(media);
  ASSERT_TRUE(f.ok()) << f.error().message();
  char buf[4];
  auto n = f->ReadAt(buf, sizeof buf, 6);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "6789");
  n = f->ReadAt(buf, sizeof buf, 10);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  auto facts = f->Facts();
  ASSERT_TRUE(facts.ok());
  EXPECT_TRUE(facts->is_file);
  EXPECT_EQ(facts->size, 10);
  auto named = ReadPathFacts(media);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->size, 10);
  EXPECT_EQ(named->modified, facts->modified);
  EXPECT_GT(named->modified, 1500000000);  // seconds since 1970, not another clock's count

  auto folder = ReadPathFacts(utf8(dir_));
  ASSERT_TRUE(folder.ok());
  EXPECT_TRUE(folder->is_folder);
  EXPECT_FALSE(folder->is_file);
  EXPECT_FALSE(ReadPathFacts(path("missing")).ok());
  EXPECT_FALSE(File::OpenRegularRead(utf8(dir_)).ok());
  EXPECT_FALSE(File::OpenRegularRead(path("missing")).ok());
#ifndef _WIN32
  std::error_code ec;
  fs::create_symlink(dir_ / PathFromUtf8("клип.mp4"), dir_ / "link.mp4", ec);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(File::OpenRegularRead(path("link.mp4")).ok());
  // A named pipe would hold the opener until someone writes to it.
  ASSERT_EQ(::mkfifo(path("pipe.mp4").c_str(), 0600), 0);
  EXPECT_FALSE(File::OpenRegularRead(path("pipe.mp4")).ok());
#endif
}

// An owner-only file is made new, never written through a name already
// taken; a private temporary folder is new each time; both are removed.
TEST_F(FileIoTest, OwnerOnlyFilesAndPrivateTemporaryFolders) {
  std::string taken = path("taken.html");
  writeFile(taken, "kept");
  EXPECT_FALSE(CreateOwnerOnlyFile(taken, "replaced").ok());
  EXPECT_EQ(readAll(taken), "kept");

  auto a = MakePrivateTempFolder("korvel-test-");
  auto b = MakePrivateTempFolder("korvel-test-");
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Utf8FromPath(PathFromUtf8(*a).filename()).rfind("korvel-test-", 0), 0u);
  std::string file = Utf8FromPath(PathFromUtf8(*a) / PathFromUtf8("вход.html"));
  ASSERT_TRUE(CreateOwnerOnlyFile(file, "<!doctype html>").ok());
  EXPECT_EQ(readAll(file), "<!doctype html>");
#ifndef _WIN32
  EXPECT_EQ(fs::status(PathFromUtf8(*a)).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(PathFromUtf8(file)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_TRUE(SyncFolder(*a).ok());
  EXPECT_FALSE(RemovePath(*a).ok());  // not empty yet
  EXPECT_TRUE(RemovePath(file).ok());
  EXPECT_TRUE(RemovePath(*a).ok());
  EXPECT_TRUE(RemovePath(*b).ok());
  EXPECT_TRUE(RemovePath(*b).ok());  // already gone
  EXPECT_FALSE(fs::exists(PathFromUtf8(*a)));
  EXPECT_FALSE(fs::exists(PathFromUtf8(*b)));
}

// A removed tree is gone when the call returns, whatever it holds; links in
// it go as names and what they lead to stays.
TEST_F(FileIoTest, RemoveTreeTakesEverythingUnderAndNothingBeyond) {
  const std::string outside = path("снаружи");
  ASSERT_TRUE(fs::create_directories(PathFromUtf8(outside) / "глубже"));
  writeFile(utf8(PathFromUtf8(outside) / "глубже" / "файл"), "kept");

  const std::string tree = path("задание");
  const fs::path root = PathFromUtf8(tree);
  ASSERT_TRUE(fs::create_directories(root / "extras" / "пусто"));
  writeFile(utf8(root / "state.json"), "{}");
  writeFile(utf8(root / "extras" / "обложка.jpg"), "jpeg");
  {
    auto big = File::Create(utf8(root / "raw.media"));
    ASSERT_TRUE(big.ok());
    ASSERT_TRUE(big->Resize(8 << 20).ok());
  }
#ifndef _WIN32
  // A file still open elsewhere goes as well.
  auto open = File::OpenRead(utf8(root / "state.json"));
  ASSERT_TRUE(open.ok());
  fs::create_directory_symlink(PathFromUtf8(outside), root / "link-to-folder");
  fs::create_symlink(PathFromUtf8(outside) / "глубже" / "файл", root / "extras" / "link-to-file");
  ASSERT_EQ(::mkfifo(utf8(root / "pipe").c_str(), 0600), 0);
#endif

  EXPECT_TRUE(RemoveTree(tree).ok());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::is_symlink(root / "link-to-folder"));
  EXPECT_EQ(readAll(utf8(PathFromUtf8(outside) / "глубже" / "файл")), "kept");

  EXPECT_TRUE(RemoveTree(tree).ok());  // nothing there any more
  const std::string single = path("один.mp4");
  writeFile(single, "x");
  EXPECT_TRUE(RemoveTree(single).ok());
  EXPECT_FALSE(fs::exists(PathFromUtf8(single)));
}

}  // namespace
}  // namespace korvel::platform
