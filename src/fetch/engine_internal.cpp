/*
 * Implements the helpers the download engines share: passing over bytes a server sent again,
 * removing files without reporting errors, starting worker threads whose escaped exceptions become
 * the download's first failure, reading a Content-Range header, and sorting one attempt's failure
 * into retryable or final. StatusFailure and SendFailure are built on that retryable/final pair,
 * and SharedBudget sizes the retry budget that all pieces of one download draw from.
 */
#include "fetch/engine_internal.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "platform/fs_path.h"

namespace korvel::fetch {

// With skip 9 and a 4-byte chunk, all 4 bytes are counted and passed over, skip becomes 5, n
// becomes 0, and the result is false, so the caller writes nothing from this chunk.
bool PassOverSkipped(int64_t& skip, const char*& data, size_t& n, Progress* progress) {
  if (skip <= 0) return n > 0;
  const auto k = static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(n)));
  if (progress != nullptr) progress->Add(static_cast<int64_t>(k));
  skip -= static_cast<int64_t>(k);
  data += k;
  n -= k;
  return n > 0;
}

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(platform::PathFromUtf8(path), ec);
}

Status StartThread(std::vector<std::thread>& threads, FirstError* first, std::function<void()> fn) {
  try {
    // The escaped failure from fn goes to FirstError::Fail, which keeps only the first one and
    // cancels the shared token.
    threads.emplace_back([first, fn = std::move(fn)] {
      if (auto escaped = RunCatching(fn)) first->Fail(std::move(*escaped));
    });
  } catch (const std::system_error& e) {
    // std::thread throws std::system_error when no thread can be made; that becomes this
    // download's error.
    return Error(std::string("cannot start a download thread: ") + e.what());
  }
  return Ok();
}

int64_t ParseCount(const std::string& s, size_t* i) {
  int64_t v = 0;
  size_t start = *i;
  while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9' && v < (INT64_MAX - 9) / 10) v = v * 10 + (s[(*i)++] - '0');
  return *i > start ? v : -1;
}

bool ParseContentRange(const std::string& h, int64_t* a, int64_t* b, int64_t* t) {
  const std::string prefix = "bytes ";
  if (h.rfind(prefix, 0) != 0) return false;
  size_t i = prefix.size();
  *a = ParseCount(h, &i);
  if (*a < 0 || i >= h.size() || h[i++] != '-') return false;
  *b = ParseCount(h, &i);
  if (*b < 0 || i >= h.size() || h[i++] != '/') return false;
  if (h.compare(i, std::string::npos, "*") == 0) {
    *t = -1;
    return true;
  }
  *t = ParseCount(h, &i);
  // Any text after the total makes the header invalid.
  return *t >= 0 && i == h.size();
}

AttemptFailure RetryableFailure(Error e) { return AttemptFailure{std::move(e), false, std::nullopt}; }
AttemptFailure FinalFailure(Error e) { return AttemptFailure{std::move(e), true, std::nullopt}; }

AttemptFailure StatusFailure(const Response& r, std::string message) {
  AttemptFailure f{Error::Http(std::move(message), r.status()), !RetryableStatus(r.status()), std::nullopt, r.status()};
  std::string after = r.Header("Retry-After");
  // retry_after is set only when Retry-After is present; otherwise it stays empty.
  if (!after.empty()) f.retry_after = ParseRetryAfter(after, std::time(nullptr));
  return f;
}

AttemptFailure SendFailure(const CancelToken& ctx, Error e) {
  // Once the token is done, another attempt could only be cancelled again, so the failure is
  // final.
  return ctx.Done() ? FinalFailure(std::move(e)) : RetryableFailure(std::move(e));
}

RetryBudget SharedBudget(const TransferSettings& s, int64_t auto_size) {
  // A negative shared_retries means automatic: auto_size is used, capped at 1<<20 (1048576).
  return RetryBudget(s.shared_retries >= 0 ? s.shared_retries
                                           : static_cast<int>(std::min<int64_t>(auto_size, 1 << 20)));
}

}  // namespace korvel::fetch
