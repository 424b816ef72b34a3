/*
 * Narrows files to 0600 and folders to 0700 with plain POSIX permission calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/owner_only.h"

namespace korvel::platform {

Status MakeOwnerOnly(const std::string& path, bool create) {
  // The file is created only when asked, and the 0600 mode applies only to a file made here.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    if (!create && errno == ENOENT) return Ok();
    return Error::Errno("open " + path, errno);
  }
  // An older file may carry wider permissions.
  const bool narrowed = ::fchmod(fd, 0600) == 0;
  // errno is read at once, before close can change it; the fchmod above acted on the opened file
  // itself, not on whatever the name leads to by then.
  const int err = errno;
  ::close(fd);
  if (!narrowed) return Error::Errno("chmod " + path, err);
  return Ok();
}

Status MakeFolderOwnerOnly(const std::string& path) {
  if (::chmod(path.c_str(), 0700) != 0) return Error::Errno("chmod " + path, errno);
  return Ok();
}

}  // namespace korvel::platform
