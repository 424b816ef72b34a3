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
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "fetch/client.h"
#include "fetch/hls_segment.h"
#include "fetch/retry.h"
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
// thread fails this download, not the whole process.
Status startThread(std::vector<std::thread>& threads, std::function<void()> fn) {
  try {
    threads.emplace_back(std::move(fn));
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

AttemptFailure retryable(Error e) { return AttemptFailure{std::move(e), false, std::nullopt}; }
AttemptFailure finalFailure(Error e) { return AttemptFailure{std::move(e), true, std::nullopt}; }

// An answer with an unwanted status: worth another attempt only for 5xx, 408
// and 429, after the wait the server asked for, if any.
AttemptFailure statusFailure(const Response& r, std::string message) {
  AttemptFailure f{Error(std::move(message)), !RetryableStatus(r.status()), std::nullopt};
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
      progressed_ = false;
      auto failure = attempt();
      if (!failure) return Ok();
      if (auto err = retry.After(std::move(*failure), progressed_)) return *err;
    }
  }
  int64_t written() const { return written_; }

 private:
  std::optional<AttemptFailure> attempt() {
    auto req = NewRequest(ctx_, url_, referer_);
    if (!req.ok()) return finalFailure(req.take_error());
    req->stall_timeout = s_.stall_timeout;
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
      if ((total_ >= 0 && t >= 0 && t != total_) || seen_.ChangedIn(resp)) return finalFailure(Error(kChangedOnServer));
    } else {
      // The whole object: the first answer, or a server that ignored the range.
      if (resuming) {
        if (seen_.ChangedIn(resp)) return finalFailure(Error(kChangedOnServer));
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
    std::optional<Error> err = resp.Push([&](const char* data, size_t n) {
      auto st = file_->WriteAt(data, n, written_);
      if (!st.ok()) {
        write_err = st.take_error();
        return false;
      }
      if (progress_ != nullptr) progress_->Add(static_cast<int64_t>(n));
      written_ += static_cast<int64_t>(n);
      progressed_ = true;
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
  bool progressed_ = false;
  Resume* save_ = nullptr;
  Clock::time_point last_save_{};
};

// fetchToFile for one piece of a parallel download: resumed rather than
// started over, with the download's shared retry budget. The file is gone
// when the fetch fails.
Result<int64_t> fetchPiece(const CancelToken& ctx, const std::string& url, const std::string& referer,
                           const std::string& path, Progress* progress, const TransferSettings& s,
                           RetryBudget* budget) {
  KV_ASSIGN_OR_RETURN(platform::File file, platform::File::Create(path));
  ResumableFetch fetch(ctx, url, referer, &file, progress, s);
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
  if (code >= 400) return Error("GET " + url + " -> " + std::to_string(code));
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
  if (resume != nullptr && resume->from.way == "hls") {
    if (resume->from.segments != static_cast<int64_t>(count)) return Error(kChangedOnServer);
    std::error_code size_ec;
    auto have = static_cast<int64_t>(fs::file_size(platform::PathFromUtf8(joined_path), size_ec));
    if (!size_ec && resume->from.joined > 0 && have >= resume->from.joined_bytes) {
      first_seg = static_cast<size_t>(std::min<int64_t>(resume->from.joined, static_cast<int64_t>(count)));
      joined_bytes = resume->from.joined_bytes;
    }
  }
  std::error_code ec;
  fs::create_directories(platform::PathFromUtf8(dir), ec);
  if (ec) return Error("mkdir " + dir + ": " + ec.message());
  fs::permissions(platform::PathFromUtf8(dir), fs::perms(0755), fs::perm_options::replace, ec);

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
  RetryBudget budget = sharedBudget(settings, 16 + 2 * static_cast<int64_t>(workers) + static_cast<int64_t>(count) / 4);
  // Byte ranges and keys are the fetcher's; a whole clear file is fetched as any piece.
  SegmentFetcher pieces(
      media, referer,
      [&](const std::string& url, const std::string& path) {
        return fetchPiece(priv, url, referer, path, progress, settings, &budget);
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
  // A kept segment is recorded as joined only once the joined file holds it
  // on the disk; the piece goes after that.
  auto saveJoined = [&](size_t joined_count) {
    if (resume == nullptr || !resume->save) return;
    if (!joined.Sync().ok()) return;
    resume->save(TransferState{.way = "hls",
                               .segments = static_cast<int64_t>(count),
                               .joined = static_cast<int64_t>(joined_count),
                               .joined_bytes = joined_bytes});
  };
  saveJoined(first_seg);

  // Whole segments kept from an earlier run need no transfer.
  std::vector<bool> arrived(count, false);
  std::vector<size_t> wanted;
  for (size_t i = first_seg; i < count; ++i) {
    std::error_code kept_ec;
    if (resume != nullptr && fs::is_regular_file(platform::PathFromUtf8(segmentPath(dir, i)), kept_ec)) {
      arrived[i] = true;
    } else {
      wanted.push_back(i);
    }
  }
  std::atomic<int64_t> finished{static_cast<int64_t>(count - wanted.size())};
  if (progress != nullptr && finished.load() > 0) progress->Report(finished.load(), static_cast<int64_t>(count));

  std::mutex join_mu;
  std::condition_variable join_cv;
  CancelCallback wake_joiner = priv.OnCancel([&] {
    std::lock_guard lk(join_mu);
    join_cv.notify_all();
  });
  std::vector<std::thread> joiner_thread;
  KV_TRY(startThread(joiner_thread, [&] {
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
      saveJoined(i + 1);
      removeQuietly(piece);
    }
  }));
  std::thread& joiner = joiner_thread.front();

  // A fixed pool of workers takes the segments in playlist order, so no more
  // transfers (or threads) run at once than there are workers. A segment
  // takes its name only when whole, so a kept folder never holds a short one
  // under a segment's name.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (;;) {
      if (priv.Done()) return;
      size_t k = next.fetch_add(1);
      if (k >= wanted.size()) return;
      const size_t i = wanted[k];
      const std::string path = segmentPath(dir, i);
      auto r = pieces.Segment(priv, i, path + ".part");
      Status named = r.ok() ? platform::RenameReplacing(path + ".part", path) : Status(r.error());
      if (!named.ok()) {
        first.Fail(Error::Wrap("segment " + std::to_string(i) + ": ", named.take_error()));
        return;
      }
      {
        std::lock_guard lk(join_mu);
        arrived[i] = true;
      }
      join_cv.notify_all();
      int64_t n = finished.fetch_add(1) + 1;
      if (progress != nullptr) progress->Report(n, static_cast<int64_t>(count));
    }
  };
  size_t nthreads = std::max<size_t>(1, std::min(static_cast<size_t>(workers), wanted.size()));
  std::vector<std::thread> threads;
  threads.reserve(nthreads);
  for (size_t t = 0; t < nthreads; ++t) {
    if (auto st = startThread(threads, worker); !st.ok()) {
      first.Fail(st.take_error());
      break;
    }
  }
  for (auto& t : threads) t.join();
  if (finished.load() != static_cast<int64_t>(count)) priv.Cancel();  // stops a joiner left waiting
  joiner.join();
  wake_joiner.Reset();
  joined.Close();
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

// One byte range in flight. Only the stream that owns it moves `pos` or
// lowers `end`, so its writes need no lock; other streams read both to find
// the largest remainder and ask the owner, through `split_asked`, to give
// away half of it.
struct Piece {
  Piece(int64_t a, int64_t e) : end(e), pos(a) {}
  std::atomic<int64_t> end;  // one past the last byte
  std::atomic<int64_t> pos;  // next byte to write
  std::atomic<bool> split_asked{false};
  // The owner's own record of its current request, for its speed.
  Clock::time_point since{};
  int64_t pos_since = 0;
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

  Piece* Add(int64_t a, int64_t b) {
    std::lock_guard lk(mu_);
    active_.push_back(std::make_unique<Piece>(a, b + 1));
    return active_.back().get();
  }

  // One stream: its first piece, then split-off tails of the others until
  // every byte is in.
  void Stream(Piece* p) {
    while (p != nullptr) {
      Status st = fetchRange(*p);
      if (!st.ok()) {
        first_->Fail(st.take_error());
        return;
      }
      p = next(p);
    }
  }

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
  // Hands a finished piece back; returns the next piece for this stream, or
  // null when nothing is left (or the download is over).
  Piece* next(Piece* finished) {
    std::unique_lock lk(mu_);
    for (auto it = active_.begin(); it != active_.end(); ++it) {
      if (it->get() == finished) {
        active_.erase(it);
        break;
      }
    }
    cv_.notify_all();
    while (!ctx_.Done()) {
      if (!pending_.empty()) {
        active_.push_back(std::move(pending_.front()));
        pending_.pop_front();
        return active_.back().get();
      }
      if (active_.empty()) return nullptr;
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

  // The owner of `p` hands the tail of its remainder to the streams that are
  // (or soon will be) free, in equal pieces, one each. It keeps the share it can fetch in the
  // time they take for theirs, from its own speed against an average
  // stream's: a slow owner keeps little, an equal one as much as each of them.
  void split(Piece& p) {
    std::lock_guard lk(mu_);
    p.split_asked.store(false, std::memory_order_relaxed);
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
      pending_.push_back(std::make_unique<Piece>(a, i == takers - 1 ? end : a + share));
    }
    p.end.store(mid, std::memory_order_relaxed);
    cv_.notify_all();
  }

  // The piece's bytes, resumed from the byte reached after every break.
  Status fetchRange(Piece& p) {
    PieceRetry retry(ctx_, s_, budget_, progress_);
    for (;;) {
      if (p.split_asked.load(std::memory_order_relaxed)) split(p);
      if (p.pos.load(std::memory_order_relaxed) >= p.end.load(std::memory_order_relaxed)) return Ok();
      int64_t before = p.pos.load(std::memory_order_relaxed);
      auto failure = attempt(p);
      if (!failure) return Ok();
      if (auto err = retry.After(std::move(*failure), p.pos.load(std::memory_order_relaxed) > before)) return *err;
    }
  }

  std::optional<AttemptFailure> attempt(Piece& p) {
    const int64_t from = p.pos.load(std::memory_order_relaxed);
    p.since = Clock::now();
    p.pos_since = from;
    const int64_t last = p.end.load(std::memory_order_relaxed) - 1;
    auto req = NewRequest(ctx_, url_, referer_);
    if (!req.ok()) return finalFailure(req.take_error());
    req->SetHeader("Range", "bytes=" + std::to_string(from) + "-" + std::to_string(last));
    if (!validators_.IfRange().empty()) req->SetHeader("If-Range", validators_.IfRange());
    req->stall_timeout = s_.stall_timeout;
    auto sent = Send(ctx_, *req);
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
      if (t != size_ || validators_.ChangedIn(resp)) return finalFailure(Error(kChangedOnServer));
    } else if (code == 200) {
      // The range was ignored: the whole object from byte 0. Unless it is
      // another object, the bytes up to the one reached are passed over.
      int64_t len = resp.ContentLength();
      if (validators_.ChangedIn(resp) || (len >= 0 && len != size_)) return finalFailure(Error(kChangedOnServer));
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
      if (p.split_asked.load(std::memory_order_relaxed)) split(p);
      const int64_t pos = p.pos.load(std::memory_order_relaxed);
      const int64_t end = p.end.load(std::memory_order_relaxed);
      const int64_t take = std::min<int64_t>(static_cast<int64_t>(n), end - pos);
      auto st = file_->WriteAt(data, static_cast<size_t>(take), pos);
      if (!st.ok()) {
        write_err = st.take_error();
        return false;
      }
      p.pos.store(pos + take, std::memory_order_relaxed);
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
  int idle_ = 0;  // streams waiting for work
  CancelCallback wake_;

  Resume* resume_ = nullptr;
  std::string etag_, last_modified_;
  std::mutex save_mu_;
  Clock::time_point last_save_{};
};

}  // namespace

namespace {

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
    if (probe->status >= 400) return Error("range GET -> " + std::to_string(probe->status));
    if (!probe->ranged || probe->size != resume->from.size || !sameVersion(resume->from, *probe)) {
      return Error(kChangedOnServer);
    }
  } else if (!probe.ok() || !probe->ranged || probe->size <= 0 || probe->size < kMinRangedSize) {
    if (ctx.Done()) return ctx.ErrOrCanceled();
    RetryBudget budget = sharedBudget(settings, 32);
    auto r = resume != nullptr ? fetchKept(ctx, url, referer, out_path, progress, settings, &budget, resume)
                               : fetchPiece(ctx, url, referer, out_path, progress, settings, &budget);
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
      for (const auto& [a, b] : resume->from.missing) {
        if (a < 0 || b > size || a >= b) return Error(kChangedOnServer);  // a damaged record: start over
        parts.emplace_back(a, b - 1);
        kept -= b - a;
      }
      job.CountKept(kept);
    } else {
      parts = partRanges(size, streams);
    }
    std::vector<Piece*> pieces;
    for (const auto& [a, b] : parts) pieces.push_back(job.Add(a, b));
    job.Save(true);
    threads.reserve(pieces.size());
    for (Piece* p : pieces) {
      if (auto st = startThread(threads, [&job, p] { job.Stream(p); }); !st.ok()) {
        first.Fail(st.take_error());
        break;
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
