#pragma once

#include <cstddef>
#include <optional>

#include "core/error.h"

namespace korvel::fetch {

// What one Read delivered: n bytes (possibly together with the end of the data
// or an error; those bytes count before the end or the error is looked at).
struct ReadResult {
  size_t n = 0;
  bool eof = false;
  std::optional<Error> err;
};

// A pull source of bytes (a response body, a file).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual ReadResult Read(char* buf, size_t cap) = 0;
};

// A push sink of bytes (a file).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status Write(const char* data, size_t n) = 0;
};

}  // namespace korvel::fetch
