/*
 * Downloads the pieces of an HLS stream to disk and deciphers the ones that have a key. Init and
 * Segment take the range, key index and sequence number from the playlist and pass them to fetch.
 * fetch gets a whole file through the injected WholeFetch, or a byte range through fetchRange. An
 * encrypted piece lands at path + ".enc" first; DecryptFile then writes the clear bytes to path,
 * and the .enc file is removed. keyBytes keeps one KeySlot per key address in keys_, guarded by
 * mu_, so concurrent workers share a single key fetch and its outcome.
 */
#include "fetch/hls_segment.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "fetch/client.h"
#include "fetch/engine_internal.h"
#include "platform/crypto.h"
#include "platform/file_io.h"

namespace korvel::fetch {

namespace {

// Read buffer size for DecryptFile: 256 * 1024 = 262144 bytes per read.
constexpr size_t kChunk = 256 * 1024;

}  // namespace

// Outcome of fetching one key address. mu is held for the whole fetch, so a second caller blocks
// until the first is finished. Once done is true, err is set on failure and bytes holds the key on
// success.
struct SegmentFetcher::KeySlot {
  std::mutex mu;
  bool done = false;
  std::string bytes;
  std::optional<Error> err;
};

// Stores the low 64 bits big-endian in bytes 8..15 and leaves bytes 0..7 zero. For example,
// sequence 258 (0x0102) gives byte 14 = 0x01 and byte 15 = 0x02.
std::string SequenceIV(int64_t sequence) {
  std::string iv(16, '\0');
  auto v = static_cast<uint64_t>(sequence);
  for (int i = 15; i >= 8; --i, v >>= 8) iv[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  return iv;
}

// Streams the ciphertext through the decryptor in kChunk reads and returns the number of clear
// bytes written.
Result<int64_t> DecryptFile(const std::string& key, const std::string& iv, const std::string& in,
                            const std::string& out) {
  KV_ASSIGN_OR_RETURN(platform::Aes128CbcDecryptor dec, platform::Aes128CbcDecryptor::Create(key, iv));
  KV_ASSIGN_OR_RETURN(platform::File src, platform::File::OpenRead(in));
  KV_ASSIGN_OR_RETURN(platform::File dst, platform::File::Create(out));
  std::string buf(kChunk, '\0');
  std::string clear;
  int64_t written = 0;
  // On any failure after out is created, out is closed and removed, so no partial clear file stays
  // behind.
  auto fail = [&](Error e) -> Result<int64_t> {
    dst.Close();
    RemoveQuietly(out);
    return e;
  };
  for (;;) {
    auto n = src.Read(buf.data(), buf.size());
    if (!n.ok()) return fail(n.take_error());
    clear.clear();
    // A 0-byte read marks the end of the input; Finish then emits whatever output the decryptor
    // still holds.
    Status st = *n == 0 ? dec.Finish(clear) : dec.Update(std::string_view(buf.data(), *n), clear);
    if (st.ok()) st = dst.Write(clear.data(), clear.size());
    if (!st.ok()) return fail(st.take_error());
    written += static_cast<int64_t>(clear.size());
    // The loop ends only after Finish's output has been written.
    if (*n == 0) break;
  }
  dst.Close();
  return written;
}

SegmentFetcher::SegmentFetcher(const MediaPlaylist& media, std::string referer, WholeFetch whole,
                               const TransferSettings& settings, RetryBudget* budget, Progress* progress)
    : media_(media),
      referer_(std::move(referer)),
      whole_(std::move(whole)),
      settings_(settings),
      budget_(budget),
      progress_(progress) {}

Result<int64_t> SegmentFetcher::Init(const CancelToken& ctx, const std::string& path) {
  // An encrypted init section without an IV of its own takes the first segment's number.
  return fetch(ctx, media_.init_url, media_.init_range, media_.init_key, media_.Info(0).sequence, path);
}

// index is expected to lie within media_.segments.
Result<int64_t> SegmentFetcher::Segment(const CancelToken& ctx, size_t index, const std::string& path) {
  const SegmentInfo info = media_.Info(index);
  return fetch(ctx, media_.segments[index], info.range, info.key, info.sequence, path);
}

Result<int64_t> SegmentFetcher::fetch(const CancelToken& ctx, const std::string& url, const ByteRange& range, int key,
                                      int64_t sequence, const std::string& path) {
  // A key index outside media_.keys, negative included, means the piece is stored exactly as
  // fetched.
  const bool encrypted = key >= 0 && static_cast<size_t>(key) < media_.keys.size();
  // The ciphertext lies beside the piece until it is deciphered whole.
  const std::string target = encrypted ? path + ".enc" : path;
  // A whole range goes through the injected WholeFetch, which gives a resumable transfer of the
  // full file.
  auto got = range.whole() ? whole_(url, target) : fetchRange(ctx, url, range, target);
  if (!got.ok() || !encrypted) return got;
  const SegmentKey& k = media_.keys[static_cast<size_t>(key)];
  auto bytes = keyBytes(ctx, k.url);
  // The ciphertext is removed here, so nothing stays beside path when the key cannot be had.
  if (!bytes.ok()) {
    RemoveQuietly(target);
    return Error::Wrap("key: ", bytes.take_error());
  }
  // An IV from the playlist wins; an empty one is derived from the sequence number.
  auto clear = DecryptFile(*bytes, k.iv.empty() ? SequenceIV(sequence) : k.iv, target, path);
  // The .enc file goes whether or not deciphering worked; on failure, DecryptFile has already
  // removed path itself.
  RemoveQuietly(target);
  if (!clear.ok()) return Error::Wrap(url + ": ", clear.take_error());
  return clear;
}

Result<std::string> SegmentFetcher::keyBytes(const CancelToken& ctx, const std::string& url) {
  std::shared_ptr<KeySlot> slot;
  {
    // mu_ guards only the map lookup, so keys at different addresses can be fetched in parallel.
    std::lock_guard lk(mu_);
    auto& s = keys_[url];
    if (!s) s = std::make_shared<KeySlot>();
    slot = s;
  }
  // One fetch per address: the workers that need the key meanwhile wait for it.
  std::lock_guard lk(slot->mu);
  if (slot->done) {
    if (slot->err) return *slot->err;
    return slot->bytes;
  }
  auto body = GetBytes(ctx, url, referer_);
  if (!body.ok()) {
    // A cancelled fetch says nothing about the key; another worker may ask again.
    if (ctx.Done()) return body.take_error();
    slot->err = body.error();
  } else if (body->size() != 16) {
    slot->err = Error("GET " + url + ": " + std::to_string(body->size()) + " bytes, not a 16-byte AES-128 key");
  } else {
    slot->bytes = std::move(body).value();
  }
  // Failures are cached as well, so every later caller gets the same error without a new request.
  slot->done = true;
  if (slot->err) return *slot->err;
  return slot->bytes;
}

// Fetches a byte range into path, resuming after failures. got counts the bytes written so far,
// and each attempt asks only for what is still missing.
Result<int64_t> SegmentFetcher::fetchRange(const CancelToken& ctx, const std::string& url, const ByteRange& range,
                                           const std::string& path) {
  KV_ASSIGN_OR_RETURN(platform::File file, platform::File::Create(path));
  // A zero-length range leaves an empty file at path and reports 0 bytes.
  if (range.length == 0) return int64_t{0};
  int64_t got = 0;
  std::string etag;  // of the first answer: every later one must name the same file
  PieceRetry retry(ctx, settings_, budget_);
  auto attempt = [&]() -> std::optional<AttemptFailure> {
    auto req = NewRequest(ctx, url, referer_);
    if (!req.ok()) return FinalFailure(req.take_error());
    // For example, with offset 1000 and length 500, after 200 bytes the retry asks for
    // bytes=1200-1499.
    const int64_t from = range.offset + got;
    const int64_t last = range.offset + range.length - 1;
    req->SetHeader("Range", "bytes=" + std::to_string(from) + "-" + std::to_string(last));
    req->stall_timeout = settings_.stall_timeout;
    auto sent = Send(ctx, *req);
    if (!sent.ok()) return SendFailure(ctx, sent.take_error());
    Response& resp = **sent;
    const int code = resp.status();
    if (code != 200 && code != 206) return StatusFailure(resp, "range GET " + url + " -> " + std::to_string(code));
    const std::string tag = resp.Header("ETag");
    // A changed ETag is final, because bytes from two versions of the file cannot be combined. An
    // empty tag on either side skips the check.
    if (!etag.empty() && !tag.empty() && tag != etag) return FinalFailure(ChangedOnServerError());
    if (etag.empty()) etag = tag;
    // A server that ignores the range sends the file from its start: the
    // bytes before the range are passed over.
    int64_t skip = 0;
    if (code == 206) {
      const std::string cr = resp.Header("Content-Range");
      // rfind at position 0 is a prefix test: the answer has to begin exactly at from.
      if (cr.rfind("bytes " + std::to_string(from) + "-", 0) != 0) {
        return FinalFailure(Error("range GET " + url + " -> 206 with Content-Range \"" + cr + "\""));
      }
    } else {
      skip = from;
    }
    std::optional<Error> write_err;
    std::optional<Error> err = resp.Push([&](const char* data, size_t n) {
      if (!PassOverSkipped(skip, data, n, nullptr)) return true;
      // take limits the total to range.length, so a 200 body longer than the range stops at the
      // range's end.
      const auto take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), range.length - got));
      // With nothing left to take, Push goes on only for an empty chunk.
      if (take == 0) return n == 0;
      if (auto st = file.WriteAt(data, take, got); !st.ok()) {
        write_err = st.take_error();
        return false;
      }
      got += static_cast<int64_t>(take);
      if (progress_ != nullptr) progress_->Add(static_cast<int64_t>(take));
      // Returning false stops Push once the range is complete.
      return got < range.length;
    });
    if (write_err) return FinalFailure(std::move(*write_err));
    // A complete range counts as success even if the stream reported an error after the last byte.
    if (got == range.length) return std::nullopt;
    if (err) return SendFailure(ctx, std::move(*err));
    return RetryableFailure(
        Error("range GET " + url + ": " + std::to_string(got) + " of " + std::to_string(range.length) + " bytes"));
  };
  for (;;) {
    const int64_t before = got;
    auto failure = attempt();
    if (!failure) break;
    // got > before tells the retry whether this attempt made progress.
    if (auto err = retry.After(std::move(*failure), got > before)) {
      file.Close();
      // When the retries give up, the partial file is removed.
      RemoveQuietly(path);
      return *err;
    }
  }
  file.Close();
  return got;
}

}  // namespace korvel::fetch
