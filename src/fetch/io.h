#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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

// Receives chunks pushed by a source; returns false to stop early.
using ChunkFn = std::function<bool(const char* data, size_t n)>;

// A pull source of bytes (a response body, a file).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual ReadResult Read(char* buf, size_t cap) = 0;

  // Hands every chunk to `fn` until the data ends (nullopt), `fn` asks to
  // stop (nullopt) or the source fails (its error). Bytes that arrive with a
  // failure reach `fn` first. The default reads through one 256 KiB buffer;
  // a source with a buffer of its own pushes straight from it.
  virtual std::optional<Error> Push(const ChunkFn& fn) {
    std::unique_ptr<char[]> buf(new char[256 * 1024]);
    for (;;) {
      ReadResult r = Read(buf.get(), 256 * 1024);
      if (r.n > 0 && !fn(buf.get(), r.n)) return std::nullopt;
      if (r.eof) return std::nullopt;
      if (r.err) return r.err;
    }
  }
};

// A push sink of bytes (a file).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status Write(const char* data, size_t n) = 0;
};

}  // namespace korvel::fetch
