// The real program under a virtual display: the window opens and shows the
// page, maximise and minimise reach the window manager, and quitting from the
// page ends the program and its web view helpers.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "shell_test_util.h"

namespace korvel::shell::testing {
namespace {

// Runs inside xvfb-run; writes key=value lines to $OUT/result.txt and the
// screenshots to $OUT/*.png.
constexpr const char* kDriver = R"SH(#!/bin/bash
set -u
result() { echo "$1" >> "$OUT/result.txt"; }
if command -v openbox >/dev/null; then openbox >/dev/null 2>&1 & WM=$!; sleep 0.5; else WM=; fi
"$PROGRAM" --test-print-address > "$OUT/korvel.out" 2> "$OUT/korvel.err" &
K=$!
for i in $(seq 1 600); do grep -q "page loaded" "$OUT/korvel.out" && break; sleep 0.1; done
grep -q "page loaded" "$OUT/korvel.out" && result loaded=yes
sleep 2
import -window root "$OUT/normal.png" && result shot=yes
ADDR=$(grep -o 'http://[^ ]*/auth?code=[0-9a-f]*' "$OUT/korvel.out" | head -1)
BASE=${ADDR%%/auth*}
TOKEN=$(curl -s -c "$OUT/cookies" "$ADDR" | grep -o '"korvel_session", "[0-9a-f]*"' | grep -o '[0-9a-f]\{64\}')
op() { curl -s -b "$OUT/cookies" -H "Origin: $BASE" -H "X-Korvel-Token: $TOKEN" -X POST -d '[]' "$BASE/api/window/$1"; }
result "maximised_before=$(op is-maximised)"
op toggle-maximise >/dev/null
for i in $(seq 1 100); do [ "$(op is-maximised)" = true ] && break; sleep 0.1; done
result "maximised_after=$(op is-maximised)"
sleep 1
import -window root "$OUT/maximised.png"
op toggle-maximise >/dev/null
for i in $(seq 1 100); do [ "$(op is-maximised)" = false ] && break; sleep 0.1; done
result "restored=$(op is-maximised)"
iconic() { for w in $(xdotool search --classname korvel 2>/dev/null); do xprop -id "$w" WM_STATE 2>/dev/null; done | grep -q Iconic; }
op minimise >/dev/null
for i in $(seq 1 50); do iconic && break; sleep 0.1; done
iconic && result minimised=yes
CHILDREN=$(pgrep -P $K)
op quit >/dev/null
for i in $(seq 1 100); do kill -0 $K 2>/dev/null || break; sleep 0.1; done
kill -0 $K 2>/dev/null || result exited=yes
wait $K; result "status=$?"
LEFT=0; for c in $CHILDREN; do kill -0 $c 2>/dev/null && LEFT=$((LEFT+1)); done
result "left=$LEFT"
[ -n "$WM" ] && kill $WM
exit 0
)SH";

// Runs "command -v" through the shell, so a builtin counts as found as well as a program on PATH;
// only a zero exit status reports the tool present.
bool onPath(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null").c_str()) == 0; }

TEST(ShellWindow, OpensShowsThePageAndClosesCleanly) {
#ifndef KORVEL_HAVE_WEBKIT
  GTEST_SKIP() << "built without the web view";
#endif
  // Every tool the driver calls without checking must be present; openbox is left out because the
  // driver tests for it and starts it only when found.
  for (const char* tool : {"xvfb-run", "import", "curl", "xdotool", "xprop"}) {
    if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  Sandbox dir;
  // The driver is written into the sandbox and run from there; OUT points at the same directory,
  // so result.txt, the logs and the screenshots land beside it.
  std::string script = dir.Write("driver.sh", kDriver);
  std::string home = dir.path() + "/home";
  // HOME points into the sandbox so the program's per-user files start empty; timeout caps the
  // whole run at 180 seconds, and xvfb-run -a picks a free display number for a 1600x1000 screen
  // at 24-bit depth.
  std::string cmd = "cd " + dir.path() + " && mkdir -p home && HOME='" + home + "' OUT='" + dir.path() +
                    "' PROGRAM='" KORVEL_PROGRAM "' timeout 180 xvfb-run -a -s '-screen 0 1600x1000x24' bash '" +
                    script + "' > driver.log 2>&1";
  // The script always ends with exit 0, so a nonzero status comes from timeout (124 after 180 s),
  // xvfb-run or bash; the message names the directory where driver.log holds the output.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "driver failed; see " << dir.path();

  // Each line splits at its first '=', so values may hold '='; a key written twice keeps its last
  // value, and a key the driver never wrote reads as an empty string through operator[], failing
  // its expectation below.
  std::map<std::string, std::string> result;
  std::ifstream in(dir.path() + "/result.txt");
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) result[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(result["loaded"], "yes");
  EXPECT_EQ(result["shot"], "yes");
  // These are the raw bodies returned by the is-maximised request; the driver polls up to 100
  // times at 0.1 s for each change before recording it.
  EXPECT_EQ(result["maximised_before"], "false");
  EXPECT_EQ(result["maximised_after"], "true");
  EXPECT_EQ(result["restored"], "false");
  EXPECT_EQ(result["minimised"], "yes");
  // exited means the process was gone within about ten seconds of the quit request; status is its
  // exit code from wait, and left counts the direct children, listed just before quit, still alive
  // afterwards.
  EXPECT_EQ(result["exited"], "yes");
  EXPECT_EQ(result["status"], "0");
  EXPECT_EQ(result["left"], "0");
  // Keep the screenshots for a look when asked to.
  if (const char* keep = std::getenv("KORVEL_KEEP_SCREENSHOTS")) {
    // The shell expands the glob; the variable's value is quoted as the destination, so it may
    // contain spaces.
    std::system(("cp " + dir.path() + "/*.png '" + keep + "'").c_str());
  }
}

}  // namespace
}  // namespace korvel::shell::testing
