#include "app/jobs.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "app/app.h"
#include "app/download_queue.h"
#include "app/error_kind.h"
#include "app/job_outcome.h"
#include "app/normalize.h"
#include "app/paths.h"
#include "core/formats.h"
#include "fetch/rate_limit.h"
#include "pipeline/download.h"
#include "platform/fs_path.h"
#include "platform/process.h"
#include "store/store.h"
#include "tools/helper_paths.h"

namespace korvel::app {

namespace {

using json = nlohmann::json;

store::UnfinishedJob recordOf(const DownloadEntry& e) {
  return store::UnfinishedJob{.id = e.id,
                              .profile_id = e.profile_id,
                              .url = e.url,
                              .title = e.title,
                              .thumbnail = e.thumbnail,
                              .platform = e.platform,
                              .format_id = e.format_id,
                              .kind = e.kind,
                              .output_dir = e.output_dir,
                              .progress = e.progress,
                              .elapsed_ms = e.elapsed_ms,
                              .peak_speed_bps = e.peak_speed_bps,
                              .speed_samples = e.speed_samples,
                              .created_at = e.created_at,
                              .paused = e.state == "paused",
                              .album = e.album,
                              .track = e.track,
                              .file_stem = e.file_stem};
}

// Collects what the pipeline reports for one job. The relay may be entered
// from several transfer threads at once; the statistics are kept under a lock.
// It also keeps the job's entry in the list up to date and, now and then, its
// stored record, so that a crash loses little of its statistics.
class JobRelay {
 public:
  // Goes on with the statistics of earlier runs of the same job.
  JobRelay(App& app, const DownloadEntry& entry)
      : app_(app),
        id_(entry.id),
        elapsed_before_(entry.elapsed_ms),
        samples_(entry.speed_samples),
        peak_(entry.peak_speed_bps) {}

  void operator()(const Event& ev) {
    if (ev.type == "status") {
      send(ev.stage.empty() ? "downloading" : ev.stage, 0, 0);
    } else if (ev.type == "progress") {
      if (ev.speed_bps > 0) {
        std::lock_guard lk(mu_);
        samples_.push_back(ev.speed_bps);
        peak_ = std::max(peak_, ev.speed_bps);
      }
      send("downloading", ev.progress, ev.speed_bps, ev.bytes_done, ev.bytes_total);
    } else if (ev.type == "done") {
      std::lock_guard lk(mu_);
      result_ = ev;
    } else if (ev.type == "error") {
      std::lock_guard lk(mu_);
      error_ = ev.error.message().empty() ? Error(ev.message) : ev.error;
    } else if (ev.type == "note") {
      app_.host().Emit("dl:note", json{{"id", id_}, {"message", ev.message}});
    }
  }

  // Whether the pipeline reported a made file; read after it has returned.
  bool made() const { return result_.has_value(); }
  // The failure the pipeline reported, if any (an empty message for none).
  const Error& error() const { return error_; }
  // Transfer time of every run so far, this one up to now.
  int64_t elapsedMs() const {
    return elapsed_before_ +
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - run_start_).count();
  }
  // How the job ended, once the pipeline has returned: `canceled`, the file
  // it reported, or its failure.
  JobOutcome outcome(bool canceled) const {
    if (canceled) return {.canceled = true};
    if (!result_) return {.error = error_.message().empty() ? Error(kNoFileFromEngine) : error_};
    return {.file = DoneFile{.filename = result_->filename,
                             .filepath = result_->path,
                             .size_bytes = result_->size_bytes,
                             .mime = result_->mime},
            .duration_ms = elapsedMs(),
            .speed_samples = samples_,
            .peak_speed_bps = peak_};
  }
  // The entry's statistics as they stand now.
  void fill(DownloadEntry& e) {
    std::lock_guard lk(mu_);
    e.elapsed_ms = elapsedMs();
    e.speed_samples = samples_;
    e.peak_speed_bps = peak_;
  }

 private:
  void send(const std::string& status, int64_t progress, int64_t speed, int64_t done = 0, int64_t total = 0) {
    app_.host().Emit("dl:state", JobState{.id = id_,
                                          .status = status,
                                          .progress = progress,
                                          .speed_bps = speed,
                                          .bytes_done = done,
                                          .bytes_total = total});
    app_.Downloads().Update(id_, [&](DownloadEntry& e) {
      e.status = status;
      if (progress > 0) e.progress = progress;
      e.speed_bps = speed;
      if (done > 0) e.bytes_done = done;
      if (total > 0) e.bytes_total = total;
    });
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lk(mu_);
      if (now - last_saved_ < std::chrono::seconds(2)) return;
      last_saved_ = now;
    }
    saveProgress();
  }
  void saveProgress();

