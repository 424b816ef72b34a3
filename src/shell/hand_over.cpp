/*
 * Writes an owner-only HTML file that redirects the browser to a given address, inside a fresh
 * private temporary folder. Remove, the next Write and the destructor delete both the file and the
 * folder, and every public call takes the one mutex.
 */
#include "shell/hand_over.h"

#include "platform/folder.h"
#include "platform/fs_path.h"
#include "platform/owner_only.h"

namespace korvel::shell {

Result<std::string> HandOverFile::Write(const std::string& address) {
  std::lock_guard lk(mu_);
  // The previous file and folder go first, so at most one hand-over exists at a time.
  removeLocked();
  std::string html = "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" + address +
                     "\"><title>Korvel</title><a href=\"" + address + "\">Korvel</a>\n";
  auto dir = platform::MakePrivateTempFolder("korvel-");
  if (!dir.ok()) return Error::Wrap("browser: cannot create a private folder: ", dir.error());
  dir_ = *dir;
  std::string path = platform::Utf8FromPath(platform::PathFromUtf8(dir_) / "open.html");
  if (auto st = platform::CreateOwnerOnlyFile(path, html); !st.ok())
    return Error::Wrap("browser: cannot write the hand-over file: ", st.error());
  // path_ is set only after the write succeeds; a failed write leaves dir_ set, so the next
  // removal still deletes the folder.
  path_ = path;
  return path_;
}

void HandOverFile::Remove() {
  std::lock_guard lk(mu_);
  removeLocked();
}

void HandOverFile::removeLocked() {
  if (!path_.empty()) IgnoreError(platform::RemovePath(path_));
  if (!dir_.empty()) IgnoreError(platform::RemovePath(dir_));
  path_.clear();
  dir_.clear();
}

}  // namespace korvel::shell
