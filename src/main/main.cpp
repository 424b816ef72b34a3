#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "main/commands.h"

namespace korvel::cli {

namespace {
std::vector<Command>& registry() {
  static std::vector<Command> commands;
  return commands;
}

void printHelp() {
  std::printf(
      "Korvel — загрузка видео и музыки\n\n"
      "usage:\n"
      "  korvel                 open the window (or serve the page when no display exists)\n"
      "  korvel --serve         serve the page on 127.0.0.1 and print its address\n"
      "  korvel --browser       serve the page and open it in the default browser\n");
  auto cmds = Commands();
  std::sort(cmds.begin(), cmds.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  for (const auto& c : cmds) std::printf("  korvel %-22s %s\n", c.usage.c_str(), c.summary.c_str());
  std::printf("  korvel --help          this text\n");
}
}  // namespace

const std::vector<Command>& Commands() { return registry(); }

CommandRegistrar::CommandRegistrar(Command cmd) { registry().push_back(std::move(cmd)); }

}  // namespace korvel::cli

int main(int argc, char** argv) {
  using namespace korvel::cli;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    printHelp();
    return 0;
  }
  if (!args.empty() && args[0].rfind("-", 0) != 0) {
    for (const auto& c : Commands()) {
      if (c.name == args[0]) return c.run(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    std::fprintf(stderr, "korvel: unknown command %s (see korvel --help)\n", args[0].c_str());
    return 2;
  }
  return RunInterface(args);
}
