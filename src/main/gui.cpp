#include <cstdio>

#include "app/app.h"
#include "main/commands.h"

namespace korvel::cli {

namespace {
class StderrHost : public app::NullHost {
 public:
  void LogError(const std::string& message) override { std::fprintf(stderr, "ERROR %s\n", message.c_str()); }
};
}  // namespace

// Headless start until the window shell is built in: runs the start-up hook,
// reports where the data lives, and shuts down.
int RunInterface(const std::vector<std::string>&) {
  StderrHost host;
  app::App app;
  app.Startup(host);
  std::printf("data folder: %s\n", app.DataDir().c_str());
  std::printf("database: %s\n", app.DataDir().empty() ? "(none)" : (app.DataDir() + "/korvel.db").c_str());
  std::printf("store: %s\n", app.Store() ? "open" : "not open");
  std::printf("the window is not built yet\n");
  app.Shutdown();
  return 0;
}

}  // namespace korvel::cli
