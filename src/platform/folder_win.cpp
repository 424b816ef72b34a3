// Folders on Windows through the wide API, so UTF-8 names work whatever the
// system's code page.
#include <windows.h>

#include <filesystem>
#include <system_error>

#include "platform/crypto.h"
#include "platform/file_time_win.h"
#include "platform/folder.h"
#include "platform/fs_path.h"
#include "platform/paths.h"
#include "platform/utf16_win.h"

namespace korvel::platform {

Result<PathFacts> ReadPathFacts(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(Utf8ToWide(path).c_str(), GetFileExInfoStandard, &data))
    return Error("stat " + path + ": " + SystemErrorText(::GetLastError()));
  PathFacts facts;
  facts.is_folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.is_file = !facts.is_folder && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  if (facts.is_file) facts.size = static_cast<int64_t>((uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
  facts.modified = UnixSecondsFromFileTime(data.ftLastWriteTime);
  return facts;
}

bool IsRunnableFile(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(Utf8ToWide(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsWritableFolder(const std::string& folder) {
  wchar_t name[MAX_PATH];
  std::wstring wide = Utf8ToWide(folder);
  if (::GetTempFileNameW(wide.c_str(), L"kv", 0, name) == 0) return false;  // makes the file
  ::DeleteFileW(name);
  return true;
}

bool IsOnMissingDrive(const std::string& path) {
  const std::filesystem::path folder = PathFromUtf8(path);
  const std::string drive = Utf8FromPath(folder.root_name());
  std::error_code ec;
  return drive.size() == 2 && drive[1] == ':' && !std::filesystem::exists(folder.root_path(), ec);
}

Result<std::string> MakePrivateTempFolder(const std::string& prefix) {
  // The user's temporary folder is the user's own on Windows; a fresh folder
  // with an unguessable name keeps what is put in it from being swapped.
  unsigned char noise[12];
  KV_TRY(SecureRandom(noise, sizeof noise));
  std::string name = prefix;
  for (unsigned char c : noise) name += "0123456789abcdef"[c & 15];
  std::string dir = TempDir() + "\\" + name;
  if (!::CreateDirectoryW(Utf8ToWide(dir).c_str(), nullptr))
    return Error("create folder " + dir + ": " + SystemErrorText(::GetLastError()));
  return dir;
}

}  // namespace korvel::platform
