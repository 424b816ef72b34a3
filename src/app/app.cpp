#include "app/app.h"

#include <algorithm>
#include <chrono>

#include "app/bound_methods.h"
#include "app/install_report.h"
#include "app/paths.h"
#include "app/proxy_setting.h"
#include "pipeline/download.h"
#include "pipeline/kept_record.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "store/store.h"
#include "tools/ytdlp_update.h"

namespace korvel::app {

namespace {

constexpr std::chrono::seconds kWorkerExitWait{2};

NullHost& nullHost() {
  static NullHost host;
  return host;
}
}  // namespace

App::App() : host_(&nullHost()), root_(CancelToken::WithCancel({})) {
  // Before anything is started that would inherit the secret.
  telemetry::TakeTokenFromEnvironment();
}

App::~App() {
  Shutdown();
  // Cancelled workers end promptly. A close of the window must not hang on one
  // that does not: after a short wait the process goes on ending.
  WaitWorkers(kWorkerExitWait);
}

Status App::StartWorker(std::function<void()> work) {
  Status started = workers_.Start(std::move(work));
  if (!started.ok()) return Error::Wrap("не удалось запустить задачу: ", started.error());
  return Ok();
}

bool App::WaitWorkers(std::chrono::milliseconds timeout) { return workers_.Wait(timeout); }

DownloadRunner App::Runner() const {
  std::lock_guard lk(mu_);
  if (runner_) return runner_;
  return [](const CancelToken& ctx, const DownloadRequest& req, int streams, const Emitter& emit) {
    pipeline::RunDownload(ctx, req, streams, emit);
  };
}

void App::SetRunner(DownloadRunner runner) {
  std::lock_guard lk(mu_);
  runner_ = std::move(runner);
}

void App::Startup(Host& host) {
  host_.store(&host, std::memory_order_release);
  resolveHelpers();
  auto dir = dataDir();
  if (!dir.ok()) {
    host.LogError("data dir: " + dir.error().message());
    return;
  }
  {
    std::lock_guard lk(mu_);
    data_dir_ = *dir;
  }
  setManagedYtdlpDir(tools::ytdlp::ManagedDir(*dir));
  // Helpers start here, not in whatever folder Korvel was started from.
  platform::SetChildFolder(*dir);
  // Kept downloads are signed with this key, so a record swapped in a shared
  // download folder is refused; without it they hold only within this run.
  if (auto key = pipeline::LoadRecordKey(*dir + "/record.key"); key.ok()) pipeline::SetRecordKey(*key);
  auto opened = store::Store::Open(root_, *dir + "/korvel.db", platform::HostName());
  if (!opened.ok()) {
    host.LogError("open db: " + opened.error().message());
    return;
  }
  owned_store_ = std::move(opened).value();
  ApplyStoredProxy(root_, *owned_store_);
  store_.store(owned_store_.get(), std::memory_order_release);
  RestoreDownloads(*this);
  auto consent = owned_store_->GetSetting(root_, "consent_accepted");
  if (consent.ok() && *consent == "1") StartInstallReport(*dir, kAppVersion);
}

void App::Shutdown() {
  std::vector<CancelToken> running;
  {
    std::lock_guard lk(mu_);
    if (shut_down_) return;
    shut_down_ = true;
    for (auto& [id, token] : jobs_) running.push_back(token);
  }
  for (auto& t : running) t.Cancel();
  // Workers remove their temporary files on the way out; give them a moment so
  // nothing is left behind, but never hang the close of the window on them.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  {
    std::unique_lock lk(mu_);
    jobs_cv_.wait_until(lk, deadline, [&] { return jobs_.empty(); });
  }
  WaitWorkers(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
  root_.Cancel();
  if (auto* s = store_.load(std::memory_order_acquire)) IgnoreError(s->Close());
}

Result<store::Store*> App::NeedStore() const {
  auto* s = Store();
  if (!s) return Error(kStoreNotReady);
  return s;
}

std::string App::DataDir() const {
  std::lock_guard lk(mu_);
  return data_dir_;
}

bool App::AddJob(const std::string& id, CancelToken token) {
  std::lock_guard lk(mu_);
  if (shut_down_) return false;
  jobs_[id] = std::move(token);
  return true;
}

void App::RemoveJob(const std::string& id) {
  std::lock_guard lk(mu_);
  jobs_.erase(id);
  jobs_cv_.notify_all();
}

void App::CancelJob(const std::string& id) {
  CancelToken t;
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    t = it->second;
  }
  t.Cancel();
}

size_t App::JobCount() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

bool App::HasMethod(const std::string& method) { return FindBoundMethod(method) != nullptr; }

Result<nlohmann::json> App::Call(const std::string& method, const nlohmann::json& args) {
  const BoundMethod* m = FindBoundMethod(method);
  if (!m) return Error("unknown method: " + method);
  if (!args.is_array()) return Error("arguments must be a JSON array");
  return m->handler(*this, args);
}

}  // namespace korvel::app
