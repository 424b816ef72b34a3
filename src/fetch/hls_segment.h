#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/cancel.h"
#include "core/error.h"
#include "fetch/hls.h"
#include "fetch/progress.h"
#include "fetch/retry.h"

namespace korvel::fetch {

// Fetches the pieces of one HLS download as its playlist describes them: a
// byte range of a file where a range is given, deciphered where a key
// applies. Keys are fetched once per address (with the referer and retries
// of every other request) and shared by all the workers; a piece's file
// holds clear bytes only once it is whole.
class SegmentFetcher {
 public:
  // Fetches a whole file into a path: the engine's own resumable transfer.
  using WholeFetch = std::function<Result<int64_t>(const std::string& url, const std::string& path)>;

  SegmentFetcher(const MediaPlaylist& media, std::string referer, WholeFetch whole, const TransferSettings& settings,
                 RetryBudget* budget, Progress* progress);

  // The init section, or segment `index`, into `path`; the size written.
  // Nothing stays at `path` (or beside it) when this fails.
  Result<int64_t> Init(const CancelToken& ctx, const std::string& path);
  Result<int64_t> Segment(const CancelToken& ctx, size_t index, const std::string& path);

 private:
  struct KeySlot;
  Result<int64_t> fetch(const CancelToken& ctx, const std::string& url, const ByteRange& range, int key,
                        int64_t sequence, const std::string& path);
  Result<int64_t> fetchRange(const CancelToken& ctx, const std::string& url, const ByteRange& range,
                             const std::string& path);
  Result<std::string> keyBytes(const CancelToken& ctx, const std::string& url);

  const MediaPlaylist& media_;
  const std::string referer_;
  WholeFetch whole_;
  const TransferSettings& settings_;
  RetryBudget* budget_;
  Progress* progress_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<KeySlot>> keys_;
};

// The IV of a segment without an IV attribute: its media sequence number as
// a 128-bit big-endian number.
std::string SequenceIV(int64_t sequence);

// Deciphers the AES-128-CBC file at `in` into `out` (created or emptied).
Result<int64_t> DecryptFile(const std::string& key, const std::string& iv, const std::string& in,
                            const std::string& out);

}  // namespace korvel::fetch
