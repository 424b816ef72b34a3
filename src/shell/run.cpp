#include "shell/run.h"

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#ifdef _WIN32
#include <filesystem>

#include "platform/app_window.h"
#include "platform/crypto.h"
#include "platform/file_io.h"
#include "platform/fs_path.h"
#include "platform/interrupt.h"
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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
    std::string html =
        "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" + address +
        "\"><title>Korvel</title><a href=\"" + address + "\">Korvel</a>\n";
#ifdef _WIN32
    // The user's temporary folder is the user's own on Windows; a fresh
    // folder with an unguessable name keeps the file from being swapped.
    unsigned char noise[12];
    if (!platform::SecureRandom(noise, sizeof noise).ok()) return Error("browser: no random numbers");
    std::string name = "korvel-";
    for (unsigned char c : noise) name += "0123456789abcdef"[c & 15];
    std::error_code ec;
    std::string dir = platform::TempDir() + "\\" + name;
    if (!std::filesystem::create_directory(platform::PathFromUtf8(dir), ec))
      return Error("browser: cannot create a private folder");
    dir_ = dir;
    path_ = dir_ + "\\open.html";
    auto file = platform::File::Create(path_);
    if (!file.ok()) return Error::Wrap("browser: cannot create the hand-over file: ", file.error());
    if (auto st = file->Write(html.data(), html.size()); !st.ok())
      return Error::Wrap("browser: cannot write the hand-over file: ", st.error());
    file->Close();
#else
    std::string tmpl = platform::TempDir() + "/korvel-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return Error("browser: cannot create a private folder");
    dir_ = tmpl;
    path_ = dir_ + "/open.html";
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Error("browser: cannot create the hand-over file");
    bool ok = ::write(fd, html.data(), html.size()) == static_cast<ssize_t>(html.size());
    ::close(fd);
    if (!ok) return Error("browser: cannot write the hand-over file");
#endif
    return path_;
  }
  void Remove() {
    std::lock_guard lk(mu_);
#ifdef _WIN32
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove(platform::PathFromUtf8(path_), ec);
    if (!dir_.empty()) std::filesystem::remove(platform::PathFromUtf8(dir_), ec);
#else
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
#endif
    path_.clear();
    dir_.clear();
  }
  ~HandOverFile() { Remove(); }

 private:
  std::mutex mu_;
  std::string dir_, path_;
};

#ifdef _WIN32
// The size of the app window on Windows, as the native window's.
constexpr int kAppWindowWidth = 1180;
constexpr int kAppWindowHeight = 820;
#endif

// Serves the page until the page quits or the user stops the program. Window
// mode here means an app window of the system's browser (Windows); its page
// has no window buttons, as in browser mode.
int runHeadless(app::App& app, Server& server, ShellHost& host, UiMode mode, const ShellOptions& options) {
#ifndef _WIN32
  // Signals are taken by one waiting thread; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif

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

#ifdef _WIN32
  // Ctrl-C, Ctrl-Break or the console closing.
  platform::OnInterrupt(requestQuit);
#else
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
#endif

  if (mode != UiMode::Serve) {
    auto file = hand_over.Write(server.NewSignInAddress());
    Status opened = !file.ok() ? Status(file.error())
#ifdef _WIN32
                    : mode == UiMode::Window ? platform::OpenInAppWindow(*file, kAppWindowWidth, kAppWindowHeight)
#endif
                                             : platform::OpenPath(*file);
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
#ifdef _WIN32
  platform::OnInterrupt([] {});
#else
  signal_waiter.join();
#endif
  return FinishShell(app, server);
}

#ifndef _WIN32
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
#endif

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
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // Each part is made after the parts it uses and ends before them: the
  // server (which calls into the application) first, then the application
  // (whose late worker events still reach the host), then the host and the
  // event hub.
  EventHub hub;
  ShellHost host(hub);
  app::App app;
  Server server(app, hub);
#ifdef _WIN32
  // No native window yet: the window is an app window of Edge (or the
  // default browser), which runHeadless opens.
#else
  if (mode != UiMode::Serve) {
    if (RunWindowFn run = loadWindowModule()) {
      int status = run(app, server, host, mode == UiMode::Window, options);
      if (status >= 0) return status;
    }
  }
  if (mode == UiMode::Window) mode = UiMode::Serve;
#endif
  return runHeadless(app, server, host, mode, options);
}

}  // namespace korvel::shell
