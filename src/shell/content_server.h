#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

namespace korvel::shell {

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(time_t t);
// Accepts the three date forms of HTTP/1.1 (IMF-fixdate, RFC 850, asctime).
std::optional<time_t> ParseHttpDate(const std::string& text);

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};
enum class RangeParse { Ok, Invalid, NoOverlap };
// Parses a "bytes=" Range header against a file of `size` bytes. Ranges that
// begin past the end are dropped; NoOverlap when none is left.
RangeParse ParseByteRanges(const std::string& header, int64_t size, std::vector<ByteRange>& out);

// More parts than this in one Range header and the whole file is sent instead.
inline constexpr size_t kMaxRangeParts = 16;
// The ranges to answer with, from the parsed ones: none (send the whole file)
// when there are too many parts or they add up to more than the file, else
// sorted with overlapping and touching ranges merged.
std::vector<ByteRange> PlanByteRanges(std::vector<ByteRange> ranges, int64_t size);

// Answers a GET or HEAD request with the content of an open regular file:
// content type from the name's extension or the first 512 bytes,
// Last-Modified, conditional requests by modification time (If-Match *,
// If-Unmodified-Since, If-None-Match *, If-Modified-Since, If-Range), and byte
// ranges (one range: 206 with Content-Range; several: multipart/byteranges;
// none satisfiable: 416). Takes ownership of `fd` and closes it when the
// answer is done.
void ServeContent(const httplib::Request& req, httplib::Response& res, int fd, const std::string& name, int64_t size,
                  time_t mod_time);

// The plain 404 answer of the local-media handler.
void AnswerNotFound(httplib::Response& res);

}  // namespace korvel::shell
