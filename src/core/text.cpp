/*
 * Byte-level text helpers: trimming by three definitions of white space, UTF-8 repair, ASCII
 * lower-casing and percent-encoding. The ASCII and HTTP trims share one byte-at-a-time loop that
 * takes the space test as a parameter. The Unicode trim instead steps over whole multi-byte
 * sequences from both ends using unicodeSpaceAt. None of the helpers keep state.
 */
#include "core/text.h"

namespace korvel {

namespace {

// The length of the Unicode white space character that starts at `at`, or 0.
size_t unicodeSpaceAt(std::string_view s, size_t at) {
  // Reads past the end come back as 0, which matches no continuation byte, so a sequence cut off
  // by the end of `s` is never taken for a space.
  auto byte = [&](size_t k) { return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) : 0u; };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return IsASCIISpace(static_cast<char>(b0)) ? 1 : 0;
  if (b0 == 0xC2) return byte(1) == 0x85 || byte(1) == 0xA0 ? 2 : 0;  // NEL, NO-BREAK SPACE
  unsigned char b1 = byte(1);
  unsigned char b2 = byte(2);
  if (b0 == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;  // OGHAM SPACE MARK
  if (b0 == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;  // IDEOGRAPHIC SPACE
  if (b0 != 0xE2) return 0;
  if (b1 == 0x80) {
    // U+2000..U+200A, LINE and PARAGRAPH SEPARATOR, NARROW NO-BREAK SPACE
    return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
  }
  return b1 == 0x81 && b2 == 0x9F ? 3 : 0;  // MEDIUM MATHEMATICAL SPACE
}

template <typename IsSpace>
std::string trimBytes(std::string_view text, IsSpace is_space) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

}  // namespace

bool IsASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string TrimASCIISpace(std::string_view text) { return trimBytes(text, IsASCIISpace); }

bool IsBlank(std::string_view text) {
  for (char c : text) {
    if (!IsASCIISpace(c)) return false;
  }
  return true;
}

bool IsHTTPSpace(char c) { return c == ' ' || c == '\t'; }

std::string TrimHTTPSpace(std::string_view text) { return trimBytes(text, IsHTTPSpace); }

std::string TrimUnicodeSpace(std::string_view text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e) {
    size_t n = unicodeSpaceAt(text.substr(0, e), b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    size_t n = 0;
    // The scan runs backward, so each length is tried and the sequence starting `len` bytes before
    // `e` must be exactly `len` long; for "a\xC2\xA0", len 1 tests the lone 0xA0 (no match) and
    // len 2 tests C2 A0 (NO-BREAK SPACE), so `e` drops from 3 to 1; `len <= e - b` keeps it out of
    // bytes the front trim already skipped.
    for (size_t len = 1; len <= 3 && len <= e - b && n == 0; ++len) {
      if (unicodeSpaceAt(text.substr(0, e), e - len) == len) n = len;
    }
    if (n == 0) break;
    e -= n;
  }
  return std::string(text.substr(b, e - b));
}

std::string ValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  auto at = [&](size_t k) { return k < n ? static_cast<unsigned char>(text[k]) : 0u; };
  for (size_t i = 0; i < n;) {
    unsigned char b = at(i);
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b < 0x80) {
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;  // overlong
      if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;  // overlong
      if (b == 0xF4) hi = 0x8F;  // past U+10FFFF
    }
    // A lead byte that starts no sequence (0x80..0xC1, 0xF5..0xFF) is bad, and so is a sequence
    // that runs past the end.
    bool good = len > 0 && i + len <= n;
    for (size_t k = 1; good && k < len; ++k) {
      unsigned char c = at(i + k);
      good = k == 1 ? c >= lo && c <= hi : c >= 0x80 && c <= 0xBF;
    }
    if (good) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Only the lead byte is replaced before the scan resumes, so the overlong "\xE0\x80\x80"
      // gives three U+FFFD: the lead fails on its second byte, then each stray 0x80 fails alone.
      ++i;
    }
  }
  return out;
}

char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

std::string PercentEncode(std::string_view text, std::string_view keep, SpaceAs space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    // Kept bytes are tested before the space rule, so a space listed in `keep` stays a space; a
    // NUL byte is always encoded even if `keep` holds one.
    if (unreserved || (c != 0 && keep.find(ch) != std::string_view::npos)) {
      out += ch;
    } else if (c == ' ' && space == SpaceAs::Plus) {
      out += '+';
    } else {
      out += '%';
      // High nibble first, upper-case: byte 0xC3 becomes "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace korvel
