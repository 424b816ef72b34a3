#include "platform/process.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "support/wait.h"

namespace korvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using korvel::testing::waitFor;

// True when the process is gone or only a zombie waiting for some other reaper.
bool processEnded(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProcessTest : public ::testing::Test {
 protected:
  korvel::testing::Sandbox sandbox_;
  const fs::path& dir_ = sandbox_.root();
};

Result<ProcessResult> runShell(const CancelToken& ctx, const std::string& script) {
  ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", script};
  o.capture_stdout = true;
  o.capture_stderr = true;
  return RunProcess(ctx, o);
}

TEST_F(ProcessTest, CapturesBothStreamsAndExitStatus) {
  auto r = runShell({}, "echo out; echo err >&2; exit 3");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(ExitError(*r)->message(), "exit status 3");
}

TEST_F(ProcessTest, ArgumentsReachTheProgramVerbatim) {
  ProcessOptions o;
  o.program = "printf";
  o.args = {"%s|", "a b", "$(touch x)", "*", "-", ""};
  o.capture_stdout = true;
  auto r = RunProcess({}, o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "a b|$(touch x)|*|-||");
  EXPECT_EQ(ExitError(*r), std::nullopt);
}

TEST_F(ProcessTest, ChildSetup) {
  // Standard input is empty, the child leads its own group at nice +10, and
  // no descriptor of ours beyond 0-2 leaks into it.
  std::string script =
      "cat; echo \"pid=$$\"; echo \"pgid=$(cut -d' ' -f5 /proc/$$/stat)\"; "
      "echo \"nice=$(cut -d' ' -f19 /proc/$$/stat)\"; exec ls /proc/self/fd";
  std::string chunks;
  ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", script};
  o.on_stdout = [&](std::string_view c) { chunks.append(c); };
  auto r = RunProcess({}, o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::istringstream in(chunks);
  std::string pid, pgid, nice, fds;
  std::getline(in, pid);
  std::getline(in, pgid);
  std::getline(in, nice);
  // ls lists itself after it replaced the shell: a listing taken from the
  // shell would also catch the pipes it makes for its own pipelines.
  std::set<int> open_fds;
  for (std::string line; std::getline(in, line);) open_fds.insert(std::stoi(line));
  for (int fd : open_fds) fds += std::to_string(fd) + " ";
  EXPECT_EQ(pgid.substr(5), pid.substr(4));
  errno = 0;
  int ours = ::getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(nice, "nice=" + std::to_string(std::min(ours + 10, 19)));
  // 0-2, plus the descriptor ls itself opens on the folder.
  EXPECT_EQ(fds.substr(0, 6), "0 1 2 ");
  EXPECT_LE(fds.size(), 8u) << fds;
}

// A child never starts in Korvel's own working folder (where anyone may have
// left a configuration for it), and a PATH entry that is empty or relative
// finds nothing there; a relative program path still names what it did.
TEST_F(ProcessTest, ChildrenStartInTheChildFolderAndPathSkipsTheWorkingFolder) {
  const fs::path work = dir_ / "work", data = dir_ / "data";
  fs::create_directories(work / "bin");
  fs::create_directories(data);
  for (const fs::path& tool : {work / "planted", work / "bin" / "planted"}) {
    std::ofstream(tool) << "#!/bin/sh\necho ran\n";
    fs::permissions(tool, fs::perms(0755));
  }
  const fs::path before = fs::current_path();
  const char* path_env = std::getenv("PATH");
  const std::string saved_path = path_env != nullptr ? path_env : "";
  fs::current_path(work);
  ::setenv("PATH", (std::string(":bin:") + saved_path).c_str(), 1);
  EXPECT_EQ(FindOnPath("planted"), "");
  auto pwd = [] {
    ProcessOptions o;
    o.program = "sh";
    o.args = {"-c", "pwd"};
    o.capture_stdout = true;
    auto r = RunProcess({}, o);
    return r.ok() ? r->out : r.error().message();
  };
  EXPECT_EQ(pwd(), "/\n");
  SetChildFolder(data.string());
  EXPECT_EQ(pwd(), data.string() + "\n");
  ProcessOptions relative;
  relative.program = "./planted";
  relative.capture_stdout = true;
  auto r = RunProcess({}, relative);
  SetChildFolder("");
  ::setenv("PATH", saved_path.c_str(), 1);
  fs::current_path(before);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "ran\n");
}

TEST_F(ProcessTest, MissingProgramIsAStartError) {
  ProcessOptions o;
  o.program = "korvel-no-such-program";
  auto r = RunProcess({}, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exec: \"korvel-no-such-program\": executable file not found in $PATH");

  o.program = (dir_ / "not-executable").string();
  std::ofstream(o.program) << "#!/bin/sh\n";
  r = RunProcess({}, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "fork/exec " + o.program + ": permission denied");
}

TEST_F(ProcessTest, FedInputReachesTheChildAndEndsWhenTheFeedReturns) {
  // More than any pipe buffers, in uneven pieces: the child sees every byte in
  // order and then the end of its input.
  std::string sent;
  for (int i = 0; sent.size() < 3'000'000; ++i) sent += std::to_string(i) + (i % 7 == 0 ? "\n" : ",");
  ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", "cat; echo end"};
  o.capture_stdout = true;
  o.feed_stdin = [&](const CancelToken&, ProcessInput& in) {
    for (size_t at = 0, step = 1; at < sent.size(); at += step, step = step % 50'000 * 3 + 1) {
      ASSERT_TRUE(in.Write(sent.data() + at, std::min(step, sent.size() - at)).ok());
    }
  };
  auto r = RunProcess({}, o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_TRUE(r->out == sent + "end\n") << r->out.size() << " bytes";
}

TEST_F(ProcessTest, FeedingAChildThatStoppedReadingIsAnError) {
  // The child reads a little and exits; writing on must neither raise SIGPIPE
  // in us nor block, and a feed waiting for data of its own is told the child ended.
  for (bool wait_for_more : {false, true}) {
    ProcessOptions o;
    o.program = "sh";
    o.args = {"-c", "head -c 10 >/dev/null; exit 4"};
    std::optional<Error> write_err;
    bool told = false;
    o.feed_stdin = [&](const CancelToken& running, ProcessInput& in) {
      std::string chunk(64 * 1024, 'x');
      if (wait_for_more) {
        ASSERT_TRUE(in.Write(chunk.data(), 10).ok());
        told = running.WaitFor(30s);
        return;
      }
      for (int i = 0; i < 1000 && !write_err; ++i) {
        if (Status st = in.Write(chunk.data(), chunk.size()); !st.ok()) write_err = st.error();
      }
    };
    auto r = RunProcess({}, o);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->exit_code, 4);
    if (wait_for_more) {
      EXPECT_TRUE(told);
    } else {
      ASSERT_TRUE(write_err.has_value());
      EXPECT_EQ(write_err->message(), "write to child's input: broken pipe");
    }
  }
}

TEST_F(ProcessTest, CancelEndsAFedChildAndItsFeed) {
  auto ctx = CancelToken::WithCancel({});
  ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", "cat >/dev/null"};
  o.feed_stdin = [&](const CancelToken& running, ProcessInput& in) {
    ASSERT_TRUE(in.Write("abc", 3).ok());
    ctx.Cancel();
    // Blocks until the child is gone: the feed has nothing else to wait for.
    running.WaitFor(60s);
  };
  auto r = RunProcess(ctx, o);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsCancellation());
}

