// Folders on Windows through the wide API, so UTF-8 names work whatever the
// system's code page.
#include <windows.h>

#include "platform/folder.h"
#include "platform/utf16_win.h"

namespace korvel::platform {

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

}  // namespace korvel::platform
