#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace korvel::app {

// What the application needs from whatever shows it: the window shell, the
// command line or a test. Implementations must accept calls from any thread.
class Host {
 public:
  virtual ~Host() = default;
  // Sends a named event with one JSON payload to every open page.
  virtual void Emit(const std::string& name, const nlohmann::json& payload) = 0;
  // Error-level log of the shell (start-up failures).
  virtual void LogError(const std::string& message) = 0;
  // Native folder dialog. Empty text and no error when the user cancels.
  virtual Result<std::string> ChooseFolder(const std::string& title) = 0;
  // Native open-file dialog for media files. Empty text when cancelled.
  virtual Result<std::string> ChooseFile(const std::string& title) = 0;
};

// A host that drops events and answers dialogs as cancelled; for tests and headless use.
class NullHost : public Host {
 public:
  void Emit(const std::string&, const nlohmann::json&) override {}
  void LogError(const std::string&) override {}
  Result<std::string> ChooseFolder(const std::string&) override { return std::string(); }
  Result<std::string> ChooseFile(const std::string&) override { return std::string(); }
};

}  // namespace korvel::app
