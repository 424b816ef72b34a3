#include "pipeline/download.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/formats.h"
#include "extract/extractor.h"
#include "fetch/download.h"
#include "fetch/hls.h"
#include "fetch/progress.h"
#include "fetch/stream_count.h"
#include "fetch/transfer_state.h"
#include "pipeline/file_facts.h"
#include "pipeline/finish.h"
#include "pipeline/kept_record.h"
#include "pipeline/naming.h"
#include "pipeline/platform.h"
#include "platform/file_io.h"
#include "platform/folder.h"
#include "platform/fs_path.h"
#include "tools/ffmpeg.h"

namespace korvel::pipeline {

namespace fs = std::filesystem;

namespace {

Event status(const char* stage) { return Event{.type = "status", .stage = stage}; }
Event failure(Error e) { return Event{.type = "error", .message = e.message(), .error = std::move(e)}; }

Event progressEvent(int64_t percent, int64_t speed) {
  return Event{.type = "progress", .progress = percent, .speed_bps = speed};
}

Event doneEvent(const std::string& path, bool audio) {
  auto size = Size(path);
  return Event{.type = "done",
               .progress = 100,
               .path = path,
               .filename = platform::Utf8FromPath(platform::PathFromUtf8(path).filename()),
               .size_bytes = size.ok() ? *size : 0,
               .mime = audio ? "audio/mpeg" : "video/mp4"};
}

// A file or folder removed on every way out of the scope.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) IgnoreError(platform::RemoveTree(path));
  }
};

// Where the sound of a video lies while the video arrives, when its HLS
// variant keeps the sound in an audio rendition of its own.
std::string audioPath(const std::string& raw) { return raw + ".audio"; }

// The media playlists of a HLS source: the chosen variant's, and its audio
// rendition's when the variant keeps its sound in a playlist of its own.
struct HlsPlaylists {
  fetch::MediaPlaylist media;
  std::optional<fetch::MediaPlaylist> audio;
};

Result<HlsPlaylists> hlsPlaylists(const CancelToken& ctx, const Source& src, const std::string& referer) {
  auto pl = fetch::FetchPlaylist(ctx, src.url, referer);
  if (!pl.ok()) return pl.take_error();
  HlsPlaylists out{std::move(pl->playlist.media), std::nullopt};
  if (!pl->playlist.is_master) return out;
  auto [variant, found] = fetch::BestVariant(pl->playlist.variants, src.height);
  if (!found) return Error("no variant in master playlist");
  auto vpl = fetch::FetchPlaylist(ctx, variant.url, referer);
  if (!vpl.ok()) return vpl.take_error();
  if (vpl->playlist.is_master) return Error("nested master playlist not supported");
  out.media = std::move(vpl->playlist.media);
  if (const fetch::Rendition* r = fetch::AudioRenditionFor(pl->playlist, variant)) {
    auto apl = fetch::FetchPlaylist(ctx, r->url, referer);
    if (!apl.ok()) return Error::Wrap("audio rendition: ", apl.take_error());
    if (apl->playlist.is_master) return Error("audio rendition: nested master playlist not supported");
    out.audio = std::move(apl->playlist.media);
  }
  return out;
}

