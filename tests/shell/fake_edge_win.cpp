// Stands in for msedge.exe in the Windows interface test
// (scripts/windows/test-serve.sh): writes the arguments it was started with,
// one a line in UTF-8, to args.txt beside itself, and ends, or, while a file
// stay.txt lies beside it, runs until that file is removed (the user closing
// the window).
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  std::wstring dir(self, n);
  dir.resize(dir.find_last_of(L'\\') + 1);
  std::string text;
  for (int i = 1; i < argc; ++i) text += utf8(argv[i]) + "\n";
  // Written aside and renamed, so the test never reads half a list.
  std::wstring part = dir + L"args.part", done = dir + L"args.txt";
  FILE* f = ::_wfopen(part.c_str(), L"wb");
  if (!f) return 1;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok || !::MoveFileExW(part.c_str(), done.c_str(), MOVEFILE_REPLACE_EXISTING)) return 1;
  std::wstring stay = dir + L"stay.txt";
  for (int i = 0; i < 1200 && ::GetFileAttributesW(stay.c_str()) != INVALID_FILE_ATTRIBUTES; ++i) ::Sleep(100);
  return 0;
}
