#include "main/cli_job.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/jobs.h"
#include "support/sandbox.h"

namespace korvel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `body` in a child process that an alarm ends after `seconds`; returns its wait status.
template <typename Body>
int inChild(int seconds, Body body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(static_cast<unsigned>(seconds));
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// A job that has already ended when the command starts to follow it must
// still end the command with its outcome, not leave it waiting for ever.
TEST(RunJobToEnd, AJobThatEndsBeforeItIsFollowedEndsTheCommand) {
  testing::Sandbox sandbox;
  const fs::path& root = sandbox.root();
  fs::create_directories(root / "home");
  int status = inChild(20, [&] {
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    for (const char* outcome : {"done", "error"}) {
      int rc = RunJobToEnd([&](app::App& app) -> Result<std::string> {
        app.SetRunner([outcome](const CancelToken&, const DownloadRequest&, int, const Emitter& emit) {
          emit(Event{.type = outcome, .path = "/x/y.mp4", .filename = "y.mp4", .message = "сломалось"});
        });
        auto id = app::StartDownloadTo(app, "https://ok.ru/video/1", "v720", "t", "", "ok", (root / "out").string());
        // The worker has sent its final event before the id is handed back.
        if (id.ok() && !app.WaitWorkers(10s)) return Error("worker did not end");
        return id;
      });
      if (rc != (std::string(outcome) == "done" ? 0 : 1)) return 10 + rc;
    }
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "the command kept waiting (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace korvel::cli
