#pragma once

#include <string>

namespace korvel::app {

// Sends the install report in the background; returns at once and never reports failure.
void StartInstallReport(const std::string& data_dir, const std::string& app_version);

}  // namespace korvel::app
