#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/download_queue.h"
#include "app/host.h"
#include "app/jobs.h"
#include "app/version.h"
#include "core/cancel.h"
#include "core/error.h"
#include "core/worker_group.h"

namespace korvel::store {
class Store;
}

namespace korvel::app {

// Text of the error answered by methods that need the store while none is open.
inline constexpr const char* kStoreNotReady = "хранилище не готово";

// The application object: owns the store, the job table and the helper paths,
// and answers every bound method through Call. One per process.
class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start-up hook: helper discovery, data folder, store, install report.
  // `host` must outlive the App.
  void Startup(Host& host);
  // Shut-down hook: cancels every job, waits briefly (at most 3 s) for their
  // clean-up, closes the store. Idempotent.
  void Shutdown();

  // Calls a bound method by name with a JSON array of arguments. The result is
  // the method's JSON answer (null for methods returning nothing) or its error.
  Result<nlohmann::json> Call(const std::string& method, const nlohmann::json& args);
  static bool HasMethod(const std::string& method);

  // The open store, or nullptr before start-up finished or when opening failed.
  store::Store* Store() const { return store_.load(std::memory_order_acquire); }
  // The store or the "хранилище не готово" error.
  Result<store::Store*> NeedStore() const;
  Host& host() const { return *host_.load(std::memory_order_acquire); }
  // The data folder determined at start-up; empty when that failed.
  std::string DataDir() const;
  // Ends with Shutdown; parent of every token the methods make.
  const CancelToken& RootToken() const { return root_; }

  // Job table: one cancel token per running download or conversion.
  // Registers a job; false once shut-down has begun (the job must not start).
  bool AddJob(const std::string& id, CancelToken token);
  void RemoveJob(const std::string& id);
  void CancelJob(const std::string& id);
  // Counts jobs still running; Shutdown waits (bounded) for this to reach zero.
  size_t JobCount() const;
  // Runs `work` on a worker thread of its own. When no thread can be made,
  // `work` is dropped and the error says so; the process goes on.
  Status StartWorker(std::function<void()> work);
  // Waits until every worker has ended; true when they did within `timeout`.
  bool WaitWorkers(std::chrono::milliseconds timeout);

  // The downloads list: running, waiting, paused and interrupted downloads.
  DownloadQueue& Downloads() { return downloads_; }

  // What download jobs run (the media pipeline; tests put a stand-in here).
  DownloadRunner Runner() const;
  void SetRunner(DownloadRunner runner);

 private:
  std::atomic<Host*> host_;
  std::atomic<store::Store*> store_{nullptr};
  std::unique_ptr<store::Store> owned_store_;
  mutable std::mutex mu_;  // guards jobs_ and data_dir_
  std::map<std::string, CancelToken> jobs_;
  std::string data_dir_;
  std::condition_variable jobs_cv_;
  bool shut_down_ = false;
  // Running workers; one that outlives the destructor's bounded wait still
  // has the group's count to sign off on.
  WorkerGroup workers_;
  DownloadRunner runner_;
  DownloadQueue downloads_;
  CancelToken root_;
};

}  // namespace korvel::app
