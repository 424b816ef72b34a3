#pragma once

// The HTTP date and byte-range rules of the content server, exposed for tests.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace korvel::shell
