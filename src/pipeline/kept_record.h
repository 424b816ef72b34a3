#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/model.h"
#include "fetch/transfer_state.h"

namespace korvel::pipeline {

// What a kept job records beside its pieces: enough to go on without asking
// the service again, and to tell whether the pieces still fit.
struct KeptRecord {
  std::string url;
  std::string format_id;
  std::string title;
  std::string platform;
  Source source;
  fetch::TransferState transfer;
  Extraction facts;  // what the file carries besides its streams (no sources)
};

// The facts a kept job records, so that going on later writes the same file.
// FactsFrom is false when a member has the wrong type or is out of bounds
// (`facts` is then partly filled and of no use).
nlohmann::json FactsJson(const Extraction& facts);
bool FactsFrom(const nlohmann::json& j, Extraction& facts);

// Largest record text read back; anything longer is no record of ours.
inline constexpr size_t kMaxRecordBytes = 1 << 20;

// The record as stored: JSON (invalid UTF-8 replaced, never refused) with a
// "mac" member, its HMAC-SHA-256 under `key`.
std::string KeptRecordText(const KeptRecord& record, std::string_view key);

// The record in `text` when it is whole, signed under `key` and every field
// has its type and bounds; nullopt otherwise (the caller starts over). A
// record swapped in by someone who does not hold the key is refused.
std::optional<KeptRecord> ParseKeptRecord(const std::string& text, std::string_view key);

// The key that signs kept records. Set once at start-up from the data folder
// (LoadRecordKey); until then a key of this process alone, so records hold
// only within this run.
void SetRecordKey(std::string key);
std::string RecordKey();

// The key kept in `path` (32 random bytes, owner-only), made on first use.
Result<std::string> LoadRecordKey(const std::string& path);

}  // namespace korvel::pipeline
