#pragma once

#include <functional>
#include <string>

#include "app/host.h"
#include "shell/event_hub.h"

namespace korvel::shell {

// Native dialogs of whatever shows the page; unset when there is none.
struct Dialogs {
  std::function<Result<std::string>(const std::string& title)> choose_folder;
  std::function<Result<std::string>(const std::string& title)> choose_file;
};

// The application's host inside the shell: events go to every open page,
// errors to standard error, dialogs to the native window.
//
// Test-only switch: when KORVEL_TEST_DIALOG_ANSWER is set, every dialog
// answers its value at once (empty: cancelled) without showing anything.
class ShellHost : public app::Host {
 public:
  ShellHost(EventHub& hub, Dialogs dialogs) : hub_(hub), dialogs_(std::move(dialogs)) {}
  void Emit(const std::string& name, const nlohmann::json& payload) override;
  void LogError(const std::string& message) override;
  Result<std::string> ChooseFolder(const std::string& title) override;
  Result<std::string> ChooseFile(const std::string& title) override;

 private:
  EventHub& hub_;
  Dialogs dialogs_;
};

}  // namespace korvel::shell
