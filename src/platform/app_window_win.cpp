/*
 * Finds Microsoft Edge and starts it in app mode on a profile of its own. EdgeAppWindow owns the
 * handle of the browser process it started. EdgePath looks in the App Paths registry key, first
 * under the user's hive and then the machine's, and then in the usual install folders. Open builds
 * the arguments with appWindowArgs and starts Edge through startEdge. OpenAnother reuses the saved
 * path, profile and size for one more launch and closes that launch's handle at once. BringForward
 * and Close find the process's windows by enumerating all top-level windows and matching the saved
 * process id.
 */
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "platform/app_window.h"
#include "platform/command_line.h"
#include "platform/folder.h"
#include "platform/utf16_win.h"

namespace korvel::platform {

namespace {

std::string registryDefault(HKEY root, const wchar_t* key) {
  wchar_t buf[MAX_PATH * 2];
  DWORD size = sizeof buf;
  // RegGetValueW takes the buffer size in bytes. A missing value, a value that is not REG_SZ, or
  // one too long for the buffer all give "".
  if (::RegGetValueW(root, key, nullptr, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return "";
  return WideToUtf8(buf);
}

std::string envPath(const wchar_t* name) {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetEnvironmentVariableW(name, buf, MAX_PATH);
  // The call returns 0 when the variable is absent and the needed size when the buffer is too
  // small, so only 0 < n < MAX_PATH is a whole value.
  return n > 0 && n < MAX_PATH ? WideToUtf8(std::wstring_view(buf, n)) : "";
}

bool isWebAddress(const std::string& target) {
  return target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0;
}

// "C:\Users\Иван\open.html" -> "file:///C:/Users/%D0%98%D0%B2%D0%B0%D0%BD/open.html":
// Edge takes an address after --app, not a path.
std::string fileAddress(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return "file:///" + PercentEncode(path, "/:");
}

}  // namespace

std::string EdgePath() {
  // Installers register Edge under App Paths; the usual folders are the fallback.
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    std::string path = registryDefault(root, key);
    // A registered path may be wrapped in quotes; one pair is stripped so that IsRunnableFile sees
    // a bare path.
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    // The user's hive is searched before the machine's, so a per-user install wins.
    if (!path.empty() && IsRunnableFile(path)) return path;
  }
  for (const wchar_t* base : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
    std::string dir = envPath(base);
    if (dir.empty()) continue;
    std::string path = dir + "\\Microsoft\\Edge\\Application\\msedge.exe";
    if (IsRunnableFile(path)) return path;
  }
  return "";
}

namespace {

std::vector<std::string> appWindowArgs(const std::string& target, int width, int height, const std::string& profile) {
  std::string address = isWebAddress(target) ? target : fileAddress(target);
  return {"--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check", "--app=" + address,
          "--window-size=" + std::to_string(width) + "," + std::to_string(height)};
}

// Starts Edge with nothing inherited and its own windows shown; the process
// handle is the caller's.
Result<PROCESS_INFORMATION> startEdge(const std::string& edge, const std::vector<std::string>& args) {
  std::wstring app = Utf8ToWide(edge);
  std::wstring cmd = Utf8ToWide(WindowsCommandLine(edge, args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // FALSE for handle inheritance: none of this process's handles pass to Edge.
  if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &si, &pi))
    return Error("start Edge: " + SystemErrorText(::GetLastError()));
  ::CloseHandle(pi.hThread);
  // The thread handle was closed above; only the process handle is returned, and the caller must
  // close it.
  return pi;
}

struct WindowSearch {
  DWORD pid;
  HWND found;
};

// EnumWindows callback. Returning FALSE stops the enumeration at the first visible window of the
// process; TRUE moves on to the next window.
BOOL CALLBACK findVisibleWindow(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<WindowSearch*>(param);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  if (pid != search->pid || !::IsWindowVisible(hwnd)) return TRUE;
  search->found = hwnd;
  return FALSE;
}

// Posts WM_CLOSE to every window of the process, visible or not, and always returns TRUE so that
// every window is visited.
BOOL CALLBACK closeWindow(HWND hwnd, LPARAM param) {
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  if (pid == static_cast<DWORD>(param)) ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  return TRUE;
}

}  // namespace

// The handle is taken with exchange, so the moved-from object's destructor finds nullptr and
// closes nothing.
EdgeAppWindow::EdgeAppWindow(EdgeAppWindow&& other) noexcept
    : process_(std::exchange(other.process_, nullptr)),
      pid_(other.pid_),
      edge_(std::move(other.edge_)),
      profile_(std::move(other.profile_)),
      width_(other.width_),
      height_(other.height_) {}

EdgeAppWindow::~EdgeAppWindow() {
  if (process_ != nullptr) ::CloseHandle(process_);
}

Result<EdgeAppWindow> EdgeAppWindow::Open(const std::string& target, int width, int height,
                                          const std::string& profile_dir) {
  std::string edge = EdgePath();
  if (edge.empty()) return Error("Microsoft Edge is not installed");
  KV_ASSIGN_OR_RETURN(PROCESS_INFORMATION pi, startEdge(edge, appWindowArgs(target, width, height, profile_dir)));
  // The new object takes ownership of hProcess and closes it in its destructor.
  return EdgeAppWindow(pi.hProcess, pi.dwProcessId, edge, profile_dir, width, height);
}

bool EdgeAppWindow::WaitClosed(std::chrono::milliseconds timeout) {
  if (process_ == nullptr) return true;
  // WAIT_OBJECT_0 means the process has ended; a timeout or a failed wait gives false.
  return ::WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
}

bool EdgeAppWindow::BringForward() {
  WindowSearch search{pid_, nullptr};
  ::EnumWindows(findVisibleWindow, reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) return false;
  // A minimized window is restored first so that bringing it forward shows it.
  if (::IsIconic(search.found)) ::ShowWindow(search.found, SW_RESTORE);
  ::SetForegroundWindow(search.found);
  return true;
}

Status EdgeAppWindow::OpenAnother(const std::string& target) {
  // The object keeps watching only its first process, so this launch's handle is closed at once.
  KV_ASSIGN_OR_RETURN(PROCESS_INFORMATION pi, startEdge(edge_, appWindowArgs(target, width_, height_, profile_)));
  ::CloseHandle(pi.hProcess);
  return Ok();
}

void EdgeAppWindow::Close(std::chrono::milliseconds grace) {
  // Nothing to do when there is no process or it has already ended.
  if (process_ == nullptr || WaitClosed(std::chrono::milliseconds(0))) return;
  ::EnumWindows(closeWindow, static_cast<LPARAM>(pid_));
  // The process is ended only after the grace period runs out; after that there is one more wait
  // of up to two seconds for it to finish.
  if (!WaitClosed(grace)) ::TerminateProcess(process_, 0);
  WaitClosed(std::chrono::seconds(2));
}

void LetOthersComeForward() { ::AllowSetForegroundWindow(ASFW_ANY); }

}  // namespace korvel::platform
