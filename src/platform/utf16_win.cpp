/*
 * Converts between UTF-8 and UTF-16 through the Win32 code-page calls, and turns paths and error
 * codes into native forms. Each conversion makes two passes: one call measures the output, the
 * second fills a buffer of exactly that size.
 */
#include "platform/utf16_win.h"

#include <windows.h>

namespace korvel::platform {

std::wstring Utf8ToWide(std::string_view text) {
  // Empty input returns at once, so the measuring call never sees a zero length.
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string WideToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring NativePath(std::string_view path) {
  std::wstring wide = Utf8ToWide(path);
  for (auto& c : wide) {
    // Only forward slashes change: "C:/a/b" becomes "C:\a\b".
    if (c == L'/') c = L'\\';
  }
  return wide;
}

std::string SystemErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) {
    // When no US English text exists, it tries again with language 0, which lets the system pick
    // the language.
    n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  std::string text;
  if (n != 0 && buf != nullptr) text = WideToUtf8(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  // Trims the line break and the full stop: "Access is denied.\r\n" becomes "Access is denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  // With no message, it falls back to the number, for example "system error 5".
  if (text.empty()) return "system error " + std::to_string(code);
  // Lower-cases only an ASCII first letter, giving "access is denied".
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace korvel::platform
