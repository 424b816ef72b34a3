#pragma once

// Readers' shared helpers for the facts a file carries beside its streams:
// chapters from a description, upload dates, JSON values inside page text.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model.h"

namespace korvel::extract {

// Chapters from the timestamp lines of a description ("00:00 Вступление",
// "1:02:03 - Финал"). Only a list that starts at 0:00 and rises counts
// (a lone time or times in running text are not chapters); else empty.
std::vector<Chapter> ChaptersFromDescription(const std::string& description);

// "YYYY-MM-DD" from "2025-06-14T18:22:05", "20250614" or seconds since 1970
// (as text); empty when the text is none of these.
std::string UploadDate(const std::string& text);
std::string UploadDateFromEpoch(int64_t seconds);

// The JSON array, object or string that follows `"key":` first in `text` (a page or an answer
// that is not one clean document); nullopt when absent or not whole JSON.
std::optional<nlohmann::json> EmbeddedJSON(const std::string& text, const std::string& key);

// The same for a string value, decoded.
std::optional<std::string> EmbeddedJSONString(const std::string& text, const std::string& key);

// Member readers shared by the JSON answers: a member as text when it is a
// string, else empty; as a flag when it is a boolean, else false.
std::string StringMember(const nlohmann::json& object, const char* key);
bool BoolMember(const nlohmann::json& object, const char* key);

}  // namespace korvel::extract
