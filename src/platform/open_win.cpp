// Opening and revealing files on Windows through the shell: ShellExecuteW for
// the associated program, SHOpenFolderAndSelectItems for Explorer with the
// file selected. Paths go to the shell as wide text, never through a command
// line, so no character of a path can act as an option or a quote.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <string>

#include "core/text.h"
#include "platform/open.h"
#include "platform/utf16_win.h"

namespace korvel::platform {

namespace {

// The shell functions want COM on the calling thread; the page calls us from
// server threads of its own.
class ComScope {
 public:
  ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

Status shellOpen(const std::wstring& target, const std::string& what) {
  ComScope com;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) return Error(what + ": " + SystemErrorText(::GetLastError()));
  return Ok();
}

std::string parentFolder(const std::string& path) {
  auto slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, slash);
}

}  // namespace

Status OpenPath(const std::string& path) {
  if (path.empty()) return Error("open: empty path");
  return shellOpen(NativePath(path), "open " + path);
}

Status OpenURL(const std::string& url) {
  auto lower = ToLowerASCII(url.substr(0, 8));
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0 && lower.rfind("mailto:", 0) != 0) {
    return Error("open url: only http, https and mailto addresses are opened");
  }
  return shellOpen(Utf8ToWide(url), "open url");
}

Status RevealInFolder(const CancelToken& ctx, const std::string& path) {
  if (path.empty()) return Error("reveal: empty path");
  if (auto err = ctx.Err()) return *err;
  ComScope com;
  PIDLIST_ABSOLUTE item = nullptr;
  std::wstring native = NativePath(path);
  if (SUCCEEDED(::SHParseDisplayName(native.c_str(), nullptr, &item, 0, nullptr)) && item != nullptr) {
    HRESULT hr = ::SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
    ::CoTaskMemFree(item);
    if (SUCCEEDED(hr)) return Ok();
  }
  return OpenPath(parentFolder(path));
}

}  // namespace korvel::platform
