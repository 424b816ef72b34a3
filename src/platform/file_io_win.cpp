// Files on Windows through the wide API: UTF-8 names work whatever the
// system's code page, and open files may be renamed or deleted by others
// (FILE_SHARE_DELETE), as on POSIX systems.
#include <windows.h>

#include <memory>
#include <utility>

#include "platform/file_io.h"
#include "platform/file_time_win.h"
#include "platform/utf16_win.h"

namespace korvel::platform {

namespace {

// kCopyBuffer is AppendFrom's 1 MiB buffer; kMaxIo caps each ReadFile or WriteFile at 1 GiB, since
// their counts are DWORD while sizes here are size_t.
constexpr DWORD kCopyBuffer = 1 << 20;
constexpr DWORD kMaxIo = 1u << 30;

// The system's error, with the reasons callers act on: a full disk, a refused access.
Error lastError(const std::string& what) {
  // The code is taken first, before any later call can overwrite the thread's last error.
  DWORD code = ::GetLastError();
  ErrorKind kind = ErrorKind::Generic;
  // Disk-full codes become DiskFull and access or write-protect refusals Permission; anything else
  // stays Generic, with the number attached in every case.
  if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) kind = ErrorKind::DiskFull;
  if (code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT) kind = ErrorKind::Permission;
  return Error(what + ": " + SystemErrorText(code), kind).WithNumber(static_cast<int>(code));
}

HANDLE openHandle(const std::string& path, DWORD access, DWORD disposition) {
  // The disposition alone picks the mode: CREATE_ALWAYS empties, CREATE_NEW fails on an existing
  // name, OPEN_ALWAYS creates a missing file, OPEN_EXISTING fails on one.
  return ::CreateFileW(Utf8ToWide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    // The handle already held is closed first so that it is not leaked.
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { Close(); }

Result<File> File::Create(const std::string& path) {
  HANDLE h = openHandle(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return lastError("open " + path);
  return File(h, path);
}

Result<File> File::OpenRead(const std::string& path) {
  HANDLE h = openHandle(path, GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return lastError("open " + path);
  return File(h, path);
}

Result<File> File::CreateNew(const std::string& path) {
  HANDLE h = openHandle(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE) return lastError("create " + path);
  return File(h, path);
}

Result<File> File::OpenRegularRead(const std::string& path) {
  HANDLE h = openHandle(path, GENERIC_READ, OPEN_EXISTING);  // a folder does not open without backup rights
  if (h == INVALID_HANDLE_VALUE) return lastError("open " + path);
  File f(h, path);
  // Only a disk file passes: pipes, character devices and unknown types are refused, and returning
  // the error closes `f`.
  if (::GetFileType(h) != FILE_TYPE_DISK) return Error("open " + path + ": not a file");
  return f;
}

Result<File> File::OpenAtEnd(const std::string& path) {
  HANDLE h = openHandle(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return lastError("open " + path);
  File f(h, path);
  LARGE_INTEGER zero{};
  // On failure `f` closes the handle as it goes out of scope.
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_END)) return lastError("seek " + path);
  return f;
}

Status File::Sync() {
  if (!::FlushFileBuffers(handle_)) return lastError("sync " + path_);
  return Ok();
}

// nullptr is the closed state; INVALID_HANDLE_VALUE is never stored because every open checks for
// it.
bool File::is_open() const { return handle_ != nullptr; }

Status File::Write(const char* data, size_t n) {
  while (n > 0) {
    DWORD chunk = n > kMaxIo ? kMaxIo : static_cast<DWORD>(n);
    DWORD written = 0;
    if (!::WriteFile(handle_, data, chunk, &written, nullptr)) return lastError("write " + path_);
    data += written;
    n -= written;
  }
  return Ok();
}

Status File::WriteAt(const char* data, size_t n, int64_t pos) {
  while (n > 0) {
    DWORD chunk = n > kMaxIo ? kMaxIo : static_cast<DWORD>(n);
    // The offset travels with the call, so writers on other threads cannot
    // move it in between.
    OVERLAPPED at{};
    // The 64-bit offset is split into halves: pos 4294967312 gives Offset 16 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(pos));
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(pos) >> 32);
    DWORD written = 0;
    if (!::WriteFile(handle_, data, chunk, &written, &at)) return lastError("write " + path_);
    data += written;
    n -= written;
    pos += written;
  }
  return Ok();
}

Result<size_t> File::Read(char* buf, size_t cap) {
  DWORD chunk = cap > kMaxIo ? kMaxIo : static_cast<DWORD>(cap);
  DWORD got = 0;
  if (!::ReadFile(handle_, buf, chunk, &got, nullptr)) {
    // ERROR_HANDLE_EOF is turned into the 0 that marks the end, like a plain zero-byte read.
    if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return lastError("read " + path_);
  }
  return static_cast<size_t>(got);
}

Result<size_t> File::ReadAt(char* buf, size_t cap, int64_t pos) {
  DWORD chunk = cap > kMaxIo ? kMaxIo : static_cast<DWORD>(cap);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(pos));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(pos) >> 32);
  DWORD got = 0;
  if (!::ReadFile(handle_, buf, chunk, &got, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return lastError("read " + path_);
  }
  return static_cast<size_t>(got);
}

Result<PathFacts> File::Facts() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle_, &info)) return lastError("stat " + path_);
  PathFacts facts;
  facts.is_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Anything that is not a folder counts as a file, and only then is the size built from its two
  // 32-bit halves.
  facts.is_file = !facts.is_folder;
  if (facts.is_file) facts.size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  facts.modified = UnixSecondsFromFileTime(info.ftLastWriteTime);
  return facts;
}

Status File::Resize(int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  // Setting the end of file both cuts and grows the file.
  if (!::SetFileInformationByHandle(handle_, FileEndOfFileInfo, &end, sizeof end)) {
    return lastError("truncate " + path_);
  }
  return Ok();
}

Status File::AppendFrom(const std::string& path) {
  KV_ASSIGN_OR_RETURN(File in, OpenRead(path));
  // There is no kernel copy here: the source is read in 1 MiB pieces and written at this file's
  // current position.
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    KV_ASSIGN_OR_RETURN(size_t r, in.Read(buf.get(), kCopyBuffer));
    if (r == 0) return Ok();
    KV_TRY(Write(buf.get(), r));
  }
}

void File::Close() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
  handle_ = nullptr;
}

Status RenameReplacing(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(Utf8ToWide(from).c_str(), Utf8ToWide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return lastError("rename " + to);
  }
  return Ok();
}

Result<bool> RenameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the new name exists; those two codes are
  // reported as a taken name (false), and any other failure as an error.
  if (::MoveFileExW(Utf8ToWide(from).c_str(), Utf8ToWide(to).c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  return Error("rename " + to + ": " + SystemErrorText(err));
}

// RenameReplacing writes through: the folder holds the new name on the disk.
Status SyncFolder(const std::string&) { return Ok(); }

// The user's folders are private by their access lists; what is checked here
// is that the folder is a real one, not a junction or link to elsewhere.
Status MakePrivateFolder(const std::string& path) {
  const std::wstring wide = Utf8ToWide(path);
  // ERROR_ALREADY_EXISTS also comes back when a file has the name, so the attributes below decide
  // what it is.
  if (!::CreateDirectoryW(wide.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return lastError("mkdir " + path);
  }
  DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return lastError("stat " + path);
  // GetFileAttributesW reports a link's own attributes, so a junction or symbolic link shows the
  // reparse-point bit and is refused even when it points at a folder.
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Error("folder " + path + ": not a real folder (a link or a file)");
  }
  return Ok();
}

}  // namespace korvel::platform
