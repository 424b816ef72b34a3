#include "fetch/download.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "fetch/client.h"
#include "fetch/hls_segment.h"
#include "fetch/rate_limit.h"
#include "fetch/retry.h"
#include "fetch/stream_count.h"
#include "platform/file_io.h"
#include "platform/fs_path.h"

namespace korvel::fetch {

namespace {

namespace fs = std::filesystem;

// The ByteSink face of an open file: writes at its current position.
class FileSink : public ByteSink {
 public:
  explicit FileSink(platform::File* file) : file_(file) {}
  Status Write(const char* data, size_t n) override { return file_->Write(data, n); }

 private:
  platform::File* file_;
};

void removeAllQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove_all(platform::PathFromUtf8(path), ec);  // nothing to do about a folder that will not go
}

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(platform::PathFromUtf8(path), ec);
}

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
Status startThread(std::vector<std::thread>& threads, FirstError* first, std::function<void()> fn) {
  try {
    threads.emplace_back([first, fn = std::move(fn)] {
      if (auto escaped = RunCatching(fn)) first->Fail(std::move(*escaped));
    });
  } catch (const std::system_error& e) {
    return Error(std::string("cannot start a download thread: ") + e.what());
  }
  return Ok();
}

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

int64_t parseCount(const std::string& s, size_t* i) {
  int64_t v = 0;
  size_t start = *i;
  while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9' && v < (INT64_MAX - 9) / 10) v = v * 10 + (s[(*i)++] - '0');
  return *i > start ? v : -1;
}

// "bytes a-b/t" (t is -1 for "*"); false when the header has another form.
bool parseContentRange(const std::string& h, int64_t* a, int64_t* b, int64_t* t) {
  const std::string prefix = "bytes ";
  if (h.rfind(prefix, 0) != 0) return false;
  size_t i = prefix.size();
  *a = parseCount(h, &i);
  if (*a < 0 || i >= h.size() || h[i++] != '-') return false;
  *b = parseCount(h, &i);
  if (*b < 0 || i >= h.size() || h[i++] != '/') return false;
  if (h.compare(i, std::string::npos, "*") == 0) {
    *t = -1;
    return true;
  }
  *t = parseCount(h, &i);
  return *t >= 0 && i == h.size();
}

// Caps on a body whose length is not announced: a segment, and a whole file.
constexpr int64_t kMaxSegmentBytes = 1LL << 30;
constexpr int64_t kMaxUnsizedBody = 64LL << 30;

AttemptFailure retryable(Error e) { return AttemptFailure{std::move(e), false, std::nullopt}; }
AttemptFailure finalFailure(Error e) { return AttemptFailure{std::move(e), true, std::nullopt}; }

// An answer with an unwanted status: worth another attempt only for 5xx, 408
// and 429, after the wait the server asked for, if any.
AttemptFailure statusFailure(const Response& r, std::string message) {
  AttemptFailure f{Error::Http(std::move(message), r.status()), !RetryableStatus(r.status()), std::nullopt, r.status()};
  std::string after = r.Header("Retry-After");
  if (!after.empty()) f.retry_after = ParseRetryAfter(after, std::time(nullptr));
  return f;
}

// A failed send: a cancellation ends the piece, anything else may pass.
AttemptFailure sendFailure(const CancelToken& ctx, Error e) {
  return ctx.Done() ? finalFailure(std::move(e)) : retryable(std::move(e));
}

// The retries a download may spend in all: enough for a flaky server to be
// ridden out, few enough for a dead one to fail in bounded time.
RetryBudget sharedBudget(const TransferSettings& s, int64_t auto_size) {
  return RetryBudget(s.shared_retries >= 0 ? s.shared_retries
                                           : static_cast<int>(std::min<int64_t>(auto_size, 1 << 20)));
}

// Whole body into an open file, resumed from the byte reached when a
// transfer breaks. One object: the first answer's validators guard every
// resumption, and an answer that ignores the range starts the file over.
class ResumableFetch {
 public:
  ResumableFetch(const CancelToken& ctx, const std::string& url, const std::string& referer, platform::File* file,
                 Progress* progress, const TransferSettings& s)
      : ctx_(ctx), url_(url), referer_(referer), file_(file), progress_(progress), s_(s) {}

  // Goes on from bytes already in the file, recorded in `from`; `save`
  // (may be null) receives the state as it advances.
  void ContinueFrom(const TransferState& from, Resume* save) {
    written_ = from.written;
    seen_ = Validators::From(from.etag, from.last_modified);
    have_seen_ = from.written > 0;
    total_ = from.written > 0 ? from.size : -1;
    save_ = save;
  }
  // The state to go on from later; the bytes it names are synced first.
  void Save(bool force) {
    if (save_ == nullptr || !save_->save) return;
    auto now = Clock::now();
    if (!force && now - last_save_ < std::chrono::seconds(1)) return;
    last_save_ = now;
    if (!file_->Sync().ok()) return;
    save_->save(TransferState{.way = "single",
                              .size = total_,
                              .etag = seen_.etag,
                              .last_modified = seen_.last_modified,
                              .written = written_});
  }

  Status Run(RetryBudget* budget) {
    PieceRetry retry(ctx_, s_, budget, progress_);
    for (;;) {
      progressed_ = 0;
      auto failure = attempt(retry.FreshConnection());
      if (!failure) return Ok();
      if (auto err = retry.After(std::move(*failure), progressed_ >= kMinProgressBytes)) return *err;
    }
  }
  int64_t written() const { return written_; }
  // The most bytes the object may have (the size a probe gave); above it is an error.
  void Limit(int64_t most) {
    if (most >= 0) limit_ = most;
  }

 private:
  std::optional<AttemptFailure> attempt(bool fresh) {
    auto req = NewRequest(ctx_, url_, referer_);
    if (!req.ok()) return finalFailure(req.take_error());
    req->stall_timeout = s_.stall_timeout;
    req->fresh_connection = fresh;
    if (compressed_ && written_ > 0) {
      // Offsets into a decoded body mean nothing to the server: start over.
      written_ = 0;
      if (auto st = file_->Resize(0); !st.ok()) return finalFailure(st.take_error());
    }
    const bool resuming = written_ > 0;
    if (resuming) {
      req->SetHeader("Range", "bytes=" + std::to_string(written_) + "-");
      if (!seen_.IfRange().empty()) req->SetHeader("If-Range", seen_.IfRange());
    }
    auto sent = Send(ctx_, *req);
    if (!sent.ok()) return sendFailure(ctx_, sent.take_error());
    Response& resp = **sent;
    const int code = resp.status();
    if (code >= 400) return statusFailure(resp, "GET " + url_ + " -> " + std::to_string(code));
    if (resuming && code == 206) {
      int64_t a = 0, b = 0, t = 0;
      const std::string cr = resp.Header("Content-Range");
      if (!parseContentRange(cr, &a, &b, &t) || a != written_) {
        return finalFailure(Error("GET " + url_ + " -> 206 with Content-Range \"" + cr + "\""));
      }
      if ((total_ >= 0 && t >= 0 && t != total_) || seen_.ChangedIn(resp)) return finalFailure(ChangedOnServerError());
    } else {
      // The whole object: the first answer, or a server that ignored the range.
      if (resuming) {
        if (seen_.ChangedIn(resp)) return finalFailure(ChangedOnServerError());
        written_ = 0;
        if (auto st = file_->Resize(0); !st.ok()) return finalFailure(st.take_error());
      }
      if (!have_seen_) seen_ = Validators::Of(resp);
      have_seen_ = true;
      std::string enc = resp.Header("Content-Encoding");
      compressed_ = !enc.empty() && enc != "identity";
      total_ = compressed_ ? -1 : resp.ContentLength();
    }
    std::optional<Error> write_err;
    // No more than was announced (or, without a length, than the limit):
    // a body that goes on past it is not the object asked for.
    const int64_t most = total_ >= 0 ? std::min(total_, limit_) : limit_;
    std::optional<Error> err = resp.Push([&](const char* data, size_t n) {
      if (RateLimit() > 0 && !AwaitRate(ctx_, static_cast<int64_t>(n))) return false;
      if (written_ + static_cast<int64_t>(n) > most) {
        write_err = Error("GET " + url_ + ": body longer than " + std::to_string(most) + " bytes");
        return false;
      }
      auto st = file_->WriteAt(data, n, written_);
      if (!st.ok()) {
        write_err = st.take_error();
        return false;
      }
      if (progress_ != nullptr) progress_->Add(static_cast<int64_t>(n));
      written_ += static_cast<int64_t>(n);
      progressed_ += static_cast<int64_t>(n);
      Save(false);
      return true;
    });
    if (write_err) return finalFailure(std::move(*write_err));
    if (total_ >= 0 && written_ == total_) return std::nullopt;  // every byte is in, whatever came after
    if (err) return sendFailure(ctx_, std::move(*err));
    if (total_ >= 0 && written_ < total_) {
      return retryable(
          Error("GET " + url_ + ": " + std::to_string(written_) + " of " + std::to_string(total_) + " bytes"));
    }
    return std::nullopt;
  }

