/*
 * Decodes JSON text and reads members of decoded objects with strict type checks, plus a light
 * scanner that finds a member's raw text without decoding it. ParseJSON checks depth by counting
 * brackets before the full decode and, when the decode fails, runs the text through ErrorRecorder
 * only to get the message. The Read functions share one rule: absent or null is not an error, a
 * wrong type is, and on any error `out` keeps its old value.
 */
#include "extract/json_read.h"

#include <limits>

namespace korvel::extract {

using nlohmann::json;

namespace {

// Records the parser's complaint; builds nothing.
struct ErrorRecorder : nlohmann::json_sax<json> {
  // Set by parse_error to the parser's what() text; it stays empty if no error is reported.
  std::string message;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    message = ex.what();
    // Returning false stops the parse, so the message is the first complaint.
    return false;
  }
};

Error typeError(const char* key, const char* want, const json& got) {
  // type_name reports floats as "number", so they are named apart, giving "want integer, got
  // fractional number" for 7.5.
  std::string kind = got.is_number_float() ? "fractional number" : got.type_name();
  return Error(std::string("json: \"") + key + "\": want " + want + ", got " + kind);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index just past the string starting at text[i] == '"'.
size_t skipString(const std::string& text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  // An unterminated string runs to the end of the text.
  return text.size();
}

size_t skipValue(const std::string& text, size_t i) {
  if (i >= text.size()) return i;
  char c = text[i];
  if (c == '"') return skipString(text, i);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    while (i < text.size()) {
      char d = text[i];
      if (d == '"') {
        i = skipString(text, i);
        continue;
      }
      // Strings inside a container are skipped whole, so brackets within them are not counted;
      // brackets of either kind count the same.
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        --depth;
        if (depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !isSpace(text[i])) ++i;
  return i;
}

// Brackets counted outside strings; a text that is no JSON at all is left
// for the decoder to refuse.
bool nestsDeeperThan(const std::string& text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

size_t skipSpace(const std::string& text, size_t i) {
  while (i < text.size() && isSpace(text[i])) ++i;
  return i;
}

}  // namespace

Result<json> ParseJSON(const std::string& text, int max_depth) {
  if (nestsDeeperThan(text, max_depth)) {
    return Error("json: nested deeper than " + std::to_string(max_depth) + " levels");
  }
  json value = json::parse(text, nullptr, false);
  if (!value.is_discarded()) return value;
  ErrorRecorder recorder;
  // Strict mode makes trailing text after the value an error, and comments are not ignored, so
  // they are errors too.
  json::sax_parse(text, &recorder, nlohmann::detail::input_format_t::json, true, false);
  return Error(recorder.message.empty() ? "invalid JSON" : recorder.message);
}

Status ReadString(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_string()) return typeError(key, "string", *it);
  out = it->get_ref<const std::string&>();
  return Ok();
}

Status ReadInt64(const json& object, const char* key, int64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  // nlohmann counts unsigned values as integers too, so this branch takes only the signed ones.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return Ok();
  }
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    // Example: 9223372036854775808, one past the int64 maximum, is refused.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error(std::string("json: \"") + key + "\": number out of range for int64");
    }
    out = static_cast<int64_t>(v);
    return Ok();
  }
  return typeError(key, "integer", *it);
}

Result<const json*> ReadObject(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return static_cast<const json*>(nullptr);
  if (!it->is_object()) return typeError(key, "object", *it);
  // The pointer points into `object` and is valid only as long as `object` is.
  return &*it;
}

Result<const json*> ReadArray(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return static_cast<const json*>(nullptr);
  if (!it->is_array()) return typeError(key, "array", *it);
  return &*it;
}

Status ExpectObject(const json& value, const char* what) {
  if (value.is_object() || value.is_null()) return Ok();
  return Error(std::string("json: cannot read ") + value.type_name() + " as " + what);
}

std::optional<std::string> RawMember(const std::string& text, const std::string& key) {
  std::optional<std::string> found;
  size_t i = skipSpace(text, 0);
  // A leading UTF-8 byte order mark is skipped, together with whitespace on both sides of it.
  if (text.compare(i, 3, "\xEF\xBB\xBF") == 0) i = skipSpace(text, i + 3);
  if (i >= text.size() || text[i] != '{') return found;
  ++i;
  while (true) {
    i = skipSpace(text, i);
    if (i >= text.size() || text[i] != '"') return found;
    size_t keyEnd = skipString(text, i);
    // The key is decoded as a JSON string, so escaped keys are compared by their decoded text.
    json name = json::parse(text.substr(i, keyEnd - i), nullptr, false);
    i = skipSpace(text, keyEnd);
    if (i >= text.size() || text[i] != ':') return found;
    i = skipSpace(text, i + 1);
    size_t valueEnd = skipValue(text, i);
    // Example: in {"a":1,"b":[2,3]} the key "b" gives the text [2,3]; the scan carries on past a
    // match.
    if (name.is_string() && name.get_ref<const std::string&>() == key) found = text.substr(i, valueEnd - i);
    i = skipSpace(text, valueEnd);
    // Any break in the expected shape ends the scan and returns what was found so far.
    if (i >= text.size() || text[i] != ',') return found;
    ++i;
  }
}

}  // namespace korvel::extract
