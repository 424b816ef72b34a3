#pragma once

#include "app/app.h"
#include "shell/run.h"
#include "shell/server.h"
#include "shell/shell_host.h"

namespace korvel::shell {

// Entry of the window module (korvel-window.so), loaded only when a window or
// the browser with native dialogs is wanted. Runs the GTK main loop on this
// thread: with `window`, the frameless window with the web view shows the
// page; without, the default browser does and GTK serves only the dialogs.
// The page is shown once the start-up hook has run. Returns the process exit
// status, or -1 (touching nothing) when GTK cannot open the display.
using RunWindowFn = int (*)(app::App& app, Server& server, ShellHost& host, bool window, const ShellOptions& options);
inline constexpr const char* kRunWindowSymbol = "korvel_run_window";

}  // namespace korvel::shell
