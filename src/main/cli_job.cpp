#include "main/cli_job.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/instance.h"
#include "app/jobs.h"
#include "app/paths.h"
#include "pipeline/naming.h"
#include "platform/console.h"
#include "platform/interrupt.h"

namespace korvel::cli {

TerminalHost::TerminalHost() : tty_(platform::StandardErrorIsTerminal()) {}

void TerminalHost::Follow(const std::string& job_id) {
  std::lock_guard lk(mu_);
  job_ = job_id;
}

void TerminalHost::LogError(const std::string& message) { std::fprintf(stderr, "korvel: %s\n", message.c_str()); }

void TerminalHost::drawProgress(int64_t percent, int64_t speed, const std::string& status) {
  std::string speedText = speed > 0 ? pipeline::HumanBytes(speed) + "/с" : "";
  if (tty_) {
    const int width = 30;
    int filled = static_cast<int>(percent * width / 100);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(width, '.');
    std::fprintf(stderr, "\r%-11s [%s] %3lld%%  %-14s", status.c_str(), bar.c_str(), static_cast<long long>(percent),
                 speedText.c_str());
  } else {
    std::fprintf(stderr, "%s %lld%% %s\n", status.c_str(), static_cast<long long>(percent), speedText.c_str());
  }
  std::fflush(stderr);
}

void TerminalHost::Emit(const std::string& name, const nlohmann::json& payload) {
  std::lock_guard lk(mu_);
  std::string id = payload.is_object() ? payload.value("id", "") : "";
  if (id.empty() || name == "dl:note") {
    if (name == "dl:note" && id == job_)
      std::fprintf(stderr, "%skorvel: %s\n", tty_ ? "\n" : "", payload.value("message", "").c_str());
    return;
  }
  if (name != "dl:state") {
    // A quick job can end before its starter returns the id to follow.
    if (tty_ && id == job_) std::fputc('\n', stderr);
    finals_[id] = {name, payload};
    cv_.notify_all();
    return;
  }
  if (id != job_) return;
  int64_t percent = payload.value("progress", int64_t{0});
  std::string status = payload.value("status", "");
  // Plain output gets one line per whole percent or stage change, not per report.
  if (!tty_ && percent == last_percent_ && status == last_status_) return;
  last_percent_ = percent;
  last_status_ = status;
  drawProgress(percent, payload.value("speed_bps", int64_t{0}), status);
}

std::pair<std::string, nlohmann::json> TerminalHost::WaitFinal() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !job_.empty() && finals_.count(job_) > 0; });
  return finals_[job_];
}

std::optional<std::pair<std::string, nlohmann::json>> TerminalHost::FinalOf(const std::string& job_id) {
  std::lock_guard lk(mu_);
  auto it = finals_.find(job_id);
  if (it == finals_.end()) return std::nullopt;
  return it->second;
}

void TerminalHost::WaitAnyFinal(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout);
}

int RunJobToEnd(const std::function<Result<std::string>(app::App&)>& start, bool keep_on_interrupt) {
  // Ctrl-C and TERM are taken by a watcher thread, which cancels the job so
  // that its clean-up runs and nothing is left behind.
  // The signals are taken before any thread starts; the job is known later.
  // The watcher outlives this call, so what it reads is shared with it, not
  // on this stack, and the job's action is taken back before the App goes.
  struct InterruptAction {
    std::mutex mu;
    std::function<void()> fn;
  };
  auto on_interrupt = std::make_shared<InterruptAction>();
  platform::OnInterrupt([on_interrupt] {
    std::lock_guard lk(on_interrupt->mu);
    if (on_interrupt->fn) on_interrupt->fn();
  });

  // The job list is the data folder's: one Korvel at a time uses it.
  std::optional<platform::FileLock> lock;
  if (auto dir = app::dataDir(); dir.ok()) {
    auto claim = app::ClaimDataFolder(*dir);
    if (claim.ok() && !claim->has_value()) {
      std::fprintf(stderr, "korvel: %s\n", app::AlreadyRunningMessage(*dir).c_str());
      return 1;
    }
    if (claim.ok()) lock = std::move(*claim);
  }

  TerminalHost host;
  app::App app;
  app.Startup(host);
  auto id = start(app);
  if (!id.ok()) {
    std::fprintf(stderr, "korvel: %s\n", id.error().message().c_str());
    return 1;
  }
  host.Follow(*id);
  {
    std::lock_guard lk(on_interrupt->mu);
    // Stopping the job's token without a cancel keeps a download as interrupted.
    on_interrupt->fn = [&app, job = *id, keep_on_interrupt] {
      if (keep_on_interrupt) {
        app.CancelJob(job);
      } else {
        app::CancelDownload(app, job);
      }
    };
  }

  auto [name, payload] = host.WaitFinal();
  int status = 0;
  if (name == "dl:done") {
    std::printf("%s\n", payload["file"].value("filepath", "").c_str());
  } else if (name == "dl:canceled") {
    std::fprintf(stderr,
                 keep_on_interrupt ? "korvel: stopped; the same command goes on from here\n" : "korvel: cancelled\n");
    status = 130;
  } else {
    std::fprintf(stderr, "korvel: %s\n", payload.value("error", "").c_str());
    status = 1;
  }
  {
    std::lock_guard lk(on_interrupt->mu);
    on_interrupt->fn = nullptr;
  }
  app.Shutdown();
  app.WaitWorkers(std::chrono::seconds(10));
  return status;
}

}  // namespace korvel::cli
