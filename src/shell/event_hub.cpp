/*
 * Keeps one queue of ready-made server-sent-event frames for each subscriber. Publish formats each
 * event once and appends it to every live queue under the hub lock, and each page's thread drains
 * its own queue with Next. The hub holds only weak pointers, so a subscription ends when its owner
 * drops it; Close marks every live one closed and wakes its waiter.
 */
#include "shell/event_hub.h"

#include <algorithm>

namespace korvel::shell {

// A page that stops reading must not grow our memory without bound.
constexpr size_t kMaxQueued = 10000;

std::shared_ptr<EventHub::Subscription> EventHub::Subscribe() {
  auto sub = std::make_shared<Subscription>();
  std::lock_guard lk(mu_);
  if (closed_) {
    sub->closed_ = true;
    return sub;
  }
  // Expired entries are pruned on each new subscription, so the list does not keep pages that have
  // gone.
  subs_.erase(std::remove_if(subs_.begin(), subs_.end(), [](const auto& w) { return w.expired(); }), subs_.end());
  subs_.push_back(sub);
  return sub;
}

void EventHub::Publish(const std::string& name, const nlohmann::json& payload) {
  nlohmann::json msg = {{"name", name}, {"data", payload}};
  // With the replace handler, invalid UTF-8 in the name or payload is substituted instead of
  // throwing out of Publish.
  std::string frame = "data: " + msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
  // Publishing under the hub lock gives every subscriber the same order.
  std::lock_guard lk(mu_);
  for (const auto& w : subs_) {
    auto sub = w.lock();
    if (!sub) continue;
    std::lock_guard slk(sub->mu_);
    // A full queue only misses this frame; the other subscribers still get it.
    if (sub->queue_.size() >= kMaxQueued) continue;
    sub->queue_.push_back(frame);
    sub->cv_.notify_one();
  }
}

void EventHub::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  for (const auto& w : subs_) {
    if (auto sub = w.lock()) {
      std::lock_guard slk(sub->mu_);
      sub->closed_ = true;
      sub->cv_.notify_all();
    }
  }
  subs_.clear();
}

size_t EventHub::SubscriberCount() const {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(std::count_if(subs_.begin(), subs_.end(), [](const auto& w) { return !w.expired(); }));
}

bool EventHub::Subscription::Next(std::chrono::milliseconds timeout, std::vector<std::string>& frames) {
  frames.clear();
  std::unique_lock lk(mu_);
  // A timeout with nothing queued returns true with `frames` empty.
  cv_.wait_for(lk, timeout, [&] { return closed_ || !queue_.empty(); });
  if (closed_) return false;
  while (!queue_.empty()) {
    frames.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return true;
}

}  // namespace korvel::shell
