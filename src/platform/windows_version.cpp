#include <string>

#include "platform/sysinfo.h"

namespace korvel::platform {

std::string WindowsVersionText(unsigned major, unsigned minor, unsigned build) {
  // Windows 11 still calls itself 10.0; only the build number tells them apart.
  if (major == 10) return build < 22000 ? "10" : "11";
  return std::to_string(major) + "." + std::to_string(minor);
}

}  // namespace korvel::platform
