#include "pipeline/naming.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include <re2/re2.h>

#include "core/text.h"
#include "platform/folder.h"
#include "platform/fs_path.h"

namespace korvel::pipeline {

namespace {

const RE2& sanitizePattern() {
  static const RE2 re("[^\\p{L}\\p{N}\\-_. ]+");
  return re;
}

// Keeps the first `limit` UTF-8 code points.
std::string firstCodePoints(const std::string& s, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == limit) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

// Bytes that are not well-formed UTF-8 are neither letters nor numbers; RE2
// would not match them, so they are dropped here.
std::string dropInvalidUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && len == 4) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      ++i;
    }
  }
  return out;
}

// Bytes left for a stem when `taken` bytes of the name are spoken for.
size_t roomFor(size_t taken) { return taken < kMaxNameBytes ? kMaxNameBytes - taken : 0; }

size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

namespace {

// Keeps the longest prefix of at most `limit` bytes that ends on a code point boundary.
std::string firstBytes(const std::string& s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Windows keeps these names for devices, whatever follows their first dot
// ("NUL.mp4" and "con.tar.gz" too): such a file cannot be made there, and a
// file saved elsewhere under one could not be copied there.
bool deviceNameOnWindows(const std::string& stem) {
  static const std::set<std::string, std::less<>> devices = {
      "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
      "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  return devices.count(ToLowerASCII(TrimASCIISpace(stem.substr(0, stem.find('.'))))) > 0;
}

}  // namespace

std::string CleanStem(const std::string& title, size_t max_bytes) {
  std::string stem = dropInvalidUtf8(title);
  RE2::GlobalReplace(&stem, sanitizePattern(), "");
  stem = TrimASCIISpace(stem);
  std::string collapsed;
  bool pendingSpace = false;
  for (char c : stem) {
    if (IsASCIISpace(c)) {
      pendingSpace = true;
      continue;
    }
    if (pendingSpace && !collapsed.empty()) collapsed += ' ';
    pendingSpace = false;
    collapsed += c;
  }
  if (codePoints(collapsed) > 100) collapsed = TrimASCIISpace(firstCodePoints(collapsed, 100));
  if (deviceNameOnWindows(collapsed)) collapsed.insert(std::min(collapsed.find('.'), collapsed.size()), "_");
  // 100 code points of many scripts take 300 or 400 bytes, past what Linux allows.
  if (collapsed.size() > max_bytes) collapsed = TrimASCIISpace(firstBytes(collapsed, max_bytes));
  return collapsed;
}

std::string SafeFilename(const std::string& title, const std::string& ext) {
  std::string stem = CleanStem(title, roomFor(ext.size() + 1));
  if (stem.empty()) stem = "korvel";
  return stem + "." + ext;
}

std::string TaggedFilename(const std::string& title, const std::string& tag, const std::string& ext) {
  std::string label = CleanStem(tag, roomFor(ext.size() + 1 + 6));  // a tag is short; keep room for a title
  std::string stem = CleanStem(title, roomFor(ext.size() + 1 + label.size() + 1));
  if (stem.empty()) return (label.empty() ? std::string("korvel") : label) + "." + ext;
  if (!label.empty()) stem += " " + label;
  return stem + "." + ext;
}

std::string OutputPath(const std::string& folder, const std::string& title, const std::string& ext) {
  return platform::Utf8FromPath(platform::PathFromUtf8(folder) / platform::PathFromUtf8(SafeFilename(title, ext)));
}

Result<int64_t> Size(const std::string& path) {
  KV_ASSIGN_OR_RETURN(platform::PathFacts facts, platform::ReadPathFacts(path));
  return facts.size;
}

std::string HumanBytes(int64_t n) {
  if (n <= 0) return "";
  static const char* units[] = {"Б", "КБ", "МБ", "ГБ", "ТБ"};
  double f = static_cast<double>(n);
  int i = 0;
  while (f >= 1024 && i < 4) {
    f *= 1.0 / 1024;
    ++i;
  }
  if (i == 0) return std::to_string(n) + " " + units[0];
  // to_chars ignores the process locale, which GTK may have set to use a decimal comma.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, 1);
  return std::string(buf, res.ptr) + " " + units[i];
}

}  // namespace korvel::pipeline