// Downloads one source into `raw`. `refused` is set when the media is of a
// kind no other source or program would do better with (a live stream, an
// encryption that is not undone here). A HLS download's pieces go to `streaming`
// (may be null) as they join. A variant with a separate audio rendition has
// its sound fetched first into audioPath(raw) (kept when whole, so a kept
// job does not fetch it again) and muxed in the same FFmpeg run; an MP3
// needs the sound alone.
Status downloadSource(const CancelToken& ctx, const std::string& referer, int streams, const std::string& raw,
                      const fetch::Progress::Callback& on_progress, const std::function<void()>& on_retry,
                      const Source& src, bool audio_only, StreamingFinish* streaming, fetch::Resume* resume,
                      bool* refused) {
  fetch::Progress progress(on_progress);
  progress.SetRetryCallback(on_retry);
  if (src.delivery == "progressive")
    return fetch::DownloadRanged(ctx, src.url, referer, raw, streams, &progress, resume);
  KV_ASSIGN_OR_RETURN(HlsPlaylists pls, hlsPlaylists(ctx, src, referer));
  // Both playlists are checked before any segment is fetched.
  for (const fetch::MediaPlaylist* m : {&pls.media, pls.audio ? &*pls.audio : nullptr}) {
    if (Status st = m != nullptr ? fetch::CheckDownloadable(*m) : Ok(); !st.ok()) {
      *refused = true;
      return st;
    }
  }
  fetch::JoinedPieceFn on_joined;
  if (streaming != nullptr) on_joined = [streaming](const std::string& piece) { streaming->Feed(piece); };
  if (pls.audio && audio_only)
    return fetch::DownloadHLS(ctx, *pls.audio, referer, raw, streams, &progress, on_joined, resume);
  if (!pls.audio) return fetch::DownloadHLS(ctx, pls.media, referer, raw, streams, &progress, on_joined, resume);

  // Percent follows the segments of both playlists.
  const double share = static_cast<double>(pls.audio->segments.size()) /
                       static_cast<double>(pls.audio->segments.size() + pls.media.segments.size());
  const std::string sound = audioPath(raw);
  std::error_code ec;
  if (!fs::is_regular_file(platform::PathFromUtf8(sound), ec)) {
    fetch::Progress audio_progress(
        [&](int percent, int64_t speed) { on_progress(static_cast<int>(percent * share), speed); });
    audio_progress.SetRetryCallback(on_retry);
    Status st = fetch::DownloadHLS(ctx, *pls.audio, referer, sound, streams, &audio_progress);
    if (!st.ok()) return Error::Wrap("audio rendition: ", st.take_error());
  }
  if (streaming != nullptr) streaming->SetAudioInput(sound);
  fetch::Progress video_progress(
      [&](int percent, int64_t speed) { on_progress(static_cast<int>(100 * share + percent * (1 - share)), speed); });
  video_progress.SetRetryCallback(on_retry);
  return fetch::DownloadHLS(ctx, pls.media, referer, raw, streams, &video_progress, on_joined, resume);
}

std::string statePath(const DownloadRequest& req) {
  return platform::Utf8FromPath(platform::PathFromUtf8(JobFolder(req.output_dir, req.job_id)) / "state.json");
}

