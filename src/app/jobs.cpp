#include "app/jobs.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/download_queue.h"
#include "app/error_kind.h"
#include "app/normalize.h"
#include "app/paths.h"
#include "core/formats.h"
#include "fetch/rate_limit.h"
#include "pipeline/download.h"
#include "pipeline/file_facts.h"
#include "pipeline/finish.h"
#include "pipeline/naming.h"
#include "platform/file_io.h"
#include "platform/fs_path.h"
#include "platform/process.h"
#include "store/store.h"
#include "tools/ffmpeg.h"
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
// A download of the list also keeps its entry up to date and, now and then,
// its stored record, so that a crash loses little of its statistics.
class JobRelay {
 public:
  JobRelay(App& app, std::string id) : app_(app), id_(std::move(id)) {}
  // Goes on with the statistics of earlier runs of the same job.
  JobRelay(App& app, const DownloadEntry& entry)
      : app_(app),
        id_(entry.id),
        listed_(true),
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

  // Read after the pipeline has returned.
  std::optional<Event> result() const { return result_; }
  // The failure the pipeline reported, if any (an empty message for none).
  const Error& error() const { return error_; }
  const std::vector<int64_t>& samples() const { return samples_; }
  int64_t peak() const { return peak_; }
  // Transfer time of every run so far, this one up to now.
  int64_t elapsedMs() const {
    return elapsed_before_ +
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - run_start_).count();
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
    if (!listed_) return;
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
  bool listed_ = false;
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

struct JobInfo {
  std::string id;
  std::string profile_id;
  std::string url;
  std::string format_id;
  std::string kind;
  std::string title;
  std::string thumbnail;
  std::string platform;
  std::string album;
};

store::HistoryItem baseRecord(const JobInfo& job) {
  return store::HistoryItem{.profile_id = job.profile_id,
                            .url = job.url,
                            .title = job.title,
                            .platform = job.platform,
                            .format_id = job.format_id,
                            .kind = job.kind,
                            .thumbnail = job.thumbnail,
                            .collection = job.album};
}

int64_t elapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

void addHistory(App& app, store::HistoryItem item) {
  // The outcome event goes out whatever happens to the record.
  if (auto* st = app.Store()) IgnoreError(st->AddHistory({}, std::move(item)));
}

// Records a failed job and tells the page, with the kind of failure it explains.
void sendFailure(App& app, const JobInfo& job, const Error& error) {
  const std::string kind = ErrorKindOf(error);
  const int status = error.http_status();
  auto rec = baseRecord(job);
  rec.status = "failed";
  rec.error = error.message();
  rec.error_kind = kind;
  rec.error_status = status;
  addHistory(app, std::move(rec));
  app.host().Emit("dl:error", JobError{.id = job.id, .error = error.message(), .kind = kind, .status = status});
}

void sendFinal(App& app, const JobInfo& job, const CancelToken& token, const JobRelay& relay, int64_t duration_ms) {
  if (token.Done()) {
    app.host().Emit("dl:canceled", JobError{.id = job.id, .error = ""});
    return;
  }
  if (auto result = relay.result()) {
    auto rec = baseRecord(job);
    rec.id = store::NewID();
    rec.filename = result->filename;
    rec.filepath = result->path;
    rec.size_bytes = result->size_bytes;
    rec.status = "done";
    rec.duration_ms = duration_ms;
    rec.avg_speed_bps = meanInt64(relay.samples());
    rec.peak_speed_bps = relay.peak();
    rec.speed_samples = downsampleInt64(relay.samples(), 24);
    std::string history_id = rec.id;
    addHistory(app, std::move(rec));
    app.host().Emit("dl:done", JobDone{.id = job.id,
                                       .history_id = history_id,
                                       .file = DoneFile{.filename = result->filename,
                                                        .filepath = result->path,
                                                        .size_bytes = result->size_bytes,
                                                        .mime = result->mime}});
    return;
  }
  sendFailure(app, job, relay.error().message().empty() ? Error(kNoFileFromEngine) : relay.error());
}

// The output folder (the given one, else the active profile's), created. Also gives the profile.
Result<std::pair<store::Profile, std::string>> outputFolder(App& app, store::Store& st, const std::string& given) {
  auto profile = st.ActiveProfile(app.RootToken());
  if (!profile.ok()) return profile.take_error();
  std::string dir = !given.empty()                  ? given
                    : profile->download_dir.empty() ? defaultDownloadDir()
                                                    : profile->download_dir;
  KV_TRY(ensureDir(dir));
  return std::make_pair(*profile, dir);
}

// A job whose worker could not start: out of the table, refused to the caller.
Error dropJob(App& app, const std::string& id, const CancelToken& token, const Error& why) {
  token.Cancel();
  app.RemoveJob(id);
  return why;
}

}  // namespace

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
  const JobInfo job = infoOf(entry);
  // A pause that came after the file was made leaves the file made.
  const bool stopped = token.Done() && !(why == StopReason::Pause && relay.result());
  // The network went away and the retries ran out: the job waits, with its
  // pieces, to be resumed like one a closed program left.
  const bool link_lost = !stopped && !relay.result() && linkLost(relay.error());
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
  sendFinal(app, job, stopped ? token : CancelToken(), relay, relay.elapsedMs());
  app.RemoveJob(entry.id);
  emitList(app);
  pump(app);
}

}  // namespace

