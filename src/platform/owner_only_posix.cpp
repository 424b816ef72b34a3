#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/owner_only.h"

namespace korvel::platform {

Status MakeOwnerOnly(const std::string& path, bool create) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    if (!create && errno == ENOENT) return Ok();
    return Error::Errno("open " + path, errno);
  }
  // An older file may carry wider permissions.
  const bool narrowed = ::fchmod(fd, 0600) == 0;
  const int err = errno;
  ::close(fd);
  if (!narrowed) return Error::Errno("chmod " + path, err);
  return Ok();
}

}  // namespace korvel::platform
