/*
 * Runs the Windows system-facts and folder lookups on the real machine, and checks that narrow C
 * calls accept UTF-8 paths under the process code page. The platform API returns paths as UTF-8
 * std::string. fromUtf8 and utf8Of pass them to and from std::filesystem by copying bytes through
 * std::u8string.
 */
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/sysinfo.h"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;

// Building fs::path straight from std::string would read the bytes in the active code page; going
// through std::u8string makes them read as UTF-8.
fs::path fromUtf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string utf8Of(const fs::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

TEST(SystemFactsWin, ReadsVersionMemoryCoresAndProcessor) {
  ::SetEnvironmentVariableW(L"PROCESSOR_IDENTIFIER", L"  Intel64 Family 6 Model 85, GenuineIntel \t");
  SystemFacts facts = CollectSystemFacts(CancelToken());
  // Accepts "10" or "11", or the dotted major.minor form that older releases get.
  EXPECT_TRUE(facts.os_version == "10" || facts.os_version == "11" || facts.os_version.find('.') != std::string::npos)
      << facts.os_version;
  // Assumes the tests run on an x64 machine.
  EXPECT_EQ(facts.arch, "amd64");
  EXPECT_EQ(facts.cpu, "Intel64 Family 6 Model 85, GenuineIntel");
  EXPECT_GE(facts.cpu_cores, 1);
  EXPECT_GT(facts.ram_mb, 0u);
  EXPECT_FALSE(facts.hostname.empty());

  ::SetEnvironmentVariableW(L"PROCESSOR_IDENTIFIER", nullptr);
  EXPECT_EQ(CollectSystemFacts(CancelToken()).cpu, "");
}

TEST(PathsWin, FoldersComeFromTheSystem) {
  auto config = UserConfigDir();
  ASSERT_TRUE(config.ok());
  EXPECT_TRUE(fs::is_directory(fromUtf8(*config))) << *config;
  auto home = HomeDir();
  ASSERT_TRUE(home.ok());
  std::string downloads = XdgDownloadDir(*home);
  if (!downloads.empty()) {
    EXPECT_TRUE(fs::is_directory(fromUtf8(downloads))) << downloads;
  }
  std::string temp = TempDir();
  EXPECT_TRUE(fs::is_directory(fromUtf8(temp))) << temp;
  // TempDir must not end in a backslash, so callers can append "\\name" to it.
  EXPECT_NE(temp.back(), '\\');
  auto exe = ExecutableDir();
  ASSERT_TRUE(exe.ok());
  // The helper program must be built beside the test executable.
  EXPECT_TRUE(fs::exists(fromUtf8(*exe + "\\korvel_child_helper.exe"))) << *exe;
}

// The manifest sets the process code page to UTF-8, so the narrow calls the
// shared code makes (fopen, stat, std::ifstream) take Korvel's UTF-8 paths.
TEST(ManifestWin, NarrowCallsTakeUtf8Paths) {
  EXPECT_EQ(::GetACP(), 65001u);
  // The folder and file names contain characters outside ASCII, so the narrow fopen only finds the
  // right file if the code page really is UTF-8.
  auto dir = fs::temp_directory_path() / L"korvel-acp-\u043f\u0440\u043e\u0431\u0430";
  fs::create_directories(dir);
  std::string narrow = utf8Of(dir / L"\u0444\u0430\u0439\u043b 100%.txt");
  FILE* f = std::fopen(narrow.c_str(), "wb");
  ASSERT_NE(f, nullptr) << narrow;
  std::fputs("x", f);
  std::fclose(f);
  // Checked again through the wide path, so this passes only when the narrow call created the file
  // under exactly that name.
  EXPECT_TRUE(fs::exists(dir / L"\u0444\u0430\u0439\u043b 100%.txt"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel::platform
