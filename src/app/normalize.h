#pragma once

#include <string>

namespace korvel::app {

// Turns pasted text into one canonical link per video for YouTube, Rutube, OK
// and VK video, and otherwise into a trimmed absolute link. Pure; never fails.
std::string normalizeURL(const std::string& text);

}  // namespace korvel::app
