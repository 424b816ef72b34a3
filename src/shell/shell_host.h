#pragma once

#include <functional>
#include <mutex>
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
// errors to standard error, dialogs to the native window while there is one.
// It outlives the application, so a late event from a worker still has
// somewhere to go.
class ShellHost : public app::Host {
 public:
  explicit ShellHost(EventHub& hub, Dialogs dialogs = {}) : hub_(hub), dialogs_(std::move(dialogs)) {}
  // A window brings its dialogs and takes them away when it closes.
  void SetDialogs(Dialogs dialogs);
  void Emit(const std::string& name, const nlohmann::json& payload) override;
  void LogError(const std::string& message) override;
  Result<std::string> ChooseFolder(const std::string& title) override;
  Result<std::string> ChooseFile(const std::string& title) override;

 private:
  EventHub& hub_;
  std::mutex mu_;  // guards dialogs_
  Dialogs dialogs_;
};

}  // namespace korvel::shell
