#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#ifdef _WIN32
#include <stdlib.h>
#endif

#include "platform/fs_path.h"

namespace korvel::testing {

// Sets an environment variable of this process (and so of the programs it
// starts) for the life of this object, then puts the old value back.
// UTF-8 on every system. Header-only, so every suite can use it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() {
    if (old_) {
      set(*old_);
    } else {
#ifdef _WIN32
      ::_wputenv_s(platform::PathFromUtf8(name_).wstring().c_str(), L"");
#else
      ::unsetenv(name_.c_str());
#endif
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::string& value) {
#ifdef _WIN32
    ::_wputenv_s(platform::PathFromUtf8(name_).wstring().c_str(), platform::PathFromUtf8(value).wstring().c_str());
#else
    ::setenv(name_.c_str(), value.c_str(), 1);
#endif
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace korvel::testing