TEST_F(ProcessTest, CancelEndsTheWholeGroup) {
  // The grandchild ignores nothing; the shell itself ignores TERM, so it takes
  // the KILL after the grace period.
  auto ctx = CancelToken::WithCancel({});
  std::string out;
  ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", "trap '' TERM; sleep 30 & echo $!; wait; sleep 30"};
  o.on_stdout = [&](std::string_view c) {
    out.append(c);
    if (out.find('\n') != std::string::npos) ctx.Cancel();
  };
  auto start = std::chrono::steady_clock::now();
  auto r = RunProcess(ctx, o);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsCancellation());
  EXPECT_EQ(r.error().message(), "signal: killed: context canceled");
  EXPECT_LT(took, 10s);
  pid_t grandchild = std::stoi(out);
  EXPECT_TRUE(waitFor([&] { return processEnded(grandchild); }, 5s));
}

TEST_F(ProcessTest, CancelBeforeStartRunsNothing) {
  auto ctx = CancelToken::WithCancel({});
  ctx.Cancel();
  auto r = runShell(ctx, "touch " + (dir_ / "ran").string());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsCancellation());
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

TEST_F(ProcessTest, ChildDiesWithItsParent) {
  fs::path pid_file = dir_ / "pid";
  pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    ProcessOptions o;
    o.program = "sh";
    o.args = {"-c", "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() + ".tmp' '" +
                        pid_file.string() + "'; exec sleep 30"};
    IgnoreError(RunProcess({}, o));
    ::_exit(0);
  }
  ASSERT_TRUE(waitFor([&] { return fs::exists(pid_file); }, 10s));
  pid_t child = std::stoi(readFile(pid_file));
  ::kill(runner, SIGKILL);
  int status = 0;
  ::waitpid(runner, &status, 0);
  EXPECT_TRUE(waitFor([&] { return processEnded(child); }, 5s));
}

TEST_F(ProcessTest, SpawnDetachedLeavesNoZombie) {
  fs::path marker = dir_ / "marker";
  ASSERT_TRUE(SpawnDetached("sh", {"-c", "echo $PPID > '" + marker.string() + ".tmp'; mv '" + marker.string() +
                                             ".tmp' '" + marker.string() + "'"})
                  .ok());
  ASSERT_TRUE(waitFor([&] { return fs::exists(marker); }, 10s));
  EXPECT_NE(std::stoi(readFile(marker)), ::getpid());
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  auto missing = SpawnDetached("korvel-no-such-program", {});
  ASSERT_FALSE(missing.ok());
  auto denied = SpawnDetached("/dev/null", {});
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(), "fork/exec /dev/null: permission denied");
}

TEST(FindOnPathTest, ResolvesNamesOnly) {
  EXPECT_EQ(FindOnPath("sh").substr(FindOnPath("sh").size() - 3), "/sh");
  EXPECT_EQ(FindOnPath("./relative/tool"), "./relative/tool");
  EXPECT_EQ(FindOnPath("korvel-no-such-program"), "");
  EXPECT_EQ(FindOnPath(""), "");
}

}  // namespace
}  // namespace korvel::platform
