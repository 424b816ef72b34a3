#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace korvel::platform {

// An exclusive lock on a file, held by this process until the object goes (or
// the process ends, however it ends: the system lets go of it then).
// Child processes never inherit it.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const;

  // Takes the lock on `path` (created, private to the user, when missing)
  // without waiting: nullopt when another process holds it, an error when
  // the file cannot be opened at all.
  static Result<std::optional<FileLock>> TryTake(const std::string& path);

 private:
#ifdef _WIN32
  explicit FileLock(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
#else
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
#endif
};

}  // namespace korvel::platform
