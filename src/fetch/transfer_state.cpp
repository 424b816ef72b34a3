/*
 * Converts a TransferState to and from JSON, checks a record read back before a resumed transfer
 * relies on it, merges byte ranges, and writes a record file atomically. ParseTransferState reads
 * the record through from_json, rejects any field out of bounds, and then passes the missing
 * ranges through MergeRanges. WriteFileAtomic is how such a record is expected to reach the disk.
 */
#include "fetch/transfer_state.h"

#include <algorithm>
#include <filesystem>

#include "platform/file_io.h"
#include "platform/fs_path.h"

namespace korvel::fetch {

void to_json(nlohmann::json& j, const TransferState& s) {
  j = nlohmann::json{{"way", s.way},
                     {"size", s.size},
                     {"etag", s.etag},
                     {"last_modified", s.last_modified},
                     {"missing", s.missing},
                     {"written", s.written},
                     {"segments", s.segments},
                     {"joined", s.joined},
                     {"joined_bytes", s.joined_bytes},
                     {"partial", s.partial}};
}

// A missing key takes its default (size -1, empty lists, zero counts), so a partial record still
// reads. A key of the wrong type throws instead, and ParseTransferState turns that into an error.
void from_json(const nlohmann::json& j, TransferState& s) {
  s.way = j.value("way", "");
  s.size = j.value("size", int64_t{-1});
  s.etag = j.value("etag", "");
  s.last_modified = j.value("last_modified", "");
  s.missing = j.value("missing", std::vector<std::pair<int64_t, int64_t>>{});
  s.written = j.value("written", int64_t{0});
  s.segments = j.value("segments", int64_t{0});
  s.joined = j.value("joined", int64_t{0});
  s.joined_bytes = j.value("joined_bytes", int64_t{0});
  s.partial = j.value("partial", std::vector<std::pair<int64_t, int64_t>>{});
}

Result<TransferState> ParseTransferState(const nlohmann::json& j) {
  if (!j.is_object()) return Error("transfer state: not an object");
  TransferState s;
  try {
    j.get_to(s);
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("transfer state: ") + e.what());
  }
  auto bad = [](const char* why) { return Error(std::string("transfer state: ") + why); };
  // An empty way is accepted: a record made before anything reached the disk.
  if (s.way != "" && s.way != "ranged" && s.way != "single" && s.way != "hls") return bad("unknown way");
  if (s.size < -1) return bad("size");
  if (s.written < 0 || (s.size >= 0 && s.written > s.size)) return bad("written");
  if (s.segments < 0 || s.joined < 0 || s.joined > s.segments || s.joined_bytes < 0) return bad("segments");
  if (s.way == "ranged" && s.size <= 0) return bad("size");
  for (const auto& [a, b] : s.missing) {
    // With size -1, every range fails the b > s.size check, so missing ranges are only accepted
    // for an object of known size.
    if (a < 0 || a >= b || b > s.size) return bad("missing range");
  }
  // Counted before the move: the order in which arguments are evaluated is
  // the compiler's, and clang moves the list out first.
  const int recorded = static_cast<int>(std::min<size_t>(s.missing.size(), INT32_MAX));
  // Merging never yields more ranges than it was given, so with the recorded count as the limit no
  // gap is ever joined. Here it only sorts and merges overlapping or touching ranges.
  s.missing = MergeRanges(std::move(s.missing), recorded);
  return s;
}

std::vector<std::pair<int64_t, int64_t>> MergeRanges(std::vector<std::pair<int64_t, int64_t>> ranges, int max_count) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& r : ranges) {
    if (!out.empty() && r.first <= out.back().second) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  // With zero or a negative count allowed, at least one range is kept, which also covers an empty
  // input.
  if (max_count < 1) max_count = 1;
  while (out.size() > static_cast<size_t>(max_count)) {
    // Join the two ranges with the smallest gap: the fewest bytes fetched twice.
    size_t best = 0;
    // For example, [0,10),[15,20),[100,200) with a max of 2: the gaps are 5 and 80, so best stays
    // 0 and the result is [0,20),[100,200).
    for (size_t i = 1; i + 1 < out.size(); ++i) {
      if (out[i + 1].first - out[i].second < out[best + 1].first - out[best].second) best = i;
    }
    out[best].second = out[best + 1].second;
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  return out;
}

Status WriteFileAtomic(const std::string& path, const std::string& text) {
  // The temporary file sits beside `path`, so the rename stays inside one folder.
  const std::string tmp = path + ".tmp";
  {
    KV_ASSIGN_OR_RETURN(platform::File f, platform::File::Create(tmp));
    KV_TRY(f.Write(text.data(), text.size()));
    KV_TRY(f.Sync());
  }
  KV_TRY(platform::RenameReplacing(tmp, path));
  // The rename itself is durable only once the folder is; the record stands
  // either way.
  std::string dir = platform::Utf8FromPath(platform::PathFromUtf8(path).parent_path());
  IgnoreError(platform::SyncFolder(dir.empty() ? "." : dir));
  return Ok();
}

}  // namespace korvel::fetch
