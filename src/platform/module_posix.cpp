/*
 * Loads a shared library with dlopen and finds a function in it with dlsym; the handle is never
 * closed.
 */
#include <dlfcn.h>

#include "platform/module.h"

namespace korvel::platform {

Result<void*> LoadModuleFunction(const std::string& path, const char* symbol) {
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Error(::dlerror());
  void* fn = ::dlsym(handle, symbol);
  if (!fn) return Error(path + ": no function " + symbol);
  return fn;
}

}  // namespace korvel::platform
