#include <sys/stat.h>
#include <unistd.h>

#include "platform/folder.h"

namespace korvel::platform {

bool IsRunnableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool IsWritableFolder(const std::string& folder) { return ::access(folder.c_str(), W_OK) == 0; }

}  // namespace korvel::platform
