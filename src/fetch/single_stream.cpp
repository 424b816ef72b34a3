// The single-stream engine: a whole body into a file, in one go or resumed
// from the byte reached.
#include "fetch/download.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "fetch/engine_internal.h"
#include "fetch/rate_limit.h"
#include "platform/file_io.h"

namespace korvel::fetch {

namespace {

// The ByteSink face of an open file: writes at its current position.
class FileSink : public ByteSink {
 public:
  explicit FileSink(platform::File* file) : file_(file) {}
  Status Write(const char* data, size_t n) override { return file_->Write(data, n); }

 private:
  platform::File* file_;
};

// A cap on a body whose length is not announced.
constexpr int64_t kMaxUnsizedBody = 64LL << 30;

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
    if (!req.ok()) return FinalFailure(req.take_error());
    req->stall_timeout = s_.stall_timeout;
    req->fresh_connection = fresh;
    if (compressed_ && written_ > 0) {
      // Offsets into a decoded body mean nothing to the server: start over.
      written_ = 0;
      if (auto st = file_->Resize(0); !st.ok()) return FinalFailure(st.take_error());
    }
    const bool resuming = written_ > 0;
    if (resuming) {
      req->SetHeader("Range", "bytes=" + std::to_string(written_) + "-");
      if (!seen_.IfRange().empty()) req->SetHeader("If-Range", seen_.IfRange());
    }
    auto sent = Send(ctx_, *req);
    if (!sent.ok()) return SendFailure(ctx_, sent.take_error());
    Response& resp = **sent;
    const int code = resp.status();
    if (code >= 400) return StatusFailure(resp, "GET " + url_ + " -> " + std::to_string(code));
    if (resuming && code == 206) {
      int64_t a = 0, b = 0, t = 0;
      const std::string cr = resp.Header("Content-Range");
      if (!ParseContentRange(cr, &a, &b, &t) || a != written_) {
        return FinalFailure(Error("GET " + url_ + " -> 206 with Content-Range \"" + cr + "\""));
      }
      if ((total_ >= 0 && t >= 0 && t != total_) || seen_.ChangedIn(resp)) return FinalFailure(ChangedOnServerError());
    } else {
      // The whole object: the first answer, or a server that ignored the range.
      if (resuming) {
        if (seen_.ChangedIn(resp)) return FinalFailure(ChangedOnServerError());
        written_ = 0;
        if (auto st = file_->Resize(0); !st.ok()) return FinalFailure(st.take_error());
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
    if (write_err) return FinalFailure(std::move(*write_err));
    if (total_ >= 0 && written_ == total_) return std::nullopt;  // every byte is in, whatever came after
    if (err) return SendFailure(ctx_, std::move(*err));
    if (total_ >= 0 && written_ < total_) {
      return RetryableFailure(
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

}  // namespace

Result<int64_t> FetchPiece(const CancelToken& ctx, const std::string& url, const std::string& referer,
                           const std::string& path, Progress* progress, const TransferSettings& s, RetryBudget* budget,
                           int64_t limit) {
  KV_ASSIGN_OR_RETURN(platform::File file, platform::File::Create(path));
  ResumableFetch fetch(ctx, url, referer, &file, progress, s);
  fetch.Limit(limit);
  Status st = fetch.Run(budget);
  file.Close();
  if (!st.ok()) {
    RemoveQuietly(path);
    return st.take_error();
  }
  return fetch.written();
}

Result<int64_t> FetchKept(const CancelToken& ctx, const std::string& url, const std::string& referer,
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
    RemoveQuietly(path);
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

}  // namespace korvel::fetch