  const CancelToken& ctx_;
  const std::string& url_;
  const std::string& referer_;
  platform::File* file_;
  Progress* progress_;
  const TransferSettings& s_;
  Validators seen_;
  bool have_seen_ = false;
  bool compressed_ = false;
  int64_t written_ = 0;
  int64_t total_ = -1;
  int64_t progressed_ = 0;  // bytes the current attempt brought
  int64_t limit_ = kMaxUnsizedBody;
  Resume* save_ = nullptr;
  Clock::time_point last_save_{};
};

// fetchToFile for one piece of a parallel download: resumed rather than
// started over, with the download's shared retry budget. The file is gone
// when the fetch fails.
Result<int64_t> fetchPiece(const CancelToken& ctx, const std::string& url, const std::string& referer,
                           const std::string& path, Progress* progress, const TransferSettings& s, RetryBudget* budget,
                           int64_t limit) {
  KV_ASSIGN_OR_RETURN(platform::File file, platform::File::Create(path));
  ResumableFetch fetch(ctx, url, referer, &file, progress, s);
  fetch.Limit(limit);
  Status st = fetch.Run(budget);
  file.Close();
  if (!st.ok()) {
    removeQuietly(path);
    return st.take_error();
  }
  return fetch.written();
}

// The whole body into `path` as one stream that keeps its bytes: it goes on
// from the recorded state and leaves the file in place when it stops short.
Result<int64_t> fetchKept(const CancelToken& ctx, const std::string& url, const std::string& referer,
                          const std::string& path, Progress* progress, const TransferSettings& s, RetryBudget* budget,
                          Resume* resume) {
  TransferState from = resume->from.way == "single" ? resume->from : TransferState{};
  KV_ASSIGN_OR_RETURN(platform::File file, platform::File::OpenAtEnd(path));
  KV_TRY(file.Resize(from.written));
  ResumableFetch fetch(ctx, url, referer, &file, progress, s);
  fetch.ContinueFrom(from, resume);
  Status st = fetch.Run(budget);
  fetch.Save(true);
  file.Close();
  if (!st.ok()) return st.take_error();
  return fetch.written();
}

}  // namespace

std::string segmentPath(const std::string& dir, size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "/seg_%06zu", index);
  return dir + name;
}

// --- single transfers ---------------------------------------------------------

CopyResult copyWithProgress(ByteSink& dst, ByteSource& src, Progress* progress) {
  // One buffer per copy: the source's own (a response pushes straight from
  // its receive buffer) or the 256 KiB one of ByteSource::Push.
  CopyResult res;
  std::optional<Error> err = src.Push([&](const char* data, size_t n) {
    auto st = dst.Write(data, n);
    if (!st.ok()) {
      res.err = st.take_error();
      return false;
    }
    if (progress != nullptr) progress->Add(static_cast<int64_t>(n));
    res.n += static_cast<int64_t>(n);
    return true;
  });
  if (!res.err) res.err = std::move(err);
  return res;
}

Result<int64_t> fetchToFileOnce(const CancelToken& ctx, const std::string& url, const std::string& referer,
                                const std::string& path, Progress* progress) {
  KV_ASSIGN_OR_RETURN(Request req, NewRequest(ctx, url, referer));
  KV_ASSIGN_OR_RETURN(auto resp, Send(ctx, req));
  int code = resp->status();
  if (code >= 400) return Error::Http("GET " + url + " -> " + std::to_string(code), code);
  KV_ASSIGN_OR_RETURN(platform::File file, platform::File::Create(path));
  FileSink sink(&file);
  CopyResult cr = copyWithProgress(sink, *resp, progress);
  file.Close();
  if (cr.err) {
    removeQuietly(path);
    return *cr.err;
  }
  return cr.n;
}

Result<int64_t> fetchToFile(const CancelToken& ctx, const std::string& url, const std::string& referer,
                            const std::string& path, Progress* progress) {
  std::optional<Error> last;
  for (int k = 0; k < 3; ++k) {
    if (k > 0 && !ctx.SleepFor(std::chrono::milliseconds(250 * k))) return ctx.ErrOrCanceled();
    auto r = fetchToFileOnce(ctx, url, referer, path, progress);
    if (r.ok()) return r;
    last = r.take_error();
  }
  return *last;
}

// --- HLS ------------------------------------------------------------------------

namespace {

// Percent and bytes of a HLS download from the bytes of its segments, those
// in flight included. The whole is estimated from the sizes seen so far
// (segments of one playlist are of about one size).
class HlsMeter {
 public:
  HlsMeter(Progress* p, size_t count) : p_(p), count_(static_cast<int64_t>(count)) {}
  // Bytes of the download already on the disk from an earlier run.
  void Kept(int64_t n) { have_ += n; }
  // One segment's size, once it is known.
  void Sized(int64_t n) {
    std::lock_guard lk(mu_);
    sized_sum_ += n;
    ++sized_n_;
  }
  // Bytes written into segments (negative: a segment started over).
  void Moved(int64_t delta) {
    int64_t have = have_.fetch_add(delta) + delta;
    if (p_ == nullptr) return;
    int64_t total = 0;
    {
      std::lock_guard lk(mu_);
      if (sized_n_ == 0) return;
      total = sized_sum_ * count_ / sized_n_;
    }
    // Never 100 % on an estimate: that is for the last byte.
    p_->Report(std::min(have, total - total / 100 - 1), total);
  }
  void Whole() {
    if (p_ != nullptr) p_->Report(have_.load(), have_.load());
  }
  int64_t Have() const { return have_.load(); }
  // The whole, estimated; 0 before any segment's size is known.
  int64_t EstimatedTotal() {
    std::lock_guard lk(mu_);
    return sized_n_ == 0 ? 0 : sized_sum_ * count_ / sized_n_;
  }

 private:
  Progress* p_;
  const int64_t count_;
  std::atomic<int64_t> have_{0};
  std::mutex mu_;
  int64_t sized_sum_ = 0;
  int64_t sized_n_ = 0;
};

// A segment in flight: its ".part" file, how far it got, and who may write
// it. Like a ranged piece, a silent one may be raced by a free worker from
// the byte reached; the first to deliver writes, the other is cancelled.
struct SegmentFlight {
  SegmentFlight(size_t i, int by) : index(i), owner(by), last_byte(Clock::now()) {}
  const size_t index;
  platform::File file;
  std::atomic<int> in_limit{0};

  std::mutex mu;
  int owner;
  int rival = -1;
  CancelToken owner_req, rival_req;
  int64_t pos = 0;     // bytes in the file
  int64_t total = -1;  // the announced size, once known
  bool compressed = false;
  Validators seen;
  bool have_seen = false;
  bool whole = false;
  Clock::time_point last_byte;
  double gap_s = 0;
  bool waiting = false;
  Clock::time_point last_sync{};

