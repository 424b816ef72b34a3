/*
 * Loads a DLL by its wide path and looks up a function in it; the module is never freed.
 */
#include <windows.h>

#include "platform/module.h"
#include "platform/utf16_win.h"

namespace korvel::platform {

Result<void*> LoadModuleFunction(const std::string& path, const char* symbol) {
  HMODULE module = ::LoadLibraryW(Utf8ToWide(path).c_str());
  if (!module) return Error(path + ": " + SystemErrorText(::GetLastError()));
  FARPROC fn = ::GetProcAddress(module, symbol);
  if (!fn) return Error(path + ": no function " + symbol);
  // GetProcAddress gives a FARPROC function pointer, which is cast to the plain address the caller
  // expects.
  return reinterpret_cast<void*>(fn);
}

}  // namespace korvel::platform
