#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace korvel {

// Why an operation failed, set by the layer that saw the failure happen.
// Callers decide by it, never by the wording of the message. Generic covers
// every failure with no particular reason worth acting on.
enum class ErrorKind {
  Generic,
  Canceled,
  DeadlineExceeded,
  Network,          // the connection failed, broke or was refused
  Dns,              // a host name could not be resolved
  Tls,              // the secure connection could not be made or checked
  Timeout,          // the peer stayed silent too long
  HttpStatus,       // an HTTP answer of 400 or more, other than below; http_status() says which
  NotFound,         // 404 or 410: the address is gone
  Forbidden,        // 401 or 403: the address refuses us (a signed address that expired, say)
  ChangedOnServer,  // the file on the server is no longer the one we started on
  DiskFull,
  Permission,   // the file system refused the access
  ToolMissing,  // an external program (tool()) could not be found or started
  ToolFailed,   // an external program (tool()) ran and failed
  Unsupported,  // not a link of a service Korvel reads
  Private,      // the service shows the video only to its owner or to a signed-in user
  Removed,      // the service has no such video (any more)
  Region,       // the service blocks the video where the user is
  Proxy,        // the proxy in the way failed, not the service
  Folder,       // the download folder; the message says what is wrong in the user's words
  NoWindow,     // no window to show a native dialog in (the page is in a browser tab)
};

// An error value: a message plus an optional wrapped cause. The message of a
// wrapping error already contains the cause's text (Go's "%w" convention), and
// the cause stays reachable so callers can ask why it failed.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
      : message_(std::move(message)), kind_(kind) {}

  // "prefix" + cause text + "suffix"; the cause (and its reason) is kept.
  static Error Wrap(std::string prefix, Error cause, std::string suffix = {});
  // Like Wrap, giving the wrapper a reason of its own, which then wins over the cause's.
  static Error Wrap(ErrorKind kind, std::string prefix, Error cause, std::string suffix = {});

  static Error Canceled();
  static Error DeadlineExceeded();
  // An HTTP answer with a failing status: NotFound, Forbidden or HttpStatus.
  static Error Http(std::string message, int status);
  static ErrorKind HttpKind(int status);
  // "what: <strerror>" for a C errno value, its reason read from the number.
  static Error Errno(const std::string& what, int err);
  // "what: <message>" for a file-system error code, its reason read from the code.
  static Error FromErrorCode(const std::string& what, const std::error_code& ec);

  // With the reason's number attached: the HTTP status or the system's error number.
  Error& WithNumber(int number) & {
    number_ = number;
    return *this;
  }
  Error&& WithNumber(int number) && { return std::move(WithNumber(number)); }
  // With the external program a ToolMissing or ToolFailed reason is about.
  Error& WithTool(std::string tool) & {
    tool_ = std::move(tool);
    return *this;
  }
  Error&& WithTool(std::string tool) && { return std::move(WithTool(std::move(tool))); }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the given kind.
  bool Is(ErrorKind kind) const;
  // True for both ways a token can end: cancelled or past its deadline.
  bool IsCancellation() const { return Is(ErrorKind::Canceled) || Is(ErrorKind::DeadlineExceeded); }
  // The reason of the chain: the outermost one other than Generic (a wrapper
  // that knows more overrides its cause), else Generic.
  ErrorKind Reason() const { return Reasoned().kind_; }
  // The HTTP status, or the system's error number, of the error giving the
  // reason (0 when there is none).
  int number() const { return Reasoned().number_; }
  int http_status() const;
  // The external program a ToolMissing or ToolFailed reason is about ("ffmpeg", "yt-dlp").
  const std::string& tool() const { return Reasoned().tool_; }
  // The innermost error of the chain.
  const Error& Root() const;

 private:
  const Error& Reasoned() const;

  std::string message_;
  ErrorKind kind_ = ErrorKind::Generic;
  int number_ = 0;
  std::string tool_;
  std::shared_ptr<const Error> cause_;
};
// Either a value or an Error. Never throws across module borders: accessing the
// wrong alternative is a programming error and aborts.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return *std::get_if<0>(&v_); }
  const T& value() const& { return *std::get_if<0>(&v_); }
  T&& value() && { return std::move(*std::get_if<0>(&v_)); }
  T* operator->() { return std::get_if<0>(&v_); }
  const T* operator->() const { return std::get_if<0>(&v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return *std::get_if<1>(&v_); }
  Error&& take_error() { return std::move(*std::get_if<1>(&v_)); }

  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::make_shared<Error>(std::move(error))) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return err_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }
  Error take_error() { return *err_; }

 private:
  std::shared_ptr<Error> err_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

// Deliberately visible way of dropping an error that does not matter here.
template <typename T>
inline void IgnoreError(const Result<T>&) {}

// Runs `fn` and gives back, as an error value, an exception that escapes it
// ("internal error: " and what it says); nullopt when none did. For the entry
// points of threads and workers, where an exception would end the program.
std::optional<Error> RunCatching(const std::function<void()>& fn) noexcept;

}  // namespace korvel

// Propagate an error from an expression returning Result<T>.
#define KV_CONCAT_INNER(a, b) a##b
#define KV_CONCAT(a, b) KV_CONCAT_INNER(a, b)
#define KV_TRY(expr)                                              \
  do {                                                            \
    auto kv_try_result_ = (expr);                                 \
    if (!kv_try_result_.ok()) return kv_try_result_.take_error(); \
  } while (0)
#define KV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return tmp.take_error();        \
  lhs = std::move(tmp).value()
#define KV_ASSIGN_OR_RETURN(lhs, expr) KV_ASSIGN_OR_RETURN_IMPL(KV_CONCAT(kv_res_, __LINE__), lhs, expr)
