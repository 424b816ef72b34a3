/*
 * Filesystem work shared by every system goes through std::filesystem, with paths converted from
 * and to UTF-8 so that non-ASCII names survive. Failures come back as error values rather than
 * exceptions.
 */
#include "platform/folder.h"

#include <system_error>

#include "platform/file_io.h"
#include "platform/fs_path.h"

namespace korvel::platform {

namespace fs = std::filesystem;

Result<std::vector<FolderEntry>> ListFolder(const std::string& folder) {
  std::vector<FolderEntry> out;
  std::error_code ec;
  fs::directory_iterator it(PathFromUtf8(folder), ec);
  // `ec` ends the loop on the iterator's own first failure and is reported after it, and the
  // entries gathered so far are dropped.
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code gone;  // a name removed meanwhile is simply not listed
    FolderEntry e;
    e.name = Utf8FromPath(it->path().filename());
    e.is_file = it->is_regular_file(gone);
    if (gone) continue;
    e.is_folder = !e.is_file && it->is_directory(gone);
    if (e.is_file) e.size = it->file_size(gone);
    // An entry whose time cannot be read is not listed.
    e.modified = it->last_write_time(gone);
    if (!gone) out.push_back(std::move(e));
  }
  if (ec) return Error("list " + folder + ": " + ec.message());
  return out;
}

Status CreateFreshFile(const std::string& path) {
  std::error_code ec;
  // Removing first, with errors ignored, clears a file or a link itself (not its target) before
  // the exclusive CreateNew.
  fs::remove(PathFromUtf8(path), ec);
  KV_ASSIGN_OR_RETURN(File f, File::CreateNew(path));
  f.Close();
  return Ok();
}

Status RemovePath(const std::string& path) {
  std::error_code ec;
  // fs::remove reports false with no error when nothing is there, so a missing path comes back Ok;
  // a non-empty folder gives an error.
  fs::remove(PathFromUtf8(path), ec);
  if (ec) return Error::FromErrorCode("remove " + path, ec);
  return Ok();
}

}  // namespace korvel::platform
