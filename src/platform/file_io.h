#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/error.h"
#include "platform/folder.h"

namespace korvel::platform {

// An open file for the transfer engine, closed on destruction (errors on
// closing ignored). Paths are UTF-8 on every system. Positioned writes may
// come from several threads at once. A file is never opened through a link
// at its own name (a link planted there fails the open), and the files made
// here are the user's alone (0600).
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Creates the file, or empties an existing one, for reading and writing.
  static Result<File> Create(const std::string& path);
  static Result<File> OpenRead(const std::string& path);
  // Creates a new file; fails when anything has the name already.
  static Result<File> CreateNew(const std::string& path);
  // Opens a file for reading and writing without emptying it (creating a
  // missing one), positioned at its end: a download goes on from its pieces.
  static Result<File> OpenAtEnd(const std::string& path);
  // Opens a file the user chose for reading. Unlike the opens above it
  // follows a link at the name (a library's files may be links), and it never
  // waits on a named pipe or a device: anything but a regular file is refused.
  static Result<File> OpenRegularRead(const std::string& path);

  bool is_open() const;
  // Writes everything at the current position.
  Status Write(const char* data, size_t n);
  // Writes everything at `pos`, leaving the current position alone.
  Status WriteAt(const char* data, size_t n, int64_t pos);
  // Up to `cap` bytes from the current position; 0 at the end.
  Result<size_t> Read(char* buf, size_t cap);
  // Up to `cap` bytes from `pos`; 0 at the end. Several threads may read at
  // once; on Windows the current position moves, so do not mix with Read.
  Result<size_t> ReadAt(char* buf, size_t cap, int64_t pos);
  // The open file's facts (its size and modification time).
  Result<PathFacts> Facts() const;
  // Sets the length, filling with zero bytes when it grows.
  Status Resize(int64_t size);
  // Appends the whole of another file at the current position (by the
  // system's own copy where it has one).
  Status AppendFrom(const std::string& path);
  // Waits until the written data is on the disk.
  Status Sync();
  void Close();

 private:
#ifdef _WIN32
  explicit File(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_ = nullptr;
#else
  explicit File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
#endif
  std::string path_;
};

// Renames a file, replacing whatever has the new name.
Status RenameReplacing(const std::string& from, const std::string& to);
// Renames a file unless the new name is taken: false (and nothing changed)
// when it is. Where the file system cannot tell atomically, a name taken
// in the same instant may still be replaced.
Result<bool> RenameNoReplace(const std::string& from, const std::string& to);

// Waits until the names in `folder` are on the disk: a rename into it is
// durable only then. Windows renames through to the disk already (nothing to
// do there).
Status SyncFolder(const std::string& folder);

// Makes `path` a folder for this user alone (0700), or takes an existing one
// only when it is a real folder (not a link), owned by this user and
// writable by no one else; it is then narrowed to 0700. Anything else is
// refused: its contents may have been placed by someone else.
Status MakePrivateFolder(const std::string& path);

}  // namespace korvel::platform
