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

}  // namespace korvel::platform
