#include "shell/run.h"

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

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

#include "app/instance.h"
#include "app/paths.h"
#include "platform/file_lock.h"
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
  // A new file replaces the previous one (a second window asked for later).
  Result<std::string> Write(const std::string& address) {
    Remove();
    std::lock_guard lk(mu_);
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

// Edge's profile for Korvel's window, in the data folder, written with the
// system's separators (it goes on Edge's command line).
std::string edgeProfileFolder(const std::string& data_dir) {
  auto path = platform::PathFromUtf8(data_dir) / "edge-profile";
  return platform::Utf8FromPath(path.make_preferred());
}
#endif

// Serves the page until the page quits or the user stops the program. Window
// mode here means an app window of the system's browser (Windows): Korvel
// ends when the user closes it. Its page has no window buttons, as in
// browser mode.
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
  HandOverFile hand_over;
#ifdef _WIN32
  std::optional<platform::EdgeAppWindow> edge;  // set before the server can ask for it, then only read
#endif
  WindowHooks hooks;
  hooks.quit = requestQuit;
  hooks.open_url = [](const std::string& url) { return platform::OpenURL(url); };
  {
    // A second start asked for the window: the app window comes forward, or
    // the page opens again (a new window on this same server).
    hooks.show = [&] {
#ifdef _WIN32
      if (edge && edge->BringForward()) return;
#endif
      auto file = hand_over.Write(server.NewSignInAddress());
      if (!file.ok()) return;
#ifdef _WIN32
      if (edge && edge->OpenAnother(*file).ok()) return;
#endif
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

  std::thread window_waiter;
  if (mode != UiMode::Serve) {
    auto file = hand_over.Write(server.NewSignInAddress());
    Status opened = file.ok() ? Ok() : Status(file.error());
#ifdef _WIN32
    if (file.ok() && mode == UiMode::Window && !options.data_dir.empty()) {
      // Without Edge the default browser shows the page, and Korvel runs
      // until the page's "Выход" or Ctrl-C.
      if (auto window = platform::EdgeAppWindow::Open(*file, kAppWindowWidth, kAppWindowHeight,
                                                      edgeProfileFolder(options.data_dir));
          window.ok()) {
        edge.emplace(std::move(*window));
        window_waiter = std::thread([&] {
          while (true) {
            {
              std::lock_guard lk(mu);
              if (quit) return;
            }
            if (edge->WaitClosed(std::chrono::milliseconds(200))) {
              requestQuit();
              return;
            }
          }
        });
      }
    }
    if (file.ok() && !edge) opened = platform::OpenPath(*file);
#else
    if (file.ok()) opened = platform::OpenPath(*file);
#endif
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
#ifdef _WIN32
  platform::OnInterrupt([] {});
  // The page's "Выход" closes the window it was shown in.
  if (edge) edge->Close(std::chrono::seconds(3));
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

// Asks the Korvel that holds the data folder for its window. A start that
// has just taken the lock may not listen yet, so this waits a little.
Status askRunningToShow(const std::string& data_dir) {
#ifdef _WIN32
  platform::LetOthersComeForward();
#endif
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
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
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
