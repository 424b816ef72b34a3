// A small program the Windows process tests start:
//   args            prints each argument as the C runtime parsed it, one per line
//   tree            starts "sleep" as its own child, prints that child's id, then sleeps
//   sleep           sleeps for a minute
//   chatter <n>     writes n lines to standard output and to standard error
//   orphan <file>   runs "tree" through RunProcess, writes the id of the tree's
//                   own child to <file>, and ends at once without cleaning up
//   cat             copies standard input to standard output, then prints "end"
//   head <n> <code> reads n bytes of standard input and exits with code
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/process.h"

namespace {

std::string utf8(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::wstring mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", utf8(argv[i]).c_str());
    return 0;
  }
  if (mode == L"sleep") {
    ::Sleep(60000);
    return 0;
  }
  if (mode == L"tree") {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 3;
    std::printf("%lu\n", static_cast<unsigned long>(pi.dwProcessId));
    std::fflush(stdout);
    ::Sleep(60000);
    return 0;
  }
  if (mode == L"orphan" && argc > 2) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::string pid_file = utf8(argv[2]);
    korvel::platform::ProcessOptions opts;
    opts.program = utf8(self);
    opts.args = {"tree"};
    opts.on_stdout = [&](std::string_view chunk) {
      if (FILE* f = std::fopen(pid_file.c_str(), "wb")) {
        std::fwrite(chunk.data(), 1, chunk.size(), f);
        std::fclose(f);
      }
      ::ExitProcess(0);
    };
    auto res = korvel::platform::RunProcess(korvel::CancelToken(), opts);
    return res.ok() ? 4 : 5;
  }
  if (mode == L"cat") {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    static char buf[65536];
    DWORD n = 0, w = 0;
    while (::ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) {
      if (!::WriteFile(out, buf, n, &w, nullptr)) return 3;
    }
    ::WriteFile(out, "end\n", 4, &w, nullptr);
    return 0;
  }
  if (mode == L"head" && argc > 3) {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD left = static_cast<DWORD>(std::wcstol(argv[2], nullptr, 10));
    char buf[4096];
    DWORD n = 0;
    while (left > 0 && ::ReadFile(in, buf, left < sizeof buf ? left : sizeof buf, &n, nullptr) && n > 0) left -= n;
    return static_cast<int>(std::wcstol(argv[3], nullptr, 10));
  }
  if (mode == L"chatter" && argc > 2) {
    int n = static_cast<int>(std::wcstol(argv[2], nullptr, 10));
    for (int i = 0; i < n; ++i) {
      std::printf("out %d\n", i);
      std::fprintf(stderr, "err %d\n", i);
    }
    return 7;
  }
  return 2;
}
