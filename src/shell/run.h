#pragma once

#include <chrono>
#include <thread>

#include "app/app.h"
#include "shell/server.h"

namespace korvel::shell {

enum class UiMode {
  Window,   // a native window when a display and the web view exist, else Serve
  Browser,  // the user's default browser
  Serve,    // headless: print the sign-in address and serve until stopped
};

// Runs the whole interface until the window is closed or the page quits; the
// process exit status is returned.
int RunShell(UiMode mode);

// The common end of every mode: the shut-down hook, then the server. When a
// bound call is still busy after a short grace the process ends at once
// instead of waiting for it.
int FinishShell(app::App& app, Server& server, std::thread& startup);

// Test-only: with KORVEL_TEST_PRINT_ADDRESS=1 the window mode prints a second
// sign-in address, so a test can drive the window operations over HTTP.
bool TestPrintAddress();

}  // namespace korvel::shell
