#pragma once

// What the download engines (single stream, ranged, HLS) share: the rules for
// one attempt's failure, the checks of a partial answer, and the threads and
// first failure of a parallel download.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "fetch/client.h"
#include "fetch/progress.h"
#include "fetch/retry.h"
#include "fetch/transfer_state.h"

namespace korvel::fetch {

// Removes a file, if it is there; a file that will not go is left.
void RemoveQuietly(const std::string& path);

// Passes over the first `skip` bytes of an answer, a chunk at a time (a
// server that ignored the range sends the file from its start), counting
// them in `progress` when one is given. False when nothing of the chunk is left.
bool PassOverSkipped(int64_t& skip, const char*& data, size_t& n, Progress* progress);

// The first failure of a parallel download: kept once, and it stops the rest.
class FirstError {
 public:
  explicit FirstError(CancelToken ctx) : ctx_(std::move(ctx)) {}
  void Fail(Error e) {
    {
      std::lock_guard lk(mu_);
      if (err_) return;
      err_ = std::move(e);
    }
    ctx_.Cancel();
  }
  std::optional<Error> Get() {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  CancelToken ctx_;
  std::mutex mu_;
  std::optional<Error> err_;
};

// Starts `fn` on a thread of its own. A system that cannot make one more
// thread, or an exception out of `fn`, fails this download, not the whole process.
Status StartThread(std::vector<std::thread>& threads, FirstError* first, std::function<void()> fn);

// What identifies one version of the object: a strong ETag and the date.
struct Validators {
  std::string etag;
  std::string last_modified;

  static Validators From(const std::string& etag, const std::string& last_modified) {
    Validators v;
    if (etag.rfind("W/", 0) != 0) v.etag = etag;  // a weak tag cannot guard a range
    v.last_modified = last_modified;
    return v;
  }
  static Validators Of(const Response& r) { return From(r.Header("ETag"), r.Header("Last-Modified")); }
  // What If-Range carries: the ETag, else the date; empty when there is neither.
  std::string IfRange() const { return !etag.empty() ? etag : last_modified; }
  bool ChangedIn(const Response& r) const {
    std::string e = r.Header("ETag");
    if (!etag.empty() && !e.empty()) return e != etag;
    std::string lm = r.Header("Last-Modified");
    return !last_modified.empty() && !lm.empty() && lm != last_modified;
  }
};

// The decimal number at `*i` (moved past it); -1 when there is none.
int64_t ParseCount(const std::string& s, size_t* i);

// "bytes a-b/t" (t is -1 for "*"); false when the header has another form.
bool ParseContentRange(const std::string& h, int64_t* a, int64_t* b, int64_t* t);

AttemptFailure RetryableFailure(Error e);
AttemptFailure FinalFailure(Error e);

// An answer with an unwanted status: worth another attempt only for 5xx, 408
// and 429, after the wait the server asked for, if any.
AttemptFailure StatusFailure(const Response& r, std::string message);

// A failed send: a cancellation ends the piece, anything else may pass.
AttemptFailure SendFailure(const CancelToken& ctx, Error e);

// The retries a download may spend in all: enough for a flaky server to be
// ridden out, few enough for a dead one to fail in bounded time.
RetryBudget SharedBudget(const TransferSettings& s, int64_t auto_size);

// fetchToFile for one piece of a parallel download: resumed rather than
// started over, with the download's shared retry budget, and no longer than
// `limit` bytes. The file is gone when the fetch fails.
Result<int64_t> FetchPiece(const CancelToken& ctx, const std::string& url, const std::string& referer,
                           const std::string& path, Progress* progress, const TransferSettings& s, RetryBudget* budget,
                           int64_t limit);

// The whole body into `path` as one stream that keeps its bytes: it goes on
// from the recorded state and leaves the file in place when it stops short.
Result<int64_t> FetchKept(const CancelToken& ctx, const std::string& url, const std::string& referer,
                          const std::string& path, Progress* progress, const TransferSettings& s, RetryBudget* budget,
                          Resume* resume);

}  // namespace korvel::fetch
