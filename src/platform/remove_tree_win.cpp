#include <system_error>

#include "platform/folder.h"
#include "platform/fs_path.h"

namespace korvel::platform {

// NTFS gives a removed file's space back without holding the caller up, so
// the names and the space go together here.
Status RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(PathFromUtf8(path), ec);
  if (ec) return Error::FromErrorCode("remove " + path, ec);
  return Ok();
}

}  // namespace korvel::platform
