#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "platform/file_lock.h"

namespace korvel::app {

// One Korvel at a time per data folder: two would both take each other's
// running jobs for interrupted ones and delete pieces in use. The first takes
// a lock on the folder for as long as it runs; a second window start hands
// over to it (through the running instance's record below), anything else
// that needs the job list refuses to start.

// Takes the data folder's lock: nullopt when another Korvel holds it.
Result<std::optional<platform::FileLock>> ClaimDataFolder(const std::string& data_dir);

// How the page's server of the Korvel that holds the lock is reached.
struct RunningInstance {
  int port = 0;
  std::string key;  // proves to that server that the caller can read the data folder
};
Status WriteRunningInstance(const std::string& data_dir, const RunningInstance& instance);
Result<RunningInstance> ReadRunningInstance(const std::string& data_dir);
void RemoveRunningInstance(const std::string& data_dir);

// What a refused start prints.
std::string AlreadyRunningMessage(const std::string& data_dir);

}  // namespace korvel::app
