// The program's own answers about itself, from the built korvel binary.

#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/version.h"
#include "core/formats.h"
#include "support/sandbox.h"

namespace korvel::cli {
namespace {

struct Run {
  int status = -1;
  std::string out;
};

// `env` comes before the program, `redirect` after its arguments.
Run runKorvel(const std::string& args, const std::string& redirect = "2>/dev/null", const std::string& env = "") {
  Run r;
  std::string command = env + std::string(KORVEL_BINARY) + " " + args + " " + redirect;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
  int raw = ::pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

TEST(Usage, VersionNamesTheProgramAndItsVersion) {
  auto r = runKorvel("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("korvel ") + app::kAppVersion + "\n");
}

// Every way to run the program has its line, and every description starts in
// the same column, however long the longest usage is.
TEST(Usage, HelpListsEveryWayWithDescriptionsInOneColumn) {
  auto r = runKorvel("--help");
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
  auto usage = runKorvel("download", "2>&1");
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.out.find("  FORMAT: " + ids + " (default v1080)\n"), std::string::npos) << usage.out;

  testing::Sandbox home;
  const std::string env = "HOME='" + home.root().string() + "' XDG_CONFIG_HOME='" + home.root().string() + "/config' ";
  const std::string missing = "'" + (home.root() / "missing.mp4").string() + "'";
  for (const auto& f : KnownFormats()) {
    auto r = runKorvel("convert " + missing + " -f " + f.id, "2>&1", env);
    EXPECT_EQ(r.status, 1) << f.id << ": " << r.out;  // taken; the file is what fails
    EXPECT_NE(r.out.find("исходный файл не найден"), std::string::npos) << f.id << ": " << r.out;
  }
  for (const char* id : {"a256", "v999", "mp3"}) {
    EXPECT_EQ(runKorvel("convert " + missing + " -f " + id, "2>&1", env).status, 2) << id;
    EXPECT_EQ(runKorvel("download https://rutube.ru/video/x/ -f " + std::string(id), "2>&1", env).status, 2) << id;
  }
}

}  // namespace
}  // namespace korvel::cli
