#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/host.h"
#include "platform/fs_path.h"
#include "store/store.h"
#include "support/env.h"
#include "support/sandbox.h"

namespace korvel::app {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Records every event; lets a test wait for a job's final one.
class EventLog : public NullHost {
 public:
  void Emit(const std::string& name, const json& payload) override {
    std::lock_guard lk(mu_);
    events.emplace_back(name, payload);
    cv_.notify_all();
  }
  static std::string idOf(const json& payload) { return payload.is_object() ? payload.value("id", "") : ""; }
  static bool final(const std::string& name) {
    return name == "dl:done" || name == "dl:error" || name == "dl:canceled";
  }
  // Waits for the final event of `id` and returns all of that job's events.
  std::vector<std::pair<std::string, json>> WaitFinal(const std::string& id) {
    std::unique_lock lk(mu_);
    bool done = cv_.wait_for(lk, 60s, [&] {
      for (auto& [n, p] : events) {
        if (idOf(p) == id && final(n)) return true;
      }
      return false;
    });
    EXPECT_TRUE(done) << "no final event for " << id;
    std::vector<std::pair<std::string, json>> mine;
    for (auto& e : events) {
      if (idOf(e.second) == id) mine.push_back(e);
    }
    return mine;
  }
  // A copy of every event so far, taken under the lock.
  std::vector<std::pair<std::string, json>> Events() {
    std::lock_guard lk(mu_);
    return events;
  }
  std::vector<std::pair<std::string, json>> events;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// A running App with its own store: the home and configuration folders
// (HOME and XDG_CONFIG_HOME; on Windows USERPROFILE and APPDATA) point into a
// fresh folder per test, removed afterwards; events go to log_.
class AppWithStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "home");
#ifdef _WIN32
    const char *home = "USERPROFILE", *config = "APPDATA";
#else
    const char *home = "HOME", *config = "XDG_CONFIG_HOME";
#endif
    env_.push_back(std::make_unique<testing::ScopedEnv>(home, platform::Utf8FromPath(root_ / "home")));
    env_.push_back(std::make_unique<testing::ScopedEnv>(config, platform::Utf8FromPath(root_ / "config")));
    app_ = std::make_unique<App>();
    app_->Startup(log_);
    ASSERT_NE(app_->Store(), nullptr);
    downloads_ = root_ / "home" / "Korvel Downloads";
#ifdef _WIN32
    // Windows finds the Downloads folder by its known-folder id, whatever
    // USERPROFILE says: the folder of the test is set instead.
    ASSERT_TRUE(app_->Call("SetDownloadDir", json::array({platform::Utf8FromPath(downloads_)})).ok());
#endif
  }
  void TearDown() override { app_.reset(); }
  std::vector<store::HistoryItem> history() {
    auto p = app_->Store()->ActiveProfile({});
    return *app_->Store()->ListHistory({}, p->id, 0);
  }

  testing::Sandbox sandbox_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
  const std::filesystem::path& root_ = sandbox_.root();
  std::filesystem::path downloads_;
  EventLog log_;
  std::unique_ptr<App> app_;
};

}  // namespace korvel::app
