#pragma once

namespace korvel::app {

// The program's version, shown by `korvel --version`, served to the page and
// sent in the install report. The build writes it from the project's VERSION
// in CMakeLists.txt, its one source.
extern const char* const kAppVersion;

}  // namespace korvel::app
