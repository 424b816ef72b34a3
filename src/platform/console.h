#pragma once

#include <functional>
#include <string>

namespace korvel::platform {

// On Windows the program is a window program, so no console window opens next
// to it. Its standard streams are then whatever the parent handed down (a
// pipe, a file, a console); those it did not get are taken from the console
// of the terminal it was started from, and when there is none (started from
// the desktop) standard error is appended to the file `log_path()` names
// (nothing when it names none). Elsewhere this does nothing.
void UseParentConsole(const std::function<std::string()>& log_path);

// True when standard error is a terminal (a console on Windows), where a
// progress line may be redrawn in place.
bool StandardErrorIsTerminal();

}  // namespace korvel::platform
