#include "fetch/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fetch/client.h"

namespace korvel::fetch {

namespace {

namespace fs = std::filesystem;

Error sysError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

// An open file descriptor, closed on destruction (errors on closing ignored).
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Result<int> createFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return sysError("open " + path, errno);
  return fd;
}

class FdSink : public ByteSink {
 public:
  FdSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Status Write(const char* data, size_t n) override {
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return sysError("write " + path_, errno);
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return Ok();
  }

 private:
  int fd_;
  std::string path_;
};

Status pwriteAll(int fd, const char* data, size_t n, int64_t pos) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, pos);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysError("write", errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
    pos += w;
  }
  return Ok();
}

void removeAllQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // nothing to do about a folder that will not go
}

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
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
  KV_ASSIGN_OR_RETURN(int raw_fd, createFile(path));
  Fd fd(raw_fd);
  FdSink sink(fd.get(), path);
  CopyResult cr = copyWithProgress(sink, *resp, progress);
  fd.Close();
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

Status appendFile(int dst_fd, const std::string& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return sysError("open " + path, errno);
  // The kernel copies between the files where it can; plain reads otherwise.
  bool kernel_copy = true;
  for (;;) {
    if (kernel_copy) {
      ssize_t n = ::copy_file_range(in.get(), nullptr, dst_fd, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return Ok();
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        return sysError("append " + path, errno);
      }
      kernel_copy = false;
    }
    std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
    FdSink sink(dst_fd, path);
    for (;;) {
      ssize_t r = ::read(in.get(), buf.get(), kCopyBuffer);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return sysError("read " + path, errno);
      if (r == 0) return Ok();
      KV_TRY(sink.Write(buf.get(), static_cast<size_t>(r)));
    }
  }
}

