/*
 * Checks the Linux system-facts helpers in two steps: first the parsers for os-release text,
 * machine names and cpuinfo text on fixed input, then CollectSystemFacts against the running
 * machine. The last test sets and clears PROCESSOR_IDENTIFIER in this process's environment, and
 * leaves it unset when it ends.
 */
#include "platform/sysinfo.h"

#include <stdlib.h>
#include <sys/utsname.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/sysinfo_internal.h"

namespace korvel::platform {
namespace {

// The cases cover double-quoted values with backslash escapes, single-quoted and bare values, and
// leading blanks with a CRLF ending. Padding inside the quotes is trimmed too. An empty or absent
// key gives an empty string.
TEST(OsReleasePrettyName, ReadsQuotedAndBareValues) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=Arch\n", "Arch"},
      {"PRETTY_NAME='Fedora Linux 39'\n", "Fedora Linux 39"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ \\$HOME\"\n", "Say \"hi\" \\ $HOME"},
      {"  PRETTY_NAME=\"  padded  \"\r\n", "padded"},
      // A key that merely ends in PRETTY_NAME is not it.
      {"OLD_PRETTY_NAME=\"nope\"\nID=x\n", ""},
      {"PRETTY_NAME=\"\"\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OsReleasePrettyName(c.text), c.want) << c.text;
}

// Only these two machine names map; any other gives an empty architecture.
TEST(ArchFromMachine, MapsKnownMachinesOnly) {
  EXPECT_EQ(ArchFromMachine("x86_64"), "amd64");
  EXPECT_EQ(ArchFromMachine("aarch64"), "arm64");
  EXPECT_EQ(ArchFromMachine("i686"), "");
  EXPECT_EQ(ArchFromMachine("riscv64"), "");
}

// The first "model name" line wins and its trailing blanks are dropped; a plain "model" line does
// not count.
TEST(CpuModelName, TakesFirstModelNameLine) {
  const char* cpuinfo =
      "processor\t: 0\n"
      "vendor_id\t: GenuineIntel\n"
      "model\t\t: 85\n"
      "model name\t: Intel(R) Xeon(R) CPU @ 2.20GHz  \n"
      "processor\t: 1\n"
      "model name\t: Second CPU\n";
  EXPECT_EQ(CpuModelName(cpuinfo), "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(CpuModelName("processor : 0\nmodel : 85\n"), "");
}

TEST(CollectSystemFacts, ReportsThisMachine) {
  // Unset first, so cpu comes from /proc/cpuinfo and facts.cpu can serve as the fallback value
  // below.
  unsetenv("PROCESSOR_IDENTIFIER");
  auto facts = CollectSystemFacts({});
  EXPECT_FALSE(facts.os_version.empty());
  EXPECT_GT(facts.cpu_cores, 0);
  EXPECT_GT(facts.ram_mb, 0u);
  struct utsname uts {};
  ASSERT_EQ(uname(&uts), 0);
  // Compared with uname rather than a literal, so the check holds on machines whose name maps to
  // an empty architecture.
  EXPECT_EQ(facts.arch, ArchFromMachine(uts.machine));

  // The environment variable wins over /proc/cpuinfo, trimmed; blank means unset.
  setenv("PROCESSOR_IDENTIFIER", "  Intel64 Family 6 Model 85 \t", 1);
  EXPECT_EQ(CollectSystemFacts({}).cpu, "Intel64 Family 6 Model 85");
  setenv("PROCESSOR_IDENTIFIER", "   ", 1);
  // An all-blank value gives the same result as no variable at all.
  EXPECT_EQ(CollectSystemFacts({}).cpu, facts.cpu);
  unsetenv("PROCESSOR_IDENTIFIER");
}

}  // namespace
}  // namespace korvel::platform
