/*
 * Installs a verified yt-dlp release into Korvel's data folder. It checks the asset's bytes
 * against the published checksum list and runs the new copy for its version. The copy is written
 * to a uniquely named temporary file beside the one in use, and only a copy that passes every
 * check is renamed over it. TempFile removes the temporary file on every early return.
 */
#include "tools/ytdlp_update.h"

#include <filesystem>
#include <sstream>

#include "core/text.h"
#include "fetch/client.h"
#include "platform/crypto.h"
#include "platform/file_io.h"
#include "platform/fs_path.h"
#include "platform/paths.h"
#include "tools/ytdlp.h"

namespace korvel::tools::ytdlp {

namespace {

namespace fs = std::filesystem;

// The SHA-256 that a "SHA2-256SUMS" list gives for `asset` ("<hex>  <name>"
// per line, the name maybe marked binary with "*"); empty when none.
std::string listedHash(const std::string& list, const std::string& asset) {
  // The list is read line by line; a line that does not have the expected shape is skipped rather
  // than failing the search.
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) {
    line = TrimASCIISpace(line);
    size_t space = line.find_first_of(" \t");
    // A SHA-256 in hex is exactly 64 characters, so the first space or tab must fall right after
    // them; this also skips blank lines and comments.
    if (space != 64) continue;
    // substr(space) still starts with the separator, so the trim removes the two spaces (or a
    // space and "*") that come before the name.
    std::string name = TrimASCIISpace(line.substr(space));
    if (!name.empty() && name[0] == '*') name.erase(0, 1);
    // The hash is lowercased so that a list written in capitals still compares equal with the
    // computed digest.
    if (name == asset) return ToLowerASCII(line.substr(0, 64));
  }
  return {};
}

// A temporary file that is removed unless it was moved into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Errors from remove are ignored: cleanup in a destructor must not throw, and a file that is
  // already gone is fine.
  ~TempFile() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(platform::PathFromUtf8(path_), ec);
  }
  const std::string& path() const { return path_; }
  // Clearing the path is what stops the destructor from deleting a file that is now in use.
  void Kept() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

const char* ReleaseAsset() {
  // A function-local static keeps the string alive for the whole process, so the returned c_str()
  // pointer stays valid after the call.
  static const std::string name = std::string("yt-dlp") + platform::kProgramFileEnding;
  return name.c_str();
}

std::string ManagedDir(const std::string& data_dir) { return data_dir + "/yt-dlp"; }
std::string ManagedPath(const std::string& data_dir) { return ManagedDir(data_dir) + "/" + ReleaseAsset(); }

Result<std::string> UpdateManaged(const CancelToken& ctx, const std::string& data_dir,
                                  const std::string& release_base) {
  const std::string asset = ReleaseAsset();
  // The checksum list comes first, so a release that lists no hash for this asset costs no asset
  // download.
  auto list = fetch::GetBytes(ctx, release_base + "SHA2-256SUMS", "");
  if (!list.ok())
    return Error::Wrap("yt-dlp: не удалось получить список контрольных сумм выпуска: ", list.take_error());
  std::string expected = listedHash(*list, asset);
  if (expected.empty()) return Error("yt-dlp: в списке контрольных сумм выпуска нет файла " + asset);

  auto body = fetch::GetBytes(ctx, release_base + asset, "");
  if (!body.ok()) return Error::Wrap("yt-dlp: не удалось скачать " + asset + ": ", body.take_error());
  if (platform::Sha256Hex(*body) != expected) {
    return Error("yt-dlp: скачанный файл не совпадает с опубликованной контрольной суммой — он не установлен");
  }

  std::error_code ec;
  fs::create_directories(platform::PathFromUtf8(ManagedDir(data_dir)), ec);
  if (ec) return Error("yt-dlp: " + ManagedDir(data_dir) + ": " + ec.message());
  // Six random bytes become twelve hex digits, high nibble first. For example, the byte 0x3f
  // becomes "3f". This keeps two concurrent updates from writing the same temporary file.
  unsigned char random[6];
  KV_TRY(platform::SecureRandom(random, sizeof random));
  std::string suffix;
  for (unsigned char b : random) suffix += "0123456789abcdef"[b >> 4], suffix += "0123456789abcdef"[b & 15];
  // The temporary name keeps the asset's ending: Windows runs only ".exe" files.
  TempFile temp(ManagedDir(data_dir) + "/new-" + suffix + "-" + asset);
  {
    // The inner block closes the file before it is made executable and run; a file still open for
    // writing may refuse to execute.
    KV_ASSIGN_OR_RETURN(platform::File f, platform::File::Create(temp.path()));
    KV_TRY(f.Write(body->data(), body->size()));
    KV_TRY(f.Sync());
  }
  // Mode 0755 lets the Version call below run the new copy directly.
  fs::permissions(platform::PathFromUtf8(temp.path()), fs::perms(0755), ec);
  if (ec) return Error("yt-dlp: " + temp.path() + ": " + ec.message());
  // A file that does not run is no update, whatever its checksum says.
  auto version = Version(ctx, temp.path());
  if (!version.ok()) return Error::Wrap("yt-dlp: новая версия не запускается: ", version.take_error());
  // The rename comes only after Version has succeeded, so a copy that fails to start never
  // replaces the working one.
  KV_TRY(platform::RenameReplacing(temp.path(), ManagedPath(data_dir)));
  temp.Kept();
  // RememberVersion is called after the rename because it stamps the file at its final path, not
  // the temporary one.
  RememberVersion(ManagedPath(data_dir), *version);
  return version;
}

}  // namespace korvel::tools::ytdlp
