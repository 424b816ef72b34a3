/*
 * Windows side of FileLock: the lock is an exclusive one-byte range lock on an open handle that
 * the object owns. Closing that handle, whether in the destructor, in a move-assignment over it or
 * at process end, is what lets the lock go. A moved-from lock holds a null handle, so it reports
 * not held and closes nothing.
 */
#include <windows.h>

#include <utility>

#include "platform/file_lock.h"
#include "platform/utf16_win.h"

namespace korvel::platform {

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

bool FileLock::held() const { return handle_ != nullptr; }

Result<std::optional<FileLock>> FileLock::TryTake(const std::string& path) {
  // Not inheritable (no security attributes asking for it), so a child cannot
  // keep the lock alive after we end.
  HANDLE h = ::CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error("lock " + path + ": " + SystemErrorText(::GetLastError()));
  OVERLAPPED at{};
  // Locks one byte at offset 0 without waiting; the share flags above let others open the file, so
  // only this range is contended.
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD err = ::GetLastError();
    ::CloseHandle(h);
    // Both codes are taken to mean another holder, which gives an empty result rather than an
    // error.
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::optional<FileLock>();
    return Error("lock " + path + ": " + SystemErrorText(err));
  }
  return std::optional<FileLock>(FileLock(h));
}

}  // namespace korvel::platform
