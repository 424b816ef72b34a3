#include "shell/run.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "app/instance.h"
#include "app/paths.h"
#include "platform/app_window.h"
#include "platform/file_lock.h"
#include "platform/folder.h"
#include "platform/fs_path.h"
#include "platform/interrupt.h"
#include "platform/module.h"
#include "platform/open.h"
#include "platform/paths.h"
#include "shell/gtk_window.h"
#include "shell/hand_over.h"
#include "shell/shell_host.h"

namespace korvel::shell {

namespace {

#ifdef _WIN32
// Windows only: the page's window there is an app window of Edge (see
// platform/app_window.h). Elsewhere the window module shows the window, and
// the stand-in below has none.
class AppWindow {
 public:
  static constexpr bool kShownHere = true;
  // Opens the app window on `file`; false when there is none (no Edge).
  bool Open(const std::string& file, const std::string& data_dir) {
    // Edge's profile is in the data folder, written with the system's
    // separators (it goes on Edge's command line).
    auto profile = platform::PathFromUtf8(data_dir) / "edge-profile";
    auto window =
        platform::EdgeAppWindow::Open(file, kWidth, kHeight, platform::Utf8FromPath(profile.make_preferred()));
    if (!window.ok()) return false;
    edge_.emplace(std::move(*window));
    return true;
  }
  bool WaitClosed(std::chrono::milliseconds timeout) { return edge_->WaitClosed(timeout); }
  bool BringForward() { return edge_ && edge_->BringForward(); }
  bool OpenAnother(const std::string& file) { return edge_ && edge_->OpenAnother(file).ok(); }
  void Close() {
    if (edge_) edge_->Close(std::chrono::seconds(3));
  }
  // A start that asks the running Korvel for its window lets that window come
  // to the front (only the process the user works with may do so on its own).
  static void LetOthersComeForward() { platform::LetOthersComeForward(); }

 private:
  // The size of the native window.
  static constexpr int kWidth = 1180;
  static constexpr int kHeight = 820;
  std::optional<platform::EdgeAppWindow> edge_;
};
#else
class AppWindow {
 public:
  static constexpr bool kShownHere = false;
  bool Open(const std::string&, const std::string&) { return false; }
  bool WaitClosed(std::chrono::milliseconds) { return true; }
  bool BringForward() { return false; }
  bool OpenAnother(const std::string&) { return false; }
  void Close() {}
  static void LetOthersComeForward() {}
};
#endif

// Serves the page until the page quits or the user stops the program. Window
// mode here means an app window of the system's browser (Windows): Korvel
// ends when the user closes it. Its page has no window buttons, as in
// browser mode.
int runHeadless(app::App& app, Server& server, ShellHost& host, UiMode mode, const ShellOptions& options) {
  std::mutex mu;
  std::condition_variable cv;
  bool quit = false;
  auto requestQuit = [&] {
    std::lock_guard lk(mu);
    quit = true;
    cv.notify_all();
  };
  // Made before any thread starts: the threads inherit the signals it blocks.
  platform::InterruptWatch interrupts(requestQuit);
  HandOverFile hand_over;
  AppWindow app_window;  // opened before the server can ask for it, then only read
  WindowHooks hooks;
  hooks.quit = requestQuit;
  hooks.open_url = [](const std::string& url) { return platform::OpenURL(url); };
  {
    // A second start asked for the window: the app window comes forward, or
    // the page opens again (a new window on this same server).
    hooks.show = [&] {
      if (app_window.BringForward()) return;
      auto file = hand_over.Write(server.NewSignInAddress());
      if (!file.ok()) return;
      if (app_window.OpenAnother(*file)) return;
      if (auto st = platform::OpenPath(*file); !st.ok())
        std::fprintf(stderr, "korvel: %s\n", st.error().message().c_str());
    };
  }
  server.SetWindowHooks(hooks);
  server.SetSignInHook([&hand_over] { hand_over.Remove(); });
  if (auto st = server.Start(); !st.ok()) {
    std::fprintf(stderr, "korvel: %s\n", st.error().message().c_str());
    return 1;
  }
  if (options.on_listening) options.on_listening(server);
  // The address goes out only once the store is open, so the page's first
  // calls find it ready.
  std::thread startup([&] { app.Startup(host); });
  startup.join();

  std::thread window_waiter;
  if (mode != UiMode::Serve) {
    auto file = hand_over.Write(server.NewSignInAddress());
    Status opened = file.ok() ? Ok() : Status(file.error());
    // Without an app window the default browser shows the page, and Korvel
    // runs until the page's "Выход" or Ctrl-C.
    if (file.ok() && mode == UiMode::Window && !options.data_dir.empty() && app_window.Open(*file, options.data_dir)) {
      window_waiter = std::thread([&] {
        while (true) {
          {
            std::lock_guard lk(mu);
            if (quit) return;
          }
          if (app_window.WaitClosed(std::chrono::milliseconds(200))) {
            requestQuit();
            return;
          }
        }
      });
    } else if (file.ok()) {
      opened = platform::OpenPath(*file);
    }
    if (!opened.ok()) {
      std::fprintf(stderr, "korvel: %s\n", opened.error().message().c_str());
      requestQuit();
    }
  }
  if (mode == UiMode::Serve || options.test_print_address) {
    std::printf("Korvel: %s\n", server.NewSignInAddress().c_str());
    std::fflush(stdout);
  }
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return quit; });
  }
  if (window_waiter.joinable()) window_waiter.join();
  interrupts.Stop();
  // The page's "Выход" closes the window it was shown in.
  app_window.Close();
  return FinishShell(app, server);
}