  bool LostBy(int who) const { return owner != who && rival != who; }
  bool Claim(int me) {
    if (owner != me) {
      if (rival != me) return false;
      owner_req.Cancel();
      owner = me;
      owner_req = rival_req;
      rival = -1;
    } else if (rival >= 0) {
      rival_req.Cancel();
      rival = -1;
    }
    return true;
  }
};

// What the workers of one HLS download share.
struct HlsShared {
  const CancelToken& ctx;
  const std::string& referer;
  const TransferSettings& s;
  RetryBudget* budget;
  Progress* progress;
  HlsMeter* meter;
  // Called (by the writer, after syncing) with a segment's bytes on the disk.
  std::function<void(size_t index, int64_t bytes)> kept;
  std::atomic<bool>* pushed_back;  // set on an answer 429 or 503
};

std::optional<AttemptFailure> segmentAttempt(HlsShared& h, const std::string& url, SegmentFlight& f, int me,
                                             bool fresh) {
  const CancelToken req_ctx = CancelToken::WithCancel(h.ctx);
  int64_t from = 0;
  std::string if_range;
  {
    std::lock_guard lk(f.mu);
    if (f.LostBy(me)) return std::nullopt;
    if (f.compressed && f.pos > 0 && f.rival < 0) {
      // Offsets into a decoded body mean nothing to the server: start over.
      if (auto st = f.file.Resize(0); !st.ok()) return finalFailure(st.take_error());
      h.meter->Moved(-f.pos);
      if (h.kept) h.kept(f.index, 0);
      f.pos = 0;
    }
    from = f.pos;
    if_range = f.seen.IfRange();
    (f.owner == me ? f.owner_req : f.rival_req) = req_ctx;
    if (f.owner == me) f.last_byte = Clock::now();
  }
  auto req = NewRequest(req_ctx, url, h.referer);
  if (!req.ok()) return finalFailure(req.take_error());
  req->stall_timeout = h.s.stall_timeout;
  req->fresh_connection = fresh;
  if (from > 0) {
    req->SetHeader("Range", "bytes=" + std::to_string(from) + "-");
    if (!if_range.empty()) req->SetHeader("If-Range", if_range);
  }
  auto sent = Send(req_ctx, *req);
  if (!sent.ok()) return sendFailure(h.ctx, sent.take_error());
  Response& resp = **sent;
  const int code = resp.status();
  if (code >= 400) return statusFailure(resp, "GET " + url + " -> " + std::to_string(code));
  int64_t skip = 0;
  {
    std::lock_guard lk(f.mu);
    if (from > 0 && code == 206) {
      int64_t a = 0, b = 0, t = 0;
      const std::string cr = resp.Header("Content-Range");
      if (!parseContentRange(cr, &a, &b, &t) || a != from) {
        return finalFailure(Error("GET " + url + " -> 206 with Content-Range \"" + cr + "\""));
      }
      if ((f.total >= 0 && t >= 0 && t != f.total) || f.seen.ChangedIn(resp))
        return finalFailure(ChangedOnServerError());
      if (f.total < 0 && t >= 0) {
        f.total = t;
        h.meter->Sized(t);
      }
    } else {
      // The whole segment: the first answer, or a server that ignored the
      // range. The segment is read again from its start; the bytes already
      // in the file are passed over rather than written twice.
      if (from > 0 && f.seen.ChangedIn(resp)) return finalFailure(ChangedOnServerError());
      if (!f.have_seen) f.seen = Validators::Of(resp);
      f.have_seen = true;
      std::string enc = resp.Header("Content-Encoding");
      f.compressed = !enc.empty() && enc != "identity";
      if (f.total < 0 && !f.compressed && resp.ContentLength() >= 0) {
        f.total = resp.ContentLength();
        h.meter->Sized(f.total);
      }
      skip = from;
    }
  }
  std::optional<Error> write_err;
  std::optional<Error> err = resp.Push([&](const char* data, size_t n) {
    if (skip > 0) {
      size_t k = static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(n)));
      if (h.progress != nullptr) h.progress->Add(static_cast<int64_t>(k));
      skip -= static_cast<int64_t>(k);
      data += k;
      n -= k;
      if (n == 0) return true;
    }
    if (RateLimit() > 0) {
      f.in_limit.fetch_add(1);
      bool go_on = AwaitRate(req_ctx, static_cast<int64_t>(n));
      f.in_limit.fetch_sub(1);
      if (!go_on) return false;
    }
    std::lock_guard lk(f.mu);
    if (!f.Claim(me)) return false;
    const auto now = Clock::now();
    const double gap = std::chrono::duration<double>(now - f.last_byte).count();
    f.gap_s = f.gap_s == 0 ? gap : 0.8 * f.gap_s + 0.2 * gap;
    f.last_byte = now;
    auto st = f.file.WriteAt(data, n, f.pos);
    if (!st.ok()) {
      write_err = st.take_error();
      return false;
    }
    f.pos += static_cast<int64_t>(n);
    if (h.progress != nullptr) h.progress->Add(static_cast<int64_t>(n));
    h.meter->Moved(static_cast<int64_t>(n));
    if (h.kept && now - f.last_sync >= std::chrono::seconds(1)) {
      f.last_sync = now;
      if (f.file.Sync().ok()) h.kept(f.index, f.pos);
    }
    return true;
  });
  if (write_err) return finalFailure(std::move(*write_err));
  std::lock_guard lk(f.mu);
  if (f.LostBy(me)) return std::nullopt;
  if (f.total >= 0 && f.pos >= f.total) {
    f.whole = true;  // every byte is in, whatever came after
    return std::nullopt;
  }
  if (err) return sendFailure(h.ctx, std::move(*err));
  if (f.total >= 0) {
    return retryable(Error("GET " + url + ": " + std::to_string(f.pos) + " of " + std::to_string(f.total) + " bytes"));
  }
  f.whole = true;
  return std::nullopt;
}

// The segment's bytes, resumed from the byte reached after every break.
// True when this worker wrote it whole; false when another won it.
Result<bool> fetchSegment(HlsShared& h, const std::string& url, SegmentFlight& f, int me) {
  PieceRetry retry(h.ctx, h.s, h.budget, h.progress);
  for (;;) {
    int64_t before = 0;
    {
      std::lock_guard lk(f.mu);
      if (f.LostBy(me)) return false;
      if (f.whole) return true;
      before = f.pos;
    }
    auto failure = segmentAttempt(h, url, f, me, retry.FreshConnection());
    if (failure && (failure->status == 429 || failure->status == 503)) h.pushed_back->store(true);
    {
      std::lock_guard lk(f.mu);
      if (f.LostBy(me)) return false;
      if (!failure) return f.whole;
      if (f.owner == me) f.waiting = true;
    }
    auto err = retry.After(std::move(*failure), f.pos > before);
    std::lock_guard lk(f.mu);
    if (f.owner == me) {
      f.waiting = false;
      f.last_byte = Clock::now();
    }
    if (f.LostBy(me)) return false;
    if (err) return *err;
  }
}

}  // namespace

