/*
 * Keeps the downloads list behind one mutex, each entry wrapped in an Item that adds its place in
 * the waiting line, the token its current run stops by and why it was stopped. A download moves
 * from "queued" to "active" through TakeStartable, is stopped by Pause or Cancel cancelling that
 * token, reaches "ending" through EndRun, and then either Settle keeps it under a new state or its
 * worker erases it. Enqueue gives a paused or interrupted entry a fresh line number, so it waits
 * behind everything already queued.
 */
#include "app/download_queue.h"

#include <algorithm>

namespace korvel::app {

void to_json(nlohmann::json& j, const DownloadEntry& e) {
  // "ending" is shown as "active", so the page sees a run as running until it is settled or
  // erased.
  j = nlohmann::json{{"id", e.id},
                     {"url", e.url},
                     {"title", e.title},
                     {"format_id", e.format_id},
                     {"thumbnail", e.thumbnail},
                     {"platform", e.platform},
                     {"state", e.state == "ending" ? std::string("active") : e.state},
                     {"status", e.status},
                     {"progress", e.progress},
                     {"speed_bps", e.speed_bps},
                     {"bytes_done", e.bytes_done},
                     {"bytes_total", e.bytes_total},
                     {"error", e.error}};
  // error_kind appears only beside an error and falls back to "unknown"; error_status appears only
  // when positive.
  if (!e.error.empty()) j["error_kind"] = e.error_kind.empty() ? std::string("unknown") : e.error_kind;
  if (e.error_status > 0) j["error_status"] = e.error_status;
}

void DownloadQueue::SetLimit(int n) {
  std::lock_guard lk(mu_);
  // Out-of-range choices are pulled in: 0 becomes 1, 15 becomes kMaxParallelLimit (10).
  limit_ = std::clamp(n, 1, kMaxParallelLimit);
}

int DownloadQueue::Limit() const {
  std::lock_guard lk(mu_);
  return limit_;
}

// The pointer points into items_, so it is good only under the lock and until the vector next
// grows or shrinks.
DownloadQueue::Item* DownloadQueue::find(const std::string& id) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.entry.id == id; });
  return it == items_.end() ? nullptr : &*it;
}

const DownloadQueue::Item* DownloadQueue::find(const std::string& id) const {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.entry.id == id; });
  return it == items_.end() ? nullptr : &*it;
}

void DownloadQueue::Add(DownloadEntry e) {
  std::lock_guard lk(mu_);
  // next_line_ only grows, so a later Add or Enqueue always sorts behind earlier ones.
  items_.push_back(Item{.entry = std::move(e), .line = next_line_++});
}

std::optional<DownloadEntry> DownloadQueue::Get(const std::string& id) const {
  std::lock_guard lk(mu_);
  const Item* i = find(id);
  if (i == nullptr) return std::nullopt;
  return i->entry;
}

std::vector<DownloadEntry> DownloadQueue::List() const {
  std::lock_guard lk(mu_);
  std::vector<DownloadEntry> out;
  out.reserve(items_.size());
  for (const auto& i : items_) out.push_back(i.entry);
  return out;
}

bool DownloadQueue::Update(const std::string& id, const std::function<void(DownloadEntry&)>& change) {
  std::lock_guard lk(mu_);
  Item* i = find(id);
  if (i == nullptr) return false;
  change(i->entry);
  return true;
}

void DownloadQueue::Erase(const std::string& id) {
  std::lock_guard lk(mu_);
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const Item& i) { return i.entry.id == id; }),
               items_.end());
}

bool DownloadQueue::Enqueue(const std::string& id) {
  std::lock_guard lk(mu_);
  Item* i = find(id);
  // Active, ending and already queued entries are left as they are.
  if (i == nullptr || (i->entry.state != "paused" && i->entry.state != "interrupted")) return false;
  i->entry.state = "queued";
  i->entry.status = "queued";
  i->entry.speed_bps = 0;
  i->entry.error.clear();
  i->line = next_line_++;
  i->reason = StopReason::None;
  return true;
}

std::vector<std::pair<DownloadEntry, CancelToken>> DownloadQueue::TakeStartable() {
  std::lock_guard lk(mu_);
  // "ending" counts as running, so a finishing run keeps its place until Settle or Erase.
  auto running = std::count_if(items_.begin(), items_.end(),
                               [](const Item& i) { return i.entry.state == "active" || i.entry.state == "ending"; });
  std::vector<Item*> waiting;
  for (auto& i : items_) {
    if (i.entry.state == "queued") waiting.push_back(&i);
  }
  // items_ is in order of addition; the waiting line is ordered by line number instead.
  std::sort(waiting.begin(), waiting.end(), [](const Item* a, const Item* b) { return a->line < b->line; });
  std::vector<std::pair<DownloadEntry, CancelToken>> out;
  for (Item* i : waiting) {
    // With limit 3, two running and four waiting, only the oldest waiting entry starts.
    if (running >= limit_) break;
    i->entry.state = "active";
    i->reason = StopReason::None;
    // Each run gets a new token, so a cancel aimed at an earlier run cannot stop this one.
    i->token = CancelToken::WithCancel({});
    ++running;
    out.emplace_back(i->entry, i->token);
  }
  return out;
}

void DownloadQueue::Requeue(const std::string& id) {
  std::lock_guard lk(mu_);
  if (Item* i = find(id)) i->entry.state = "queued";
}

DownloadQueue::PauseWay DownloadQueue::Pause(const std::string& id) {
  std::lock_guard lk(mu_);
  Item* i = find(id);
  if (i == nullptr) return PauseWay::Unknown;
  if (i->entry.state == "active") {
    // A pause never overwrites a pending cancel, so the worker still removes the entry.
    if (i->reason != StopReason::Cancel) i->reason = StopReason::Pause;
    i->token.Cancel();
    return PauseWay::Stopping;
  }
  if (i->entry.state == "queued") {
    i->entry.state = "paused";
    i->entry.status = "paused";
    return PauseWay::PausedNow;
  }
  return PauseWay::Nothing;
}

DownloadQueue::Cancelled DownloadQueue::Cancel(const std::string& id) {
  std::lock_guard lk(mu_);
  Item* i = find(id);
  if (i == nullptr) return {};
  // A running or ending entry is left for its worker to remove; any other is erased right here.
  if (i->entry.state == "active" || i->entry.state == "ending") {
    i->reason = StopReason::Cancel;
    i->token.Cancel();
    return Cancelled{.found = true, .running = true, .entry = i->entry};
  }
  Cancelled out{.found = true, .running = false, .entry = i->entry};
  // The index comes from the pointer's offset in the vector's storage.
  items_.erase(items_.begin() + (i - items_.data()));
  return out;
}

StopReason DownloadQueue::EndRun(const std::string& id) {
  std::lock_guard lk(mu_);
  Item* i = find(id);
  if (i == nullptr) return StopReason::None;
  i->entry.state = "ending";
  return i->reason;
}

bool DownloadQueue::Settle(const std::string& id, const std::string& state,
                           const std::function<void(DownloadEntry&)>& change) {
  std::lock_guard lk(mu_);
  Item* i = find(id);
  // After a cancel the entry is not settled; the worker erases it instead.
  if (i == nullptr || i->reason == StopReason::Cancel) return false;
  i->entry.state = state;
  i->entry.speed_bps = 0;
  change(i->entry);
  return true;
}

}  // namespace korvel::app
