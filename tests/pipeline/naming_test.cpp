#include "pipeline/naming.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs_path.h"
#include "support/sandbox.h"

namespace korvel::pipeline {
namespace {

TEST(SafeFilename, Titles) {
  std::string cyr150;
  for (int i = 0; i < 150; ++i) cyr150 += "ж";
  std::string cyr100;
  for (int i = 0; i < 100; ++i) cyr100 += "ж";
  struct Case {
    std::string title, want;
  } cases[] = {
      {"Видео: часть 1/2", "Видео часть 12.mp4"},
      {"😀😀😀", "korvel.mp4"},
      {"?!", "korvel.mp4"},
      {"", "korvel.mp4"},
      {"one\ttwo\nthree", "onetwothree.mp4"},
      {"  spaced    out  ", "spaced out.mp4"},
      {"e\xcc\x81t\xc3\xa9", "et\xc3\xa9.mp4"},  // combining acute dropped, precomposed é kept
      {cyr150, cyr100 + ".mp4"},
      {"../../etc/passwd", "....etcpasswd.mp4"},
      {"a\"b'c<d>e|f*g", "abcdefg.mp4"},
      {"Клип 2024 — финал", "Клип 2024 финал.mp4"},
      {"bad\xff\xfeutf8", "badutf8.mp4"},
      // Device names of Windows, in any case and before any dot, get a mark.
      {"CON", "CON_.mp4"},
      {"nul.backup", "nul_.backup.mp4"},
      {"Com1 ", "Com1_.mp4"},
      {"LPT9.x.y", "LPT9_.x.y.mp4"},
      {"CONSOLE", "CONSOLE.mp4"},
      {"COM10", "COM10.mp4"},
      {"AUX party", "AUX party.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeFilename(c.title, "mp4"), c.want) << c.title;
  // The limit counts code points, and trailing space left by the cut is trimmed.
  std::string cut = std::string(99, 'x') + " yyy";
  EXPECT_EQ(SafeFilename(cut, "mp3"), std::string(99, 'x') + ".mp3");
  EXPECT_EQ(SafeFilename(std::string(10000, 'q'), "mp3"), std::string(100, 'q') + ".mp3");
}

TEST(SafeFilename, NeverLeavesTheFolder) {
  for (const char* title : {"../x", "/abs/path", "..", "a/../../b", "\\..\\x"}) {
    auto p = std::filesystem::path(OutputPath("/downloads", title, "mp4"));
    EXPECT_EQ(p.parent_path(), "/downloads") << title;
    EXPECT_NE(p.filename(), "..");
  }
}

// Names must fit Linux's 255-byte limit: 100 letters of many scripts do not.
TEST(SafeFilename, FitsTheByteLimitOnACharacterBoundary) {
  auto repeat = [](const std::string& piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  for (const std::string& letter : {std::string("漢"), std::string("क"), std::string("\xF0\xA0\x80\x80")}) {
    std::string name = SafeFilename(repeat(letter, 100), "mp4");
    EXPECT_LE(name.size(), kMaxNameBytes) << letter;
    EXPECT_EQ(name.substr(name.size() - 4), ".mp4");
    std::string stem = name.substr(0, name.size() - 4);
    EXPECT_EQ(stem.size() % letter.size(), 0u) << "cut inside a character";
    EXPECT_EQ(stem, repeat(letter, static_cast<int>(stem.size() / letter.size())));
    EXPECT_GT(stem.size(), 200u);
  }
  // A name that fits is left alone; the file system accepts what we make.
  EXPECT_EQ(SafeFilename(repeat("ж", 100), "mp4"), repeat("ж", 100) + ".mp4");
  testing::Sandbox sandbox;
  const auto& dir = sandbox.root();
  for (const auto& name :
       {SafeFilename(repeat("漢", 100), "mp4"), TaggedFilename(repeat("漢", 100), "MP3 320k 99", "mp3")}) {
    std::ofstream out(dir / platform::PathFromUtf8(name));
    EXPECT_TRUE(out.good()) << name.size() << " bytes";
  }
}

// The title is cut before the tag is added, so the tag always survives and
// two tags give two names.
TEST(TaggedFilename, KeepsTheTagWhateverTheTitle) {
  std::string long100(100, 'a');
  std::string han;
  for (int i = 0; i < 100; ++i) han += "漢";
  struct Case {
    std::string title, tag, ext, want;
  } cases[] = {
      {"Видео: часть 1", "480p", "mp4", "Видео часть 1 480p.mp4"},
      {long100, "480p", "mp4", long100 + " 480p.mp4"},
      {long100 + "bbb", "480p 2", "mp4", long100 + " 480p 2.mp4"},
      {"?!", "MP3 320k", "mp3", "MP3 320k.mp3"},
      {"", "", "mp3", "korvel.mp3"},
  };
  for (const auto& c : cases) EXPECT_EQ(TaggedFilename(c.title, c.tag, c.ext), c.want) << c.title;
  std::string a = TaggedFilename(han, "480p", "mp4"), b = TaggedFilename(han, "480p 2", "mp4");
  EXPECT_NE(a, b);
  for (const auto& name : {a, b}) {
    EXPECT_LE(name.size(), kMaxNameBytes);
    EXPECT_NE(name.find(" 480p"), std::string::npos) << name;
  }
  EXPECT_EQ(b.substr(b.size() - 11), " 480p 2.mp4");
}

TEST(HumanBytes, Units) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, ""},
      {-5, ""},
      {1, "1 Б"},
      {512, "512 Б"},
      {1023, "1023 Б"},
      {1024, "1.0 КБ"},
      {1536, "1.5 КБ"},
      {1048576, "1.0 МБ"},
      {int64_t{5} << 30, "5.0 ГБ"},
      {int64_t{1} << 40, "1.0 ТБ"},
      {int64_t{2048} << 40, "2048.0 ТБ"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

TEST(Size, ExistingAndMissing) {
  testing::Sandbox dir;
  EXPECT_EQ(*Size(dir.Write("f", "hello")), 5);
  EXPECT_FALSE(Size(dir.path("missing")).ok());
  // Past 2 GiB, where a 32-bit size turns negative (grown sparse: nothing is written).
  std::ofstream(dir.path("big")).close();
  std::filesystem::resize_file(dir.path("big"), uintmax_t{3} << 30);
  EXPECT_EQ(*Size(dir.path("big")), int64_t{3} << 30);
}

}  // namespace
}  // namespace korvel::pipeline
