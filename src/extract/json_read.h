#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace korvel::extract {

// Deepest nesting of arrays and objects ParseJSON takes. Services answer
// with a few levels; a deep one only costs memory (a value per bracket).
inline constexpr int kMaxJSONDepth = 64;

// Parses JSON text without throwing; the error names what went wrong.
// Text nested deeper than `max_depth` is refused before it is decoded.
Result<nlohmann::json> ParseJSON(const std::string& text, int max_depth = kMaxJSONDepth);

// Typed reads of one member of a decoded object, strict about types the way
// a typed record decoder is: an absent member or null leaves `out` unchanged,
// a member of another type is an error ("duration": 7.5 for an integer).
Status ReadString(const nlohmann::json& object, const char* key, std::string& out);
Status ReadInt64(const nlohmann::json& object, const char* key, int64_t& out);
// The member when it is an object; nullptr when absent or null; error otherwise.
Result<const nlohmann::json*> ReadObject(const nlohmann::json& object, const char* key);
// The member when it is an array; nullptr when absent or null; error otherwise.
Result<const nlohmann::json*> ReadArray(const nlohmann::json& object, const char* key);
// The whole document must be an object (or null, read as an empty object).
Status ExpectObject(const nlohmann::json& value, const char* what);

// The raw text of a top-level member of a JSON object text (the last one when
// the key repeats), exactly as written; nullopt when absent. `text` must
// already be known to be valid JSON.
std::optional<std::string> RawMember(const std::string& text, const std::string& key);

}  // namespace korvel::extract
