#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/cancel.h"

namespace korvel::platform {

// Facts about this computer for the install report. Every field is empty (or 0)
// when it cannot be read; nothing here fails.
struct SystemFacts {
  std::string os_version;  // PRETTY_NAME of os-release, else the kernel release
  std::string arch;        // "amd64" or "arm64"; empty on other machines
  std::string cpu;         // $PROCESSOR_IDENTIFIER, else the first "model name" of /proc/cpuinfo
  int cpu_cores = 0;       // logical processors available to the process when it started
  uint64_t ram_mb = 0;     // total physical memory in whole MiB
  std::string hostname;    // trimmed host name
};

SystemFacts CollectSystemFacts(const CancelToken& ctx);

// The family of the running system, for the page's wording: "linux" or "windows".
const char* SystemName();

// The distribution's id from os-release ("debian", "ubuntu", …); empty when unknown or on Windows.
std::string DistributionId(const CancelToken& ctx);

// The Windows version as the install report names it: "10" or "11" for major
// version 10 (11 from build 22000 on), else "major.minor" (such as "6.3").
std::string WindowsVersionText(unsigned major, unsigned minor, unsigned build);

}  // namespace korvel::platform
