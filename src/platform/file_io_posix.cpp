/*
 * Implements the transfer engine's File on POSIX descriptors, plus renaming, folder syncing and
 * private-folder set-up. Each open hands its descriptor to a File that moves between objects and
 * closes it on destruction, so an error return after the open still closes it. Reads and writes
 * retry on EINTR and loop over short writes, and the positioned calls use pread and pwrite, so
 * threads share no offset. All opens use O_CLOEXEC, and all but OpenRegularRead use O_NOFOLLOW.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/file_io.h"
#include "platform/path_facts_posix.h"

namespace korvel::platform {

namespace {

constexpr size_t kCopyBuffer = 1 << 20;

Error sysError(const std::string& what, int err) { return Error::Errno(what, err); }

}  // namespace

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { Close(); }

Result<File> File::Create(const std::string& path) {
  // The 0600 mode applies only when the file is made; an existing file keeps its mode but is
  // emptied.
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sysError("open " + path, errno);
  return File(fd, path);
}

Result<File> File::OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return sysError("open " + path, errno);
  return File(fd, path);
}

Result<File> File::CreateNew(const std::string& path) {
  // O_EXCL with O_CREAT fails with EEXIST on any existing name, a link included.
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sysError("create " + path, errno);
  return File(fd, path);
}

Result<File> File::OpenRegularRead(const std::string& path) {
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer. The type is checked on
  // the opened descriptor, and returning the error destroys `f`, closing it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sysError("open " + path, errno);
  File f(fd, path);
  KV_ASSIGN_OR_RETURN(PathFacts facts, f.Facts());
  if (!facts.is_file) return Error("open " + path + ": not a file");
  return f;
}

Result<File> File::OpenAtEnd(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sysError("open " + path, errno);
  File f(fd, path);
  // If the seek fails, `f` goes out of scope and closes the descriptor.
  if (::lseek(fd, 0, SEEK_END) < 0) return sysError("seek " + path, errno);
  return f;
}

Status File::Sync() {
  if (::fdatasync(fd_) != 0) return sysError("sync " + path_, errno);
  return Ok();
}

bool File::is_open() const { return fd_ >= 0; }

Status File::Write(const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysError("write " + path_, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

Status File::WriteAt(const char* data, size_t n, int64_t pos) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd_, data, n, pos);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysError("write " + path_, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
    pos += w;
  }
  return Ok();
}

Result<size_t> File::Read(char* buf, size_t cap) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, cap);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return sysError("read " + path_, errno);
  }
}

Result<size_t> File::ReadAt(char* buf, size_t cap, int64_t pos) {
  for (;;) {
    ssize_t r = ::pread(fd_, buf, cap, pos);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return sysError("read " + path_, errno);
  }
}

Result<PathFacts> File::Facts() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return sysError("stat " + path_, errno);
  return PathFactsOf(st);
}

Status File::Resize(int64_t size) {
  if (::ftruncate(fd_, size) != 0) return sysError("truncate " + path_, errno);
  return Ok();
}

Status File::AppendFrom(const std::string& path) {
  KV_ASSIGN_OR_RETURN(File in, OpenRead(path));
  // The kernel copies between the files where it can; plain reads otherwise.
  for (;;) {
    // Null offsets make the kernel use and advance both files' own positions, so the read fallback
    // below carries on from wherever this stopped; each call moves at most 1 GiB, and 0 means the
    // source is used up.
    ssize_t n = ::copy_file_range(in.fd_, nullptr, fd_, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return Ok();
    if (errno == EINTR) continue;
    // These errors mean the kernel cannot copy between these two files; any other error is
    // returned as a failure.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return sysError("append " + path, errno);
    }
    break;
  }
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    KV_ASSIGN_OR_RETURN(size_t r, in.Read(buf.get(), kCopyBuffer));
    if (r == 0) return Ok();
    KV_TRY(Write(buf.get(), r));
  }
}

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status RenameReplacing(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return sysError("rename " + to, errno);
  return Ok();
}

Result<bool> RenameNoReplace(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE fails with EEXIST when the new name exists; EINVAL or ENOSYS mean the kernel
  // or file system lacks the flag.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return sysError("rename " + to, errno);
  // A file system without the atomic form: a link fails on a taken name.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    // A hard link cannot replace a name, so success means the name was free; the old name is then
    // dropped.
    return true;
  }
  if (errno == EEXIST) return false;
  struct stat st {};
  // Links are unsupported here too, so the name is checked by hand (with lstat, so a dangling link
  // counts as taken) before a plain rename.
  if (::lstat(to.c_str(), &st) == 0) return false;
  if (std::rename(from.c_str(), to.c_str()) != 0) return sysError("rename " + to, errno);
  return true;
}

Status SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open " + folder, errno);
  Status st = ::fsync(fd) == 0 ? Ok() : Status(sysError("sync " + folder, errno));
  ::close(fd);
  return st;
}

Status MakePrivateFolder(const std::string& path) {
  // EEXIST is allowed so that an existing folder is checked below; the umask may narrow the 0700
  // of a new one.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir " + path, errno);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return Error("folder " + path + ": not a real folder (a link or a file)");
    return sysError("open " + path, errno);
  }
  struct stat st {};
  Status verdict = Ok();
  if (::fstat(fd, &st) != 0) {
    verdict = sysError("stat " + path, errno);
  } else if (st.st_uid != ::geteuid()) {
    verdict = Error("folder " + path + ": owned by another user");
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    verdict = Error("folder " + path + ": writable by other users");
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    verdict = sysError("chmod " + path, errno);
  }
  ::close(fd);
  return verdict;
}

}  // namespace korvel::platform
