#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/host.h"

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
  // Waits for the final event of `id` and returns all of that job's events.
  std::vector<std::pair<std::string, json>> WaitFinal(const std::string& id) {
    std::unique_lock lk(mu_);
    bool done = cv_.wait_for(lk, 60s, [&] {
      for (auto& [n, p] : events) {
        if (p.value("id", "") == id && n != "dl:state") return true;
      }
      return false;
    });
    EXPECT_TRUE(done) << "no final event for " << id;
    std::vector<std::pair<std::string, json>> mine;
    for (auto& e : events) {
      if (e.second.value("id", "") == id) mine.push_back(e);
    }
    return mine;
  }
  std::vector<std::pair<std::string, json>> events;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace korvel::app
