#include <windows.h>

#include <cctype>
#include <cstring>
#include <string>

#include "platform/app_window.h"
#include "platform/open.h"
#include "platform/process.h"
#include "platform/utf16_win.h"

namespace korvel::platform {

namespace {

std::string registryDefault(HKEY root, const wchar_t* key) {
  wchar_t buf[MAX_PATH * 2];
  DWORD size = sizeof buf;
  if (::RegGetValueW(root, key, nullptr, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return "";
  return WideToUtf8(buf);
}

bool isFile(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(Utf8ToWide(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string envPath(const wchar_t* name) {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetEnvironmentVariableW(name, buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? WideToUtf8(std::wstring_view(buf, n)) : "";
}

bool isWebAddress(const std::string& target) {
  return target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0;
}

// "C:\Users\Иван\open.html" -> "file:///C:/Users/%D0%98%D0%B2%D0%B0%D0%BD/open.html":
// Edge takes an address after --app, not a path.
std::string fileAddress(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file:///";
  for (unsigned char c : path) {
    if (c == '\\') {
      out += '/';
    } else if (std::isalnum(c) || std::strchr("-._~/:", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string EdgePath() {
  // Installers register Edge under App Paths; the usual folders are the fallback.
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    std::string path = registryDefault(root, key);
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    if (!path.empty() && isFile(path)) return path;
  }
  for (const wchar_t* base : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
    std::string dir = envPath(base);
    if (dir.empty()) continue;
    std::string path = dir + "\\Microsoft\\Edge\\Application\\msedge.exe";
    if (isFile(path)) return path;
  }
  return "";
}

Status OpenInAppWindow(const std::string& target, int width, int height) {
  std::string edge = EdgePath();
  if (!edge.empty()) {
    std::string address = isWebAddress(target) ? target : fileAddress(target);
    auto started = SpawnDetached(
        edge, {"--app=" + address, "--window-size=" + std::to_string(width) + "," + std::to_string(height)});
    if (started.ok()) return started;
  }
  if (isWebAddress(target)) return OpenURL(target);
  return OpenPath(target);
}

}  // namespace korvel::platform
