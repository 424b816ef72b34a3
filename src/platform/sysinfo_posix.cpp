/*
 * Gathers the install report's facts on Linux from os-release, uname, the environment,
 * /proc/cpuinfo, the scheduler's affinity mask and sysinfo. Each fact tries its sources in order
 * and falls back to the next when a source gives an empty result, so nothing fails. The parsers
 * work on plain text, with the file reading kept apart from them. Once `ctx` is done every file
 * reads as empty, while uname, the processor count, memory and host name are still filled in.
 */
#include "platform/sysinfo.h"

#include <sched.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/text.h"
#include "platform/paths.h"
#include "platform/sysinfo_internal.h"

namespace korvel::platform {

namespace {

// Small system files only; an unreadable file reads as empty.
std::string readSmallFile(const CancelToken& ctx, const char* path) {
  // After cancellation the file reads as empty, so callers fall back just as they would for a
  // missing file.
  if (ctx.Done()) return "";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int countUsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the processors this process may run on; a process pinned to 2 of
  // 8 processors gets 2.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // Reached when the affinity call fails or reports none; 0 when neither count is known.
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 0;
}

// Counted once during static initialisation: the processors the process had when it started.
const int kCpusAtStart = countUsableCpus();

uint64_t totalRamMB() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  // totalram is counted in units of mem_unit bytes; a unit of 0 is taken as 1.
  uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  // Shifting by 20 divides bytes by 1 MiB, rounding down: 4,000,000 units of 4096 bytes give
  // 16,384,000,000 bytes, which is 15625 MiB.
  return (static_cast<uint64_t>(info.totalram) * unit) >> 20;
}

// Undoes the shell-style quoting that os-release allows: one pair of single or
// double quotes, and backslash escapes inside double quotes.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  v = v.substr(1, v.size() - 2);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash is dropped and the character after it kept: "a\"b" gives a"b. A backslash at the
    // very end has nothing after it and is kept.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

}  // namespace

std::string OsReleaseField(std::string_view os_release, std::string_view key) {
  std::istringstream lines{std::string(os_release)};
  std::string line;
  const std::string prefix = std::string(key) + "=";
  while (std::getline(lines, line)) {
    std::string entry = TrimASCIISpace(line);
    // A starts-with test; the "=" in the prefix keeps ID from matching ID_LIKE. The first matching
    // line wins.
    if (entry.rfind(prefix, 0) != 0) continue;
    // Trimmed after unquoting, so spaces just inside the quotes are dropped too.
    return TrimASCIISpace(unquote(std::string_view(entry).substr(prefix.size())));
  }
  return "";
}

std::string OsReleasePrettyName(std::string_view os_release) { return OsReleaseField(os_release, "PRETTY_NAME"); }

std::string ArchFromMachine(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  return "";
}

std::string CpuModelName(std::string_view cpuinfo) {
  std::istringstream lines{std::string(cpuinfo)};
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The key is trimmed because cpuinfo pads it with tabs before the colon.
    if (TrimASCIISpace(std::string_view(line).substr(0, colon)) != "model name") continue;
    return TrimASCIISpace(std::string_view(line).substr(colon + 1));
  }
  return "";
}

const char* SystemName() { return "linux"; }

std::string DistributionId(const CancelToken& ctx) {
  // /etc/os-release is read first, then /usr/lib/os-release when no ID was found.
  std::string id = OsReleaseField(readSmallFile(ctx, "/etc/os-release"), "ID");
  return id.empty() ? OsReleaseField(readSmallFile(ctx, "/usr/lib/os-release"), "ID") : id;
}

SystemFacts CollectSystemFacts(const CancelToken& ctx) {
  SystemFacts facts;
  struct utsname uts {};
  bool have_uts = ::uname(&uts) == 0;

  facts.os_version = OsReleasePrettyName(readSmallFile(ctx, "/etc/os-release"));
  if (facts.os_version.empty()) facts.os_version = OsReleasePrettyName(readSmallFile(ctx, "/usr/lib/os-release"));
  // With no PRETTY_NAME in either file, the kernel release stands in.
  if (facts.os_version.empty() && have_uts) facts.os_version = TrimASCIISpace(uts.release);

  if (have_uts) facts.arch = ArchFromMachine(uts.machine);

  const char* identifier = std::getenv("PROCESSOR_IDENTIFIER");
  // A variable that is blank after trimming leaves `cpu` empty, so cpuinfo is read next.
  if (identifier != nullptr) facts.cpu = TrimASCIISpace(identifier);
  if (facts.cpu.empty()) facts.cpu = CpuModelName(readSmallFile(ctx, "/proc/cpuinfo"));

  // kCpusAtStart is 0 only when both counts failed at startup, so they are tried once more.
  facts.cpu_cores = kCpusAtStart > 0 ? kCpusAtStart : countUsableCpus();
  facts.ram_mb = totalRamMB();
  facts.hostname = HostName();
  return facts;
}

}  // namespace korvel::platform
