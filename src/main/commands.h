#pragma once

#include <functional>
#include <string>
#include <vector>

namespace korvel::cli {

// A subcommand of the korvel program ("korvel probe URL", ...). Each command
// file registers itself with a static CommandRegistrar.
struct Command {
  std::string name;
  std::string usage;                                             // e.g. "probe URL"
  std::string summary;                                           // one line for --help
  std::function<int(const std::vector<std::string>& args)> run;  // args after the name
};

const std::vector<Command>& Commands();

struct CommandRegistrar {
  explicit CommandRegistrar(Command cmd);
};

// Runs the interface: a window, the user's browser or a headless server,
// chosen from the options ("--serve", "--browser", nothing). Lives in gui.cpp.
int RunInterface(const std::vector<std::string>& args);

}  // namespace korvel::cli
