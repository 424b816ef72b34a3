/*
 * On Windows, gives a window program standard streams it can use. Streams the parent handed down
 * are kept. Missing ones are reopened on the parent's console. When there is no console, a missing
 * standard error is appended, unbuffered, to the log file.
 */
#include <windows.h>

#include <io.h>

#include <cstdio>

#include "platform/console.h"
#include "platform/utf16_win.h"

namespace korvel::platform {

namespace {

bool handedDown(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void UseParentConsole(const std::function<std::string()>& log_path) {
  bool in = handedDown(STD_INPUT_HANDLE), out = handedDown(STD_OUTPUT_HANDLE), err = handedDown(STD_ERROR_HANDLE);
  // With both output streams present there is nothing to do, even if input is missing.
  if (out && err) return;
  if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
    if (!out) std::freopen("CONOUT$", "w", stdout);
    if (!err) std::freopen("CONOUT$", "w", stderr);
    if (!in) std::freopen("CONIN$", "r", stdin);
    return;
  }
  if (err) return;
  std::string path = log_path();
  if (path.empty()) return;
  // Unbuffered, so each write reaches the log file at once.
  if (std::FILE* f = ::_wfreopen(Utf8ToWide(path).c_str(), L"a", stderr)) std::setvbuf(f, nullptr, _IONBF, 0);
}

// The C runtime's answer for the descriptor, which says "a character device"
// with a value other than 1.
bool StandardErrorIsTerminal() { return ::_isatty(2) != 0; }

}  // namespace korvel::platform