Status DownloadHLS(const CancelToken& ctx, const MediaPlaylist& media, const std::string& referer,
                   const std::string& out_path, int workers, Progress* progress, const JoinedPieceFn& on_joined,
                   Resume* resume) {
  const size_t count = media.segments.size();
  if (count == 0) return Error("no segments to download");
  KV_TRY(CheckDownloadable(media));
  if (workers < 1) workers = kDefaultStreams;

  const std::string dir = out_path + ".segs";
  const std::string joined_path = dir + "/joined";
  // Where a kept download got to: segments before `first_seg` are in the joined file.
  size_t first_seg = 0;
  int64_t joined_bytes = 0;
  std::map<size_t, int64_t> partial;  // kept segments begun but not whole
  if (resume != nullptr && resume->from.way == "hls") {
    if (resume->from.segments != static_cast<int64_t>(count)) return ChangedOnServerError();
    std::error_code size_ec;
    auto have = static_cast<int64_t>(fs::file_size(platform::PathFromUtf8(joined_path), size_ec));
    if (!size_ec && resume->from.joined > 0 && have >= resume->from.joined_bytes) {
      first_seg = static_cast<size_t>(std::min<int64_t>(resume->from.joined, static_cast<int64_t>(count)));
      joined_bytes = resume->from.joined_bytes;
    }
    for (const auto& [i, n] : resume->from.partial) {
      if (i >= static_cast<int64_t>(first_seg) && i < static_cast<int64_t>(count) && n > 0) {
        partial[static_cast<size_t>(i)] = n;
      }
    }
  }
  std::error_code ec;
  fs::create_directories(platform::PathFromUtf8(dir), ec);
  if (ec) return Error("mkdir " + dir + ": " + ec.message());
  fs::permissions(platform::PathFromUtf8(dir), fs::perms(0700), fs::perm_options::replace, ec);

  CancelToken priv = CancelToken::WithCancel(ctx);
  bool keep_dir = resume != nullptr;  // until the download is whole
  struct Cleanup {
    const std::string& dir;
    CancelToken& priv;
    const bool& keep;
    ~Cleanup() {
      priv.Cancel();
      if (!keep) removeAllQuietly(dir);
    }
  } cleanup{dir, priv, keep_dir};

  FirstError first(priv);
  const TransferSettings settings = GetTransferSettings();
  if (settings.fixed_streams > 0) workers = settings.fixed_streams;
  RetryBudget budget = sharedBudget(settings, 16 + 2 * static_cast<int64_t>(workers) + static_cast<int64_t>(count) / 4);
  // Byte ranges and keys are the fetcher's; a whole clear file is fetched as any piece.
  SegmentFetcher pieces(
      media, referer,
      [&](const std::string& url, const std::string& path) {
        return fetchPiece(priv, url, referer, path, progress, settings, &budget, kMaxSegmentBytes);
      },
      settings, &budget, progress);
  const std::string init_path = dir + "/init.mp4";
  if (!media.init_url.empty() && first_seg == 0) {
    auto r = pieces.Init(priv, init_path);
    if (!r.ok()) return Error::Wrap("init segment: ", r.take_error());
  }

  // The pieces are joined in playlist order while the later ones are still
  // arriving: a joiner appends each piece as soon as all before it are in,
  // then deletes it. The joined file lies in the segment folder until the
  // last piece is in and takes the output's name only then, so a failed
  // download never leaves (or replaces) an output file.
  platform::File joined;
  if (first_seg > 0) {
    fs::resize_file(platform::PathFromUtf8(joined_path), static_cast<uintmax_t>(joined_bytes), ec);
    if (ec) return Error("truncate " + joined_path + ": " + ec.message());
    KV_ASSIGN_OR_RETURN(joined, platform::File::OpenAtEnd(joined_path));
  } else {
    KV_ASSIGN_OR_RETURN(joined, platform::File::Create(joined_path));
  }
  if (!media.init_url.empty() && first_seg == 0) {
    KV_TRY(joined.AppendFrom(init_path));
    if (on_joined) on_joined(init_path);
    std::error_code init_ec;
    joined_bytes = static_cast<int64_t>(fs::file_size(platform::PathFromUtf8(init_path), init_ec));
    removeQuietly(init_path);
  }
  // The record names what is on the disk: the joined segments once the
  // joined file holds them synced, and each partial segment's bytes once
  // its writer has synced them.
  std::mutex state_mu;
  size_t joined_count = first_seg;
  int64_t joined_synced = joined_bytes;
  auto writeState = [&] {  // under state_mu
    TransferState st{.way = "hls",
                     .segments = static_cast<int64_t>(count),
                     .joined = static_cast<int64_t>(joined_count),
                     .joined_bytes = joined_synced};
    for (const auto& [i, n] : partial) {
      if (n > 0) st.partial.emplace_back(static_cast<int64_t>(i), n);
    }
    resume->save(st);
  };
  auto saveJoined = [&](size_t done_count, int64_t bytes) {
    if (resume == nullptr || !resume->save) return;
    if (!joined.Sync().ok()) return;
    std::lock_guard lk(state_mu);
    joined_count = done_count;
    joined_synced = bytes;
    writeState();
  };
  Clock::time_point last_state_save{};
  auto keepPartial = [&](size_t index, int64_t bytes, bool force) {
    if (resume == nullptr || !resume->save) return;
    std::lock_guard lk(state_mu);
    if (bytes > 0) {
      partial[index] = bytes;
    } else {
      partial.erase(index);
    }
    auto now = Clock::now();
    if (!force && now - last_state_save < std::chrono::seconds(1)) return;
    last_state_save = now;
    writeState();
  };
  saveJoined(first_seg, joined_bytes);
  const std::map<size_t, int64_t> kept_partial = partial;  // the workers read this copy

  HlsMeter meter(progress, count);
  meter.Kept(joined_bytes);
  // Whole segments kept from an earlier run need no transfer; partial ones
  // go on from their bytes.
  std::vector<bool> arrived(count, false);
  std::vector<size_t> wanted;
  for (size_t i = first_seg; i < count; ++i) {
    std::error_code kept_ec;
    if (resume != nullptr && fs::is_regular_file(platform::PathFromUtf8(segmentPath(dir, i)), kept_ec)) {
      arrived[i] = true;
      meter.Kept(static_cast<int64_t>(fs::file_size(platform::PathFromUtf8(segmentPath(dir, i)), kept_ec)));
    } else {
      wanted.push_back(i);
    }
  }
  std::atomic<int64_t> finished{static_cast<int64_t>(count - wanted.size())};
  if (wanted.empty()) meter.Whole();

  std::mutex join_mu;
  std::condition_variable join_cv;
  CancelCallback wake_joiner = priv.OnCancel([&] {
    std::lock_guard lk(join_mu);
    join_cv.notify_all();
  });
  std::vector<std::thread> joiner_thread;
  KV_TRY(startThread(joiner_thread, &first, [&] {
    for (size_t i = first_seg; i < count; ++i) {
      {
        std::unique_lock lk(join_mu);
        join_cv.wait(lk, [&] { return arrived[i] || priv.Done(); });
        if (!arrived[i] || priv.Done()) return;
      }
      const std::string piece = segmentPath(dir, i);
      std::error_code piece_ec;
      auto piece_size = static_cast<int64_t>(fs::file_size(platform::PathFromUtf8(piece), piece_ec));
      Status st = joined.AppendFrom(piece);
      if (!st.ok()) {
        first.Fail(st.take_error());
        return;
      }
      joined_bytes += piece_ec ? 0 : piece_size;
      if (on_joined) on_joined(piece);
      saveJoined(i + 1, joined_bytes);
      removeQuietly(piece);
    }
  }));
  std::thread& joiner = joiner_thread.front();

  // A fixed pool of workers takes the segments in playlist order, so no more
  // transfers (or threads) run at once than there are workers. A segment
  // takes its name only when whole, so a kept folder never holds a short one
  // under a segment's name. A worker with no segment left to start races a
  // silent one instead.
  std::atomic<bool> pushed_back{false};
  HlsShared shared{priv, referer, settings, &budget, progress, &meter, nullptr, &pushed_back};
  if (resume != nullptr && resume->save) {
    shared.kept = [&](size_t index, int64_t bytes) { keepPartial(index, bytes, false); };
  }
  std::mutex flights_mu;
  std::vector<std::unique_ptr<SegmentFlight>> flights;  // alive until the end: a loser may still hold one
  auto finishSegment = [&](SegmentFlight& f) -> Status {
    f.file.Close();
    const std::string path = segmentPath(dir, f.index);
    KV_TRY(platform::RenameReplacing(path + ".part", path));
    keepPartial(f.index, 0, false);
    {
      std::lock_guard lk(join_mu);
      arrived[f.index] = true;
    }
    join_cv.notify_all();
    if (finished.fetch_add(1) + 1 == static_cast<int64_t>(count)) meter.Whole();
    return Ok();
  };
  auto run = [&](SegmentFlight& f, int me) -> bool {
    auto won = fetchSegment(shared, media.segments[f.index], f, me);
    Status st = !won.ok() ? Status(won.error()) : *won ? finishSegment(f) : Ok();
    if (!st.ok()) {
      first.Fail(Error::Wrap("segment " + std::to_string(f.index) + ": ", st.take_error()));
      return false;
    }
    return true;
  };
  // Under flights_mu: the silent segment a free worker should race, if any.
  auto findSilent = [&](int me) -> SegmentFlight* {
    if (settings.hedge_after.count() <= 0) return nullptr;
    const auto now = Clock::now();
    for (const auto& f : flights) {
      std::lock_guard lk(f->mu);
      if (f->whole || f->rival >= 0 || f->owner == me || f->waiting || f->in_limit.load() > 0) continue;
      double quiet = std::chrono::duration<double>(now - f->last_byte).count();
      if (quiet > std::max(std::chrono::duration<double>(settings.hedge_after).count(), 4 * f->gap_s)) {
        f->rival = me;
        f->rival_req = CancelToken();
        return f.get();
      }
    }
    return nullptr;
  };
  std::atomic<size_t> next{0};
  // A whole file in the clear: fetched by the workers themselves.
  auto plainSegment = [&](size_t i) {
    const SegmentInfo info = media.Info(i);
    return info.range.whole() && (info.key < 0 || static_cast<size_t>(info.key) >= media.keys.size());
  };
  // How many workers run and how many should: those above it stop before
  // their next segment.
  std::mutex live_mu;
  std::condition_variable live_cv;
  int live = 0;
  int target = kMaxStreams;
  // Returns true when the worker stopped because fewer are wanted (it has
  // taken itself off the count then).
  auto work = [&](int me) -> bool {
    for (;;) {
      if (priv.Done()) return false;
      {
        std::lock_guard lk(live_mu);
        if (live > target) {
          --live;
          live_cv.notify_all();
          return true;
        }
      }
      size_t k = next.fetch_add(1);
      if (k < wanted.size() && !plainSegment(wanted[k])) {
        // A byte range of a file, or a ciphered segment: fetched whole by
        // the segment fetcher, without a race or kept partial bytes.
        const size_t i = wanted[k];
        const std::string path = segmentPath(dir, i);
        auto r = pieces.Segment(priv, i, path + ".part");
        Status named = r.ok() ? platform::RenameReplacing(path + ".part", path) : Status(r.error());
        if (!named.ok()) {
          first.Fail(Error::Wrap("segment " + std::to_string(i) + ": ", named.take_error()));
          return false;
        }
        meter.Sized(*r);
        meter.Moved(*r);
        {
          std::lock_guard lk(join_mu);
          arrived[i] = true;
        }
        join_cv.notify_all();
        if (finished.fetch_add(1) + 1 == static_cast<int64_t>(count)) meter.Whole();
        continue;
      }
      if (k < wanted.size()) {
        const size_t i = wanted[k];
        const std::string part = segmentPath(dir, i) + ".part";
        auto f = std::make_unique<SegmentFlight>(i, me);
        auto kept = kept_partial.find(i);
        std::error_code part_ec;
        if (kept != kept_partial.end() &&
            static_cast<int64_t>(fs::file_size(platform::PathFromUtf8(part), part_ec)) >= kept->second && !part_ec) {
          auto opened = platform::File::OpenAtEnd(part);
          if (opened.ok()) {
            f->file = std::move(opened).value();
            if (f->file.Resize(kept->second).ok()) f->pos = kept->second;
          }
        }
        if (f->pos == 0) {
          auto created = platform::File::Create(part);
          if (!created.ok()) {
            first.Fail(Error::Wrap("segment " + std::to_string(i) + ": ", created.take_error()));
            return false;
          }
          f->file = std::move(created).value();
        }
        meter.Moved(f->pos);
        SegmentFlight* flight = f.get();
        {
          std::lock_guard lk(flights_mu);
          flights.push_back(std::move(f));
        }
        if (!run(*flight, me)) return false;
        continue;
      }
      if (finished.load() == static_cast<int64_t>(count)) return false;
      SegmentFlight* silent = nullptr;
      {
        std::lock_guard lk(flights_mu);
        silent = findSilent(me);
      }
      if (silent != nullptr) {
        if (!run(*silent, me)) return false;
      } else if (!priv.SleepFor(std::chrono::milliseconds(100))) {
        return false;
      }
    }
  };
  auto worker = [&](int me) {
    if (work(me)) return;
    std::lock_guard lk(live_mu);
    --live;
    live_cv.notify_all();
  };
  std::vector<std::thread> threads;
  auto spawn = [&] {
    const int id = static_cast<int>(threads.size());
    {
      std::lock_guard lk(live_mu);
      ++live;
    }
    if (auto st = startThread(threads, &first, [&worker, id] { worker(id); }); !st.ok()) {
      std::lock_guard lk(live_mu);
      --live;
      first.Fail(st.take_error());
      return false;
    }
    return true;
  };
  const int nthreads = static_cast<int>(std::max<size_t>(1, std::min(static_cast<size_t>(workers), wanted.size())));
  for (int t = 0; t < nthreads; ++t) {
    if (!spawn()) break;
  }
  // More workers while they bring more throughput (a server that caps each
  // connection), fewer when they stop doing so or the server pushes back.
  StreamCount workers_count(nthreads, settings.adaptive_streams && settings.fixed_streams <= 0);
  auto estimateLeft = [&] {
    int64_t total = meter.EstimatedTotal();
    return total > 0 ? std::max<int64_t>(0, total - meter.Have()) : -1;
  };
  {
    std::lock_guard lk(live_mu);
    target = nthreads;
  }
  workers_count.Tick(meter.Have(), estimateLeft(), Clock::now());
  for (;;) {
    {
      std::unique_lock lk(live_mu);
      if (live_cv.wait_for(lk, std::chrono::milliseconds(500), [&] { return live == 0; })) break;
    }
    if (shared.pushed_back->exchange(false)) workers_count.PushedBack();
    const int want = workers_count.Tick(meter.Have(), estimateLeft(), Clock::now());
    int running = 0;
    {
      std::lock_guard lk(live_mu);
      target = want;
      running = live;
    }
    // Only while segments remain to be started: a late worker would only wait.
    for (int k = running; k < want && next.load() < wanted.size() && !priv.Done(); ++k) {
      if (!spawn()) break;
    }
  }
  for (auto& t : threads) t.join();
  if (finished.load() != static_cast<int64_t>(count)) priv.Cancel();  // stops a joiner left waiting
  joiner.join();
  wake_joiner.Reset();
  joined.Close();
  // Stopped short: the bytes of the segments in flight are kept to the last one.
  if (resume != nullptr && resume->save && finished.load() != static_cast<int64_t>(count)) {
    for (const auto& f : flights) {
      std::lock_guard lk(f->mu);
      if (f->whole || f->pos == 0) continue;
      if (f->file.Sync().ok()) keepPartial(f->index, f->pos, false);
    }
    std::lock_guard lk(state_mu);
    writeState();
  }
  for (const auto& f : flights) f->file.Close();
  if (auto e = first.Get()) return *e;
  if (finished.load() != static_cast<int64_t>(count)) return ctx.ErrOrCanceled();
  if (ctx.Done()) return ctx.ErrOrCanceled();
  KV_TRY(platform::RenameReplacing(joined_path, out_path));
  keep_dir = false;
  return Ok();
}

