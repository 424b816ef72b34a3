/*
 * Removes one variable from this process's environment with POSIX unsetenv.
 */
#include <stdlib.h>

#include "platform/environment.h"

namespace korvel::platform {

void UnsetEnvironmentVariable(const char* name) { ::unsetenv(name); }

}  // namespace korvel::platform
