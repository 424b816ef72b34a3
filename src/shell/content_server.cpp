/*
 * Serves an open file as an HTTP answer through cpp-httplib. ServeContent checks the conditional
 * headers in a fixed order, picks a content type, and parses and plans any byte ranges. It then
 * describes the body as a list of segments, each either literal multipart framing or a slice of
 * the file. The segments sit in a shared Body that the content-provider lambda captures, so the
 * file stays open while httplib pulls the body in chunks. The date and range rules are free
 * functions that tests call directly.
 */
#include "shell/content_server.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "core/text.h"
#include "platform/calendar.h"
#include "shell/content_server_internal.h"
#include "shell/content_type.h"

namespace korvel::shell {

namespace {

// Caps the bytes written per provider call and sets the size of the reusable read buffer: 262144.
constexpr size_t kChunk = 256 * 1024;

// Pieces of an answer body: literal text (multipart framing) or a file range.
struct Segment {
  std::string text;
  int64_t file_offset = -1;  // -1: the segment is `text`
  // Used only by file segments; a text segment counts text.size() instead.
  int64_t length = 0;
};

// Shared by ServeContent and the provider. The buffer grows to kChunk on the first file read and
// is then reused.
struct Body {
  platform::File file;
  std::vector<Segment> segments;
  std::vector<char> buffer;
};

// None means the header is absent or does not apply; otherwise the value says whether the
// condition holds.
enum class Cond { None, True, False };

bool isGetOrHead(const httplib::Request& req) { return req.method == "GET" || req.method == "HEAD"; }

// We send no entity tags, so "*" is the only tag that can match.
bool listHasStar(const std::string& header) {
  size_t pos = 0;
  // Using <= lets an empty item after a trailing comma be checked once; the loop ends when pos
  // passes size. "a, *" gives true.
  while (pos <= header.size()) {
    auto comma = header.find(',', pos);
    if (comma == std::string::npos) comma = header.size();
    if (TrimHTTPSpace(header.substr(pos, comma - pos)) == "*") return true;
    pos = comma + 1;
  }
  return false;
}

Cond checkIfMatch(const httplib::Request& req) {
  auto v = TrimHTTPSpace(req.get_header_value("If-Match"));
  if (v.empty()) return Cond::None;
  return listHasStar(v) ? Cond::True : Cond::False;
}

Cond checkIfUnmodifiedSince(const httplib::Request& req, time_t mod_time) {
  auto v = req.get_header_value("If-Unmodified-Since");
  // An unknown (non-positive) modification time or an unparsable date means the header is ignored.
  if (v.empty() || mod_time <= 0) return Cond::None;
  auto t = ParseHttpDate(v);
  if (!t) return Cond::None;
  // Holds when the file is no newer than the date: modified at 100 with a header of 100 holds,
  // modified at 101 fails and gets 412.
  return mod_time <= *t ? Cond::True : Cond::False;
}

Cond checkIfNoneMatch(const httplib::Request& req) {
  auto v = TrimHTTPSpace(req.get_header_value("If-None-Match"));
  if (v.empty()) return Cond::None;
  // "*" fails the condition because the file exists; any other tag list cannot match, since no
  // tags are sent.
  return listHasStar(v) ? Cond::False : Cond::True;
}

Cond checkIfModifiedSince(const httplib::Request& req, time_t mod_time) {
  if (!isGetOrHead(req)) return Cond::None;
  auto v = req.get_header_value("If-Modified-Since");
  if (v.empty() || mod_time <= 0) return Cond::None;
  auto t = ParseHttpDate(v);
  if (!t) return Cond::None;
  // False, meaning not modified, when the file is no newer than the date.
  return mod_time <= *t ? Cond::False : Cond::True;
}

Cond checkIfRange(const httplib::Request& req, time_t mod_time) {
  if (!isGetOrHead(req)) return Cond::None;
  auto v = TrimHTTPSpace(req.get_header_value("If-Range"));
  if (v.empty()) return Cond::None;
  if (v[0] == '"' || v.rfind("W/", 0) == 0) return Cond::False;  // an entity tag: never ours
  if (mod_time <= 0) return Cond::False;
  auto t = ParseHttpDate(v);
  // Only an exact date match keeps the range; anything else sends the whole file.
  return t && *t == mod_time ? Cond::True : Cond::False;
}

void notModified(httplib::Response& res) {
  res.status = 304;
  // A 304 has no body, so the body headers go.
  res.headers.erase("Content-Type");
  res.headers.erase("Content-Length");
}

std::string boundaryText() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string b;
  // Makes 30 hex digits, each from the low 4 bits of one random_device draw.
  for (int i = 0; i < 30; ++i) b += hex[rd() & 15];
  return b;
}

bool parseInt(const std::string& s, int64_t& out) {
  // Allows at most 18 digits, so v * 10 + digit cannot overflow int64 (about 1e18 against 9.2e18).
  // Signs and spaces are rejected.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

void attachBody(httplib::Response& res, std::shared_ptr<Body> body, int64_t total, const std::string& type) {
  // The lambda's copy of body keeps the file open until httplib destroys the provider.
  res.set_content_provider(
      static_cast<size_t>(total), type,
      [body](size_t offset, size_t length, httplib::DataSink& sink) noexcept {
        // Find the segment holding `offset` and write at most one chunk of it.
        int64_t pos = 0;
        // Adds up segment lengths until the segment holding offset. With segments of 90 and 500
        // bytes, offset 100 is 10 bytes into the second.
        for (const auto& seg : body->segments) {
          int64_t seg_len = seg.file_offset < 0 ? static_cast<int64_t>(seg.text.size()) : seg.length;
          if (static_cast<int64_t>(offset) >= pos + seg_len) {
            pos += seg_len;
            continue;
          }
          int64_t within = static_cast<int64_t>(offset) - pos;
          // Never reads past the segment, past the requested length, or past kChunk.
          int64_t n = std::min<int64_t>({seg_len - within, static_cast<int64_t>(length), int64_t(kChunk)});
          if (seg.file_offset < 0) return sink.write(seg.text.data() + within, static_cast<size_t>(n));
          if (body->buffer.size() < kChunk) body->buffer.resize(kChunk);
          // A short read writes only what was read; the next call starts at the advanced offset.
          auto got = body->file.ReadAt(body->buffer.data(), static_cast<size_t>(n), seg.file_offset + within);
          if (!got.ok() || *got == 0) return false;  // the file shrank or broke: end the connection
          return sink.write(body->buffer.data(), *got);
        }
        return false;
      },
      [body](bool) noexcept {});
}

}  // namespace

std::string FormatHttpDate(time_t t) {
  std::tm tm = platform::UtcCalendar(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<time_t> ParseHttpDate(const std::string& text) {
  // Tries IMF-fixdate, then RFC 850, then asctime; the first format that parses wins.
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    if (auto t = platform::ParseUtcTime(text, fmt)) return t;
  }
  return std::nullopt;
}

RangeParse ParseByteRanges(const std::string& header, int64_t size, std::vector<ByteRange>& out) {
  out.clear();
  const std::string prefix = "bytes=";
  // The "bytes=" prefix is case-sensitive.
  if (header.rfind(prefix, 0) != 0) return RangeParse::Invalid;
  bool dropped = false;
  size_t pos = prefix.size();
  while (pos <= header.size()) {
    auto comma = header.find(',', pos);
    if (comma == std::string::npos) comma = header.size();
    std::string range_text = TrimHTTPSpace(header.substr(pos, comma - pos));
    pos = comma + 1;
    // Skips empty items, as in "bytes=0-1,,5-9".
    if (range_text.empty()) continue;
    auto dash = range_text.find('-');
    if (dash == std::string::npos) return RangeParse::Invalid;
    std::string first = TrimHTTPSpace(range_text.substr(0, dash)), last = TrimHTTPSpace(range_text.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      int64_t suffix = 0;
      if (!parseInt(last, suffix)) return RangeParse::Invalid;
      if (suffix == 0) {  // "the last zero bytes" cannot be satisfied
        dropped = true;
        continue;
      }
      suffix = std::min(suffix, size);
      // For a file of 1000 bytes, "-500" gives start 500 and length 500, and "-2000" is clipped to
      // the whole file.
      r.start = size - suffix;
      r.length = suffix;
      // Happens only for a file of size 0.
      if (r.length == 0) {
        dropped = true;
        continue;
      }
    } else {
      int64_t start = 0;
      if (!parseInt(first, start)) return RangeParse::Invalid;
      int64_t end = size - 1;
      if (!last.empty()) {
        // An end before the start ("100-50") makes the whole header Invalid. An end past the file
        // is clipped: "900-5000" on 1000 bytes gives 900..999.
        if (!parseInt(last, end) || end < start) return RangeParse::Invalid;
        end = std::min(end, size - 1);
      }
      // Drops only this range: "0-9,5000-" on 1000 bytes keeps 0-9.
      if (start >= size) {
        dropped = true;
        continue;
      }
      r.start = start;
      r.length = end - start + 1;
    }
    out.push_back(r);
  }
  // If every range was dropped, the result is NoOverlap; if nothing was parsed at all, as with
  // "bytes=", it is Invalid.
  if (out.empty()) return dropped ? RangeParse::NoOverlap : RangeParse::Invalid;
  return RangeParse::Ok;
}

std::vector<ByteRange> PlanByteRanges(std::vector<ByteRange> ranges, int64_t size) {
  // An empty result makes ServeContent send the whole file with 200.
  if (ranges.size() > kMaxRangeParts) return {};
  int64_t sum = 0;
  for (const auto& r : ranges) sum += r.length;
  // Asking for more bytes than the file holds (overlapping ranges) buys the
  // client nothing but our work: answer with the whole file instead.
  if (sum > size) return {};
  // Sorting by start lets a single pass merge the ranges.
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ByteRange> merged;
  for (const auto& r : ranges) {
    // Using <= also merges touching ranges: [0,100) and [100,200) become start 0, length 200.
    if (!merged.empty() && r.start <= merged.back().start + merged.back().length) {
      auto& last = merged.back();
      // Taking max keeps the end when a range lies entirely inside the previous one.
      last.length = std::max(last.start + last.length, r.start + r.length) - last.start;
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

void AnswerNotFound(httplib::Response& res) {
  res.status = 404;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

void ServeContent(const httplib::Request& req, httplib::Response& res, platform::File file, const std::string& name,
                  int64_t size, time_t mod_time) {
  // The shared Body owns the file from here, so early returns close it; only an attached provider
  // keeps it open longer.
  auto body = std::make_shared<Body>();
  body->file = std::move(file);
  // Set before the conditions, so 304 and 412 answers carry it too.
  if (mod_time > 0) res.set_header("Last-Modified", FormatHttpDate(mod_time));

  Cond cond = checkIfMatch(req);
  // If-Unmodified-Since counts only when If-Match is absent.
  if (cond == Cond::None) cond = checkIfUnmodifiedSince(req, mod_time);
  if (cond == Cond::False) {
    res.status = 412;
    return;
  }
  switch (checkIfNoneMatch(req)) {
    case Cond::False:
      if (isGetOrHead(req)) {
        notModified(res);
      } else {
        res.status = 412;
      }
      return;
    case Cond::None:
      // Checked only without If-None-Match; a tag list other than "*" overrides it.
      if (checkIfModifiedSince(req, mod_time) == Cond::False) {
        notModified(res);
        return;
      }
      break;
    case Cond::True:
      break;
  }
  std::string range_header = req.get_header_value("Range");
  // Without a Range header, the whole file is sent with 200.
  if (!range_header.empty() && checkIfRange(req, mod_time) == Cond::False) range_header.clear();

  std::string type = ContentTypeByExtension(name);
  if (type.empty()) {
    char head[512];
    auto n = body->file.ReadAt(head, sizeof head, 0);
    // A failed read sniffs empty data, which gives text/plain.
    type = SniffContentType(std::string_view(head, n.ok() ? *n : 0));
  }
  res.set_header("Accept-Ranges", "bytes");

  std::vector<ByteRange> ranges;
  if (!range_header.empty()) {
    auto parsed = ParseByteRanges(range_header, size, ranges);
    if (parsed != RangeParse::Ok) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      res.set_content(parsed == RangeParse::NoOverlap ? "invalid range: failed to overlap\n" : "invalid range\n",
                      "text/plain; charset=utf-8");
      return;
    }
    ranges = PlanByteRanges(std::move(ranges), size);
  }

  if (ranges.empty()) {
    res.status = 200;
    body->segments.push_back({"", 0, size});
    // An empty file gets an empty body and no provider.
    if (size == 0) {
      res.set_content("", type);
      return;
    }
    attachBody(res, body, size, type);
    return;
  }
  res.status = 206;
  if (ranges.size() == 1) {
    const auto& r = ranges[0];
    // The end is inclusive: start 500 and length 500 on 1000 bytes give "bytes 500-999/1000".
    res.set_header("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                                        "/" + std::to_string(size));
    body->segments.push_back({"", r.start, r.length});
    attachBody(res, body, r.length, type);
    return;
  }
  std::string boundary = boundaryText();
  int64_t total = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto& r = ranges[i];
    // Later parts start with CRLF, which ends the previous part's data.
    std::string head = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: bytes " + std::to_string(r.start) +
                       "-" + std::to_string(r.start + r.length - 1) + "/" + std::to_string(size) +
                       "\r\nContent-Type: " + type + "\r\n\r\n";
    // total becomes Content-Length, so it must equal every byte the segments produce.
    total += static_cast<int64_t>(head.size()) + r.length;
    body->segments.push_back({std::move(head), -1, 0});
    body->segments.push_back({"", r.start, r.length});
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  total += static_cast<int64_t>(tail.size());
  body->segments.push_back({std::move(tail), -1, 0});
  attachBody(res, body, total, "multipart/byteranges; boundary=" + boundary);
}

}  // namespace korvel::shell