// The record of an earlier run of this job, when there is a usable one for
// the same link and format (whole, signed by us, every field in bounds).
std::optional<KeptRecord> readKept(const DownloadRequest& req) {
  auto file = platform::File::OpenRead(statePath(req));
  if (!file.ok()) return std::nullopt;
  std::string text(kMaxRecordBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    auto n = file->Read(text.data() + got, text.size() - got);
    if (!n.ok()) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  text.resize(got);
  auto k = ParseKeptRecord(text, RecordKey());
  if (!k || k->url != req.url || k->format_id != req.format_id) return std::nullopt;
  return k;
}

// Writes the record; the last state written is also kept for a later attempt in this run.
class KeptWriter {
 public:
  KeptWriter(const DownloadRequest& req, std::string title, std::string platform, Extraction facts)
      : req_(req), title_(std::move(title)), platform_(std::move(platform)), facts_(std::move(facts)) {}
  void Save(const Source& src, const fetch::TransferState& state) {
    std::lock_guard lk(mu_);
    latest_ = state;
    KeptRecord record{.url = req_.url,
                      .format_id = req_.format_id,
                      .title = title_,
                      .platform = platform_,
                      .source = src,
                      .transfer = state,
                      .facts = facts_};
    IgnoreError(fetch::WriteFileAtomic(statePath(req_), KeptRecordText(record, key_)));
  }
  fetch::TransferState Latest() {
    std::lock_guard lk(mu_);
    return latest_;
  }

 private:
  const DownloadRequest& req_;
  std::string title_, platform_;
  Extraction facts_;
  const std::string key_ = RecordKey();
  std::mutex mu_;
  fetch::TransferState latest_;
};

bool changedOnServer(const Error& e) { return e.Is(ErrorKind::ChangedOnServer); }

// A source that has expired or gone: signed addresses of the content servers
// answer so (403, 404, 410) once their time is up.
bool sourceGone(const Error& e) {
  const int status = e.http_status();
  return status == 403 || status == 404 || status == 410;
}

// The media so far, without the record: what a fresh start clears.
void clearMedia(const std::string& raw) {
  for (const std::string& media : {raw, audioPath(raw)}) {
    IgnoreError(platform::RemoveTree(media + ".segs"));
    IgnoreError(platform::RemoveTree(media));
  }
}

// The fresh sources for the format, the one most like `old` first.
std::vector<Source> freshCandidates(const std::vector<Source>& sources, const DownloadRequest& req, const Source& old) {
  auto fresh = selectCandidates(sources, req.format_id, req.kind == "audio");
  std::stable_partition(fresh.begin(), fresh.end(),
                        [&](const Source& s) { return s.height == old.height && s.delivery == old.delivery; });
  return fresh;
}

Status downloadNative(const CancelToken& ctx, const DownloadRequest& req, int streams, const Emitter& emit,
                      const DownloadWays& ways, bool* refused) {
  const bool audio = req.kind == "audio";
  const bool keep = req.keep_partial && !req.job_id.empty();
  // A job works in a folder of its own that no one else can enter: in a
  // shared download folder nothing of it can be swapped or linked elsewhere.
  // One someone else could have placed or written in is refused, not reused:
  // its pieces and record could lead the writes anywhere.
  const std::string work_dir = req.job_id.empty() ? std::string() : JobFolder(req.output_dir, req.job_id);
  if (!work_dir.empty()) KV_TRY(platform::MakePrivateFolder(work_dir));
  RemoveOnExit cleanup{keep ? std::string() : work_dir};
  // A kept job goes on with the source it recorded; the service is asked
  // again only when that source no longer answers.
  std::optional<KeptRecord> kept = keep ? readKept(req) : std::nullopt;
  std::string title, platform;
  std::vector<Source> candidates;
  fetch::TransferState from;
  Extraction facts;  // what the file carries besides its streams
  if (kept) {
    title = kept->title;
    platform = kept->platform;
    candidates = {kept->source};
    from = kept->transfer;
    facts = kept->facts;
  } else {
    auto ex = ways.extract(ctx, req.url);
    if (!ex.ok()) return ex.take_error();
    title = ex->title;
    platform = ex->platform;
    facts = *ex;
    facts.sources.clear();
    candidates = selectCandidates(ex->sources, req.format_id, audio);
    if (candidates.empty()) return Error("no suitable source stream");
  }

  const std::string raw = intermediatePath(req);
  if (keep && !kept) clearMedia(raw);  // pieces without a record that fits them are of no use
  RemoveOnExit cleanup_raw{keep ? std::string() : raw};
  RemoveOnExit cleanup_sound{keep ? std::string() : audioPath(raw)};
  const std::string referer = refererForPlatform(platform);
  // The bytes behind the percent: those of the report that calls this.
  auto onProgress = [&emit](int percent, int64_t speed) {
    Event ev = progressEvent(percent, speed);
    auto [done, total] = fetch::Progress::CallingReport();
    ev.bytes_done = done;
    ev.bytes_total = total;
    emit(std::move(ev));
  };
  // The link broke and the transfer asks again: the page says so meanwhile.
  auto onRetry = [&emit] { emit(status("retrying")); };
  const std::string out =
      OutputPath(req.output_dir, req.file_stem.empty() ? title : req.file_stem, audio ? "mp3" : "mp4");
  // FFmpeg's output is made in the job's folder and moved out only when whole.
  const std::string tmp =
      work_dir.empty()
          ? TempPathFor(out, "korvel")
          : platform::Utf8FromPath(platform::PathFromUtf8(work_dir) / (audio ? "finished.mp3" : "finished.mp4"));
  const int kbps = audioBitrate(req.format_id);
  facts.title = title;
  KeptWriter writer(req, title, platform, facts);
  // The poster and subtitles arrive while the media does, into the job's folder.
  const std::string extras_dir = work_dir.empty()
                                     ? platform::Utf8FromPath(platform::PathFromUtf8(req.output_dir) / ".korvel.extras")
                                     : platform::Utf8FromPath(platform::PathFromUtf8(work_dir) / "extras");
  ExtrasPreparation extras(ctx, facts, req, audio, extras_dir, referer, ways.extras_deadline);
  auto extrasNow = [&extras] { return extras.Get(); };

  // A HLS download is finished by FFmpeg while its pieces still arrive, so the
  // file is ready moments after the last one. Each attempt gets its own run;
  // a failed attempt ends it and leaves nothing. A download that goes on from
  // kept pieces is finished from the whole file instead.
  std::unique_ptr<StreamingFinish> streaming;
  std::optional<Error> last;
  bool asked_again = !kept, started_over = false;
  for (size_t i = 0; i < candidates.size();) {
    const Source src = candidates[i];
    fetch::Resume resume{from, [&writer, src](const fetch::TransferState& st) { writer.Save(src, st); }};
    if (from.way.empty()) streaming = std::make_unique<StreamingFinish>(ctx, tmp, audio ? kbps : 0, extrasNow);
    // Stopped while being finished: every segment is in the joined file already.
    std::error_code joined_ec;
    const bool whole = from.way == "hls" && from.joined == from.segments &&
                       fs::is_regular_file(platform::PathFromUtf8(raw), joined_ec) &&
                       !fs::exists(platform::PathFromUtf8(raw + ".segs"), joined_ec);
    Status st = whole ? Ok()
                      : downloadSource(ctx, referer, streams, raw, onProgress, onRetry, src, audio, streaming.get(),
                                       keep ? &resume : nullptr, refused);
    if (st.ok()) {
      last.reset();
      break;
    }
    streaming.reset();
    if (ctx.Done()) return ctx.ErrOrCanceled();
    if (*refused) return st;
    if (keep && !from.way.empty() && changedOnServer(st.error()) && !started_over) {
      // Never two versions in one file: the kept pieces go.
      emit(Event{.type = "note", .message = kStartedOver});
      clearMedia(raw);
      from = {};
      started_over = true;
      continue;
    }
    if (!asked_again && sourceGone(st.error())) {
      asked_again = true;
      auto ex = ways.extract(ctx, req.url);
      if (ex.ok()) {
        auto fresh = freshCandidates(ex->sources, req, src);
        if (!fresh.empty()) {
          emit(Event{.type = "note", .message = kFreshSource});
          candidates = std::move(fresh);
          from = writer.Latest().way.empty() ? from : writer.Latest();
          i = 0;
          continue;
        }
      } else if (ctx.Done()) {
        return ctx.ErrOrCanceled();
      }
    }
    last = st.error();
    ++i;
    // The next source is another file: what came from this one is no use to
    // it. The last one's pieces stay for the caller, which keeps them when
    // the link was lost and the job can go on from them later.
    if (keep && i == candidates.size()) break;
    if (keep) clearMedia(raw);
    IgnoreError(platform::RemoveTree(audioPath(raw)));
    from = {};
    if (i < candidates.size()) emit(status("downloading"));
  }
  if (last) return *last;

  emit(status("muxing"));
  emit(progressEvent(99, 0));
  // The finish from the complete intermediate file: the only one for
  // progressive downloads, the fallback when the streamed one failed.
  std::error_code sound_ec;
  const bool separate_sound = !audio && fs::is_regular_file(platform::PathFromUtf8(audioPath(raw)), sound_ec);
  auto fromFileWith = [&](const std::string& dst, bool streamed_failed, const tools::ffmpeg::Extras& x) -> Status {
    if (audio) return tools::ffmpeg::ExtractMP3(ctx, raw, dst, kbps, x);
    if (separate_sound) {
      if (!streamed_failed) {
        Status mux = tools::ffmpeg::MuxToMP4(ctx, raw, audioPath(raw), dst, x);
        if (mux.ok() || ctx.Done()) return mux;
      }
      return tools::ffmpeg::MuxToMP4Reencode(ctx, raw, audioPath(raw), dst, x);
    }
    // A stream copy that failed on the same bytes would fail again.
    if (!streamed_failed) {
      Status remux = tools::ffmpeg::RemuxToMP4(ctx, raw, dst, x);
      if (remux.ok() || ctx.Done()) return remux;
    }
    return tools::ffmpeg::RemuxToMP4Reencode(ctx, raw, dst, x);
  };
  auto fromFile = [&](const std::string& dst, bool streamed_failed) -> Status {
    const tools::ffmpeg::Extras& x = extras.Get();
    Status st = fromFileWith(dst, streamed_failed, x);
    // Extras that FFmpeg refused cost themselves, never the file.
    if (st.ok() || ctx.Done() || x.empty()) return st;
    return fromFileWith(dst, streamed_failed, {});
  };
  Result<std::string> fin = Error("not finished");
  if (streaming != nullptr && streaming->Started()) {
    auto size = Size(raw);
    Status streamed = streaming->Finish(size.ok() ? *size : -1);
    streaming.reset();
    if (streamed.ok() || ctx.Done()) {
      fin = CommitNew(ctx, tmp, out, std::move(streamed));
    } else {
      fin = WriteNew(ctx, tmp, out, [&](const std::string& t) { return fromFile(t, true); });
    }
  } else {
    streaming.reset();
    fin = WriteNew(ctx, tmp, out, [&](const std::string& t) { return fromFile(t, false); });
  }
  if (!fin.ok()) return fin.take_error();
  extras.SaveSidecars(*fin);
  emit(doneEvent(*fin, audio));
  return Ok();
}

// yt-dlp writes the same facts as the built-in way, by its own options.
tools::ytdlp::FileOptions ytdlpFileOptions(const DownloadRequest& req) {
  tools::ytdlp::FileOptions f{.tags = req.extras.tags, .cover = req.extras.cover, .chapters = req.extras.chapters};
  if (req.extras.subtitles) f.subtitle_langs = req.extras.subtitle_langs.value_or(std::vector<std::string>{"ru"});
  return f;
}

Status downloadYtdlp(const CancelToken& ctx, const DownloadRequest& req, int streams, const Emitter& emit,
                     const DownloadWays& ways) {
  const bool audio = req.kind == "audio";
  auto out = ways.ytdlp_download(
      ctx, req.url, req.kind, static_cast<int>(FormatHeight(req.format_id)), audioBitrate(req.format_id), streams,
      req.output_dir, [&emit](int64_t percent, int64_t speed) { emit(progressEvent(percent, speed)); },
      ytdlpFileOptions(req));
  if (!out.ok()) return out.take_error();
  emit(doneEvent(out->path, audio));
  return Ok();
}

}  // namespace

