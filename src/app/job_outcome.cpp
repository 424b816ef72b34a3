/*
 * Turns a job's end into a history record and the page event that announces it. RecordOutcome
 * picks the case: canceled first, so a canceled job that also made a file still counts as
 * canceled; then a made file; otherwise the failure in the outcome. Both kinds of record start
 * from the same job fields, and the history write's failure never stops the event. The two helpers
 * reduce a done job's speed samples to a mean and a short graph.
 */
#include "app/job_outcome.h"

#include <algorithm>

#include "app/app.h"
#include "app/error_kind.h"
#include "store/store.h"

namespace korvel::app {

namespace {

// The samples a finished job's record keeps for the history's speed graph.
constexpr int kKeptSpeedSamples = 24;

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

void addHistory(App& app, store::HistoryItem item) {
  // The outcome event goes out whatever happens to the record.
  if (auto* st = app.Store()) IgnoreError(st->AddHistory({}, std::move(item)));
}

void recordDone(App& app, const JobInfo& job, const DoneFile& file, const JobOutcome& outcome) {
  auto rec = baseRecord(job);
  rec.id = store::NewID();
  rec.filename = file.filename;
  rec.filepath = file.filepath;
  rec.size_bytes = file.size_bytes;
  rec.status = "done";
  rec.duration_ms = outcome.duration_ms;
  rec.avg_speed_bps = meanInt64(outcome.speed_samples);
  rec.peak_speed_bps = outcome.peak_speed_bps;
  rec.speed_samples = downsampleInt64(outcome.speed_samples, kKeptSpeedSamples);
  // Copied before the record is moved into the history, since the event still needs the id.
  const std::string history_id = rec.id;
  addHistory(app, std::move(rec));
  app.host().Emit("dl:done", JobDone{.id = job.id, .history_id = history_id, .file = file});
}

// A failed job's record and event carry the kind of failure the page explains.
void recordFailure(App& app, const JobInfo& job, const Error& error) {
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

}  // namespace

void RecordOutcome(App& app, const JobInfo& job, const JobOutcome& outcome) {
  if (outcome.canceled) {
    app.host().Emit("dl:canceled", JobError{.id = job.id, .error = ""});
  } else if (outcome.file) {
    recordDone(app, job, *outcome.file, outcome);
  } else {
    recordFailure(app, job, outcome.error);
  }
}

// With 50 samples and n 24, step is 50/24 ≈ 2.08, so bucket 0 spans samples 0–1, bucket 1 spans
// 2–3, and bucket 23 spans 47–49; each bucket becomes its truncated integer mean. A list already
// no longer than n, or n of 0 or less, is returned as given.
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
  // Integer division truncates, so samples 3 and 4 give 3.
  return sum / static_cast<int64_t>(values.size());
}

}  // namespace korvel::app