Result<std::string> StartDownloadTo(App& app, const std::string& link, const std::string& format_id,
                                    const std::string& title, const std::string& thumbnail, const std::string& platform,
                                    const std::string& output_dir, const CollectionPlace& place,
                                    const DownloadChoices& choices) {
  auto st = app.NeedStore();
  if (!st.ok()) return st.take_error();
  std::string url = normalizeURL(link);
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    return Error(kUnrecognisedLink, ErrorKind::Unsupported);
  }
  if (FindFormat(format_id) == nullptr) return Error(UnknownFormatText(format_id));
  if (!ffmpegFound()) return Error(kNoFFmpeg, ErrorKind::ToolMissing).WithTool("ffmpeg");
  auto folder = outputFolder(app, **st, output_dir);
  if (!folder.ok()) return folder.take_error();
  auto& [profile, dir] = *folder;

  DownloadEntry e{.id = store::NewID(),
                  .url = url,
                  .title = title,
                  .format_id = format_id,
                  .thumbnail = thumbnail,
                  .platform = platform,
                  .kind = FormatKind(format_id),
                  .profile_id = profile.id,
                  .output_dir = dir,
                  .state = "queued",
                  .status = "queued",
                  .created_at = store::now(),
                  .album = place.album,
                  .track = place.track,
                  .file_stem = place.file_stem,
                  .extras = ExtrasFor(app, choices)};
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
  app.host().Emit("dl:canceled", JobError{.id = c.entry.id, .error = ""});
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

