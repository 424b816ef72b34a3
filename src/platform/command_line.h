#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::platform {

// One argument quoted for a Windows command line so that the C runtime's (and
// CommandLineToArgvW's) parser gives it back unchanged: no space can split it
// and no quote or backslash can end it early. Plain arguments stay as they are.
std::string QuoteWindowsArg(std::string_view arg);

// The whole command line for CreateProcess: the program path in quotes (the
// parser reads the program name without backslash escapes, and Windows paths
// hold no quotes), then every argument quoted as above.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace korvel::platform