  App& app_;
  std::string id_;
  int64_t elapsed_before_ = 0;
  std::chrono::steady_clock::time_point run_start_ = std::chrono::steady_clock::now();
  std::mutex mu_;
  std::vector<int64_t> samples_;
  int64_t peak_ = 0;
  std::optional<Event> result_;
  Error error_;
  std::chrono::steady_clock::time_point last_saved_{};
};

void JobRelay::saveProgress() {
  auto e = app_.Downloads().Get(id_);
  if (!e) return;
  fill(*e);
  if (auto* st = app_.Store()) IgnoreError(st->SaveUnfinished({}, recordOf(*e)));
}

}  // namespace

Result<OutputPlace> OutputFolder(App& app, const std::string& given) {
  KV_ASSIGN_OR_RETURN(store::Store * st, app.NeedStore());
  auto profile = st->ActiveProfile(app.RootToken());
  if (!profile.ok()) return profile.take_error();
  std::string dir = !given.empty()                  ? given
                    : profile->download_dir.empty() ? defaultDownloadDir()
                                                    : profile->download_dir;
  KV_TRY(ensureDir(dir));
  return OutputPlace{.profile_id = profile->id, .folder = dir};
}

Result<std::string> StartDownload(App& app, const std::string& link, const std::string& format_id,
                                  const std::string& title, const std::string& thumbnail, const std::string& platform,
                                  const DownloadChoices& choices) {
  return StartDownloadTo(app, link, format_id, title, thumbnail, platform, "", {}, choices);
}

namespace {

JobInfo infoOf(const DownloadEntry& e) {
  return JobInfo{e.id, e.profile_id, e.url, e.format_id, e.kind, e.title, e.thumbnail, e.platform, e.album};
}

void saveRecord(App& app, const DownloadEntry& e) {
  if (auto* st = app.Store()) IgnoreError(st->SaveUnfinished({}, recordOf(e)));
}

void dropRecord(App& app, const std::string& id) {
  if (auto* st = app.Store()) IgnoreError(st->DeleteUnfinished({}, id));
}

void emitList(App& app) { app.host().Emit("dl:list", json(ListDownloads(app))); }

void emitState(App& app, const DownloadEntry& e) {
  app.host().Emit("dl:state", JobState{.id = e.id, .status = e.status, .progress = e.progress, .speed_bps = 0});
}

void runListed(App& app, const DownloadEntry& entry, const CancelToken& token);

// FFmpeg as it will be run: a bare name found on PATH, or a path that is there.
bool ffmpegFound() {
  const std::string found = platform::FindOnPath(tools::FFmpegPath());
  std::error_code ec;
  return !found.empty() && std::filesystem::is_regular_file(platform::PathFromUtf8(found), ec);
}

// A failure of the connection itself (not of the service or the file).
bool linkLost(const Error& error) {
  switch (error.Reason()) {
    case ErrorKind::Network:
    case ErrorKind::Dns:
    case ErrorKind::Timeout:
    case ErrorKind::DeadlineExceeded:
      return true;
    default:
      return false;
  }
}

// Starts the waiting downloads that fit under the limit. Gives back the
// error of `own` when its worker could not start (it is then dropped);
// another whose worker could not start waits for the next free place.
std::optional<Error> pump(App& app, const std::string& own = "") {
  std::optional<Error> own_error;
  auto startable = app.Downloads().TakeStartable();
  for (auto& [entry, token] : startable) {
    if (!app.AddJob(entry.id, token)) {  // closing: it stays in line, and in the store
      app.Downloads().Requeue(entry.id);
      if (entry.id == own) own_error = Error("приложение закрывается");
      continue;
    }
    Status started = app.StartWorker([&app, entry = entry, token = token] { runListed(app, entry, token); });
    if (started.ok()) continue;
    token.Cancel();
    app.RemoveJob(entry.id);
    if (entry.id == own) {
      app.Downloads().Erase(entry.id);
      dropRecord(app, entry.id);
      own_error = started.error();
    } else {
      app.Downloads().Requeue(entry.id);
    }
  }
  if (!startable.empty() && own.empty()) emitList(app);  // a start reports the list itself
  return own_error;
}

// Nothing of a cancelled download stays: pieces, record, entry.
void dropListed(App& app, const DownloadEntry& e) {
  pipeline::RemoveJobPieces(e.output_dir, e.id);
  dropRecord(app, e.id);
  app.Downloads().Erase(e.id);
}

// The worker of a listed download: one run of the pipeline, then the outcome.
// A run stopped by a pause, or by the program closing, keeps the job (pieces,
// record and entry) for a later run under the same id.
void runListed(App& app, const DownloadEntry& entry, const CancelToken& token) {
  JobRelay relay(app, entry);
  DownloadRequest req{.job_id = entry.id,
                      .url = entry.url,
                      .format_id = entry.format_id,
                      .kind = entry.kind,
                      .output_dir = entry.output_dir,
                      .streams = 8,
                      .keep_partial = true,
                      .album = entry.album,
                      .track = static_cast<int>(entry.track),
                      .file_stem = entry.file_stem,
                      .extras = entry.extras};
  if (auto escaped = RunCatching([&] { app.Runner()(token, req, 8, [&relay](Event ev) { relay(ev); }); })) {
    Error failed = Error::Wrap("download failed: ", std::move(*escaped));
    relay(Event{.type = "error", .message = failed.message(), .error = std::move(failed)});
  }
  const StopReason why = app.Downloads().EndRun(entry.id);
  // A pause that came after the file was made leaves the file made.
  const bool stopped = token.Done() && !(why == StopReason::Pause && relay.made());
  // The network went away and the retries ran out: the job waits, with its
  // pieces, to be resumed like one a closed program left.
  const bool link_lost = !stopped && !relay.made() && linkLost(relay.error());
  if ((stopped && why != StopReason::Cancel) || link_lost) {
    const std::string state = why == StopReason::Pause && !link_lost ? "paused" : "interrupted";
    DownloadEntry now;
    bool kept = app.Downloads().Settle(entry.id, state, [&](DownloadEntry& e) {
      e.status = state;
      if (link_lost) {
        e.error = relay.error().message();
        e.error_kind = ErrorKindOf(relay.error());
      }
      relay.fill(e);
      now = e;
    });
    if (kept) {
      saveRecord(app, now);
      if (why == StopReason::Pause || link_lost) {
        emitState(app, now);
      } else {
        app.host().Emit("dl:canceled", JobError{.id = entry.id, .error = ""});
      }
      app.RemoveJob(entry.id);
      emitList(app);
      pump(app);
      return;
    }
  }
  // Canceled, finished or failed for good: no piece is of use any more.
  dropListed(app, entry);
  RecordOutcome(app, infoOf(entry), relay.outcome(stopped));
  app.RemoveJob(entry.id);
  emitList(app);
  pump(app);
}

}  // namespace

