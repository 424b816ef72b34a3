/*
 * Holds the command registry and the program's entry point. Command files add their entries
 * through CommandRegistrar during static initialization, into a vector that is built on first use.
 * main first applies and strips every "--proxy URL" pair, so that any mode can be combined with a
 * proxy. It then answers help and version, sends a first argument without a leading '-' to the
 * command of that name, and hands everything else to RunInterface.
 */
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/paths.h"
#include "app/version.h"
#include "fetch/proxy.h"
#include "main/commands.h"
#include "platform/console.h"

namespace korvel::cli {

namespace {
// A function-local static is created on first call, so registrars in other files can add commands
// regardless of the order in which their statics are initialized.
std::vector<Command>& registry() {
  static std::vector<Command> commands;
  return commands;
}

// One line per way to run the program, the descriptions in one column.
void printHelp() {
  std::vector<std::pair<std::string, std::string>> lines{
      {"", "open the window (or serve the page when no display exists)"},
      {"--serve", "serve the page on 127.0.0.1 and print its address"},
      {"--browser", "serve the page and open it in the default browser"},
  };
  // The list is copied, so sorting it by name leaves the registry's order unchanged.
  auto cmds = Commands();
  std::sort(cmds.begin(), cmds.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  for (const auto& c : cmds) lines.emplace_back(c.usage, c.summary);
  lines.emplace_back("... --proxy URL", "send every request through this proxy for this run (http, https, socks5)");
  lines.emplace_back("--version", "print the program's name and version");
  lines.emplace_back("--help", "this text");
  size_t width = 0;
  // width is the length of the longest usage text. %-*s pads every usage to that width so the
  // summaries line up in one column.
  for (const auto& [usage, summary] : lines) width = std::max(width, usage.size());
  std::printf("Korvel — загрузка видео и музыки\n\nusage:\n");
  for (const auto& [usage, summary] : lines) {
    std::printf("  korvel %-*s  %s\n", static_cast<int>(width), usage.c_str(), summary.c_str());
  }
}
}  // namespace

const std::vector<Command>& Commands() { return registry(); }

CommandRegistrar::CommandRegistrar(Command cmd) { registry().push_back(std::move(cmd)); }

}  // namespace korvel::cli

int main(int argc, char** argv) {
  using namespace korvel::cli;
  // Started by double-click, errors go to a log in the data folder.
  korvel::platform::UseParentConsole([] {
    auto dir = korvel::app::dataDir();
    // Without a data folder, an empty path is returned.
    return dir.ok() ? *dir + "\\korvel.log" : std::string();
  });
  std::vector<std::string> args(argv + 1, argv + argc);
  // "--proxy URL" goes with any way of running the program.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--proxy") continue;
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "korvel: --proxy needs an address, e.g. socks5://127.0.0.1:1080\n");
      return 2;
    }
    auto proxy = korvel::fetch::ParseProxy(args[i + 1]);
    if (!proxy.ok()) {
      std::fprintf(stderr, "korvel: %s\n", proxy.error().message().c_str());
      return 2;
    }
    korvel::fetch::SetProxyFromCommandLine(std::move(proxy).value());
    // The flag and its address are both removed and i steps back one, so the argument that moved
    // into place i is examined next. Every --proxy pair is handled this way.
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    --i;
  }
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    printHelp();
    return 0;
  }
  if (!args.empty() && args[0] == "--version") {
    std::printf("korvel %s\n", korvel::app::kAppVersion);
    return 0;
  }
  // A first argument without a leading '-' must be a command name. An unknown name is an error
  // rather than being passed on to the interface.
  if (!args.empty() && args[0].rfind("-", 0) != 0) {
    for (const auto& c : Commands()) {
      if (c.name == args[0]) return c.run(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    std::fprintf(stderr, "korvel: unknown command %s (see korvel --help)\n", args[0].c_str());
    return 2;
  }
  // No arguments, or only interface options, open the interface.
  return RunInterface(args);
}
