#pragma once

#include <string>

#include "core/error.h"

namespace korvel::platform {

#ifdef _WIN32
// Shows a page in an app window of Microsoft Edge (its --app mode: no tabs,
// no address bar) of the given size, when Edge is installed; else in the
// default browser. Does not wait. `target` is an http(s) address or a local
// file (such as the shell's hand-over page, which keeps the one-time sign-in
// address off the command line).
Status OpenInAppWindow(const std::string& target, int width, int height);
// The path of msedge.exe, or empty when Edge is not installed.
std::string EdgePath();
#endif

}  // namespace korvel::platform
