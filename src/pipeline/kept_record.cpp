/*
 * Writes a download's kept record (its link, format, title, platform, chosen source, transfer
 * state and extraction facts) as JSON signed with HMAC-SHA256, and reads it back. The signature is
 * checked before any member is read. ParseKeptRecord then checks each member's type and range
 * through the read helpers, rejecting the whole record on any mismatch. The key lives in one
 * process-wide holder guarded by a mutex. It is random at first use and can be replaced by
 * SetRecordKey, typically with the key LoadRecordKey reads from or creates at a path.
 */
#include "pipeline/kept_record.h"

#include <cmath>
#include <mutex>

#include "extract/json_read.h"
#include "platform/crypto.h"
#include "platform/file_io.h"

namespace korvel::pipeline {

namespace {

using json = nlohmann::json;

// The key is 32 random bytes, the size LoadRecordKey insists on reading back.
constexpr size_t kKeyBytes = 32;
// Records nest four levels (the facts' subtitle tracks); anything deeper is not one of ours.
constexpr int kMaxRecordDepth = 8;

json sourceJson(const Source& s) {
  return json{{"format_id", s.format_id}, {"kind", s.kind},       {"delivery", s.delivery}, {"url", s.url},
              {"height", s.height},       {"bitrate", s.bitrate}, {"codec", s.codec},       {"has_audio", s.has_audio}};
}

// A text member, or an error when it is there with another type.
bool readText(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // A missing member leaves `out` as it was and counts as success; only a member of the wrong type
  // fails.
  if (it == j.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readInt(const json& j, const char* key, int64_t& out, int64_t lo, int64_t hi) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_number_integer()) return false;
  // Large unsigned values are refused before conversion to int64_t, where they would otherwise
  // wrap to negatives and could pass the range check.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(hi)) return false;
  out = it->get<int64_t>();
  // For example, a height of 2000000 is beyond 1 << 20 (1048576), so the record is refused.
  return out >= lo && out <= hi;
}

bool readFlag(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool readSeconds(const json& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  // Beyond a year is no media length or chapter start.
  return std::isfinite(out) && out >= 0 && out <= 366.0 * 24 * 3600;
}

std::optional<Source> sourceFrom(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Source s;
  bool ok = readText(j, "format_id", s.format_id) && readText(j, "kind", s.kind) &&
            readText(j, "delivery", s.delivery) && readText(j, "url", s.url) && readText(j, "codec", s.codec) &&
            readInt(j, "height", s.height, 0, 1 << 20) && readInt(j, "bitrate", s.bitrate, 0, INT64_MAX) &&
            readFlag(j, "has_audio", s.has_audio);
  // The URL is required, and only the two delivery kinds named here are accepted.
  if (!ok || s.url.empty()) return std::nullopt;
  if (s.delivery != "progressive" && s.delivery != "hls") return std::nullopt;
  return s;
}

struct KeyHolder {
  std::mutex mu;
  std::string key;
};

KeyHolder& keyHolder() {
  // The holder is never deleted, so it stays usable even while the program exits.
  static KeyHolder* holder = [] {
    auto* h = new KeyHolder();
    unsigned char bytes[kKeyBytes];
    // If no random bytes can be had, the key stays empty until SetRecordKey or LoadRecordKey
    // supplies one; ParseKeptRecord refuses an empty key.
    if (platform::SecureRandom(bytes, sizeof bytes).ok()) h->key.assign(reinterpret_cast<char*>(bytes), sizeof bytes);
    return h;
  }();
  return *holder;
}

// The text the signature covers: the record without its "mac" member, as
// the writer dumped it (members in name order, invalid UTF-8 replaced), so
// reading it back and dumping it again gives the very same text.
std::string signedText(const json& record) { return record.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

json FactsJson(const Extraction& f) {
  json subs = json::array();
  for (const auto& s : f.subtitles) {
    subs.push_back({{"lang", s.lang}, {"label", s.label}, {"url", s.url}, {"automatic", s.automatic}});
  }
  json chapters = json::array();
  for (const auto& c : f.chapters) chapters.push_back({{"start", c.start}, {"title", c.title}});
  return {{"author", f.author}, {"upload_date", f.upload_date}, {"description", f.description},
          {"poster", f.poster}, {"language", f.language},       {"duration", f.duration},
          {"subtitles", subs},  {"chapters", chapters}};
}

bool FactsFrom(const json& j, Extraction& f) {
  if (!j.is_object()) return false;
  if (!readText(j, "author", f.author) || !readText(j, "upload_date", f.upload_date) ||
      !readText(j, "description", f.description) || !readText(j, "poster", f.poster) ||
      !readText(j, "language", f.language) || !readSeconds(j, "duration", f.duration)) {
    return false;
  }
  if (auto s = j.find("subtitles"); s != j.end()) {
    if (!s->is_array()) return false;
    // Tracks and chapters are appended to what `f` already holds. A bad entry fails the whole
    // read, leaving `f` partly filled.
    for (const auto& t : *s) {
      SubtitleTrack track;
      if (!t.is_object() || !readText(t, "lang", track.lang) || !readText(t, "label", track.label) ||
          !readText(t, "url", track.url) || !readFlag(t, "automatic", track.automatic)) {
        return false;
      }
      f.subtitles.push_back(std::move(track));
    }
  }
  if (auto c = j.find("chapters"); c != j.end()) {
    if (!c->is_array()) return false;
    for (const auto& t : *c) {
      Chapter chapter;
      if (!t.is_object() || !readSeconds(t, "start", chapter.start) || !readText(t, "title", chapter.title)) {
        return false;
      }
      f.chapters.push_back(std::move(chapter));
    }
  }
  return true;
}

std::string KeptRecordText(const KeptRecord& r, std::string_view key) {
  json j{{"url", r.url},
         {"format_id", r.format_id},
         {"title", r.title},
         {"platform", r.platform},
         {"source", sourceJson(r.source)},
         {"transfer", r.transfer},
         {"facts", FactsJson(r.facts)}};
  // The signature covers every member but "mac" itself, and the text returned is the same record
  // with the signature added.
  j["mac"] = platform::HmacSha256Hex(key, signedText(j));
  return signedText(j);
}

std::optional<KeptRecord> ParseKeptRecord(const std::string& text, std::string_view key) {
  // Oversized text and a bad nesting depth are refused before any member is trusted.
  if (text.size() > kMaxRecordBytes || key.empty()) return std::nullopt;
  auto parsed = extract::ParseJSON(text, kMaxRecordDepth);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  json& j = *parsed;
  auto mac = j.find("mac");
  if (mac == j.end() || !mac->is_string()) return std::nullopt;
  const std::string given = mac->get<std::string>();
  // The record is verified without its "mac" member, so the text hashed matches what the writer
  // signed.
  j.erase("mac");
  // The comparison takes the same time however many characters match. Nothing is read from the
  // record unless the signature checks out.
  if (!platform::ConstantTimeEqual(given, platform::HmacSha256Hex(key, signedText(j)))) return std::nullopt;
  KeptRecord k;
  if (!readText(j, "url", k.url) || !readText(j, "format_id", k.format_id) || !readText(j, "title", k.title) ||
      !readText(j, "platform", k.platform)) {
    return std::nullopt;
  }
  auto src = j.find("source");
  // A source is required; the transfer state and facts may be absent.
  if (src == j.end()) return std::nullopt;
  auto source = sourceFrom(*src);
  if (!source) return std::nullopt;
  k.source = std::move(*source);
  if (auto t = j.find("transfer"); t != j.end()) {
    auto state = fetch::ParseTransferState(*t);
    if (!state.ok()) return std::nullopt;
    k.transfer = std::move(state).value();
  }
  if (auto f = j.find("facts"); f != j.end() && !FactsFrom(*f, k.facts)) return std::nullopt;
  return k;
}

void SetRecordKey(std::string key) {
  // An empty key is ignored, so the current key stays in force.
  if (key.empty()) return;
  std::lock_guard lk(keyHolder().mu);
  keyHolder().key = std::move(key);
}

std::string RecordKey() {
  std::lock_guard lk(keyHolder().mu);
  return keyHolder().key;
}

Result<std::string> LoadRecordKey(const std::string& path) {
  auto readKey = [&path]() -> Result<std::string> {
    KV_ASSIGN_OR_RETURN(platform::File f, platform::File::OpenRead(path));
    std::string key(kKeyBytes, '\0');
    KV_ASSIGN_OR_RETURN(size_t n, f.Read(key.data(), key.size()));
    // A key file shorter than 32 bytes counts as unreadable, and a new key is made.
    if (n != kKeyBytes) return Error("record key " + path + ": too short");
    return key;
  };
  if (auto key = readKey(); key.ok()) return key;
  // Written whole under another name first, so no one ever reads half a key.
  unsigned char bytes[kKeyBytes];
  KV_TRY(platform::SecureRandom(bytes, sizeof bytes));
  const std::string fresh = path + ".new";
  {
    KV_ASSIGN_OR_RETURN(platform::File f, platform::File::Create(fresh));
    KV_TRY(f.Write(reinterpret_cast<const char*>(bytes), sizeof bytes));
    // The key is synced to disk before the rename makes it visible under `path`.
    KV_TRY(f.Sync());
  }
  KV_ASSIGN_OR_RETURN(bool placed, platform::RenameNoReplace(fresh, path));
  if (placed) return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
  // The rename never replaces a file, so when another process placed a key first, its key is read
  // and used instead.
  return readKey();  // another Korvel made one meanwhile
}

}  // namespace korvel::pipeline
