// The HLS engine: the segments of a media playlist fetched by a pool of
// workers and joined, in playlist order, into one file while they arrive.
#include "fetch/download.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "fetch/engine_internal.h"
#include "fetch/hls_segment.h"
#include "fetch/rate_limit.h"
#include "fetch/stream_count.h"
#include "platform/file_io.h"
#include "platform/fs_path.h"

namespace korvel::fetch {

std::string segmentPath(const std::string& dir, size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "/seg_%06zu", index);
  return dir + name;
}

namespace {

namespace fs = std::filesystem;

// A cap on a segment whose length is not announced.
constexpr int64_t kMaxSegmentBytes = 1LL << 30;

void removeAllQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove_all(platform::PathFromUtf8(path), ec);  // nothing to do about a folder that will not go
}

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
      if (auto st = f.file.Resize(0); !st.ok()) return FinalFailure(st.take_error());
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
  if (!req.ok()) return FinalFailure(req.take_error());
  req->stall_timeout = h.s.stall_timeout;
  req->fresh_connection = fresh;
  if (from > 0) {
    req->SetHeader("Range", "bytes=" + std::to_string(from) + "-");
    if (!if_range.empty()) req->SetHeader("If-Range", if_range);
  }
  auto sent = Send(req_ctx, *req);
  if (!sent.ok()) return SendFailure(h.ctx, sent.take_error());
  Response& resp = **sent;
  const int code = resp.status();
  if (code >= 400) return StatusFailure(resp, "GET " + url + " -> " + std::to_string(code));
  int64_t skip = 0;
  {
    std::lock_guard lk(f.mu);
    if (from > 0 && code == 206) {
      int64_t a = 0, b = 0, t = 0;
      const std::string cr = resp.Header("Content-Range");
      if (!ParseContentRange(cr, &a, &b, &t) || a != from) {
        return FinalFailure(Error("GET " + url + " -> 206 with Content-Range \"" + cr + "\""));
      }
      if ((f.total >= 0 && t >= 0 && t != f.total) || f.seen.ChangedIn(resp))
        return FinalFailure(ChangedOnServerError());
      if (f.total < 0 && t >= 0) {
        f.total = t;
        h.meter->Sized(t);
      }
    } else {
      // The whole segment: the first answer, or a server that ignored the
      // range. The segment is read again from its start; the bytes already
      // in the file are passed over rather than written twice.
      if (from > 0 && f.seen.ChangedIn(resp)) return FinalFailure(ChangedOnServerError());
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
  if (write_err) return FinalFailure(std::move(*write_err));
  std::lock_guard lk(f.mu);
  if (f.LostBy(me)) return std::nullopt;
  if (f.total >= 0 && f.pos >= f.total) {
    f.whole = true;  // every byte is in, whatever came after
    return std::nullopt;
  }
  if (err) return SendFailure(h.ctx, std::move(*err));
  if (f.total >= 0) {
    return RetryableFailure(
        Error("GET " + url + ": " + std::to_string(f.pos) + " of " + std::to_string(f.total) + " bytes"));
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
  RetryBudget budget = SharedBudget(settings, 16 + 2 * static_cast<int64_t>(workers) + static_cast<int64_t>(count) / 4);
  // Byte ranges and keys are the fetcher's; a whole clear file is fetched as any piece.
  SegmentFetcher pieces(
      media, referer,
      [&](const std::string& url, const std::string& path) {
        return FetchPiece(priv, url, referer, path, progress, settings, &budget, kMaxSegmentBytes);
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
    RemoveQuietly(init_path);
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
  KV_TRY(StartThread(joiner_thread, &first, [&] {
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
      RemoveQuietly(piece);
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
    if (auto st = StartThread(threads, &first, [&worker, id] { worker(id); }); !st.ok()) {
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

}  // namespace korvel::fetch
