#pragma once

#include <chrono>
#include <string>

#include "core/error.h"

namespace korvel::platform {

#ifdef _WIN32
// An app window of Microsoft Edge (its --app mode: no tabs, no address bar)
// on a profile folder of Korvel's own. With its own profile Edge starts a
// browser process of its own instead of handing the window to an Edge the
// user already runs, so that process lives exactly as long as Korvel's
// windows: Korvel waits for it and ends with it.
class EdgeAppWindow {
 public:
  EdgeAppWindow(EdgeAppWindow&& other) noexcept;
  EdgeAppWindow& operator=(EdgeAppWindow&&) = delete;
  EdgeAppWindow(const EdgeAppWindow&) = delete;
  EdgeAppWindow& operator=(const EdgeAppWindow&) = delete;
  ~EdgeAppWindow();

  // Starts Edge on `target` (an http(s) address or a local file, such as the
  // shell's hand-over page, which keeps the one-time sign-in address off the
  // command line) at the given size. An error when Edge is not installed or
  // does not start.
  static Result<EdgeAppWindow> Open(const std::string& target, int width, int height, const std::string& profile_dir);

  // Waits up to `timeout` for the browser process to end; true once it has.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Brings one of its windows forward; false when it shows none.
  bool BringForward();
  // Another app window on `target` in the same browser (Edge hands the
  // request to the running process of the profile).
  Status OpenAnother(const std::string& target);
  // Asks its windows to close and ends the process when they have not
  // within `grace`.
  void Close(std::chrono::milliseconds grace);

 private:
  EdgeAppWindow(void* process, unsigned long pid, std::string edge, std::string profile, int width, int height)
      : process_(process),
        pid_(pid),
        edge_(std::move(edge)),
        profile_(std::move(profile)),
        width_(width),
        height_(height) {}
  void* process_ = nullptr;
  unsigned long pid_ = 0;
  std::string edge_, profile_;
  int width_ = 0, height_ = 0;
};

// The path of msedge.exe, or empty when Edge is not installed.
std::string EdgePath();

// Lets the process we are about to ask for its window put that window in
// front (only the process the user is working with may do so on its own).
void LetOthersComeForward();
#endif

}  // namespace korvel::platform
