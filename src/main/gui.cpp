#include <cstdio>
#include <string>
#include <vector>

#include "main/commands.h"
#include "shell/run.h"

namespace korvel::cli {

// "korvel" opens the window (or serves headless when no display or web view
// exists), "--browser" shows the page in the default browser, "--serve"
// prints the page's address for headless use. "--test-print-address" is for
// the window tests only (see shell::ShellOptions).
int RunInterface(const std::vector<std::string>& args) {
  shell::UiMode mode = shell::UiMode::Window;
  shell::ShellOptions options;
  for (const auto& a : args) {
    if (a == "--test-print-address") {
      options.test_print_address = true;
    } else if (a == "--serve") {
      mode = shell::UiMode::Serve;
    } else if (a == "--browser") {
      mode = shell::UiMode::Browser;
    } else {
      std::fprintf(stderr, "korvel: unknown option %s (see korvel --help)\n", a.c_str());
      return 2;
    }
  }
  return shell::RunShell(mode, options);
}

}  // namespace korvel::cli
