#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace korvel::testing {

// Processes whose parent is this test process (zombies included), read from /proc.
inline std::vector<pid_t> ChildProcesses() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command may hold spaces and parentheses; fields resume after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) continue;
    const char* rest = line.c_str() + close + 4;  // skip ") S "
    if (std::atoi(rest) == ::getpid()) out.push_back(std::atoi(name.c_str()));
  }
  return out;
}

}  // namespace korvel::testing