DownloadWays DefaultDownloadWays() {
  DownloadWays w;
  w.extract = [](const CancelToken& ctx, const std::string& url) { return extract::ExtractLink(ctx, url); };
  w.ytdlp_available = [](const CancelToken& ctx) { return tools::ytdlp::Available(ctx); };
  w.ytdlp_download = [](const CancelToken& ctx, const std::string& url, const std::string& kind, int height, int kbps,
                        int streams, const std::string& dir, const tools::ytdlp::ProgressFn& fn,
                        const tools::ytdlp::FileOptions& file) {
    return tools::ytdlp::Download(ctx, url, kind, height, kbps, streams, dir, fn, file);
  };
  return w;
}

void RunDownload(const CancelToken& ctx, const DownloadRequest& req, int default_streams, const Emitter& emit) {
  RunDownload(ctx, req, default_streams, emit, DefaultDownloadWays());
}

void RunDownload(const CancelToken& ctx, const DownloadRequest& req, int default_streams, const Emitter& emit,
                 const DownloadWays& ways) {
  // A quality the table does not know is never guessed at.
  if (FindFormat(req.format_id) == nullptr) {
    emit(Event{.type = "error", .message = UnknownFormatText(req.format_id)});
    return;
  }
  std::error_code ec;
  fs::create_directories(platform::PathFromUtf8(req.output_dir), ec);
  if (ec || !fs::is_directory(platform::PathFromUtf8(req.output_dir))) {
    emit(failure(ec ? Error::FromErrorCode("mkdir " + req.output_dir, ec)
                    : Error("mkdir " + req.output_dir + ": not a directory")));
    return;
  }
  emit(status("downloading"));
  const std::string platform = detectPlatform(req.url);
  const int streams = effectiveStreams(req.streams, default_streams);

  if (platform == "youtube") {
    if (!ways.ytdlp_available(ctx)) {
      emit(failure(YtdlpNeeded()));
      return;
    }
    if (Status st = downloadYtdlp(ctx, req, streams, emit, ways); !st.ok()) {
      emit(failure(Error::Wrap("download failed: ", st.error())));
    }
    return;
  }

  bool refused = false;
  Status native = downloadNative(ctx, req, streams, emit, ways, &refused);
  // Kept pieces stay for a run that was stopped or failed (the caller keeps
  // them when the link was lost, else removes them); a finished job leaves
  // nothing behind.
  const bool kept = req.keep_partial && !req.job_id.empty();
  if (ctx.Done() && !native.ok()) return;
  if (native.ok()) {
    if (kept) RemoveJobPieces(req.output_dir, req.job_id);
    return;
  }
  if (!refused && useYtdlp(platform) && ways.ytdlp_available(ctx)) {
    emit(status("downloading"));
    if (downloadYtdlp(ctx, req, streams, emit, ways).ok()) return;
  }
  emit(failure(Error::Wrap("download failed: ", native.error())));
}

