#include "core/error.h"

namespace korvel {

Error Error::Wrap(std::string prefix, Error cause, std::string suffix) {
  Error e(prefix + cause.message_ + suffix, ErrorKind::Generic);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Canceled() { return Error("context canceled", ErrorKind::Canceled); }

Error Error::DeadlineExceeded() { return Error("context deadline exceeded", ErrorKind::DeadlineExceeded); }

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

}  // namespace korvel
