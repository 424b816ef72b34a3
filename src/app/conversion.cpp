#include "app/conversion.h"

#include <chrono>
#include <filesystem>

#include "app/app.h"
#include "app/error_kind.h"
#include "app/job_outcome.h"
#include "app/jobs.h"
#include "core/formats.h"
#include "core/text.h"
#include "pipeline/download.h"
#include "pipeline/file_facts.h"
#include "pipeline/finish.h"
#include "pipeline/naming.h"
#include "platform/file_io.h"
#include "platform/fs_path.h"
#include "store/store.h"

namespace korvel::app {

namespace {

namespace fs = std::filesystem;

// Both name one existing file (links followed).
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(platform::PathFromUtf8(a), platform::PathFromUtf8(b), ec) && !ec;
}

int64_t elapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Candidate names tried before a conversion gives up on finding one that is not its source.
constexpr int kNameAttempts = 100;

// "<title> <quality>", cleaned into a path in `dir`. A name that would land
// on the source itself gets a number after the label, so the source is never
// overwritten. The title is cut before the label and number are added, so a
// long title cannot make every candidate the same name.
Result<std::string> conversionPath(const CancelToken& token, const std::string& dir, const std::string& source,
                                   const std::string& title, const std::string& format_id, bool audio) {
  const std::string name = IsBlank(title) ? std::string("korvel") : title;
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
  if (token.Done()) return RecordOutcome(app, job, {.canceled = true});
  if (!st.ok()) return RecordOutcome(app, job, {.error = st.error()});
  auto size = pipeline::Size(written);
  RecordOutcome(app, job,
                {.file = DoneFile{.filename = platform::Utf8FromPath(platform::PathFromUtf8(written).filename()),
                                  .filepath = written,
                                  .size_bytes = size.ok() ? *size : 0,
                                  .mime = audio ? "audio/mpeg" : "video/mp4"},
                 .duration_ms = elapsedMs(start)});
}

}  // namespace

Result<std::string> ConvertLocal(App& app, const std::string& source, const std::string& format_id,
                                 const std::string& title, const std::string& link, const std::string& thumbnail,
                                 const std::string& platform, const std::string& output_dir) {
  if (auto st = app.NeedStore(); !st.ok()) return st.take_error();
  std::error_code ec;
  const fs::file_status found = source.empty() ? fs::file_status() : fs::status(platform::PathFromUtf8(source), ec);
  if (!fs::exists(found) || fs::is_directory(found)) return Error(kSourceNotFound);
  if (FindFormat(format_id) == nullptr) return Error(UnknownFormatText(format_id));
  KV_ASSIGN_OR_RETURN(OutputPlace place, OutputFolder(app, output_dir));
  JobInfo job{store::NewID(), place.profile_id, link, format_id, FormatKind(format_id), title, thumbnail, platform};
  CancelToken token = CancelToken::WithCancel({});
  if (!app.AddJob(job.id, token)) return Error("приложение закрывается");
  Status started = app.StartWorker([&app, job, token, dir = place.folder, source] {
    // Announced only: the run may have recorded its outcome before it threw.
    if (auto escaped = RunCatching([&] { runConvert(app, job, token, dir, source); })) {
      app.host().Emit("dl:error", JobError{.id = job.id, .error = escaped->message(), .kind = ErrorKindOf(*escaped)});
    }
    token.Cancel();
    app.RemoveJob(job.id);
  });
  if (!started.ok()) {  // out of the job table; the caller hears why
    token.Cancel();
    app.RemoveJob(job.id);
    return started.take_error();
  }
  return job.id;
}

}  // namespace korvel::app
