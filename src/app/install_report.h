#pragma once

#include <chrono>
#include <string>

namespace korvel::app {

// Sends the install report in the background; returns at once and never reports failure.
// Sends nothing when no endpoint or no access token is configured.
void StartInstallReport(const std::string& data_dir, const std::string& app_version);
// Ends the reports on their way and waits for them at most `wait`; true when
// none is left. Runs by itself at process exit.
bool StopInstallReports(std::chrono::milliseconds wait);
// Reports on their way.
int InstallReportsRunning();

namespace telemetry {

// $KORVEL_TELEMETRY_TOKEN, trimmed, moved out of the environment into this
// process's memory so that no child inherits it. A later value in the
// environment replaces the kept one. Runs when the App is made.
std::string TakeTokenFromEnvironment();

}  // namespace telemetry
}  // namespace korvel::app
