#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace korvel::fetch {

// How far a stopped transfer got, so that it can go on from there later,
// also in another process.
struct TransferState {
  std::string way;  // "ranged", "single" or "hls"; empty: nothing on disk yet
  // The version of the object (ranged and single): later answers must match.
  int64_t size = -1;
  std::string etag;
  std::string last_modified;
  // ranged: the byte ranges [from, to) not yet written, in file order.
  std::vector<std::pair<int64_t, int64_t>> missing;
  // single: the bytes written from the start.
  int64_t written = 0;
  // hls: the playlist's segment count and how many segments (and bytes,
  // the init segment included) the joined file holds.
  int64_t segments = 0;
  int64_t joined = 0;
  int64_t joined_bytes = 0;
  // hls: segments begun but not whole, as (index, bytes synced to their
  // ".part" file); they go on from there with a range request.
  std::vector<std::pair<int64_t, int64_t>> partial;
  bool operator==(const TransferState&) const = default;
};

// A transfer that keeps its pieces: it goes on from `from`, hands every new
// state to `save` once the bytes it names are on the disk, and leaves its
// pieces in place when it is cancelled (or fails) rather than removing them.
struct Resume {
  TransferState from;
  std::function<void(const TransferState&)> save;
};

void to_json(nlohmann::json& j, const TransferState& s);
void from_json(const nlohmann::json& j, TransferState& s);

// A state read back from a record that may be damaged or hostile: every
// field of the right type and within its bounds (ranges inside the file, no
// more joined segments than there are), the missing ranges in order and
// merged. An error means the record is of no use: start over.
Result<TransferState> ParseTransferState(const nlohmann::json& j);

// Ranges [from, to) sorted, overlapping and touching ones merged, then the
// closest neighbours joined (the gap between them fetched again) until at
// most `max_count` remain: one stream per range, never more than asked.
std::vector<std::pair<int64_t, int64_t>> MergeRanges(std::vector<std::pair<int64_t, int64_t>> ranges, int max_count);

// Replaces the file at `path` with `text` so that a crash leaves either the
// old or the new content: a temporary file written and synced, renamed over
// `path`, then the folder synced.
Status WriteFileAtomic(const std::string& path, const std::string& text);

}  // namespace korvel::fetch
