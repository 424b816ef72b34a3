#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace korvel {

// Why an operation stopped early. Generic covers every ordinary failure.
enum class ErrorKind { Generic, Canceled, DeadlineExceeded };

// An error value: a message plus an optional wrapped cause. The message of a
// wrapping error already contains the cause's text (Go's "%w" convention), and
// the cause stays reachable so callers can ask "was this a cancellation?".
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
      : message_(std::move(message)), kind_(kind) {}

  // "prefix" + cause text + "suffix"; the cause is kept for inspection.
  static Error Wrap(std::string prefix, Error cause, std::string suffix = {});

  static Error Canceled();
  static Error DeadlineExceeded();

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the given kind.
  bool Is(ErrorKind kind) const;
  // True for both ways a token can end: cancelled or past its deadline.
  bool IsCancellation() const { return Is(ErrorKind::Canceled) || Is(ErrorKind::DeadlineExceeded); }
  // The innermost error of the chain.
  const Error& Root() const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Generic;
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
