/*
 * Holds one folder string for the whole process behind a mutex. SetChildFolder replaces it;
 * ChildFolder returns a copy, which is empty until the folder is first set.
 */
#include <mutex>
#include <string>
#include <utility>

#include "platform/process.h"

namespace korvel::platform {

namespace {

struct FolderSetting {
  std::mutex mu;
  std::string folder;
};

FolderSetting& setting() {
  // Never deleted, so it stays usable during static destruction at exit.
  static auto* s = new FolderSetting();  // lives as long as the process
  return *s;
}

}  // namespace

void SetChildFolder(std::string folder) {
  std::lock_guard lk(setting().mu);
  setting().folder = std::move(folder);
}

std::string ChildFolder() {
  std::lock_guard lk(setting().mu);
  return setting().folder;
}

}  // namespace korvel::platform