// --- ranged ----------------------------------------------------------------------

std::vector<std::pair<int64_t, int64_t>> partRanges(int64_t size, int streams) {
  std::vector<std::pair<int64_t, int64_t>> parts;
  if (streams < 1) streams = kDefaultStreams;
  int64_t len = size / streams;
  for (int i = 0; i < streams; ++i) {
    int64_t first = i * len;
    int64_t last = i == streams - 1 ? size - 1 : (i + 1) * len - 1;
    parts.emplace_back(first, last);
  }
  return parts;
}

Result<ProbeResult> probeSize(const CancelToken& ctx, const std::string& url, const std::string& referer) {
  KV_ASSIGN_OR_RETURN(Request req, NewRequest(ctx, url, referer));
  req.SetHeader("Range", "bytes=0-0");
  req.stall_timeout = GetTransferSettings().stall_timeout;
  KV_ASSIGN_OR_RETURN(auto resp, Send(ctx, req));
  char buf[4096];
  // The answer is read to its end and dropped; the whole file for a server
  // that ignores the range is cut short instead (the connection just closes).
  for (int64_t drained = 0; drained < 64 * 1024;) {
    ReadResult r = resp->Read(buf, sizeof buf);
    drained += static_cast<int64_t>(r.n);
    if (r.eof || r.err) break;
  }
  ProbeResult out;
  out.status = resp->status();
  out.etag = resp->Header("ETag");
  out.last_modified = resp->Header("Last-Modified");
  if (out.status == 206) {
    const std::string cr = resp->Header("Content-Range");
    const std::string prefix = "bytes 0-0/";
    if (cr.rfind(prefix, 0) == 0) {
      size_t i = prefix.size();
      bool neg = false;
      if (i < cr.size() && (cr[i] == '+' || cr[i] == '-')) neg = cr[i++] == '-';
      int64_t v = parseCount(cr, &i);
      if (v >= 0) {
        out.size = neg ? -v : v;
        out.ranged = true;
        return out;
      }
    }
  }
  int64_t len = resp->ContentLength();
  out.size = len > 0 ? len : 0;
  return out;
}

