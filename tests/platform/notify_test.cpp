/*
 * Tests the Linux notification path: GVariantString quoting of titles and bodies, and Notify,
 * which runs a gdbus found through PATH. The fixture saves PATH before each test and restores it
 * afterwards, so the PATH swaps inside a test do not reach later tests.
 */
#include "platform/notify.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/notify_internal.h"
#include "support/sandbox.h"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;

TEST(Notify, TitlesBecomeGVariantStringsThatNothingEndsEarly) {
  EXPECT_EQ(GVariantString("Готово"), "\"Готово\"");
  EXPECT_EQ(GVariantString(R"(a "b" \c)"), R"("a \"b\" \\c")");
  EXPECT_EQ(GVariantString("line\nnext\t'"), "\"line\\u000anext\\u0009'\"");
}

// A stand-in gdbus on PATH records its arguments; without gdbus the call
// reports why and shows nothing.
class NotifyBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  korvel::testing::Sandbox sandbox_;
  const fs::path& dir_ = sandbox_.root();
  std::string old_path_;
};

TEST_F(NotifyBusTest, CallsTheNotificationServiceOrSaysWhyNot) {
  ::setenv("PATH", dir_.c_str(), 1);
  // PATH names only the empty sandbox, so no gdbus is found and Notify must fail.
  EXPECT_FALSE(Notify({}, "Готово", "клип.mp4").ok());

  auto log = dir_ / "args";
  {
    std::ofstream script(dir_ / "gdbus");
    // The fake gdbus writes each argument on its own line to the log, so the checks below see
    // where each argument begins and ends.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << log.string() << "'\n";
  }
  // Without the execute bit the script could not be run through PATH.
  fs::permissions(dir_ / "gdbus", fs::perms::owner_all);
  ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  ASSERT_TRUE(Notify({}, "Готово", "«Клип» \"1\".mp4").ok());
  std::ifstream in(log);
  std::string args((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(args.find("org.freedesktop.Notifications.Notify\n\"Korvel\"\nuint32 0\n"), std::string::npos) << args;
  // The quotes inside the body come back escaped within one GVariant string.
  EXPECT_NE(args.find("\n\"Готово\"\n\"«Клип» \\\"1\\\".mp4\"\n"), std::string::npos) << args;
}

}  // namespace
}  // namespace korvel::platform
