#include "shell/shell_host.h"

#include <cstdio>
#include <cstdlib>

namespace korvel::shell {

namespace {
const char* testAnswer() { return std::getenv("KORVEL_TEST_DIALOG_ANSWER"); }
}  // namespace

void ShellHost::Emit(const std::string& name, const nlohmann::json& payload) { hub_.Publish(name, payload); }

void ShellHost::LogError(const std::string& message) {
  std::fprintf(stderr, "korvel: error: %s\n", message.c_str());
  std::fflush(stderr);
}

Result<std::string> ShellHost::ChooseFolder(const std::string& title) {
  if (const char* a = testAnswer()) return std::string(a);
  if (!dialogs_.choose_folder) return Error("no window to show a dialog in");
  return dialogs_.choose_folder(title);
}

Result<std::string> ShellHost::ChooseFile(const std::string& title) {
  if (const char* a = testAnswer()) return std::string(a);
  if (!dialogs_.choose_file) return Error("no window to show a dialog in");
  return dialogs_.choose_file(title);
}

}  // namespace korvel::shell
