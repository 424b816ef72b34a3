// The program's own answers about itself, from the built korvel binary.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/version.h"
#include "core/formats.h"
#include "platform/process.h"
#include "support/env.h"
#include "support/sandbox.h"

namespace korvel::cli {
namespace {

struct Run {
  int status = -1;
  std::string out;
};

// Standard output, and standard error after it when `with_errors`.
Run runKorvel(const std::vector<std::string>& args, bool with_errors = false) {
  platform::ProcessOptions o;
  o.program = KORVEL_BINARY;
  o.args = args;
  o.capture_stdout = true;
  o.capture_stderr = true;  // kept out of the test's output unless asked for
  Run r;
  auto done = platform::RunProcess({}, o);
  if (!done.ok()) return r;
  r.status = done->exit_code;
  // A Windows console ends its lines with CR LF.
  for (char c : done->out + (with_errors ? done->err : "")) {
    if (c != '\r') r.out += c;
  }
  return r;
}

TEST(Usage, VersionNamesTheProgramAndItsVersion) {
  auto r = runKorvel({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("korvel ") + app::kAppVersion + "\n");
}

// Every way to run the program has its line, and every description starts in
// the same column, however long the longest usage is.
TEST(Usage, HelpListsEveryWayWithDescriptionsInOneColumn) {
  auto r = runKorvel({"--help"});
  EXPECT_EQ(r.status, 0);
  std::istringstream in(r.out);
  std::vector<std::string> usages;
  size_t column = std::string::npos;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("  korvel", 0) != 0) continue;
    size_t gap = line.find("  ", 2);  // between the usage and its description
    ASSERT_NE(gap, std::string::npos) << line;
    size_t start = line.find_first_not_of(' ', gap);
    ASSERT_NE(start, std::string::npos) << line;
    if (column == std::string::npos) column = start;
    EXPECT_EQ(start, column) << line;
    usages.push_back(line.substr(2, gap - 2));
  }
  for (const char* want : {"korvel", "korvel --serve", "korvel --browser", "korvel probe URL", "korvel download URL",
                           "korvel convert FILE", "korvel fetch URL OUT", "korvel --version", "korvel --help"}) {
    bool found = false;
    for (const auto& u : usages) found = found || u.rfind(want, 0) == 0;
    EXPECT_TRUE(found) << want << " missing from:\n" << r.out;
  }
}

// The command line offers exactly the format table, takes each of its ids and
// refuses any other before anything runs.
TEST(Usage, FormatsAreTheTable) {
  std::string ids;
  for (const auto& f : KnownFormats()) ids += (ids.empty() ? "" : " ") + f.id;
  auto usage = runKorvel({"download"}, true);
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.out.find("  FORMAT: " + ids + " (default v1080)\n"), std::string::npos) << usage.out;

  // The user's folders in a sandbox, on either system.
  testing::Sandbox home;
  testing::ScopedEnv home_env("HOME", home.path());
  testing::ScopedEnv config_env("XDG_CONFIG_HOME", home.path("config"));
  testing::ScopedEnv profile_env("USERPROFILE", home.path());
  testing::ScopedEnv appdata_env("APPDATA", home.path("config"));
  const std::string missing = home.path("missing.mp4");
  for (const auto& f : KnownFormats()) {
    auto r = runKorvel({"convert", missing, "-f", f.id}, true);
    EXPECT_EQ(r.status, 1) << f.id << ": " << r.out;  // taken; the file is what fails
    EXPECT_NE(r.out.find("исходный файл не найден"), std::string::npos) << f.id << ": " << r.out;
  }
  for (const char* id : {"a256", "v999", "mp3"}) {
    EXPECT_EQ(runKorvel({"convert", missing, "-f", id}, true).status, 2) << id;
    EXPECT_EQ(runKorvel({"download", "https://rutube.ru/video/x/", "-f", id}, true).status, 2) << id;
  }
}

}  // namespace
}  // namespace korvel::cli