int effectiveStreams(int64_t requested, int default_streams) {
  int64_t n = requested > 0 ? requested : default_streams;
  return static_cast<int>(std::clamp<int64_t>(n, 1, fetch::kMaxStreams));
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

int audioBitrate(const std::string& format_id) { return static_cast<int>(FormatBitrate(format_id)); }

std::string refererForPlatform(const std::string& platform) {
  const extract::Service* service = extract::FindService(platform);
  return service != nullptr ? service->referer : "";
}

std::string intermediatePath(const DownloadRequest& req) {
  // Every job works in its own folder (kept or not); only a run without a job uses the download folder.
  if (!req.job_id.empty()) {
    return platform::Utf8FromPath(platform::PathFromUtf8(JobFolder(req.output_dir, req.job_id)) / "raw.media");
  }
  return platform::Utf8FromPath(platform::PathFromUtf8(req.output_dir) / "raw.media");
}

std::string JobFolder(const std::string& output_dir, const std::string& job_id) {
  return platform::Utf8FromPath(platform::PathFromUtf8(output_dir) / ("." + job_id + ".korvel"));
}

void RemoveJobPieces(const std::string& output_dir, const std::string& job_id) {
  if (job_id.empty()) return;
  IgnoreError(platform::RemoveTree(JobFolder(output_dir, job_id)));
}

bool HasJobPieces(const std::string& output_dir, const std::string& job_id) {
  std::error_code ec;
  return !job_id.empty() && fs::exists(platform::PathFromUtf8(JobFolder(output_dir, job_id)), ec);
}

}  // namespace korvel::pipeline