Result<std::string> StartDownloadTo(App& app, const std::string& link, const std::string& format_id,
                                    const std::string& title, const std::string& thumbnail, const std::string& platform,
                                    const std::string& output_dir, const CollectionPlace& place,
                                    const DownloadChoices& choices) {
  return StartDownloadWithExtras(app, link, format_id, title, thumbnail, platform, output_dir, place,
                                 ExtrasFor(app, choices));
}

Result<std::string> StartDownloadWithExtras(App& app, const std::string& link, const std::string& format_id,
                                            const std::string& title, const std::string& thumbnail,
                                            const std::string& platform, const std::string& output_dir,
                                            const CollectionPlace& place, const FileExtras& extras) {
  if (auto st = app.NeedStore(); !st.ok()) return st.take_error();
  std::string url = normalizeURL(link);
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    return Error(kUnrecognisedLink, ErrorKind::Unsupported);
  }
  if (FindFormat(format_id) == nullptr) return Error(UnknownFormatText(format_id));
  if (!ffmpegFound()) return Error(kNoFFmpeg, ErrorKind::ToolMissing).WithTool("ffmpeg");
  KV_ASSIGN_OR_RETURN(OutputPlace out, OutputFolder(app, output_dir));

  DownloadEntry e{.id = store::NewID(),
                  .url = url,
                  .title = title,
                  .format_id = format_id,
                  .thumbnail = thumbnail,
                  .platform = platform,
                  .kind = FormatKind(format_id),
                  .profile_id = out.profile_id,
                  .output_dir = out.folder,
                  .state = "queued",
                  .status = "queued",
                  .created_at = store::now(),
                  .album = place.album,
                  .track = place.track,
                  .file_stem = place.file_stem,
                  .extras = extras};
  // Recorded before anything runs, so that a crash at any later moment
  // leaves the job to be resumed.
  saveRecord(app, e);
  app.Downloads().Add(e);
  if (auto err = pump(app, e.id)) return *err;
  if (auto now = app.Downloads().Get(e.id); now && now->state == "queued") emitState(app, *now);
  emitList(app);
  return e.id;
}

std::vector<json> ListDownloads(App& app) {
  std::vector<json> out;
  for (const auto& e : app.Downloads().List()) out.push_back(e);
  return out;
}

Status PauseDownload(App& app, const std::string& id) {
  switch (app.Downloads().Pause(id)) {
    case DownloadQueue::PauseWay::Unknown:
      return Error(kNoSuchDownload);
    case DownloadQueue::PauseWay::PausedNow:
      if (auto e = app.Downloads().Get(id)) {
        saveRecord(app, *e);
        emitState(app, *e);
      }
      emitList(app);
      return Ok();
    case DownloadQueue::PauseWay::Stopping:  // the worker reports it once the transfer has stopped
    case DownloadQueue::PauseWay::Nothing:
      return Ok();
  }
  return Ok();
}

