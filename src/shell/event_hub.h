#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel::shell {

// Fans named events out to every open page. Publish may be called from any
// thread; each subscriber receives the events in the order they were
// published, so the events of one job keep their order.
class EventHub {
 public:
  class Subscription;

  // Registers a page's stream. The subscription ends with the returned object.
  std::shared_ptr<Subscription> Subscribe();
  void Publish(const std::string& name, const nlohmann::json& payload);
  // Ends every stream (server shutting down) and refuses new ones.
  void Close();
  size_t SubscriberCount() const;

  class Subscription {
   public:
    // Waits up to `timeout` for queued messages (ready-made "data:" frames).
    // Returns false once the hub is closed.
    bool Next(std::chrono::milliseconds timeout, std::vector<std::string>& frames);

   private:
    friend class EventHub;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    bool closed_ = false;
  };

 private:
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<Subscription>> subs_;
  bool closed_ = false;
};

}  // namespace korvel::shell
