#pragma once

// How a job's end is kept and told: the history record it leaves and the
// event the page waits for. Downloads and conversions end through the same
// call, so their records and events cannot drift apart.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/model.h"

namespace korvel::app {

class App;

// What a job's history record repeats from the job itself.
struct JobInfo {
  std::string id;
  std::string profile_id;
  std::string url;
  std::string format_id;
  std::string kind;
  std::string title;
  std::string thumbnail;
  std::string platform;
  std::string album;  // the collection the video came from; empty for none
};

// How a job ended: canceled (by the user or the program closing), with a
// file made, or failed with `error`.
struct JobOutcome {
  bool canceled = false;
  std::optional<DoneFile> file;  // none: the job failed
  Error error;
  // Of a made file: the time spent making it and, for a download, every
  // speed reported on the way (a conversion has none).
  int64_t duration_ms = 0;
  std::vector<int64_t> speed_samples;
  int64_t peak_speed_bps = 0;
};

// Records the outcome in the history and announces it: "dl:done" with the
// record's id, or "dl:error" with the failure's kind and HTTP status. A
// canceled job leaves no record and is announced as "dl:canceled". The event
// goes out whatever happens to the record. Any thread may call it.
void RecordOutcome(App& app, const JobInfo& job, const JobOutcome& outcome);

// Reduces samples to at most n bucket means.
std::vector<int64_t> downsampleInt64(const std::vector<int64_t>& values, int n);
// Integer mean, 0 for none.
int64_t meanInt64(const std::vector<int64_t>& values);

}  // namespace korvel::app
