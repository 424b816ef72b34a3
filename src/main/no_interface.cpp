// A build without the shell (a tree configured with KORVEL_SKIP=shell): the
// subcommands only.

#include <cstdio>

#include "main/commands.h"

namespace korvel::cli {

int RunInterface(const std::vector<std::string>&) {
  std::fprintf(stderr, "korvel: this build has no window yet; it runs the subcommands (see korvel --help)\n");
  return 2;
}

}  // namespace korvel::cli
