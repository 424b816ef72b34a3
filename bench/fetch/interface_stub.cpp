// The benchmark's stand-alone transfer program has no window: it runs the
// "fetch" subcommand only.

#include <cstdio>

#include "main/commands.h"

namespace korvel::cli {

int RunInterface(const std::vector<std::string>&) {
  std::fprintf(stderr, "this build runs subcommands only (korvel fetch ...)\n");
  return 2;
}

}  // namespace korvel::cli
