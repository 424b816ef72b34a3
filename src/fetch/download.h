#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "core/error.h"
#include "fetch/hls.h"
#include "fetch/io.h"
#include "fetch/progress.h"
#include "fetch/retry.h"
#include "fetch/transfer_state.h"

namespace korvel::fetch {

// Size of the one copy buffer of every transfer.
inline constexpr size_t kCopyBuffer = 256 * 1024;
// Below this size a file is fetched as one stream.
inline constexpr int64_t kMinRangedSize = 4LL * 1024 * 1024;
// Workers or streams used when the caller passes fewer than 1.
inline constexpr int kDefaultStreams = 16;

// Downloads every segment of `media` with up to `workers` transfers at once
// into "<out_path>.segs", then joins the init segment and the segments in
// playlist order into `out_path`. The segment folder is gone on every way out.
// A broken segment is asked again from the byte reached.
// `progress` may be null; percent follows finished segments.
// `on_joined`, when set, is called with each piece's path (the init segment
// first), in playlist order, once the piece is part of the joined file and
// before it is removed: a reader can follow the download piece by piece.
using JoinedPieceFn = std::function<void(const std::string& piece_path)>;
// With `resume`, the segment folder stays when the download stops short:
// joined segments and whole ones not yet joined are kept and skipped next
// time; a playlist of another length fails with kChangedOnServer.
Status DownloadHLS(const CancelToken& ctx, const MediaPlaylist& media, const std::string& referer,
                   const std::string& out_path, int workers, Progress* progress,
                   const JoinedPieceFn& on_joined = nullptr, Resume* resume = nullptr);

// Downloads `url` into `out_path` as `streams` byte ranges at once, or as one
// stream when the server serves no ranges or the file is below 4 MiB.
// A broken range is asked again from the byte reached; a stream that runs
// out of work takes a share of the largest remainder of another.
// `progress` may be null; percent follows bytes written.
// With `resume`, a stopped download keeps `out_path` and goes on with the
// bytes still missing; an object whose size or validators differ from the
// recorded ones fails with kChangedOnServer.
Status DownloadRanged(const CancelToken& ctx, const std::string& url, const std::string& referer,
                      const std::string& out_path, int streams, Progress* progress, Resume* resume = nullptr);

// Whole body into a file at `path`: up to 3 attempts (waits of 250 and 500 ms),
// the file started afresh each time and removed when an attempt fails. (The
// parallel downloads above fetch their pieces with a variant that resumes.)
Result<int64_t> fetchToFile(const CancelToken& ctx, const std::string& url, const std::string& referer,
                            const std::string& path, Progress* progress);
Result<int64_t> fetchToFileOnce(const CancelToken& ctx, const std::string& url, const std::string& referer,
                                const std::string& path, Progress* progress);

// Copies `src` into `dst` through one 256 KiB buffer, adding every chunk to
// `progress`. Returns the bytes written and the error that ended the copy.
struct CopyResult {
  int64_t n = 0;
  std::optional<Error> err;
};
CopyResult copyWithProgress(ByteSink& dst, ByteSource& src, Progress* progress);

// One "bytes=0-0" request: the size from "Content-Range: bytes 0-0/<n>" and
// true, or the Content-Length (or 0) and false when no range was served.
struct ProbeResult {
  int64_t size = 0;
  bool ranged = false;
  int status = 0;
  // What names this version of the object; later ranges must match it.
  std::string etag;
  std::string last_modified;
};
Result<ProbeResult> probeSize(const CancelToken& ctx, const std::string& url, const std::string& referer);

// Where segment `index` of a HLS download lies in its segment folder:
// "<dir>/seg_" and at least 6 digits.
std::string segmentPath(const std::string& dir, size_t index);

// The inclusive byte ranges of `streams` parts of `size` bytes; the last part
// takes the remainder.
std::vector<std::pair<int64_t, int64_t>> partRanges(int64_t size, int streams);

}  // namespace korvel::fetch
