/*
 * Forwards the application's host calls: events go to the hub, errors go to standard error, and
 * folder or file choices go to whichever dialogs were last set. Each dialog callback is copied out
 * under the mutex and run after the lock is released, so a dialog that stays open never blocks
 * SetDialogs.
 */
#include "shell/shell_host.h"

#include <cstdio>

namespace korvel::shell {

void ShellHost::SetDialogs(Dialogs dialogs) {
  std::lock_guard lk(mu_);
  dialogs_ = std::move(dialogs);
}

void ShellHost::Emit(const std::string& name, const nlohmann::json& payload) { hub_.Publish(name, payload); }

void ShellHost::LogError(const std::string& message) {
  std::fprintf(stderr, "korvel: error: %s\n", message.c_str());
  std::fflush(stderr);
}

Result<std::string> ShellHost::ChooseFolder(const std::string& title) {
  std::function<Result<std::string>(const std::string&)> choose;
  {
    std::lock_guard lk(mu_);
    choose = dialogs_.choose_folder;
  }
  // An unset callback means no window currently supplies dialogs, so the caller gets a NoWindow
  // error instead of a path.
  if (!choose) return Error("no window to show a dialog in", ErrorKind::NoWindow);
  return choose(title);
}

Result<std::string> ShellHost::ChooseFile(const std::string& title) {
  std::function<Result<std::string>(const std::string&)> choose;
  {
    std::lock_guard lk(mu_);
    choose = dialogs_.choose_file;
  }
  if (!choose) return Error("no window to show a dialog in", ErrorKind::NoWindow);
  return choose(title);
}

}  // namespace korvel::shell
