#include <stdlib.h>

#include "platform/environment.h"

namespace korvel::platform {

void UnsetEnvironmentVariable(const char* name) {
  ::_putenv_s(name, "");  // an empty value removes the variable
}

}  // namespace korvel::platform
