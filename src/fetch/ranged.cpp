// The ranged engine: one file fetched as several byte ranges at once, the
// ranges split and raced as streams run out of work.
#include "fetch/download.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "fetch/engine_internal.h"
#include "fetch/rate_limit.h"
#include "fetch/stream_count.h"
#include "platform/file_io.h"

namespace korvel::fetch {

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
      int64_t v = ParseCount(cr, &i);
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

  // Records the bytes still missing, after syncing those already written:
  // once a second, and on a fast line also after every 64th of the file, so
  // that a run killed outright fetches little again; always when `force`.
  void Save(bool force) {
    if (resume_ == nullptr || !resume_->save) return;
    std::unique_lock save_lk(save_mu_, std::try_to_lock);
    if (!save_lk.owns_lock()) {
      if (!force) return;
      save_lk.lock();
    }
    auto now = Clock::now();
    const int64_t written = written_.load();
    const int64_t every = std::max<int64_t>(int64_t{1} << 20, size_ / 64);
    if (!force && now - last_save_ < std::chrono::seconds(1) && written - written_at_save_ < every) return;
    last_save_ = now;
    written_at_save_ = written;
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
    if (!req.ok()) return FinalFailure(req.take_error());
    req->SetHeader("Range", "bytes=" + std::to_string(from) + "-" + std::to_string(last));
    if (!validators_.IfRange().empty()) req->SetHeader("If-Range", validators_.IfRange());
    req->stall_timeout = s_.stall_timeout;
    req->fresh_connection = fresh;
    auto sent = Send(req_ctx, *req);
    if (!sent.ok()) return SendFailure(ctx_, sent.take_error());
    Response& resp = **sent;
    const int code = resp.status();
    int64_t skip = 0;
    if (code == 206) {
      // Bytes placed by the request, not by the answer: an answer for other
      // bytes would silently damage the file.
      int64_t a = 0, b = 0, t = 0;
      const std::string cr = resp.Header("Content-Range");
      if (!ParseContentRange(cr, &a, &b, &t) || a != from || b != last) {
        return FinalFailure(Error("range GET -> 206 with Content-Range \"" + cr + "\""));
      }
      if (t != size_ || validators_.ChangedIn(resp)) return FinalFailure(ChangedOnServerError());
    } else if (code == 200) {
      // The range was ignored: the whole object from byte 0. Unless it is
      // another object, the bytes up to the one reached are passed over.
      int64_t len = resp.ContentLength();
      if (validators_.ChangedIn(resp) || (len >= 0 && len != size_)) return FinalFailure(ChangedOnServerError());
      skip = from;
    } else {
      return StatusFailure(resp, "range GET -> " + std::to_string(code));
    }

    std::optional<Error> write_err;
    std::optional<Error> err = resp.Push([&](const char* data, size_t n) {
      if (!PassOverSkipped(skip, data, n, progress_)) return true;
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
    if (write_err) return FinalFailure(std::move(*write_err));
    if (p.pos.load(std::memory_order_relaxed) >= p.end.load(std::memory_order_relaxed)) return std::nullopt;
    if (err) return SendFailure(ctx_, std::move(*err));
    return RetryableFailure(Error("range GET: " + std::to_string(p.pos.load() - from) + " of " +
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
  int64_t written_at_save_ = 0;  // under save_mu_
};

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

// A probe refused for a passing reason is asked again before the download
// settles for one stream.
Result<ProbeResult> probeRetrying(const CancelToken& ctx, const std::string& url, const std::string& referer,
                                  const TransferSettings& settings) {
  auto probe = probeSize(ctx, url, referer);
  for (int k = 1; k < 3 && !ctx.Done() && (!probe.ok() || RetryableStatus(probe->status)); ++k) {
    if (!ctx.SleepFor(RetryDelay(k, std::nullopt, settings, 0.5))) break;
    probe = probeSize(ctx, url, referer);
  }
  return probe;
}

// The kept bytes belong to one version of the object; any other starts over.
Status checkKeptVersion(Result<ProbeResult>& probe, const TransferState& kept) {
  if (!probe.ok()) return probe.take_error();
  if (probe->status >= 400) return Error::Http("range GET -> " + std::to_string(probe->status), probe->status);
  if (!probe->ranged || probe->size != kept.size || !sameVersion(kept, *probe)) return ChangedOnServerError();
  return Ok();
}

// The whole object over one connection: for a server without ranges, a small
// object, or a kept download that went that way.
Status downloadOneStream(const CancelToken& ctx, const std::string& url, const std::string& referer,
                         const std::string& out_path, Progress* progress, const TransferSettings& settings,
                         Resume* resume, int64_t known_size) {
  RetryBudget budget = SharedBudget(settings, 32);
  auto r = resume != nullptr ? FetchKept(ctx, url, referer, out_path, progress, settings, &budget, resume)
                             : FetchPiece(ctx, url, referer, out_path, progress, settings, &budget, known_size);
  if (!r.ok()) return r.take_error();
  if (progress != nullptr) progress->Report(1, 1);
  return Ok();
}

// The parts to fetch: the whole split among the streams, or the holes a kept
// download recorded (never more parts than streams asked). nullopt for a
// damaged record.
using Parts = std::vector<std::pair<int64_t, int64_t>>;  // first and last byte of each
std::optional<Parts> partsToFetch(int64_t size, int streams, const Resume* kept, int64_t* kept_bytes) {
  *kept_bytes = 0;
  if (kept == nullptr) return partRanges(size, streams);
  Parts parts;
  int64_t have = size;
  for (const auto& [a, b] : MergeRanges(kept->from.missing, streams)) {
    if (a < 0 || b > size || a >= b) return std::nullopt;
    parts.emplace_back(a, b - 1);
    have -= b - a;
  }
  *kept_bytes = have;
  return parts;
}

// Runs the streams over `file` (sized already) until the parts are in or the
// first failure; more streams join while they bring more throughput, taking
// shares of the parts running, and those above a lowered count stop after
// their part.
Status runStreams(const CancelToken& ctx, const std::string& url, const std::string& referer, platform::File* file,
                  int64_t size, int streams, Progress* progress, const TransferSettings& settings,
                  const ProbeResult& probe, Resume* resume, bool going_on) {
  int64_t kept_bytes = 0;
  auto parts = partsToFetch(size, streams, going_on ? resume : nullptr, &kept_bytes);
  if (!parts) return ChangedOnServerError();  // a damaged record: start over
  CancelToken priv = CancelToken::WithCancel(ctx);
  FirstError first(priv);
  RetryBudget budget = SharedBudget(settings, 16 + 4 * static_cast<int64_t>(streams) + size / (16 << 20));
  std::vector<std::thread> threads;
  {
    RangedJob job(priv, url, referer, file, size, streams, progress, settings,
                  Validators::From(probe.etag, probe.last_modified), &budget, &first);
    if (resume != nullptr) job.KeepIn(resume, probe.etag, probe.last_modified);
    if (going_on) job.CountKept(kept_bytes);
    std::vector<Piece*> pieces;
    for (const auto& [a, b] : *parts) pieces.push_back(job.Add(a, b, static_cast<int>(pieces.size())));
    job.Save(true);
    auto spawn = [&](Piece* p) {
      const int id = static_cast<int>(threads.size());
      job.Started(1);
      if (auto st = StartThread(threads, &first, [&job, p, id] { job.Stream(p, id); }); !st.ok()) {
        job.Started(-1);
        first.Fail(st.take_error());
        return false;
      }
      return true;
    };
    for (Piece* p : pieces) {
      if (!spawn(p)) break;
    }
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
  if (auto e = first.Get()) return *e;
  if (ctx.Done()) return ctx.ErrOrCanceled();
  return Ok();
}

}  // namespace

Status DownloadRanged(const CancelToken& ctx, const std::string& url, const std::string& referer,
                      const std::string& out_path, int streams, Progress* progress, Resume* resume) {
  if (streams < 1) streams = kDefaultStreams;
  const TransferSettings settings = GetTransferSettings();
  if (settings.fixed_streams > 0) streams = settings.fixed_streams;
  if (resume != nullptr && resume->from.way == "single") {
    return downloadOneStream(ctx, url, referer, out_path, progress, settings, resume, -1);
  }
  auto probe = probeRetrying(ctx, url, referer, settings);
  const bool going_on = resume != nullptr && resume->from.way == "ranged";
  if (going_on) {
    KV_TRY(checkKeptVersion(probe, resume->from));
  } else if (!probe.ok() || !probe->ranged || probe->size <= 0 || probe->size < kMinRangedSize) {
    if (ctx.Done()) return ctx.ErrOrCanceled();
    return downloadOneStream(ctx, url, referer, out_path, progress, settings, resume, knownSize(probe));
  }
  const int64_t size = probe->size;

  auto opened = resume != nullptr ? platform::File::OpenAtEnd(out_path) : platform::File::Create(out_path);
  if (!opened.ok()) return opened.take_error();
  platform::File file = std::move(opened).value();
  Status st = file.Resize(size);
  if (st.ok()) st = runStreams(ctx, url, referer, &file, size, streams, progress, settings, *probe, resume, going_on);
  file.Close();
  // A file with holes is no download: it does not stay behind (unless it is
  // kept with the record of its holes).
  if (!st.ok() && resume == nullptr) RemoveQuietly(out_path);
  return st;
}

}  // namespace korvel::fetch
