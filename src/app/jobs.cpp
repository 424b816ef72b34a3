#include "app/jobs.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/error_kind.h"
#include "app/normalize.h"
#include "app/paths.h"
#include "pipeline/finish.h"
#include "pipeline/naming.h"
#include "store/store.h"
#include "tools/ffmpeg.h"

namespace korvel::app {

namespace {

using json = nlohmann::json;

// Collects what the pipeline reports for one job. The relay may be entered
// from several transfer threads at once; the statistics are kept under a lock.
class JobRelay {
 public:
  JobRelay(App& app, std::string id) : app_(app), id_(std::move(id)) {}

  void operator()(const Event& ev) {
    if (ev.type == "status") {
      send(ev.stage.empty() ? "downloading" : ev.stage, 0, 0);
    } else if (ev.type == "progress") {
      if (ev.speed_bps > 0) {
        std::lock_guard lk(mu_);
        samples_.push_back(ev.speed_bps);
        peak_ = std::max(peak_, ev.speed_bps);
      }
      send("downloading", ev.progress, ev.speed_bps);
    } else if (ev.type == "done") {
      std::lock_guard lk(mu_);
      result_ = ev;
    } else if (ev.type == "error") {
      std::lock_guard lk(mu_);
      error_ = ev.message;
    }
  }

  // Read after the pipeline has returned.
  std::optional<Event> result() const { return result_; }
  const std::string& error() const { return error_; }
  const std::vector<int64_t>& samples() const { return samples_; }
  int64_t peak() const { return peak_; }

 private:
  void send(const std::string& status, int64_t progress, int64_t speed) {
    app_.host().Emit("dl:state", JobState{.id = id_, .status = status, .progress = progress, .speed_bps = speed});
  }

  App& app_;
  std::string id_;
  std::mutex mu_;
  std::vector<int64_t> samples_;
  int64_t peak_ = 0;
  std::optional<Event> result_;
  std::string error_;
};

struct JobInfo {
  std::string id;
  std::string profile_id;
  std::string url;
  std::string format_id;
  std::string kind;
  std::string title;
  std::string thumbnail;
  std::string platform;
};

store::HistoryItem baseRecord(const JobInfo& job) {
  return store::HistoryItem{.profile_id = job.profile_id,
                            .url = job.url,
                            .title = job.title,
                            .platform = job.platform,
                            .format_id = job.format_id,
                            .kind = job.kind,
                            .thumbnail = job.thumbnail};
}

int64_t elapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

void addHistory(App& app, store::HistoryItem item) {
  // The outcome event goes out whatever happens to the record.
  if (auto* st = app.Store()) IgnoreError(st->AddHistory({}, std::move(item)));
}

void sendFinal(App& app, const JobInfo& job, const CancelToken& token, const JobRelay& relay,
               std::chrono::steady_clock::time_point start) {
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
    rec.duration_ms = elapsedMs(start);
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
  std::string message = relay.error().empty() ? kNoFileFromEngine : relay.error();
  auto rec = baseRecord(job);
  rec.status = "failed";
  rec.error = message;
  addHistory(app, std::move(rec));
  app.host().Emit("dl:error", JobError{.id = job.id, .error = message, .kind = ErrorKindOf(message)});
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
                                  const std::string& title, const std::string& thumbnail, const std::string& platform) {
  return StartDownloadTo(app, link, format_id, title, thumbnail, platform, "");
}

Result<std::string> StartDownloadTo(App& app, const std::string& link, const std::string& format_id,
                                    const std::string& title, const std::string& thumbnail, const std::string& platform,
                                    const std::string& output_dir) {
  auto st = app.NeedStore();
  if (!st.ok()) return st.take_error();
  std::string url = normalizeURL(link);
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return Error(kUnrecognisedLink);
  auto folder = outputFolder(app, **st, output_dir);
  if (!folder.ok()) return folder.take_error();
  auto& [profile, dir] = *folder;

  JobInfo job{store::NewID(), profile.id, url, format_id, FormatKind(format_id), title, thumbnail, platform};
  CancelToken token = CancelToken::WithCancel({});
  if (!app.AddJob(job.id, token)) return Error("приложение закрывается");
  DownloadRequest req{
      .job_id = job.id, .url = url, .format_id = format_id, .kind = job.kind, .output_dir = dir, .streams = 8};
  DownloadRunner runner = app.Runner();
  Status started = app.StartWorker([&app, job, token, req, runner] {
    auto start = std::chrono::steady_clock::now();
    JobRelay relay(app, job.id);
    runner(token, req, 8, [&relay](Event ev) { relay(ev); });
    sendFinal(app, job, token, relay, start);
    token.Cancel();
    app.RemoveJob(job.id);
  });
  if (!started.ok()) return dropJob(app, job.id, token, started.error());
  return job.id;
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
    std::string path = (std::filesystem::path(dir) / pipeline::TaggedFilename(name, label, ext)).string();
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
  if (st.ok()) {
    st = pipeline::WriteReplacing(token, out, job.id, [&](const std::string& tmp) {
      if (audio) {
        int64_t kbps = FormatBitrate(job.format_id);
        return tools::ffmpeg::ExtractMP3(token, source, tmp, static_cast<int>(kbps > 0 ? kbps : 192));
      }
      return tools::ffmpeg::Downscale(token, source, tmp, static_cast<int>(FormatHeight(job.format_id)));
    });
  }
  if (token.Done()) {
    app.host().Emit("dl:canceled", JobError{.id = job.id, .error = ""});
    return;
  }
  if (!st.ok()) {
    auto rec = baseRecord(job);
    rec.status = "failed";
    rec.error = st.error().message();
    addHistory(app, std::move(rec));
    app.host().Emit("dl:error",
                    JobError{.id = job.id, .error = st.error().message(), .kind = ErrorKindOf(st.error().message())});
    return;
  }
  auto size = pipeline::Size(out);
  auto rec = baseRecord(job);
  rec.id = store::NewID();
  rec.filename = std::filesystem::path(out).filename().string();
  rec.filepath = out;
  rec.size_bytes = size.ok() ? *size : 0;
  rec.status = "done";
  rec.duration_ms = elapsedMs(start);
  std::string history_id = rec.id;
  DoneFile file{rec.filename, out, rec.size_bytes, audio ? "audio/mpeg" : "video/mp4"};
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
  auto folder = outputFolder(app, **st, output_dir);
  if (!folder.ok()) return folder.take_error();
  auto& [profile, dir] = *folder;
  JobInfo job{store::NewID(), profile.id, link, format_id, FormatKind(format_id), title, thumbnail, platform};
  CancelToken token = CancelToken::WithCancel({});
  if (!app.AddJob(job.id, token)) return Error("приложение закрывается");
  Status started = app.StartWorker([&app, job, token, dir = dir, source] {
    runConvert(app, job, token, dir, source);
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
