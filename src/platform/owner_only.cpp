#include "platform/owner_only.h"

#include "platform/file_io.h"
#include "platform/folder.h"

namespace korvel::platform {

Status CreateOwnerOnlyFile(const std::string& path, std::string_view contents) {
  // The files made here are the user's alone on every system (see file_io.h).
  KV_ASSIGN_OR_RETURN(File file, File::CreateNew(path));
  Status written = file.Write(contents.data(), contents.size());
  file.Close();
  if (!written.ok()) IgnoreError(RemovePath(path));
  return written;
}

}  // namespace korvel::platform
