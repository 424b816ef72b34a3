#include "pipeline/naming.h"

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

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
  auto dir = std::filesystem::temp_directory_path() / ("kv-size-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "f") << "hello";
  EXPECT_EQ(*Size((dir / "f").string()), 5);
  EXPECT_FALSE(Size((dir / "missing").string()).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvel::pipeline