Status DownloadHLS(const CancelToken& ctx, const MediaPlaylist& media, const std::string& referer,
                   const std::string& out_path, int workers, Progress* progress,
                   const JoinedPieceFn& on_joined) {
  const size_t count = media.segments.size();
  if (count == 0) return Error("no segments to download");
  if (workers < 1) workers = kDefaultStreams;

  const std::string dir = out_path + ".segs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("mkdir " + dir + ": " + ec.message());
  ::chmod(dir.c_str(), 0755);

  CancelToken priv = CancelToken::WithCancel(ctx);
  struct Cleanup {
    const std::string& dir;
    CancelToken& priv;
    ~Cleanup() {
      priv.Cancel();
      removeAllQuietly(dir);
    }
  } cleanup{dir, priv};

  FirstError first(priv);
  const std::string init_path = dir + "/init.mp4";
  if (!media.init_url.empty()) {
    auto r = fetchToFile(priv, media.init_url, referer, init_path, progress);
    if (!r.ok()) return Error::Wrap("init segment: ", r.take_error());
  }

  // The pieces are joined in playlist order while the later ones are still
  // arriving: a joiner appends each piece as soon as all before it are in,
  // then deletes it. The joined file lies in the segment folder until the
  // last piece is in and takes the output's name only then, so a failed
  // download never leaves (or replaces) an output file.
  const std::string joined_path = dir + "/joined";
  KV_ASSIGN_OR_RETURN(int raw_joined, createFile(joined_path));
  Fd joined(raw_joined);
  if (!media.init_url.empty()) {
    KV_TRY(appendFile(joined.get(), init_path));
    if (on_joined) on_joined(init_path);
    removeQuietly(init_path);
  }

  std::mutex join_mu;
  std::condition_variable join_cv;
  std::vector<bool> arrived(count, false);
  CancelCallback wake_joiner = priv.OnCancel([&] {
    std::lock_guard lk(join_mu);
    join_cv.notify_all();
  });
  std::thread joiner([&] {
    for (size_t i = 0; i < count; ++i) {
      {
        std::unique_lock lk(join_mu);
        join_cv.wait(lk, [&] { return arrived[i] || priv.Done(); });
        if (!arrived[i] || priv.Done()) return;
      }
      const std::string piece = segmentPath(dir, i);
      Status st = appendFile(joined.get(), piece);
      if (!st.ok()) {
        first.Fail(st.take_error());
        return;
      }
      if (on_joined) on_joined(piece);
      removeQuietly(piece);
    }
  });

  // A fixed pool of workers takes the segments in playlist order, so no more
  // transfers (or threads) run at once than there are workers.
  std::atomic<size_t> next{0};
  std::atomic<int64_t> finished{0};
  auto worker = [&] {
    for (;;) {
      if (priv.Done()) return;
      size_t i = next.fetch_add(1);
      if (i >= count) return;
      auto r = fetchToFile(priv, media.segments[i], referer, segmentPath(dir, i), progress);
      if (!r.ok()) {
        first.Fail(Error::Wrap("segment " + std::to_string(i) + ": ", r.take_error()));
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
  size_t nthreads = std::min(static_cast<size_t>(workers), count);
  std::vector<std::thread> threads;
  threads.reserve(nthreads);
  for (size_t t = 0; t < nthreads; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  if (finished.load() != static_cast<int64_t>(count)) priv.Cancel();  // stops a joiner left waiting
  joiner.join();
  wake_joiner.Reset();
  joined.Close();
  if (auto e = first.Get()) return *e;
  if (finished.load() != static_cast<int64_t>(count)) return ctx.ErrOrCanceled();
  if (ctx.Done()) return ctx.ErrOrCanceled();
  if (::rename(joined_path.c_str(), out_path.c_str()) != 0) return sysError("rename " + out_path, errno);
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
  KV_ASSIGN_OR_RETURN(auto resp, Send(ctx, req));
  char buf[4096];
  // The answer is read to its end and dropped; the whole file for a server
  // that ignores the range is cut short instead (the connection just closes).
  for (int64_t drained = 0; drained < 64 * 1024;) {
    ReadResult r = resp->Read(buf, sizeof buf);
    drained += static_cast<int64_t>(r.n);
    if (r.eof || r.err) break;
  }
  if (resp->status() == 206) {
    const std::string cr = resp->Header("Content-Range");
    const std::string prefix = "bytes 0-0/";
    if (cr.rfind(prefix, 0) == 0) {
      size_t i = prefix.size();
      bool neg = false;
      if (i < cr.size() && (cr[i] == '+' || cr[i] == '-')) neg = cr[i++] == '-';
      size_t digits_start = i;
      int64_t v = 0;
      while (i < cr.size() && cr[i] >= '0' && cr[i] <= '9' && v < (INT64_MAX - 9) / 10) v = v * 10 + (cr[i++] - '0');
      if (i > digits_start) return ProbeResult{neg ? -v : v, true};
    }
  }
  int64_t len = resp->ContentLength();
  return ProbeResult{len > 0 ? len : 0, false};
}

Status fetchRange(const CancelToken& ctx, const std::string& url, const std::string& referer, int64_t first,
                  int64_t last, int fd, std::atomic<int64_t>* written, int64_t total, Progress* progress) {
  KV_ASSIGN_OR_RETURN(Request req, NewRequest(ctx, url, referer));
  req.SetHeader("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
  KV_ASSIGN_OR_RETURN(auto resp, Send(ctx, req));
  int code = resp->status();
  // A 200 carries the whole resource from byte 0: its bytes fit only a part
  // that starts there. Anywhere else they would land in the wrong place.
  if (code != 206 && !(code == 200 && first == 0)) return Error("range GET -> " + std::to_string(code));
  if (code == 206) {
    // Bytes placed by the request, not by the answer: an answer for other
    // bytes would silently damage the file.
    const std::string want = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/";
    const std::string cr = resp->Header("Content-Range");
    if (cr.rfind(want, 0) != 0) return Error("range GET -> 206 with Content-Range \"" + cr + "\"");
  }
  const int64_t end = last + 1;
  int64_t pos = first;
  std::optional<Error> write_err;
  std::optional<Error> err = resp->Push([&](const char* data, size_t n) {
    // The part ends at its last byte; the rest of a 200 answer is not needed.
    size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), end - pos));
    auto st = pwriteAll(fd, data, take, pos);
    if (!st.ok()) {
      write_err = st.take_error();
      return false;
    }
    if (progress != nullptr) progress->Add(static_cast<int64_t>(take));
    int64_t c = written->fetch_add(static_cast<int64_t>(take)) + static_cast<int64_t>(take);
    pos += static_cast<int64_t>(take);
    if (progress != nullptr) progress->Report(c, total);
    return pos < end;
  });
  if (write_err) return *write_err;
  if (err) return *err;
  const int64_t want_len = end - first;
  if (pos != first + want_len) {
    return Error("range GET: " + std::to_string(pos - first) + " of " + std::to_string(want_len) + " bytes");
  }
  return Ok();
}

Status DownloadRanged(const CancelToken& ctx, const std::string& url, const std::string& referer,
                      const std::string& out_path, int streams, Progress* progress) {
  if (streams < 1) streams = kDefaultStreams;
  auto probe = probeSize(ctx, url, referer);
  if (!probe.ok() || !probe->ranged || probe->size <= 0 || probe->size < kMinRangedSize) {
    if (ctx.Done()) return ctx.ErrOrCanceled();
    auto r = fetchToFile(ctx, url, referer, out_path, progress);
    if (!r.ok()) return r.take_error();
    if (progress != nullptr) progress->Report(1, 1);
    return Ok();
  }
  const int64_t size = probe->size;

  KV_ASSIGN_OR_RETURN(int raw_fd, createFile(out_path));
  Fd fd(raw_fd);
  if (::ftruncate(fd.get(), size) != 0) {
    Error e = sysError("truncate " + out_path, errno);
    fd.Close();
    removeQuietly(out_path);
    return e;
  }

  CancelToken priv = CancelToken::WithCancel(ctx);
  FirstError first(priv);
  std::atomic<int64_t> written{0};
  auto parts = partRanges(size, streams);
  std::vector<std::thread> threads;
  threads.reserve(parts.size());
  for (const auto& [a, b] : parts) {
    threads.emplace_back([&, a = a, b = b] {
      auto st = fetchRange(priv, url, referer, a, b, fd.get(), &written, size, progress);
      if (!st.ok()) first.Fail(st.take_error());
    });
  }
  for (auto& t : threads) t.join();
  priv.Cancel();
  fd.Close();
  if (auto e = first.Get()) {
    // A file with holes is no download: it does not stay behind.
    removeQuietly(out_path);
    return *e;
  }
  return Ok();
}

}  // namespace korvel::fetch