namespace {

// One byte range in flight. Its owner fetches it from `pos` on; a stream
// that finds it silent may race the owner for the same bytes (the rival).
// The first of the two to deliver a byte becomes the only writer and the
// other's request is cancelled, so no byte is written twice. `pos` and `end`
// change under `mu` only; other streams may read them without it to size
// remainders.
struct Piece {
  Piece(int64_t a, int64_t e, int by) : end(e), pos(a), owner(by), last_byte(Clock::now()) {}
  std::atomic<int64_t> end;  // one past the last byte
  std::atomic<int64_t> pos;  // next byte to write
  std::atomic<bool> split_asked{false};
  std::atomic<int> in_limit{0};  // requests waiting for the speed limit: not silent

  std::mutex mu;
  int owner;
  int rival = -1;
  CancelToken owner_req, rival_req;  // the current request of each
  Clock::time_point last_byte;       // the latest byte, or the latest request sent
  double gap_s = 0;                  // typical time between two reads
  bool waiting = false;              // between attempts: not silent either
  // The owner's own record of its current request, for its speed.
  Clock::time_point since{};
  int64_t pos_since = 0;

  // Under `mu`: whether stream `who` has lost the piece to another.
  bool LostBy(int who) const { return owner != who && rival != who; }
};

// The shared state of one ranged download: the file, the pieces in flight and
// those waiting for a stream, the bytes written and the first failure.
class RangedJob {
 public:
  RangedJob(const CancelToken& priv, const std::string& url, const std::string& referer, platform::File* file,
            int64_t size, int streams, Progress* progress, const TransferSettings& s, Validators v, RetryBudget* budget,
            FirstError* first)
      : ctx_(priv),
        url_(url),
        referer_(referer),
        file_(file),
        size_(size),
        streams_(streams),
        progress_(progress),
        s_(s),
        validators_(std::move(v)),
        budget_(budget),
        first_(first),
        start_(Clock::now()) {
    wake_ = ctx_.OnCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
  }

  Piece* Add(int64_t a, int64_t b, int stream) {
    std::lock_guard lk(mu_);
    active_.push_back(std::make_unique<Piece>(a, b + 1, stream));
    return active_.back().get();
  }

