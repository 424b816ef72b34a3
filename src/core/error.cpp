/*
 * Builds Error values for the common failure sources and walks the cause chain to answer what the
 * reason, number or root of a failure is.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>
#include <exception>

namespace korvel {

Error Error::Wrap(std::string prefix, Error cause, std::string suffix) {
  return Wrap(ErrorKind::Generic, std::move(prefix), std::move(cause), std::move(suffix));
}

Error Error::Wrap(ErrorKind kind, std::string prefix, Error cause, std::string suffix) {
  // The wrapper's message embeds the cause's text, so the outermost error reads as the whole
  // chain: Wrap("open: ", cause) over "disk full" reads "open: disk full".
  Error e(prefix + cause.message_ + suffix, kind);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Canceled() { return Error("context canceled", ErrorKind::Canceled); }

Error Error::DeadlineExceeded() { return Error("context deadline exceeded", ErrorKind::DeadlineExceeded); }

ErrorKind Error::HttpKind(int status) {
  // Only 404/410 and 401/403 get kinds of their own; any other status, including one below 400,
  // maps to HttpStatus.
  if (status == 404 || status == 410) return ErrorKind::NotFound;
  if (status == 401 || status == 403) return ErrorKind::Forbidden;
  return ErrorKind::HttpStatus;
}

Error Error::Http(std::string message, int status) {
  Error e(std::move(message), HttpKind(status));
  e.number_ = status;
  return e;
}

Error Error::Errno(const std::string& what, int err) {
  ErrorKind kind = ErrorKind::Generic;
  switch (err) {
    // Quota and file-size errors count as a full disk; EDQUOT is matched only where the system
    // defines it.
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
    case EFBIG:
      kind = ErrorKind::DiskFull;
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      kind = ErrorKind::Permission;
      break;
    default:
      break;
  }
  Error e(what + ": " + std::strerror(err), kind);
  e.number_ = err;
  return e;
}

Error Error::FromErrorCode(const std::string& what, const std::error_code& ec) {
  ErrorKind kind = ErrorKind::Generic;
  // Compared against std::errc conditions, so the same checks match codes from the system and
  // generic categories alike.
  if (ec == std::errc::no_space_on_device || ec == std::errc::file_too_large) kind = ErrorKind::DiskFull;
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
      ec == std::errc::read_only_file_system) {
    kind = ErrorKind::Permission;
  }
  Error e(what + ": " + ec.message(), kind);
  e.number_ = ec.value();
  return e;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

const Error& Error::Reasoned() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // The outermost non-Generic error gives the reason, so a specific wrapper overrides its cause
    // while a Generic wrapper lets the cause's reason through.
    if (e->kind_ != ErrorKind::Generic) return *e;
  }
  return *this;
}

int Error::http_status() const {
  const Error& r = Reasoned();
  // The number counts as a status only when the reasoning error has an HTTP kind; an Errno number
  // gives 0 here.
  bool http = r.kind_ == ErrorKind::HttpStatus || r.kind_ == ErrorKind::NotFound || r.kind_ == ErrorKind::Forbidden;
  return http ? r.number_ : 0;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

std::optional<Error> RunCatching(const std::function<void()>& fn) noexcept {
  try {
    fn();
    return std::nullopt;
  } catch (const std::exception& e) {
    return Error(std::string("internal error: ") + e.what());
  } catch (...) {
    return Error("internal error: unknown exception");
  }
}

}  // namespace korvel
