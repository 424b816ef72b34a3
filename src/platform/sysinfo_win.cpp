// Facts about this computer on Windows. RtlGetVersion and GlobalMemoryStatusEx
// are looked up by name at run time: RtlGetVersion tells the true version
// where GetVersionEx would answer what the manifest claims.
#include <windows.h>

#include <string>

#include "core/text.h"
#include "platform/paths.h"
#include "platform/sysinfo.h"
#include "platform/utf16_win.h"

namespace korvel::platform {

namespace {

// Uses the module if it is already loaded, else loads it from System32 only. Returns nullptr when
// the library or the name is missing. The cast through void* turns the generic procedure pointer
// into Fn.
template <typename Fn>
Fn systemFunction(const wchar_t* library, const char* name) {
  HMODULE module = ::GetModuleHandleW(library);
  if (module == nullptr) module = ::LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

std::string windowsVersion() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  auto get = systemFunction<RtlGetVersionFn>(L"ntdll.dll", "RtlGetVersion");
  if (get == nullptr) return "";
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  // RtlGetVersion returns a status where 0 means success; any other value gives the empty version.
  if (get(&info) != 0) return "";
  return WindowsVersionText(info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
}

uint64_t totalRamMB() {
  using GlobalMemoryStatusExFn = BOOL(WINAPI*)(MEMORYSTATUSEX*);
  auto get = systemFunction<GlobalMemoryStatusExFn>(L"kernel32.dll", "GlobalMemoryStatusEx");
  if (get == nullptr) return 0;
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!get(&status)) return 0;
  // Bytes to MiB by shifting 20 bits: 17179869184 >> 20 = 16384.
  return static_cast<uint64_t>(status.ullTotalPhys) >> 20;
}

int countUsableCpus() {
  DWORD_PTR process = 0, system = 0;
  // Counts the set bits of the process affinity mask, so mask 0b1111 gives 4. When the call fails
  // or the mask is 0, it falls back to the active count over all processor groups.
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return __builtin_popcountll(static_cast<unsigned long long>(process));
  }
  DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return static_cast<int>(n);
}

// Computed once during static initialisation. CollectSystemFacts asks again only when this is 0 or
// less.
const int kCpusAtStart = countUsableCpus();

// Asks for the native architecture, so an emulated or 32-bit process still reports the machine's.
// Any other architecture gives "".
std::string arch() {
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "amd64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "arm64";
    default:
      return "";
  }
}

}  // namespace

const char* SystemName() { return "windows"; }

// Always empty on Windows.
std::string DistributionId(const CancelToken&) { return ""; }

SystemFacts CollectSystemFacts(const CancelToken& ctx) {
  SystemFacts facts;
  // A cancelled token returns the default facts without any system query.
  if (ctx.Done()) return facts;
  facts.os_version = windowsVersion();
  facts.arch = arch();
  // With a null buffer the call returns the size needed, including the terminator. The second call
  // returns the characters written without it, so the resize drops the terminator. If the variable
  // vanishes in between, the result is 0 and the text is empty.
  DWORD n = ::GetEnvironmentVariableW(L"PROCESSOR_IDENTIFIER", nullptr, 0);
  if (n > 0) {
    std::wstring value(n, L'\0');
    value.resize(::GetEnvironmentVariableW(L"PROCESSOR_IDENTIFIER", value.data(), n));
    facts.cpu = TrimASCIISpace(WideToUtf8(value));
  }
  facts.cpu_cores = kCpusAtStart > 0 ? kCpusAtStart : countUsableCpus();
  facts.ram_mb = totalRamMB();
  facts.hostname = HostName();
  return facts;
}

}  // namespace korvel::platform
