#include <unistd.h>

#include "platform/console.h"

namespace korvel::platform {

// A terminal program's streams are its terminal's already.
void UseParentConsole(const std::function<std::string()>&) {}

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace korvel::platform
