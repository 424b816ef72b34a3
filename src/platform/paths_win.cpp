// Folders and names on Windows, from the shell's known folders and the
// process environment; every path is returned in UTF-8.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "core/text.h"
#include "platform/paths.h"
#include "platform/utf16_win.h"

namespace korvel::platform {

namespace {

// The buffer is freed whenever one was returned, even on failure; an empty UTF-8 result also
// counts as not known.
Result<std::string> knownFolder(const KNOWNFOLDERID& id, const char* what) {
  wchar_t* path = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::string out;
  if (SUCCEEDED(hr) && path != nullptr) out = WideToUtf8(path);
  if (path != nullptr) ::CoTaskMemFree(path);
  if (out.empty()) return Error(std::string(what) + " folder is not known");
  return out;
}

std::string env(const wchar_t* name) {
  // Asked with no buffer, the call returns the size including the terminator, or 0 when the
  // variable is unset.
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  // Filled, it returns the length without the terminator: for "C:\a" n is 5, then 4, so the
  // trailing null is cut off.
  value.resize(::GetEnvironmentVariableW(name, value.data(), n));
  return WideToUtf8(value);
}

bool isDir(const std::string& p) {
  DWORD attrs = ::GetFileAttributesW(Utf8ToWide(p).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Result<std::string> HomeDir() {
  std::string home = env(L"USERPROFILE");
  if (!home.empty()) return home;
  return knownFolder(FOLDERID_Profile, "home");
}

// The roaming application-data folder (%APPDATA%).
Result<std::string> UserConfigDir() {
  std::string dir = env(L"APPDATA");
  if (!dir.empty()) return dir;
  auto known = knownFolder(FOLDERID_RoamingAppData, "application data");
  // The known-folder error is replaced by one naming %AppData%.
  if (!known.ok()) return Error("%AppData% is not defined");
  return known;
}

// The Downloads known folder (which the user may have moved); else a
// "Downloads" folder in the home folder; empty when neither exists.
std::string XdgDownloadDir(const std::string& home) {
  auto known = knownFolder(FOLDERID_Downloads, "downloads");
  if (known.ok() && isDir(*known)) return *known;
  if (!home.empty() && isDir(home + "\\Downloads")) return home + "\\Downloads";
  return "";
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  // The call returns the length without the terminator, or the size it needs when the buffer is
  // too small; either failure falls back to the fixed folder.
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::string dir = WideToUtf8(std::wstring_view(buf, n));
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

Result<std::string> ExecutableDir() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // A result equal to the buffer size means the path may have been cut off, so the buffer
    // doubles (260, 520, ...) and the call is repeated.
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return Error("executable path: " + SystemErrorText(::GetLastError()));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  // The folder is everything before the last separator of either kind.
  auto slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return Error("executable path: no folder in " + WideToUtf8(path));
  return WideToUtf8(path.substr(0, slash));
}

std::string HostName() {
  DWORD n = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n == 0) return "";
  std::wstring name(n, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &n)) return "";
  name.resize(n);
  return TrimASCIISpace(WideToUtf8(name));
}

}  // namespace korvel::platform
