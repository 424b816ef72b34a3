#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "app/app.h"
#include "shell/server.h"
#include "shell/shell_host.h"

namespace korvel::shell {

enum class UiMode {
  Window,   // a native window when a display and the web view exist, else Serve
  Browser,  // the user's default browser
  Serve,    // headless: print the sign-in address and serve until stopped
};

struct ShellOptions {
  // For tests only, set by the "--test-print-address" option: the window mode
  // also prints a sign-in address (and the page's console), so a test can
  // drive the window operations over HTTP.
  bool test_print_address = false;
  // Set by RunShell: the data folder (empty when there is none), and what to
  // do once the page's server listens (announce it to a second start).
  std::string data_dir;
  std::function<void(const Server&)> on_listening;
};

// Runs the whole interface until the window is closed or the page quits; the
// process exit status is returned.
int RunShell(UiMode mode, const ShellOptions& options = {});

// The common end of every mode: the shut-down hook, then the server. When a
// bound call is still busy after a short grace the process ends at once
// instead of waiting for it.
int FinishShell(app::App& app, Server& server);

}  // namespace korvel::shell
