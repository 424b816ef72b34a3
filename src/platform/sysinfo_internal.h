#pragma once

// The readers of the system's files behind CollectSystemFacts, pure so that
// tests can feed them odd inputs.

#include <string>
#include <string_view>

namespace korvel::platform {

// The unquoted value of `key` in an os-release text; empty when absent.
std::string OsReleaseField(std::string_view os_release, std::string_view key);
// The unquoted PRETTY_NAME value of an os-release text; empty when absent.
std::string OsReleasePrettyName(std::string_view os_release);
// "amd64" / "arm64" for the machine names the kernel reports; empty otherwise.
std::string ArchFromMachine(std::string_view machine);
// The value of the first "model name" line of a /proc/cpuinfo text, trimmed.
std::string CpuModelName(std::string_view cpuinfo);

}  // namespace korvel::platform
