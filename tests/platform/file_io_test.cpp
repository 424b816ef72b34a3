#include "platform/file_io.h"

#include "platform/fs_path.h"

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

}  // namespace
}  // namespace korvel::platform