  // One stream: its first piece, then split-off tails of the others (or a
  // silent one's remainder) until every byte is in.
  // A stream added later starts without a piece and takes a share of one.
  void Stream(Piece* p, int me) {
    bool retired = false;
    if (p == nullptr) p = next(nullptr, me, &retired);
    while (p != nullptr) {
      Status st = fetchRange(*p, me);
      if (!st.ok()) {
        first_->Fail(st.take_error());
        break;
      }
      p = next(p, me, &retired);
    }
    std::lock_guard lk(mu_);
    if (!retired) --live_;
    cv_.notify_all();
  }
  int Live() {
    std::lock_guard lk(mu_);
    return live_;
  }
  void Started(int n) {
    std::lock_guard lk(mu_);
    live_ += n;
  }
  // How many streams should run; those above it stop after their piece.
  void SetTarget(int n) {
    std::lock_guard lk(mu_);
    target_ = n;
  }
  // Waits up to `d` for every stream to end; true when they have.
  bool WaitEnd(Clock::duration d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return live_ == 0; });
  }
  // Whether the server answered 429 or 503 since the last call.
  bool TakePushedBack() { return pushed_back_.exchange(false); }

  int64_t written() const { return written_.load(); }

  // Records the bytes still missing (at most once a second unless `force`),
  // after syncing those already written.
  void Save(bool force) {
    if (resume_ == nullptr || !resume_->save) return;
    std::unique_lock save_lk(save_mu_, std::try_to_lock);
    if (!save_lk.owns_lock()) {
      if (!force) return;
      save_lk.lock();
    }
    auto now = Clock::now();
    if (!force && now - last_save_ < std::chrono::seconds(1)) return;
    last_save_ = now;
    TransferState state{.way = "ranged", .size = size_, .etag = etag_, .last_modified = last_modified_};
    {
      std::lock_guard lk(mu_);
      for (const auto& q : active_) {
        int64_t a = q->pos.load(), b = q->end.load();
        if (a < b) state.missing.emplace_back(a, b);
      }
      for (const auto& q : pending_) {
        int64_t a = q->pos.load(), b = q->end.load();
        if (a < b) state.missing.emplace_back(a, b);
      }
    }
    std::sort(state.missing.begin(), state.missing.end());
    if (!file_->Sync().ok()) return;
    resume_->save(state);
  }
  // Bytes already in the file from an earlier run: they count towards the
  // percent, not the speed.
  void CountKept(int64_t n) { written_ += n; }
  void KeepIn(Resume* resume, std::string etag, std::string last_modified) {
    resume_ = resume;
    etag_ = std::move(etag);
    last_modified_ = std::move(last_modified);
  }

 private:
  // Hands a piece back (finished, or lost to a rival); returns the next
  // piece for this stream, or null when nothing is left (or the download is
  // over).
  Piece* next(Piece* done, int me, bool* retired) {
    std::unique_lock lk(mu_);
    if (done != nullptr && done->pos.load() >= done->end.load()) {
      for (auto it = active_.begin(); it != active_.end(); ++it) {
        if (it->get() == done) {
          // The loser of a race may still hold it: it stays alive until the end.
          retired_.push_back(std::move(*it));
          active_.erase(it);
          break;
        }
      }
    }
    cv_.notify_all();
    while (!ctx_.Done()) {
      if (live_ > target_) {
        --live_;  // this stream stops: fewer are wanted
        *retired = true;
        return nullptr;
      }
      if (!pending_.empty()) {
        Piece* p = pending_.front().get();
        {
          std::lock_guard plk(p->mu);
          p->owner = me;
          p->last_byte = Clock::now();  // its wait in line was no silence
        }
        active_.push_back(std::move(pending_.front()));
        pending_.pop_front();
        return p;
      }
      if (active_.empty()) return nullptr;
      if (Piece* silent = findSilent(me)) return hedge(*silent, me);
      // Ask the piece with the most left, unless someone already did.
      Piece* best = nullptr;
      int64_t most = s_.steal_min_bytes;
      for (const auto& q : active_) {
        int64_t left = q->end.load(std::memory_order_relaxed) - q->pos.load(std::memory_order_relaxed);
        if (left > most && !q->split_asked.load(std::memory_order_relaxed)) {
          best = q.get();
          most = left;
        }
      }
      if (best != nullptr) best->split_asked.store(true, std::memory_order_relaxed);
      ++idle_;
      cv_.wait_for(lk, std::chrono::milliseconds(100));
      --idle_;
    }
    return nullptr;
  }

  // Under mu_: the piece with the most left whose request has brought no
  // byte for max(hedge_after, 4 typical gaps between its reads), unless it
  // is already raced or waiting on purpose.
  Piece* findSilent(int me) {
    if (s_.hedge_after.count() <= 0) return nullptr;
    const auto now = Clock::now();
    Piece* best = nullptr;
    int64_t most = 0;
    for (const auto& q : active_) {
      std::lock_guard plk(q->mu);
      int64_t left = q->end.load() - q->pos.load();
      if (left <= most || q->rival >= 0 || q->owner == me || q->waiting || q->in_limit.load() > 0) continue;
      auto quiet = std::chrono::duration<double>(now - q->last_byte).count();
      double limit = std::max(std::chrono::duration<double>(s_.hedge_after).count(), 4 * q->gap_s);
      if (quiet > limit) {
        best = q.get();
        most = left;
      }
    }
    return best;
  }

  // Under mu_: `me` races the owner of the silent piece `p` for the head of
  // its remainder; the rest is shared among the other free streams at once.
  Piece* hedge(Piece& p, int me) {
    std::lock_guard plk(p.mu);
    const int64_t pos = p.pos.load();
    const int64_t end = p.end.load();
    const int64_t left = end - pos;
    const int64_t smallest = std::max<int64_t>(s_.steal_min_bytes / 2, 1);
    const int64_t takers = std::clamp<int64_t>(idle_ + 1, 1, std::max<int64_t>(1, left / smallest));
    const int64_t share = left / takers;
    for (int64_t i = 1; i < takers; ++i) {
      int64_t a = pos + i * share;
      pending_.push_back(std::make_unique<Piece>(a, i == takers - 1 ? end : a + share, -1));
    }
    p.end.store(pos + share);
    p.rival = me;
    p.rival_req = CancelToken();
    cv_.notify_all();
    return &p;
  }

  // The owner of `p` hands the tail of its remainder to the streams that are
  // (or soon will be) free, in equal pieces, one each. It keeps the share it can fetch in the
  // time they take for theirs, from its own speed against an average
  // stream's: a slow owner keeps little, an equal one as much as each of them.
  void split(Piece& p, int me) {
    std::lock_guard lk(mu_);
    std::lock_guard plk(p.mu);
    p.split_asked.store(false, std::memory_order_relaxed);
    if (p.owner != me || p.rival >= 0) return;
    const int64_t pos = p.pos.load(std::memory_order_relaxed);
    const int64_t end = p.end.load(std::memory_order_relaxed);
    const int64_t left = end - pos;
    if (left <= s_.steal_min_bytes) return;
    // No piece smaller than half the split threshold is made.
    const int64_t smallest = std::max<int64_t>(s_.steal_min_bytes / 2, 1);
    // Streams that are free, or will be long before this piece ends.
    int64_t soon_free = idle_;
    for (const auto& q : active_) {
      if (q.get() != &p && q->end.load(std::memory_order_relaxed) - q->pos.load(std::memory_order_relaxed) < left / 4) {
        ++soon_free;
      }
    }
    const int64_t takers = std::clamp<int64_t>(soon_free, 1, std::max<int64_t>(1, left / smallest - 1));
    int64_t keep = left / (takers + 1);
    auto now = Clock::now();
    double own_s = std::chrono::duration<double>(now - p.since).count();
    double all_s = std::chrono::duration<double>(now - start_).count();
    if (own_s > 0.05 && all_s > 0.05) {
      double avg = static_cast<double>(written_.load()) / all_s / streams_;
      double own = static_cast<double>(pos - p.pos_since) / own_s;
      if (own + avg > 0) {
        auto fair = static_cast<int64_t>(static_cast<double>(left) * own / (own + static_cast<double>(takers) * avg));
        keep = std::clamp<int64_t>(fair, std::min<int64_t>(keep, static_cast<int64_t>(kCopyBuffer)), keep);
      }
    }
    const int64_t mid = pos + keep;
    const int64_t share = (end - mid) / takers;
    for (int64_t i = 0; i < takers; ++i) {
      int64_t a = mid + i * share;
      pending_.push_back(std::make_unique<Piece>(a, i == takers - 1 ? end : a + share, -1));
    }
    p.end.store(mid, std::memory_order_relaxed);
    cv_.notify_all();
  }

  // The piece's bytes, resumed from the byte reached after every break. Ends
  // without an error when the piece is whole or another stream won it.
  Status fetchRange(Piece& p, int me) {
    PieceRetry retry(ctx_, s_, budget_, progress_);
    for (;;) {
      if (p.split_asked.load(std::memory_order_relaxed)) split(p, me);
      {
        std::lock_guard plk(p.mu);
        if (p.LostBy(me) || p.pos.load() >= p.end.load()) return Ok();
      }
      int64_t before = p.pos.load(std::memory_order_relaxed);
      auto failure = attempt(p, me, retry.FreshConnection());
      if (!failure) return Ok();
      if (failure->status == 429 || failure->status == 503) pushed_back_.store(true);
      {
        std::lock_guard plk(p.mu);
        if (p.LostBy(me)) return Ok();
        if (p.owner == me) p.waiting = true;
      }
      auto err = retry.After(std::move(*failure), p.pos.load(std::memory_order_relaxed) - before >= kMinProgressBytes);
      std::lock_guard plk(p.mu);
      if (p.owner == me) {
        p.waiting = false;
        p.last_byte = Clock::now();
      }
      if (p.LostBy(me)) return Ok();
      if (err) return *err;
    }
  }

  // Under p.mu, before `me` writes: the first byte of a race decides it, and
  // the other request is cancelled. False when `me` lost.
  static bool claim(Piece& p, int me) {
    if (p.owner != me) {
      if (p.rival != me) return false;
      p.owner_req.Cancel();
      p.owner = me;
      p.owner_req = p.rival_req;
      p.rival = -1;
      p.since = Clock::now();
      p.pos_since = p.pos.load();
    } else if (p.rival >= 0) {
      p.rival_req.Cancel();
      p.rival = -1;
    }
    return true;
  }

  std::optional<AttemptFailure> attempt(Piece& p, int me, bool fresh) {
    const CancelToken req_ctx = CancelToken::WithCancel(ctx_);
    int64_t from = 0, last = 0;
    {
      std::lock_guard plk(p.mu);
      if (p.LostBy(me)) return std::nullopt;
      from = p.pos.load();
      last = p.end.load() - 1;
      (p.owner == me ? p.owner_req : p.rival_req) = req_ctx;
      if (p.owner == me) {
        p.last_byte = Clock::now();
        p.since = p.last_byte;
        p.pos_since = from;
      }
    }
    auto req = NewRequest(req_ctx, url_, referer_);
    if (!req.ok()) return finalFailure(req.take_error());
    req->SetHeader("Range", "bytes=" + std::to_string(from) + "-" + std::to_string(last));
    if (!validators_.IfRange().empty()) req->SetHeader("If-Range", validators_.IfRange());
    req->stall_timeout = s_.stall_timeout;
    req->fresh_connection = fresh;
    auto sent = Send(req_ctx, *req);
    if (!sent.ok()) return sendFailure(ctx_, sent.take_error());
    Response& resp = **sent;
    const int code = resp.status();
    int64_t skip = 0;
    if (code == 206) {
      // Bytes placed by the request, not by the answer: an answer for other
      // bytes would silently damage the file.
      int64_t a = 0, b = 0, t = 0;
      const std::string cr = resp.Header("Content-Range");
      if (!parseContentRange(cr, &a, &b, &t) || a != from || b != last) {
        return finalFailure(Error("range GET -> 206 with Content-Range \"" + cr + "\""));
      }
      if (t != size_ || validators_.ChangedIn(resp)) return finalFailure(ChangedOnServerError());
    } else if (code == 200) {
      // The range was ignored: the whole object from byte 0. Unless it is
      // another object, the bytes up to the one reached are passed over.
      int64_t len = resp.ContentLength();
      if (validators_.ChangedIn(resp) || (len >= 0 && len != size_)) return finalFailure(ChangedOnServerError());
      skip = from;
    } else {
      return statusFailure(resp, "range GET -> " + std::to_string(code));
    }

    std::optional<Error> write_err;
    std::optional<Error> err = resp.Push([&](const char* data, size_t n) {
      if (skip > 0) {
        size_t k = static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(n)));
        if (progress_ != nullptr) progress_->Add(static_cast<int64_t>(k));
        skip -= static_cast<int64_t>(k);
        data += k;
        n -= k;
        if (n == 0) return true;
      }
      if (p.split_asked.load(std::memory_order_relaxed)) split(p, me);
      if (RateLimit() > 0) {
        p.in_limit.fetch_add(1);
        bool go_on = AwaitRate(req_ctx, static_cast<int64_t>(n));
        p.in_limit.fetch_sub(1);
        if (!go_on) return false;
      }
      std::unique_lock plk(p.mu);
      if (!claim(p, me)) return false;
      const auto now = Clock::now();
      const double gap = std::chrono::duration<double>(now - p.last_byte).count();
      p.gap_s = p.gap_s == 0 ? gap : 0.8 * p.gap_s + 0.2 * gap;
      p.last_byte = now;
      const int64_t pos = p.pos.load(std::memory_order_relaxed);
      const int64_t end = p.end.load(std::memory_order_relaxed);
      const int64_t take = std::min<int64_t>(static_cast<int64_t>(n), end - pos);
      if (take <= 0) return false;
      auto st = file_->WriteAt(data, static_cast<size_t>(take), pos);
      if (!st.ok()) {
        write_err = st.take_error();
        return false;
      }
      p.pos.store(pos + take, std::memory_order_relaxed);
      plk.unlock();
      if (progress_ != nullptr) progress_->Add(take);
      int64_t c = written_.fetch_add(take) + take;
      if (progress_ != nullptr) progress_->Report(c, size_);
      Save(false);
      return pos + take < end;  // a piece that was split ends early
    });
    if (write_err) return finalFailure(std::move(*write_err));
    if (p.pos.load(std::memory_order_relaxed) >= p.end.load(std::memory_order_relaxed)) return std::nullopt;
    if (err) return sendFailure(ctx_, std::move(*err));
    return retryable(Error("range GET: " + std::to_string(p.pos.load() - from) + " of " +
                           std::to_string(last + 1 - from) + " bytes"));
  }

  const CancelToken& ctx_;
  const std::string& url_;
  const std::string& referer_;
  platform::File* const file_;
  const int64_t size_;
  const int streams_;
  Progress* progress_;
  const TransferSettings& s_;
  const Validators validators_;
  RetryBudget* budget_;
  FirstError* first_;
  const Clock::time_point start_;
  std::atomic<int64_t> written_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Piece>> active_;
  std::deque<std::unique_ptr<Piece>> pending_;
  std::vector<std::unique_ptr<Piece>> retired_;
  int idle_ = 0;  // streams waiting for work
  int live_ = 0;  // streams running
  int target_ = kMaxStreams;
  std::atomic<bool> pushed_back_{false};
  CancelCallback wake_;

  Resume* resume_ = nullptr;
  std::string etag_, last_modified_;
  std::mutex save_mu_;
  Clock::time_point last_save_{};
};

}  // namespace

