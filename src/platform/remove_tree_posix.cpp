#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/folder.h"
#include "platform/thread.h"

namespace korvel::platform {

namespace {

using std::chrono::steady_clock;

// Descriptors of removed files and folders, closed (and their space freed) a
// moment after the last removal. On a file system that trims freed blocks as
// it frees them, giving space back takes tens of milliseconds and holds up
// other changes to the same folders meanwhile: a job's last steps (its file
// moved into place, its record written) come first.
class Reclaimer {
 public:
  static Reclaimer& Get() {
    static auto* r = new Reclaimer;  // never destroyed: its thread may outlive the statics
    return *r;
  }

  // Takes `fds` to close later; closes them at once when too many wait.
  void Hold(std::vector<int> fds) {
    if (fds.empty()) return;
    std::unique_lock lk(mu_);
    if (held_.size() + fds.size() > kMaxHeld) {
      lk.unlock();
      closeAll(fds);
      return;
    }
    held_.insert(held_.end(), fds.begin(), fds.end());
    due_ = steady_clock::now() + kQuiet;
    if (running_) {
      cv_.notify_one();
      return;
    }
    running_ = true;
    lk.unlock();
    if (StartDetachedThread([this] { run(); }) != 0) {
      lk.lock();
      running_ = false;
      std::vector<int> now = std::move(held_);
      held_.clear();
      lk.unlock();
      closeAll(now);
    }
  }

 private:
  static constexpr std::chrono::milliseconds kQuiet{500};
  static constexpr size_t kMaxHeld = 128;  // well inside the usual limit of open descriptors

  static void closeAll(const std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
  }

  void run() {
    std::unique_lock lk(mu_);
    while (!held_.empty()) {
      if (steady_clock::now() < due_) {
        cv_.wait_until(lk, due_);
        continue;
      }
      std::vector<int> now = std::move(held_);
      held_.clear();
      lk.unlock();
      closeAll(now);
      lk.lock();
    }
    running_ = false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> held_;
  steady_clock::time_point due_{};
  bool running_ = false;
};

// The walk under one removal: descriptors kept open to be closed later, and
// the first failure seen.
struct Removal {
  std::vector<int> held;
  std::optional<Error> failure;

  void keep(int fd) { held.push_back(fd); }
  void fail(const std::string& what, int err) {
    if (!failure) failure = Error::Errno(what, err);
  }
};

void removeIn(int dir_fd, const std::string& dir_path, Removal& r);

// Removes the name `name` in the open folder `dir_fd`, held open first when it
// is a file or a folder so that its space is freed at the later close.
void removeEntry(int dir_fd, const std::string& dir_path, const char* name, Removal& r) {
  const std::string path = dir_path + "/" + name;
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) r.fail("stat " + path, errno);
    return;
  }
  // Only files and folders are opened: a link is removed, never what it leads
  // to, and a device or pipe is not touched beyond its name. O_NOFOLLOW and
  // the second look keep a name swapped meanwhile from being followed.
  int fd = -1;
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat opened {};
    if (fd >= 0 && (::fstat(fd, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0 && S_ISDIR(st.st_mode)) {
    removeIn(fd, path, r);
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) r.fail("rmdir " + path, errno);
    r.keep(fd);
    return;
  }
  // A folder that could not be opened fails here, as it cannot be emptied.
  if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) r.fail("unlink " + path, errno);
  if (fd >= 0) r.keep(fd);
}

// Removes everything in the open folder `dir_fd` (the descriptor stays open).
void removeIn(int dir_fd, const std::string& dir_path, Removal& r) {
  const int list_fd = ::dup(dir_fd);
  if (list_fd < 0) {
    r.fail("dup " + dir_path, errno);
    return;
  }
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    r.fail("opendir " + dir_path, errno);
    ::close(list_fd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) removeEntry(dir_fd, dir_path, name.c_str(), r);
}

}  // namespace

Status RemoveTree(const std::string& path) {
  Removal r;
  const std::string::size_type slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return Error("remove " + path + ": not a name to remove");
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) {
    if (errno == ENOENT) return Ok();
    return Error::Errno("open " + parent, errno);
  }
  removeEntry(parent_fd, parent, name.c_str(), r);
  ::close(parent_fd);
  Reclaimer::Get().Hold(std::move(r.held));
  if (r.failure) return *r.failure;
  return Ok();
}

}  // namespace korvel::platform