Status ResumeDownload(App& app, const std::string& id) {
  auto e = app.Downloads().Get(id);
  if (!e) return Error(kNoSuchDownload);
  if (!app.Downloads().Enqueue(id)) return Ok();  // running or waiting already
  if (auto now = app.Downloads().Get(id); now && now->state == "queued") emitState(app, *now);
  pump(app);
  emitList(app);
  return Ok();
}

void CancelDownload(App& app, const std::string& id) {
  auto c = app.Downloads().Cancel(id);
  if (!c.found) {
    app.CancelJob(id);  // a conversion, or a job of no list
    return;
  }
  if (c.running) return;  // its worker removes everything and reports
  pipeline::RemoveJobPieces(c.entry.output_dir, c.entry.id);
  dropRecord(app, c.entry.id);
  RecordOutcome(app, infoOf(c.entry), {.canceled = true});
  emitList(app);
}

Status SetMaxParallel(App& app, int64_t n) {
  if (n < 1 || n > kMaxParallelLimit) return Error(kMaxParallelRange);
  auto st = app.NeedStore();
  if (!st.ok()) return st.take_error();
  KV_TRY((*st)->SetSetting(app.RootToken(), kMaxParallelSetting, std::to_string(n)));
  app.Downloads().SetLimit(static_cast<int>(n));
  pump(app);
  return Ok();
}

int GetMaxParallel(App& app) { return app.Downloads().Limit(); }

Status SetSpeedLimit(App& app, int64_t bytes_per_sec) {
  if (bytes_per_sec < 0 || bytes_per_sec > kSpeedLimitMax) return Error(kSpeedLimitRange);
  auto st = app.NeedStore();
  if (!st.ok()) return st.take_error();
  KV_TRY((*st)->SetSetting(app.RootToken(), kSpeedLimitSetting, std::to_string(bytes_per_sec)));
  fetch::SetRateLimit(bytes_per_sec);
  return Ok();
}

int64_t GetSpeedLimit(App& /*app*/) { return fetch::RateLimit(); }

void RestoreDownloads(App& app) {
  auto* st = app.Store();
  if (st == nullptr) return;
  if (auto v = st->GetSetting(app.RootToken(), kMaxParallelSetting); v.ok() && !v->empty()) {
    int n = std::atoi(v->c_str());
    if (n >= 1 && n <= kMaxParallelLimit) app.Downloads().SetLimit(n);
  }
  if (auto v = st->GetSetting(app.RootToken(), kSpeedLimitSetting); v.ok() && !v->empty()) {
    int64_t n = std::atoll(v->c_str());
    if (n >= 0 && n <= kSpeedLimitMax) fetch::SetRateLimit(n);
  }
  auto rows = st->ListUnfinished(app.RootToken());
  if (!rows.ok()) return;
  const FileExtras extras = ReadFileSettings(app);  // the same for every restored download
  for (const auto& r : *rows) {
    if (app.Downloads().Get(r.id)) continue;
    app.Downloads().Add(DownloadEntry{.id = r.id,
                                      .url = r.url,
                                      .title = r.title,
                                      .format_id = r.format_id,
                                      .thumbnail = r.thumbnail,
                                      .platform = r.platform,
                                      .kind = r.kind,
                                      .profile_id = r.profile_id,
                                      .output_dir = r.output_dir,
                                      .state = r.paused ? "paused" : "interrupted",
                                      .status = r.paused ? "paused" : "interrupted",
                                      .progress = r.progress,
                                      .elapsed_ms = r.elapsed_ms,
                                      .peak_speed_bps = r.peak_speed_bps,
                                      .speed_samples = r.speed_samples,
                                      .created_at = r.created_at,
                                      .album = r.album,
                                      .track = r.track,
                                      .file_stem = r.file_stem,
                                      .extras = extras});
  }
  if (!rows->empty()) emitList(app);
}

std::string FindUnfinished(App& app, const std::string& link, const std::string& format_id,
                           const std::string& output_dir) {
  const std::string url = normalizeURL(link);
  std::string dir = output_dir;
  if (dir.empty()) {
    if (auto* st = app.Store()) {
      auto p = st->ActiveProfile(app.RootToken());
      if (p.ok()) dir = p->download_dir.empty() ? defaultDownloadDir() : p->download_dir;
    }
  }
  for (const auto& e : app.Downloads().List()) {
    if (e.url == url && e.format_id == format_id && e.output_dir == dir &&
        (e.state == "interrupted" || e.state == "paused")) {
      return e.id;
    }
  }
  return "";
}

}  // namespace korvel::app
