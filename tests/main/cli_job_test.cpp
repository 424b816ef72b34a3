#include "main/cli_job.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/jobs.h"
#include "pipeline/download.h"
#include "store/store.h"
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

// Ctrl-C cancels and leaves nothing; with the pieces kept (--keep-partial)
// it stops, and the same command goes on from them under the same job.
TEST(RunJobToEnd, CtrlCCancelsOrKeepsThePiecesToGoOnFrom) {
  testing::Sandbox sandbox;
  const fs::path& root = sandbox.root();
  fs::create_directories(root / "home");
  const std::string out = (root / "out").string();
  int status = inChild(60, [&] {
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    std::string first_id;
    // A run that waits to be stopped, leaving a piece; or, asked to finish, finishes.
    auto run = [&](bool keep, bool finish) {
      return RunJobToEnd(
          [&](app::App& app) -> Result<std::string> {
            // The job's id as known when this run starts (the worker must not read it while it is set).
            app.SetRunner(
                [finish, first_id](const CancelToken& ctx, const DownloadRequest& req, int, const Emitter& emit) {
                  if (!first_id.empty() && req.job_id != first_id) ::_exit(20);  // not the job kept
                  fs::create_directories(pipeline::JobFolder(req.output_dir, req.job_id));
                  std::ofstream(fs::path(pipeline::JobFolder(req.output_dir, req.job_id)) / "raw.media") << "piece";
                  if (!finish) {
                    std::this_thread::sleep_for(300ms);  // the command follows the job by then
                    ::kill(::getpid(), SIGINT);
                    ctx.WaitFor(30s);
                    return;
                  }
                  fs::remove_all(pipeline::JobFolder(req.output_dir, req.job_id));
                  emit(Event{.type = "done", .path = req.output_dir + "/v.mp4", .filename = "v.mp4"});
                });
            std::string kept = app::FindUnfinished(app, "https://ok.ru/video/1", "v720", out);
            if (keep && !kept.empty()) {
              KV_TRY(app::ResumeDownload(app, kept));
              return kept;
            }
            auto id = app::StartDownloadTo(app, "https://ok.ru/video/1", "v720", "t", "", "ok", out);
            if (id.ok() && first_id.empty() && keep) first_id = *id;
            return id;
          },
          keep);
    };
    auto unfinished = [&] {
      auto st = store::Store::Open({}, (root / "config" / "Korvel" / "korvel.db").string(), "h");
      return st.ok() ? (*st)->ListUnfinished({})->size() : 99u;
    };
    if (run(false, false) != 130) return 1;
    if (unfinished() != 0 || !fs::is_empty(out)) return 2;  // cancelled: nothing left
    if (run(true, false) != 130) return 3;
    if (unfinished() != 1 || fs::is_empty(out)) return 4;  // stopped: pieces and record kept
    if (run(true, true) != 0) return 5;                    // the same command goes on and finishes
    if (unfinished() != 0 || fs::exists(pipeline::JobFolder(out, first_id))) return 6;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace korvel::cli