namespace {

// The object's size as the probe learnt it (from Content-Range, or from a
// whole answer's length), or -1 when it did not.
int64_t knownSize(const Result<ProbeResult>& probe) {
  if (!probe.ok() || probe->size <= 0) return -1;
  return probe->ranged || probe->status == 200 ? probe->size : -1;
}

// Whether two answers name the same version: equal ETags when both have one,
// else equal dates when both have one.
bool sameVersion(const TransferState& kept, const ProbeResult& now) {
  if (!kept.etag.empty() && !now.etag.empty()) return kept.etag == now.etag;
  if (!kept.last_modified.empty() && !now.last_modified.empty()) return kept.last_modified == now.last_modified;
  return true;
}

}  // namespace

Status DownloadRanged(const CancelToken& ctx, const std::string& url, const std::string& referer,
                      const std::string& out_path, int streams, Progress* progress, Resume* resume) {
  if (streams < 1) streams = kDefaultStreams;
  const TransferSettings settings = GetTransferSettings();
  if (settings.fixed_streams > 0) streams = settings.fixed_streams;
  if (resume != nullptr && resume->from.way == "single") {
    RetryBudget budget = sharedBudget(settings, 32);
    auto r = fetchKept(ctx, url, referer, out_path, progress, settings, &budget, resume);
    if (!r.ok()) return r.take_error();
    if (progress != nullptr) progress->Report(1, 1);
    return Ok();
  }
  // A probe refused for a passing reason is asked again before the download
  // settles for one stream.
  auto probe = probeSize(ctx, url, referer);
  for (int k = 1; k < 3 && !ctx.Done() && (!probe.ok() || RetryableStatus(probe->status)); ++k) {
    if (!ctx.SleepFor(RetryDelay(k, std::nullopt, settings, 0.5))) break;
    probe = probeSize(ctx, url, referer);
  }
  const bool going_on = resume != nullptr && resume->from.way == "ranged";
  if (going_on) {
    // The kept bytes belong to one version of the object; any other starts over.
    if (!probe.ok()) return probe.take_error();
    if (probe->status >= 400) return Error::Http("range GET -> " + std::to_string(probe->status), probe->status);
    if (!probe->ranged || probe->size != resume->from.size || !sameVersion(resume->from, *probe)) {
      return ChangedOnServerError();
    }
  } else if (!probe.ok() || !probe->ranged || probe->size <= 0 || probe->size < kMinRangedSize) {
    if (ctx.Done()) return ctx.ErrOrCanceled();
    RetryBudget budget = sharedBudget(settings, 32);
    auto r = resume != nullptr ? fetchKept(ctx, url, referer, out_path, progress, settings, &budget, resume)
                               : fetchPiece(ctx, url, referer, out_path, progress, settings, &budget, knownSize(probe));
    if (!r.ok()) return r.take_error();
    if (progress != nullptr) progress->Report(1, 1);
    return Ok();
  }
  const int64_t size = probe->size;

  auto opened = resume != nullptr ? platform::File::OpenAtEnd(out_path) : platform::File::Create(out_path);
  if (!opened.ok()) return opened.take_error();
  platform::File file = std::move(opened).value();
  if (auto st = file.Resize(size); !st.ok()) {
    file.Close();
    if (resume == nullptr) removeQuietly(out_path);
    return st;
  }

  CancelToken priv = CancelToken::WithCancel(ctx);
  FirstError first(priv);
  RetryBudget budget = sharedBudget(settings, 16 + 4 * static_cast<int64_t>(streams) + size / (16 << 20));
  std::vector<std::thread> threads;
  {
    RangedJob job(priv, url, referer, &file, size, streams, progress, settings,
                  Validators::From(probe->etag, probe->last_modified), &budget, &first);
    if (resume != nullptr) job.KeepIn(resume, probe->etag, probe->last_modified);
    std::vector<std::pair<int64_t, int64_t>> parts;
    if (going_on) {
      int64_t kept = size;
      // Never more streams than asked, however the record splits the holes.
      for (const auto& [a, b] : MergeRanges(resume->from.missing, streams)) {
        if (a < 0 || b > size || a >= b) return ChangedOnServerError();  // a damaged record: start over
        parts.emplace_back(a, b - 1);
        kept -= b - a;
      }
      job.CountKept(kept);
    } else {
      parts = partRanges(size, streams);
    }
    std::vector<Piece*> pieces;
    for (const auto& [a, b] : parts) pieces.push_back(job.Add(a, b, static_cast<int>(pieces.size())));
    job.Save(true);
    auto spawn = [&](Piece* p) {
      const int id = static_cast<int>(threads.size());
      job.Started(1);
      if (auto st = startThread(threads, &first, [&job, p, id] { job.Stream(p, id); }); !st.ok()) {
        job.Started(-1);
        first.Fail(st.take_error());
        return false;
      }
      return true;
    };
    for (Piece* p : pieces) {
      if (!spawn(p)) break;
    }
    // More streams while they bring more throughput: the new ones take
    // shares of the parts running; those above a lowered count stop after
    // their part.
    StreamCount count(static_cast<int>(pieces.size()),
                      settings.adaptive_streams && settings.fixed_streams <= 0 && !going_on);
    job.SetTarget(count.target());
    count.Tick(job.written(), size - job.written(), Clock::now());
    while (!job.WaitEnd(std::chrono::milliseconds(500))) {
      if (job.TakePushedBack()) count.PushedBack();
      const int want = count.Tick(job.written(), size - job.written(), Clock::now());
      job.SetTarget(want);
      for (int k = job.Live(); k < want && !priv.Done(); ++k) {
        if (!spawn(nullptr)) break;
      }
    }
    for (auto& t : threads) t.join();
    if (!first.Get() && !ctx.Done() && job.written() != size) first.Fail(Error("range GET: incomplete file"));
    if (resume != nullptr && (first.Get() || ctx.Done())) job.Save(true);
  }
  priv.Cancel();
  file.Close();
  if (auto e = first.Get()) {
    // A file with holes is no download: it does not stay behind (unless it is
    // kept with the record of its holes).
    if (resume == nullptr) removeQuietly(out_path);
    return *e;
  }
  if (ctx.Done()) {
    if (resume == nullptr) removeQuietly(out_path);
    return ctx.ErrOrCanceled();
  }
  return Ok();
}

}  // namespace korvel::fetch
