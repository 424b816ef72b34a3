/*
 * Decides a content type in two ways. ContentTypeByExtension looks up the lower-cased extension in
 * a fixed table built on first use. SniffContentType looks at no more than 512 bytes: HTML tag
 * openers first, then byte signatures in order, then an MP4 ftyp box test. Last, a scan for
 * control bytes chooses between octet-stream and UTF-8 plain text.
 */
#include "shell/content_type.h"

#include <cctype>
#include <map>
#include <vector>

#include "core/text.h"

namespace korvel::shell {

namespace {

const std::map<std::string, std::string>& extensionTypes() {
  // Keys are lower-case and include the dot, matching what ContentTypeByExtension builds.
  static const std::map<std::string, std::string> table = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".bmp", "image/bmp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".mp4", "video/mp4"},
      {".m4v", "video/x-m4v"},
      {".webm", "video/webm"},
      {".ogv", "video/ogg"},
      {".mov", "video/quicktime"},
      {".mkv", "video/x-matroska"},
      {".avi", "video/x-msvideo"},
      {".wmv", "video/x-ms-wmv"},
      {".flv", "video/x-flv"},
      {".ts", "video/mp2t"},
      {".m2ts", "video/mp2t"},
      {".mpg", "video/mpeg"},
      {".mpeg", "video/mpeg"},
      {".3gp", "video/3gpp"},
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},
      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".wav", "audio/wav"},
      {".flac", "audio/flac"},
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".vtt", "text/vtt; charset=utf-8"},
  };
  return table;
}

// Data matches when each leading byte, ANDed with the mask byte if a mask is given, equals the
// pattern byte. The mask must be at least as long as the pattern.
struct Signature {
  std::string_view mask;  // empty: every byte must equal
  std::string_view pattern;
  bool skip_space;  // leading white space allowed
  const char* type;
};

bool matches(std::string_view data, const Signature& s) {
  if (s.skip_space) {
    size_t i = 0;
    // The whitespace skipped is tab, LF, FF, CR and space.
    while (i < data.size() &&
           (data[i] == '\t' || data[i] == '\n' || data[i] == '\x0c' || data[i] == '\r' || data[i] == ' ')) {
      ++i;
    }
    data.remove_prefix(i);
  }
  // Data shorter than the pattern never matches.
  if (data.size() < s.pattern.size()) return false;
  for (size_t i = 0; i < s.pattern.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    // A zero mask byte turns any data byte into 0, so that position matches whatever is there.
    if (!s.mask.empty()) b &= static_cast<unsigned char>(s.mask[i]);
    if (b != static_cast<unsigned char>(s.pattern[i])) return false;
  }
  return true;
}

// An HTML tag name followed by a space or ">" (case-insensitive).
bool htmlTag(std::string_view data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() && IsASCIISpace(data[i])) ++i;
  data.remove_prefix(i);
  // Needs one byte after the tag for the terminator: "<P>" matches "<P", while "<PRE" does not.
  if (data.size() < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    // Only the data is upper-cased; the listed tags are already upper case, so "<html>" matches.
    if (std::toupper(static_cast<unsigned char>(data[k])) != static_cast<unsigned char>(tag[k])) return false;
  }
  return data[tag.size()] == ' ' || data[tag.size()] == '>';
}

bool isMP4(std::string_view d) {
  if (d.size() < 12) return false;
  // The box size is the first four bytes read big-endian.
  uint32_t box = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) | (uint32_t(uint8_t(d[2])) << 8) |
                 uint32_t(uint8_t(d[3]));
  // The size must be a multiple of 4 and fit inside the data, so the substr calls below stay in
  // bounds.
  if (box % 4 != 0 || box > d.size() || d.substr(4, 4) != "ftyp") return false;
  // Walks 4-byte brand slots from offset 8 to the box end: a 24-byte box checks offsets 8, 16 and
  // 20.
  for (size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string ContentTypeByExtension(const std::string& name) {
  auto sep = name.find_last_of('/');
  auto dot = name.find_last_of('.');
  // Only a dot after the last slash counts: "v1.2/readme" gives "", and "a/b.MP4" gives ".mp4".
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return "";
  std::string ext = ToLowerASCII(name.substr(dot));
  auto it = extensionTypes().find(ext);
  // Unknown extensions give "", which makes ServeContent sniff instead.
  return it == extensionTypes().end() ? "" : it->second;
}

std::string SniffContentType(std::string_view data) {
  // The 512-byte cap matches what ServeContent reads.
  if (data.size() > 512) data = data.substr(0, 512);
  // Tags are checked before signatures, so HTML wins over them; leading white space is allowed.
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                               "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
    if (htmlTag(data, tag)) return "text/html; charset=utf-8";
  }
  using namespace std::literals;
  // Built once on the first call; the order matters because the first match returns.
  static const std::vector<Signature> signatures = {
      {{}, "<?xml"sv, true, "text/xml; charset=utf-8"},
      {{}, "%PDF-"sv, false, "application/pdf"},
      {{}, "%!PS-Adobe-"sv, false, "application/postscript"},
      {{}, "\xFE\xFF"sv, false, "text/plain; charset=utf-16be"},
      {{}, "\xFF\xFE"sv, false, "text/plain; charset=utf-16le"},
      {{}, "\xEF\xBB\xBF"sv, false, "text/plain; charset=utf-8"},
      {{}, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
      {{}, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
      {{}, "BM"sv, false, "image/bmp"},
      {{}, "GIF87a"sv, false, "image/gif"},
      {{}, "GIF89a"sv, false, "image/gif"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false,
       "image/webp"},
      {{}, "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
      {{}, "\xFF\xD8\xFF"sv, false, "image/jpeg"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "FORM\x00\x00\x00\x00"
       "AIFF"sv,
       false, "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "RIFF\x00\x00\x00\x00"
       "AVI "sv,
       false, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
      {{}, "\x1A\x45\xDF\xA3"sv, false, "video/webm"},
      {{}, "\x52\x61\x72\x20\x1A\x07\x00"sv, false, "application/x-rar-compressed"},
      {{}, "\x52\x61\x72\x21\x1A\x07\x01\x00"sv, false, "application/x-rar-compressed"},
      {{}, "PK\x03\x04"sv, false, "application/zip"},
      {{}, "\x1F\x8B\x08"sv, false, "application/x-gzip"},
      {{}, "\x00\x61\x73\x6D"sv, false, "application/wasm"},
      {{}, "wOFF"sv, false, "font/woff"},
      {{}, "wOF2"sv, false, "font/woff2"},
  };
  for (const auto& s : signatures) {
    if (matches(data, s)) return s.type;
  }
  // Tried only after every signature has failed.
  if (isMP4(data)) return "video/mp4";
  for (unsigned char b : data) {
    // Any control byte other than tab, LF, FF, CR and ESC means binary. Empty data ends as
    // text/plain.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace korvel::shell
