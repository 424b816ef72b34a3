#include "pipeline/download.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include "extract/extractor.h"
#include "fetch/download.h"
#include "fetch/hls.h"
#include "fetch/progress.h"
#include "pipeline/finish.h"
#include "pipeline/naming.h"
#include "pipeline/platform.h"
#include "tools/ffmpeg.h"

namespace korvel::pipeline {

namespace fs = std::filesystem;

namespace {

Event status(const char* stage) { return Event{.type = "status", .stage = stage}; }

Event progressEvent(int64_t percent, int64_t speed) {
  return Event{.type = "progress", .progress = percent, .speed_bps = speed};
}

Event doneEvent(const std::string& path, bool audio) {
  auto size = Size(path);
  return Event{.type = "done",
               .progress = 100,
               .path = path,
               .filename = fs::path(path).filename().string(),
               .size_bytes = size.ok() ? *size : 0,
               .mime = audio ? "audio/mpeg" : "video/mp4"};
}

// A file removed on every way out of the scope.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// `on_joined` sees the pieces of a HLS download as they join (unused for progressive files).
Status downloadSource(const CancelToken& ctx, const std::string& referer, int streams, const std::string& raw,
                      fetch::Progress* progress, const Source& src, const fetch::JoinedPieceFn& on_joined) {
  if (src.delivery == "progressive") return fetch::DownloadRanged(ctx, src.url, referer, raw, streams, progress);
  auto pl = fetch::FetchPlaylist(ctx, src.url, referer);
  if (!pl.ok()) return pl.take_error();
  fetch::MediaPlaylist media = pl->playlist.media;
  if (pl->playlist.is_master) {
    auto [variant, found] = fetch::BestVariant(pl->playlist.variants, src.height);
    if (!found) return Error("no variant in master playlist");
    auto vpl = fetch::FetchPlaylist(ctx, variant.url, referer);
    if (!vpl.ok()) return vpl.take_error();
    if (vpl->playlist.is_master) return Error("nested master playlist not supported");
    media = vpl->playlist.media;
  }
  return fetch::DownloadHLS(ctx, media, referer, raw, streams, progress, on_joined);
}

Status downloadNative(const CancelToken& ctx, const DownloadRequest& req, int streams, const Emitter& emit,
                      const DownloadWays& ways) {
  auto ex = ways.extract(ctx, req.url);
  if (!ex.ok()) return ex.take_error();
  const bool audio = req.kind == "audio";
  auto candidates = selectCandidates(ex->sources, req.format_id, audio);
  if (candidates.empty()) return Error("no suitable source stream");

  const std::string raw = intermediatePath(req);
  RemoveOnExit cleanup{raw};
  const std::string referer = refererForPlatform(ex->platform);
  auto onProgress = [&emit](int percent, int64_t speed) { emit(progressEvent(percent, speed)); };
  const std::string owner = req.job_id.empty() ? "korvel" : req.job_id;
  const std::string out = OutputPath(req.output_dir, ex->title, audio ? "mp3" : "mp4");
  const std::string tmp = TempPathFor(out, owner);
  const int kbps = audioBitrate(req.format_id);

  // A HLS download is finished by FFmpeg while its pieces still arrive, so the
  // file is ready moments after the last one. Each attempt gets its own run;
  // a failed attempt ends it and leaves nothing.
  std::unique_ptr<StreamingFinish> streaming;
  std::optional<Error> last;
  for (size_t i = 0; i < candidates.size(); ++i) {
    fetch::Progress progress(onProgress);
    streaming = std::make_unique<StreamingFinish>(ctx, tmp, audio ? kbps : 0);
    Status st = downloadSource(ctx, referer, streams, raw, &progress, candidates[i],
                               [s = streaming.get()](const std::string& piece) { s->Feed(piece); });
    if (st.ok()) {
      last.reset();
      break;
    }
    streaming.reset();
    if (ctx.Done()) return ctx.ErrOrCanceled();
    last = st.error();
    if (i + 1 < candidates.size()) emit(status("downloading"));
  }
  if (last) return *last;

  emit(status("muxing"));
  emit(progressEvent(99, 0));
  // The finish from the complete intermediate file: the only one for
  // progressive downloads, the fallback when the streamed one failed.
  auto fromFile = [&](const std::string& dst, bool streamed_failed) -> Status {
    if (audio) return tools::ffmpeg::ExtractMP3(ctx, raw, dst, kbps);
    // A stream copy that failed on the same bytes would fail again.
    if (!streamed_failed) {
      Status remux = tools::ffmpeg::RemuxToMP4(ctx, raw, dst);
      if (remux.ok() || ctx.Done()) return remux;
    }
    return tools::ffmpeg::RemuxToMP4Reencode(ctx, raw, dst);
  };
  Status fin;
  if (streaming != nullptr && streaming->Started()) {
    auto size = Size(raw);
    Status streamed = streaming->Finish(size.ok() ? *size : -1);
    streaming.reset();
    if (streamed.ok() || ctx.Done()) {
      fin = CommitReplacing(ctx, tmp, out, std::move(streamed));
    } else {
      fin = WriteReplacing(ctx, out, owner, [&](const std::string& t) { return fromFile(t, true); });
    }
  } else {
    streaming.reset();
    fin = WriteReplacing(ctx, out, owner, [&](const std::string& t) { return fromFile(t, false); });
  }
  if (!fin.ok()) return fin;
  emit(doneEvent(out, audio));
  return Ok();
}

Status downloadYtdlp(const CancelToken& ctx, const DownloadRequest& req, int streams, const Emitter& emit,
                     const DownloadWays& ways) {
  const bool audio = req.kind == "audio";
  auto out = ways.ytdlp_download(ctx, req.url, req.kind, static_cast<int>(FormatHeight(req.format_id)),
                                 audioBitrate(req.format_id), streams, req.output_dir,
                                 [&emit](int64_t percent, int64_t speed) { emit(progressEvent(percent, speed)); });
  if (!out.ok()) return out.take_error();
  emit(doneEvent(out->path, audio));
  return Ok();
}

}  // namespace

DownloadWays DefaultDownloadWays() {
  DownloadWays w;
  w.extract = [](const CancelToken& ctx, const std::string& url) -> Result<Extraction> {
    auto ex = extract::For(url);
    if (!ex.ok()) return ex.take_error();
    return (*ex)->Extract(ctx, url);
  };
  w.ytdlp_available = [](const CancelToken& ctx) { return tools::ytdlp::Available(ctx); };
  w.ytdlp_download = [](const CancelToken& ctx, const std::string& url, const std::string& kind, int height, int kbps,
                        int streams, const std::string& dir, const tools::ytdlp::ProgressFn& fn) {
    return tools::ytdlp::Download(ctx, url, kind, height, kbps, streams, dir, fn);
  };
  return w;
}

void RunDownload(const CancelToken& ctx, const DownloadRequest& req, int default_streams, const Emitter& emit) {
  RunDownload(ctx, req, default_streams, emit, DefaultDownloadWays());
}

void RunDownload(const CancelToken& ctx, const DownloadRequest& req, int default_streams, const Emitter& emit,
                 const DownloadWays& ways) {
  std::error_code ec;
  fs::create_directories(req.output_dir, ec);
  if (ec || !fs::is_directory(req.output_dir)) {
    emit(Event{.type = "error",
               .message = "mkdir " + req.output_dir + ": " + (ec ? ec.message() : std::string("not a directory"))});
    return;
  }
  emit(status("downloading"));
  const std::string platform = detectPlatform(req.url);
  const int streams = effectiveStreams(req.streams, default_streams);

  if (platform == "youtube") {
    if (!ways.ytdlp_available(ctx)) {
      emit(Event{.type = "error", .message = "для YouTube нужен yt-dlp"});
      return;
    }
    if (Status st = downloadYtdlp(ctx, req, streams, emit, ways); !st.ok()) {
      emit(Event{.type = "error", .message = "download failed: " + st.error().message()});
    }
    return;
  }

  Status native = downloadNative(ctx, req, streams, emit, ways);
  if (native.ok()) return;
  if (ctx.Done()) return;
  if (useYtdlp(platform) && ways.ytdlp_available(ctx)) {
    emit(status("downloading"));
    if (downloadYtdlp(ctx, req, streams, emit, ways).ok()) return;
  }
  emit(Event{.type = "error", .message = "download failed: " + native.error().message()});
}

int effectiveStreams(int64_t requested, int default_streams) {
  int64_t n = requested > 0 ? requested : default_streams;
  return static_cast<int>(std::clamp<int64_t>(n, 1, 32));
}

std::vector<Source> selectCandidates(const std::vector<Source>& sources, const std::string& format_id, bool audio) {
  std::vector<Source> video;
  for (const auto& s : sources) {
    if (s.kind == "video") video.push_back(s);
  }
  if (audio) {
    std::stable_sort(video.begin(), video.end(), [](const Source& a, const Source& b) { return a.height < b.height; });
  } else {
    const int64_t target = FormatHeight(format_id);
    std::stable_sort(video.begin(), video.end(), [target](const Source& a, const Source& b) {
      bool aFits = a.height <= target, bFits = b.height <= target;
      if (aFits != bFits) return aFits;
      return aFits ? a.height > b.height : a.height < b.height;
    });
  }
  return dedupeSources(video);
}

std::vector<Source> dedupeSources(const std::vector<Source>& sources) {
  std::vector<Source> out;
  for (const auto& s : sources) {
    if (s.url.empty()) continue;
    bool seen = std::any_of(out.begin(), out.end(), [&](const Source& k) { return k.url == s.url; });
    if (!seen) out.push_back(s);
  }
  return out;
}

int audioBitrate(const std::string& format_id) {
  if (format_id == "a128") return 128;
  if (format_id == "a320") return 320;
  return 192;
}

std::string refererForPlatform(const std::string& platform) {
  const extract::Service* service = extract::FindService(platform);
  return service != nullptr ? service->referer : "";
}

std::string intermediatePath(const DownloadRequest& req) {
  std::string name = req.job_id.empty() ? "raw.media" : "." + req.job_id + ".raw.media";
  return (fs::path(req.output_dir) / name).string();
}

}  // namespace korvel::pipeline
