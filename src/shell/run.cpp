#include "shell/run.h"

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/open.h"
#include "platform/paths.h"
#include "shell/gtk_window.h"
#include "shell/shell_host.h"

namespace korvel::shell {

namespace {

// A private file that forwards the browser to a one-time sign-in address, so
// the address never appears on a command line.
class HandOverFile {
 public:
  Result<std::string> Write(const std::string& address) {
    std::string tmpl = platform::TempDir() + "/korvel-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return Error("browser: cannot create a private folder");
    dir_ = tmpl;
    path_ = dir_ + "/open.html";
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Error("browser: cannot create the hand-over file");
    std::string html =
        "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" + address +
        "\"><title>Korvel</title><a href=\"" + address + "\">Korvel</a>\n";
    bool ok = ::write(fd, html.data(), html.size()) == static_cast<ssize_t>(html.size());
    ::close(fd);
    if (!ok) return Error("browser: cannot write the hand-over file");
    return path_;
  }
  void Remove() {
    std::lock_guard lk(mu_);
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
    path_.clear();
    dir_.clear();
  }
  ~HandOverFile() { Remove(); }

 private:
  std::mutex mu_;
  std::string dir_, path_;
};

int runHeadless(app::App& app, Server& server, ShellHost& host, UiMode mode) {
  // Signals are taken by one waiting thread; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::mutex mu;
  std::condition_variable cv;
  bool quit = false;
  auto requestQuit = [&] {
    std::lock_guard lk(mu);
    quit = true;
    cv.notify_all();
  };
  WindowHooks hooks;
  hooks.quit = requestQuit;
  hooks.open_url = [](const std::string& url) { return platform::OpenURL(url); };
  server.SetWindowHooks(hooks);
  HandOverFile hand_over;
  server.SetSignInHook([&hand_over] { hand_over.Remove(); });
  if (auto st = server.Start(); !st.ok()) {
    std::fprintf(stderr, "korvel: %s\n", st.error().message().c_str());
    return 1;
  }
  // The address goes out only once the store is open, so the page's first
  // calls find it ready.
  std::thread startup([&] { app.Startup(host); });
  startup.join();

  std::thread signal_waiter([&] {
    timespec tick{0, 200 * 1000 * 1000};
    while (true) {
      {
        std::lock_guard lk(mu);
        if (quit) return;
      }
      if (sigtimedwait(&signals, nullptr, &tick) > 0) {
        requestQuit();
        return;
      }
    }
  });

  if (mode == UiMode::Browser) {
    auto file = hand_over.Write(server.NewSignInAddress());
    Status opened = file.ok() ? platform::OpenPath(*file) : Status(file.error());
    if (!opened.ok()) {
      std::fprintf(stderr, "korvel: %s\n", opened.error().message().c_str());
      requestQuit();
    }
  } else {
    std::printf("Korvel: %s\n", server.NewSignInAddress().c_str());
    std::fflush(stdout);
  }
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return quit; });
  }
  signal_waiter.join();
  return FinishShell(app, server);
}

// The window module beside the program (build tree) or in lib/korvel (installed).
RunWindowFn loadWindowModule() {
  auto exe = platform::ExecutableDir();
  if (!exe.ok()) return nullptr;
  for (const std::string& path : {*exe + "/korvel-window.so", *exe + "/../lib/korvel/korvel-window.so"}) {
    if (::access(path.c_str(), R_OK) != 0) continue;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      std::fprintf(stderr, "korvel: window: %s\n", ::dlerror());
      continue;
    }
    if (void* fn = ::dlsym(handle, kRunWindowSymbol)) return reinterpret_cast<RunWindowFn>(fn);
  }
  return nullptr;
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

int RunShell(UiMode mode, const ShellOptions& options) {
  std::signal(SIGPIPE, SIG_IGN);
  // Each part is made after the parts it uses and ends before them: the
  // server (which calls into the application) first, then the application
  // (whose late worker events still reach the host), then the host and the
  // event hub.
  EventHub hub;
  ShellHost host(hub);
  app::App app;
  Server server(app, hub);
  if (mode != UiMode::Serve) {
    if (RunWindowFn run = loadWindowModule()) {
      int status = run(app, server, host, mode == UiMode::Window, options);
      if (status >= 0) return status;
    }
  }
  if (mode == UiMode::Window) mode = UiMode::Serve;
  return runHeadless(app, server, host, mode);
}

}  // namespace korvel::shell
