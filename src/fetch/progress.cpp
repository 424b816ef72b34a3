/*
 * Collects byte counts and turns (done, total) reports into throttled percent callbacks. Report
 * decides under mu_ whether to call, updates the throttle state, and then calls cb_ with the lock
 * released. While cb_ runs, the thread_local calling holds the report's (done, total), which
 * CallingReport returns.
 */
#include "fetch/progress.h"

namespace korvel::fetch {

namespace {

// Thread-local, so callbacks overlapping on different workers each see their own report.
thread_local std::pair<int64_t, int64_t> calling{0, 0};

}  // namespace

std::pair<int64_t, int64_t> Progress::CallingReport() { return calling; }

Progress::Progress(Callback cb, NowFn now) : now_(std::move(now)), cb_(std::move(cb)) { start_ = this->now(); }

std::shared_ptr<Progress> NewProgress(Progress::Callback cb) { return std::make_shared<Progress>(std::move(cb)); }

int64_t Progress::speed() const {
  double elapsed = std::chrono::duration<double>(now() - start_).count();
  if (elapsed <= 0) return 0;
  return static_cast<int64_t>(static_cast<double>(bytes()) / elapsed);
}

void Progress::Retrying() {
  {
    std::lock_guard lk(mu_);
    if (retrying_) return;
    retrying_ = true;
  }
  if (on_retry_) on_retry_();
}

void Progress::Report(int64_t done, int64_t total) {
  if (total <= 0 || !cb_) return;
  // For example, done 150 and total 100 give 150, which is clamped to 100 below.
  int64_t pct64 = done * 100 / total;
  std::unique_lock lk(mu_);
  int pct = pct64 > 100 ? 100 : static_cast<int>(pct64);
  auto t = now();
  // A pending Retrying forces this report out and is consumed by it.
  bool call = retrying_;
  retrying_ = false;
  if (pct > last_pct_) {
    call = true;
  } else if (pct == last_pct_) {
    call = call || t - last_emit_ >= std::chrono::seconds(1);
  } else if (pct < last_pct_) {
    call = call || !emitted_ || t - last_emit_ > std::chrono::milliseconds(250);
  }
  if (!call) return;
  last_pct_ = pct;
  last_emit_ = t;
  emitted_ = true;
  int64_t sp = speed();
  lk.unlock();
  calling = {done, total};
  cb_(pct, sp);
  calling = {0, 0};
}

}  // namespace korvel::fetch
