#pragma once

#include "app/app.h"
#include "shell/server.h"

namespace korvel::shell {

// True when GTK can open the display (initialises GTK on this thread).
bool GtkAvailable();

// Runs the GTK main loop on this thread. With `window`, the frameless window
// with the web view shows the page; without, the default browser does and GTK
// serves only the native dialogs. Returns the process exit status.
int RunGtk(app::App& app, Server& server, bool window);

}  // namespace korvel::shell