namespace {

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

// Candidate names tried before a conversion gives up on finding one that is not its source.
constexpr int kNameAttempts = 100;

// "<title> <quality>", cleaned into a path in `dir`. A name that would land
// on the source itself gets a number after the label, so the source is never
// overwritten. The title is cut before the label and number are added, so a
// long title cannot make every candidate the same name.
Result<std::string> conversionPath(const CancelToken& token, const std::string& dir, const std::string& source,
                                   const std::string& title, const std::string& format_id, bool audio) {
  const std::string name = blank(title) ? std::string("korvel") : title;
  const std::string tag = qualityTag(format_id);
  const char* ext = audio ? "mp3" : "mp4";
  for (int n = 1; n <= kNameAttempts; ++n) {
    if (token.Done()) return token.ErrOrCanceled();
    std::string label = n == 1 ? tag : tag + " " + std::to_string(n);
    std::string path = platform::Utf8FromPath(platform::PathFromUtf8(dir) /
                                              platform::PathFromUtf8(pipeline::TaggedFilename(name, label, ext)));
    if (!sameFile(path, source)) return path;
  }
  return Error("не удалось подобрать имя файла, отличное от исходного");
}

void runConvert(App& app, const JobInfo& job, const CancelToken& token, const std::string& dir,
                const std::string& source) {
  const bool audio = job.kind == "audio";
  auto target = conversionPath(token, dir, source, job.title, job.format_id, audio);
  app.host().Emit("dl:state", JobState{.id = job.id, .status = "muxing", .progress = 40, .speed_bps = 0});
  const std::string out = target.ok() ? *target : std::string();
  auto start = std::chrono::steady_clock::now();
  // A name that cannot be found fails the job like a failed FFmpeg run.
  Status st = target.ok() ? Ok() : Status(target.error());
  // FFmpeg writes in a folder of this job alone, so nothing placed in a
  // shared folder can redirect its output; the file then takes a free name.
  const std::string work_dir = pipeline::JobFolder(dir, job.id);
  std::string written = out;
  if (st.ok()) st = platform::MakePrivateFolder(work_dir);
  if (st.ok()) {
    const std::string tmp =
        platform::Utf8FromPath(platform::PathFromUtf8(work_dir) / (audio ? "finished.mp3" : "finished.mp4"));
    auto made = pipeline::WriteNew(token, tmp, out, [&](const std::string& t) {
      return pipeline::ConvertKeepingFacts(token, source, t, audio, static_cast<int>(FormatBitrate(job.format_id)),
                                           static_cast<int>(FormatHeight(job.format_id)),
                                           platform::Utf8FromPath(platform::PathFromUtf8(work_dir) / "extras"));
    });
    if (made.ok()) {
      written = *made;
    } else {
      st = made.take_error();
    }
    pipeline::RemoveJobPieces(dir, job.id);
  }
  if (token.Done()) {
    app.host().Emit("dl:canceled", JobError{.id = job.id, .error = ""});
    return;
  }
  if (!st.ok()) {
    sendFailure(app, job, st.error());
    return;
  }
  auto size = pipeline::Size(written);
  auto rec = baseRecord(job);
  rec.id = store::NewID();
  rec.filename = platform::Utf8FromPath(platform::PathFromUtf8(written).filename());
  rec.filepath = written;
  rec.size_bytes = size.ok() ? *size : 0;
  rec.status = "done";
  rec.duration_ms = elapsedMs(start);
  std::string history_id = rec.id;
  DoneFile file{rec.filename, written, rec.size_bytes, audio ? "audio/mpeg" : "video/mp4"};
  addHistory(app, std::move(rec));
  app.host().Emit("dl:done", JobDone{.id = job.id, .history_id = history_id, .file = file});
}

}  // namespace

Result<std::string> ConvertLocal(App& app, const std::string& source, const std::string& format_id,
                                 const std::string& title, const std::string& link, const std::string& thumbnail,
                                 const std::string& platform, const std::string& output_dir) {
  auto st = app.NeedStore();
  if (!st.ok()) return st.take_error();
  struct stat info {};
  if (source.empty() || ::stat(source.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return Error(kSourceNotFound);
  if (FindFormat(format_id) == nullptr) return Error(UnknownFormatText(format_id));
  auto folder = outputFolder(app, **st, output_dir);
  if (!folder.ok()) return folder.take_error();
  auto& [profile, dir] = *folder;
  JobInfo job{store::NewID(), profile.id, link, format_id, FormatKind(format_id), title, thumbnail, platform};
  CancelToken token = CancelToken::WithCancel({});
  if (!app.AddJob(job.id, token)) return Error("приложение закрывается");
  Status started = app.StartWorker([&app, job, token, dir = dir, source] {
    if (auto escaped = RunCatching([&] { runConvert(app, job, token, dir, source); })) {
      app.host().Emit("dl:error", JobError{.id = job.id, .error = escaped->message(), .kind = ErrorKindOf(*escaped)});
    }
    token.Cancel();
    app.RemoveJob(job.id);
  });
  if (!started.ok()) return dropJob(app, job.id, token, started.error());
  return job.id;
}

std::vector<int64_t> downsampleInt64(const std::vector<int64_t>& values, int n) {
  if (n <= 0 || values.size() <= static_cast<size_t>(n)) return values;
  std::vector<int64_t> out;
  const double step = static_cast<double>(values.size()) / n;
  for (int i = 0; i < n; ++i) {
    auto start = static_cast<size_t>(i * step);
    auto end = std::min(static_cast<size_t>((i + 1) * step), values.size());
    if (start >= end) continue;
    int64_t sum = 0;
    for (size_t k = start; k < end; ++k) sum += values[k];
    out.push_back(sum / static_cast<int64_t>(end - start));
  }
  return out;
}

int64_t meanInt64(const std::vector<int64_t>& values) {
  if (values.empty()) return 0;
  int64_t sum = 0;
  for (auto v : values) sum += v;
  return sum / static_cast<int64_t>(values.size());
}

}  // namespace korvel::app
