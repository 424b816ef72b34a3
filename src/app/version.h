#pragma once

namespace korvel::app {

// The program's version, shown by `korvel --version` and sent in the install report.
inline constexpr const char* kAppVersion = "1.0.0";

}  // namespace korvel::app
