#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/process.h"

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;

std::string helper() {
  auto dir = ExecutableDir();
  return dir.ok() ? *dir + "\\korvel_child_helper.exe" : "korvel_child_helper.exe";
}

bool processGone(DWORD pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  bool gone = ::WaitForSingleObject(h, 5000) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return gone;
}

// Every argument reaches the child as exactly one argument, byte for byte,
// however it mixes spaces, quotes, backslashes, percent signs and Cyrillic.
TEST(RunProcessWin, ArgumentsArriveUnchanged) {
  std::vector<std::string> args = {
      "plain",
      "two words",
      "",
      "say \"hi\"",
      "C:\\my dir\\",
      "a\\\"b",
      "trailing\\\\",
      "-https://vk.com/video-1_2",
      "C:\\Загрузки\\100% готово.mp4",
      "%PATH%",
      "a&b|c>d",
      "\"",
  };
  ProcessOptions opts;
  opts.program = helper();
  opts.args = {"args"};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.capture_stdout = true;
  auto res = RunProcess(CancelToken(), opts);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->exit_code, 0);
  std::string want;
  for (const auto& a : args) want += a + "\n";
  // The C runtime of the child writes text mode: line ends come as CR LF.
  std::string got;
  for (char c : res->out) {
    if (c != '\r') got += c;
  }
  EXPECT_EQ(got, want);
}

TEST(RunProcessWin, CapturesBothStreamsAndTheExitCode) {
  ProcessOptions opts;
  opts.program = helper();
  opts.args = {"chatter", "2000"};
  opts.capture_stdout = true;
  size_t err_bytes = 0;
  opts.on_stderr = [&](std::string_view chunk) { err_bytes += chunk.size(); };
  auto res = RunProcess(CancelToken(), opts);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->exit_code, 7);
  EXPECT_EQ(ExitError(*res)->message(), "exit status 7");
  EXPECT_NE(res->out.find("out 0\r\n"), std::string::npos);
  EXPECT_NE(res->out.find("out 1999\r\n"), std::string::npos);
  EXPECT_GT(err_bytes, 2000u * 6);
}

// Cancelling a run ends the child and what the child started.
TEST(RunProcessWin, CancelEndsTheWholeTree) {
  auto token = CancelToken::WithCancel(CancelToken());
  DWORD grandchild = 0;
  ProcessOptions opts;
  opts.program = helper();
  opts.args = {"tree"};
  opts.on_stdout = [&](std::string_view chunk) {
    grandchild = static_cast<DWORD>(std::stoul(std::string(chunk)));
    token.Cancel();
  };
  auto start = std::chrono::steady_clock::now();
  auto res = RunProcess(token, opts);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("canceled"), std::string::npos) << res.error().message();
  ASSERT_NE(grandchild, 0u);
  EXPECT_TRUE(processGone(grandchild));
}

// A fed child gets every byte in order, however the feed cuts its writes.
TEST(RunProcessWin, FeedsTheChildsInput) {
  std::string sent;
  for (int i = 0; sent.size() < 3'000'000; ++i) sent += "line " + std::to_string(i) + "\n";
  ProcessOptions opts;
  opts.program = helper();
  opts.args = {"cat"};
  opts.capture_stdout = true;
  opts.feed_stdin = [&](const CancelToken&, ProcessInput& in) {
    for (size_t at = 0, step = 1; at < sent.size(); at += step, step = step % 50'000 * 3 + 1) {
      ASSERT_TRUE(in.Write(sent.data() + at, std::min(step, sent.size() - at)).ok());
    }
  };
  auto res = RunProcess(CancelToken(), opts);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->exit_code, 0);
  EXPECT_TRUE(res->out == sent + "end\n") << res->out.size() << " bytes";
}

// A child that stops reading makes the feed's writes fail (never block), and
// a feed waiting for data of its own is told that the child ended.
TEST(RunProcessWin, FeedingAChildThatStoppedReadingIsAnError) {
  for (bool wait_for_more : {false, true}) {
    ProcessOptions opts;
    opts.program = helper();
    opts.args = {"head", "10", "4"};
    std::optional<Error> write_err;
    bool told = false;
    opts.feed_stdin = [&](const CancelToken& running, ProcessInput& in) {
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
    auto res = RunProcess(CancelToken(), opts);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->exit_code, 4);
    if (wait_for_more) {
      EXPECT_TRUE(told);
    } else {
      ASSERT_TRUE(write_err.has_value());
      EXPECT_EQ(write_err->message().rfind("write to child's input: ", 0), 0u) << write_err->message();
    }
  }
}

// Korvel ending abruptly (a crash, the task manager) takes its helpers and
// their children along: the job's last handle closes with the process.
TEST(RunProcessWin, ChildrenEndWhenKorvelEnds) {
  auto dir = ExecutableDir();
  ASSERT_TRUE(dir.ok());
  std::string pid_file = *dir + "\\orphan-" + std::to_string(::GetCurrentProcessId()) + ".txt";
  ::DeleteFileA(pid_file.c_str());
  // Started outside any job of ours, so only its own job can end the tree.
  ASSERT_TRUE(SpawnDetached(helper(), {"orphan", pid_file}).ok());
  std::string text;
  for (int i = 0; i < 600 && text.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    if (FILE* f = std::fopen(pid_file.c_str(), "rb")) {
      char buf[32] = {};
      text.assign(buf, std::fread(buf, 1, sizeof buf - 1, f));
      std::fclose(f);
    }
  }
  ::DeleteFileA(pid_file.c_str());
  ASSERT_FALSE(text.empty()) << "the orphan never reported";
  EXPECT_TRUE(processGone(static_cast<DWORD>(std::stoul(text))));
}

TEST(RunProcessWin, RefusesMissingProgramsAndBatchFiles) {
  ProcessOptions missing;
  missing.program = "korvel-no-such-program";
  auto res = RunProcess(CancelToken(), missing);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("not found"), std::string::npos);

  auto dir = ExecutableDir();
  ASSERT_TRUE(dir.ok());
  std::string bat = *dir + "\\korvel-test.bat";
  HANDLE h = ::CreateFileA(bat.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ::CloseHandle(h);
  ProcessOptions script;
  script.program = bat;
  res = RunProcess(CancelToken(), script);
  ::DeleteFileA(bat.c_str());
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("batch files are not run"), std::string::npos);
}

}  // namespace
}  // namespace korvel::platform
