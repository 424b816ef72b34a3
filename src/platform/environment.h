#pragma once

namespace korvel::platform {

// Removes the variable `name` from this process's environment, so the
// programs it starts do not inherit it.
void UnsetEnvironmentVariable(const char* name);

}  // namespace korvel::platform