// The window module beside the program (build tree) or in lib/korvel (installed).
RunWindowFn loadWindowModule() {
  auto exe = platform::ExecutableDir();
  if (!exe.ok()) return nullptr;
  for (const std::string& path : {*exe + "/korvel-window.so", *exe + "/../lib/korvel/korvel-window.so"}) {
    if (!platform::ReadPathFacts(path).ok()) continue;
    auto fn = platform::LoadModuleFunction(path, kRunWindowSymbol);
    if (!fn.ok()) {
      std::fprintf(stderr, "korvel: window: %s\n", fn.error().message().c_str());
      continue;
    }
    return reinterpret_cast<RunWindowFn>(*fn);
  }
  return nullptr;
}

// Asks the Korvel that holds the data folder for its window. A start that
// has just taken the lock may not listen yet, so this waits a little.
Status askRunningToShow(const std::string& data_dir) {
  AppWindow::LetOthersComeForward();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    Error why("the running Korvel did not answer");
    if (auto running = app::ReadRunningInstance(data_dir); running.ok()) {
      httplib::Client client("127.0.0.1", running->port);
      client.set_connection_timeout(std::chrono::seconds(2));
      client.set_read_timeout(std::chrono::seconds(5));
      auto res = client.Post("/instance/show", {{"X-Korvel-Instance", running->key}}, "", "text/plain");
      if (res && res->status == 200) return Ok();
    } else {
      why = running.error();
    }
    if (std::chrono::steady_clock::now() >= deadline) return why;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace

int FinishShell(app::App& app, Server& server) {
  app.Shutdown();
  bool clean = server.Stop(std::chrono::seconds(2));
  if (!clean) {
    // A bound call is still running (its work was cancelled by the shut-down);
    // the process ends without waiting for it, as a closed window should.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

int RunShell(UiMode mode, const ShellOptions& given) {
  platform::IgnoreBrokenPipes();
  ShellOptions options = given;
  // One Korvel per data folder. Without a data folder there is no store
  // either, so nothing to guard.
  std::optional<platform::FileLock> lock;
  if (auto dir = app::dataDir(); dir.ok()) {
    options.data_dir = *dir;
    auto claim = app::ClaimDataFolder(*dir);
    if (!claim.ok()) {
      std::fprintf(stderr, "korvel: %s\n", claim.error().message().c_str());
    } else if (!claim->has_value()) {
      if (mode != UiMode::Serve) {
        Status shown = askRunningToShow(*dir);
        if (shown.ok()) return 0;
        std::fprintf(stderr, "korvel: %s\n", shown.error().message().c_str());
      }
      std::fprintf(stderr, "korvel: %s\n", app::AlreadyRunningMessage(*dir).c_str());
      return 1;
    } else {
      lock = std::move(*claim);
      options.on_listening = [dir = *dir](const Server& server) {
        if (auto st = app::WriteRunningInstance(dir, {server.Port(), server.InstanceKey()}); !st.ok())
          std::fprintf(stderr, "korvel: %s\n", st.error().message().c_str());
      };
    }
  }
  struct Unannounce {
    std::string dir;
    ~Unannounce() {
      if (!dir.empty()) app::RemoveRunningInstance(dir);
    }
  } unannounce{lock ? options.data_dir : std::string()};

  // Each part is made after the parts it uses and ends before them: the
  // server (which calls into the application) first, then the application
  // (whose late worker events still reach the host), then the host and the
  // event hub.
  EventHub hub;
  ShellHost host(hub);
  app::App app;
  Server server(app, hub);
  // The window module shows the window, unless runHeadless opens an app
  // window of the system's browser (Windows, which has no such module).
  if (!AppWindow::kShownHere) {
    if (mode != UiMode::Serve) {
      if (RunWindowFn run = loadWindowModule()) {
        int status = run(app, server, host, mode == UiMode::Window, options);
        if (status >= 0) return status;
      }
    }
    if (mode == UiMode::Window) mode = UiMode::Serve;
  }
  return runHeadless(app, server, host, mode, options);
}

}  // namespace korvel::shell
