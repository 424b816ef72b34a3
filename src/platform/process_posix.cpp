#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/folder.h"

extern char** environ;

namespace korvel::platform {
namespace {

// How long a cancelled child has between SIGTERM and SIGKILL.
constexpr auto kKillGrace = std::chrono::milliseconds(500);
// A yardstick for how long we poll when pidfd is unavailable.
constexpr int kExitPollMs = 20;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string errnoText(int err) {
  std::string s = std::error_code(err, std::generic_category()).message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error sysError(const std::string& what, int err) { return Error(what + ": " + errnoText(err)); }

// Moves a descriptor above the standard three so that the child's dup2 calls
// onto 0, 1 and 2 can never overwrite a source still to be used.
Result<UniqueFd> aboveStdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return sysError("dup", errno);
  return UniqueFd(moved);
}

Result<UniqueFd> openNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return sysError("open /dev/null", errno);
  return aboveStdio(UniqueFd(fd));
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sysError("pipe", errno);
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  KV_ASSIGN_OR_RETURN(UniqueFd r2, aboveStdio(std::move(r)));
  KV_ASSIGN_OR_RETURN(UniqueFd w2, aboveStdio(std::move(w)));
  return Pipe{std::move(r2), std::move(w2)};
}

// Everything the child needs, prepared before fork: after fork the child may
// only make async-signal-safe calls (no allocation, no locks).
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int error_fd = -1;         // close-on-exec; gets errno when exec fails
  const char* folder = "/";  // where the child starts
  bool new_group = false;
  bool lower_priority = false;
  int nice_value = 0;
  bool die_with_parent = false;
  pid_t parent_pid = 0;
  int max_fd = 0;
};

void closeFrom(int first, int last_exclusive, int max_fd) noexcept {
  if (first >= last_exclusive) return;
  unsigned int last = last_exclusive == INT_MAX ? ~0U : static_cast<unsigned int>(last_exclusive - 1);
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned int>(first), last, 0U) == 0) return;
#endif
  int end = std::min(last_exclusive, max_fd);
  for (int fd = first; fd < end; ++fd) ::close(fd);
}

[[noreturn]] void failChild(int error_fd) noexcept {
  int err = errno;
  ssize_t unused = ::write(error_fd, &err, sizeof err);
  (void)unused;
  ::_exit(127);
}

[[noreturn]] void execChild(const ChildPlan& p) noexcept {
  // Signal mask and ignored signals survive exec; give the program a clean slate.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  // The signal fires when the forking thread ends; RunProcess keeps that
  // thread waiting for the child, so in effect it fires when we die.
  if (p.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(p.error_fd);
    // The parent may have died before the signal was armed.
    if (::getppid() != p.parent_pid) ::_exit(127);
  }
  if (p.new_group && ::setpgid(0, 0) != 0) failChild(p.error_fd);
  if (p.lower_priority) ::setpriority(PRIO_PROCESS, 0, p.nice_value);
  if (::dup2(p.stdin_fd, 0) < 0 || ::dup2(p.stdout_fd, 1) < 0 || ::dup2(p.stderr_fd, 2) < 0) failChild(p.error_fd);
  closeFrom(3, p.error_fd, p.max_fd);
  closeFrom(p.error_fd + 1, INT_MAX, p.max_fd);
  // A child folder that has gone (a data folder removed meanwhile) leaves the root.
  if (::chdir(p.folder) != 0 && ::chdir("/") != 0) failChild(p.error_fd);
  ::execve(p.path, p.argv, environ);
  failChild(p.error_fd);
}

int maxFd() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
}

// Our nice value plus 10, the Linux counterpart of a below-normal priority class.
int lowerNice() {
  errno = 0;
  int cur = ::getpriority(PRIO_PROCESS, 0);
  if (cur == -1 && errno != 0) cur = 0;
  return std::min(cur + 10, 19);
}

// Reads the errno a child sent through the close-on-exec pipe; 0 when exec succeeded.
int readExecError(int fd) {
  int err = 0;
  size_t got = 0;
  while (got < sizeof err) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == sizeof err ? err : 0;
}

void waitReap(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

struct Argv {
  std::vector<std::string> items;
  std::vector<char*> ptrs;
};

Argv makeArgv(const std::string& program, const std::vector<std::string>& args) {
  Argv a;
  a.items.reserve(args.size() + 1);
  a.items.push_back(program);
  a.items.insert(a.items.end(), args.begin(), args.end());
  for (auto& s : a.items) a.ptrs.push_back(s.data());
  a.ptrs.push_back(nullptr);
  return a;
}

// A program that could not be started counts as missing.
Error execError(const std::string& path, int err) {
  return Error::Wrap(ErrorKind::ToolMissing, "", sysError("fork/exec " + path, err)).WithTool(ToolName(path));
}

Error notFound(const std::string& program) {
  return Error("exec: \"" + program + "\": executable file not found in $PATH", ErrorKind::ToolMissing)
      .WithTool(ToolName(program));
}

// One output pipe of a running child and where its bytes go.
struct Stream {
  UniqueFd fd;
  const std::function<void(std::string_view)>* callback = nullptr;
  std::string* capture = nullptr;

  // Reads what is there; false at end of stream or on error.
  bool ReadSome() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      std::string_view chunk(buf, static_cast<size_t>(n));
      if (capture != nullptr) capture->append(chunk);
      if (callback != nullptr && *callback) (*callback)(chunk);
      return true;
    }
  }
  // Reads everything still buffered, without waiting for more.
  void Drain() {
    if (fd.get() < 0) return;
    for (int i = 0; i < 4096; ++i) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP)) == 0) break;
      if (!ReadSome()) break;
    }
    fd.Reset();
  }
};

// A child's standard input as the feed sees it. Its thread blocks SIGPIPE, so
// a child that has gone shows as EPIPE here; the signal stays pending on that
// thread alone and is dropped when the thread ends.
class PipeInput : public ProcessInput {
 public:
  explicit PipeInput(int fd) : fd_(fd) {}
  Status Write(const char* data, size_t n) override {
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return sysError("write to child's input", errno);
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return Ok();
  }

 private:
  int fd_;
};

// Runs the caller's feed with the write end of the child's input, which it
// closes afterwards: that is the child's end of input.
void runFeed(const ProcessOptions& opts, const CancelToken& running, UniqueFd in) {
  sigset_t pipe_sig;
  ::sigemptyset(&pipe_sig);
  ::sigaddset(&pipe_sig, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_sig, nullptr);
  PipeInput input(in.get());
  // A feed that throws ends the child's input early; the caller sees the
  // input short, and the program goes on.
  if (auto escaped = RunCatching([&] { opts.feed_stdin(running, input); })) IgnoreError(Status(*escaped));
}

bool childExited(int pidfd, pid_t pid, short pidfd_revents) {
  if (pidfd >= 0) return (pidfd_revents & POLLIN) != 0;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  // WNOWAIT leaves the zombie in place, so the pid (and its group) cannot be reused yet.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == pid;
}

}  // namespace

namespace {

// The program to run as an absolute path: the child starts in another
// folder, where a relative one would name something else.
std::string programPath(const std::string& program) {
  std::string path = FindOnPath(program);
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
  return std::string(cwd) + "/" + path;
}

}  // namespace

std::string FindOnPath(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    size_t len = (end == std::string::npos ? path.size() : end) - start;
    // An empty or relative entry means the current folder, which is no
    // place to take a program from. Built by appends: gcc 12 at -O3
    // misreports the usual string operators here (-Wrestrict).
    std::string candidate;
    candidate.append(path, start, len);
    candidate.append("/").append(name);
    if (len > 0 && path[start] == '/' && IsRunnableFile(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

std::optional<Error> ExitError(const ProcessResult& result) {
  if (result.term_signal != 0) {
    const char* d = ::sigdescr_np(result.term_signal);
    std::string text = d != nullptr ? d : "signal " + std::to_string(result.term_signal);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return Error("signal: " + text, ErrorKind::ToolFailed).WithTool(result.tool);
  }
  if (result.exit_code != 0) {
    return Error("exit status " + std::to_string(result.exit_code), ErrorKind::ToolFailed).WithTool(result.tool);
  }
  return std::nullopt;
}

Result<ProcessResult> RunProcess(const CancelToken& ctx, const ProcessOptions& opts) {
  if (auto err = ctx.Err()) return *err;
  std::string path = programPath(opts.program);
  if (path.empty()) return notFound(opts.program);
  Argv argv = makeArgv(opts.program, opts.args);

  const bool feed_in = static_cast<bool>(opts.feed_stdin);
  UniqueFd null_in;
  Pipe in_pipe;
  if (feed_in) {
    KV_ASSIGN_OR_RETURN(in_pipe, makePipe());
    // A larger pipe means fewer wake-ups for both sides; the default works too.
    ::fcntl(in_pipe.write.get(), F_SETPIPE_SZ, 1 << 20);
  } else {
    KV_ASSIGN_OR_RETURN(null_in, openNull(O_RDONLY));
  }
  const bool want_out = opts.capture_stdout || opts.on_stdout;
  const bool want_err = opts.capture_stderr || opts.on_stderr;
  UniqueFd null_out;
  if (!want_out || !want_err) {
    KV_ASSIGN_OR_RETURN(null_out, openNull(O_WRONLY));
  }
  Pipe out_pipe, err_pipe;
  if (want_out) {
    KV_ASSIGN_OR_RETURN(out_pipe, makePipe());
  }
  if (want_err) {
    KV_ASSIGN_OR_RETURN(err_pipe, makePipe());
  }
  KV_ASSIGN_OR_RETURN(Pipe exec_pipe, makePipe());
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return sysError("eventfd", errno);

  const std::string folder = ChildFolder();
  ChildPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.ptrs.data();
  if (!folder.empty()) plan.folder = folder.c_str();
  plan.stdin_fd = feed_in ? in_pipe.read.get() : null_in.get();
  plan.stdout_fd = want_out ? out_pipe.write.get() : null_out.get();
  plan.stderr_fd = want_err ? err_pipe.write.get() : null_out.get();
  plan.error_fd = exec_pipe.write.get();
  plan.new_group = true;
  plan.lower_priority = true;
  plan.nice_value = lowerNice();
  plan.die_with_parent = true;
  plan.parent_pid = ::getpid();
  plan.max_fd = maxFd();

  pid_t pid = ::fork();
  if (pid < 0) return execError(path, errno);
  if (pid == 0) execChild(plan);

  // Also set the group from this side, so a kill of -pid can never miss it.
  ::setpgid(pid, pid);
  null_in.Reset();
  in_pipe.read.Reset();
  null_out.Reset();
  out_pipe.write.Reset();
  err_pipe.write.Reset();
  exec_pipe.write.Reset();
  if (int err = readExecError(exec_pipe.read.get()); err != 0) {
    int status = 0;
    waitReap(pid, &status);
    return execError(path, err);
  }

  ProcessResult result;
  result.tool = ToolName(opts.program);
  Stream streams[2];
  streams[0].fd = std::move(out_pipe.read);
  streams[0].callback = &opts.on_stdout;
  streams[0].capture = opts.capture_stdout ? &result.out : nullptr;
  streams[1].fd = std::move(err_pipe.read);
  streams[1].callback = &opts.on_stderr;
  streams[1].capture = opts.capture_stderr ? &result.err : nullptr;
  for (auto& s : streams) {
    if (s.fd.get() >= 0) ::fcntl(s.fd.get(), F_SETFL, ::fcntl(s.fd.get(), F_GETFL) | O_NONBLOCK);
  }
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // The feed's token ends with the child or with ours, whichever comes first.
  CancelToken running = CancelToken::WithCancel(ctx);
  std::thread feeder;
  if (feed_in) {
    try {
      feeder = std::thread(runFeed, std::cref(opts), running, std::move(in_pipe.write));
    } catch (const std::system_error& e) {
      ::kill(-pid, SIGKILL);
      int status = 0;
      waitReap(pid, &status);
      return Error(std::string("feeding the child's input: ") + e.what());
    }
  }

  const int wake_fd = wake.get();
  CancelCallback on_cancel = ctx.OnCancel([wake_fd]() noexcept {
    uint64_t one = 1;
    ssize_t unused = ::write(wake_fd, &one, sizeof one);
    (void)unused;
  });

  bool terminating = false;
  bool killed = false;
  Clock::time_point kill_at;
  for (;;) {
    pollfd fds[4];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_wake = -1, idx_pid = -1;
    if (streams[0].fd.get() >= 0) idx_out = n, fds[n++] = pollfd{streams[0].fd.get(), POLLIN, 0};
    if (streams[1].fd.get() >= 0) idx_err = n, fds[n++] = pollfd{streams[1].fd.get(), POLLIN, 0};
    idx_wake = n, fds[n++] = pollfd{wake_fd, POLLIN, 0};
    if (pidfd.get() >= 0) idx_pid = n, fds[n++] = pollfd{pidfd.get(), POLLIN, 0};

    int timeout = pidfd.get() >= 0 ? -1 : kExitPollMs;
    if (terminating && !killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - Clock::now()).count();
      int left_ms = static_cast<int>(std::max<int64_t>(0, left)) + 1;
      timeout = timeout < 0 ? left_ms : std::min(timeout, left_ms);
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0) {
      if (errno != EINTR) ::usleep(10000);  // ENOMEM and the like: try again shortly
      continue;
    }

    for (int i = 0; i < 2; ++i) {
      int idx = i == 0 ? idx_out : idx_err;
      if (idx >= 0 && (fds[idx].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (!streams[i].ReadSome()) streams[i].fd.Reset();
      }
    }
    if ((fds[idx_wake].revents & POLLIN) != 0 && !terminating) {
      terminating = true;
      ::kill(-pid, SIGTERM);
      kill_at = Clock::now() + kKillGrace;
    }
    if (terminating && !killed && Clock::now() >= kill_at) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    if (childExited(pidfd.get(), pid, idx_pid >= 0 ? fds[idx_pid].revents : 0)) break;
  }

  on_cancel.Reset();
  for (auto& s : streams) s.Drain();
  // The leader is a zombie until reaped, so its group id is still ours: end
  // whatever it left behind (a helper's own children) before reaping it.
  ::kill(-pid, SIGKILL);
  int status = 0;
  waitReap(pid, &status);
  // Nothing reads the input any more: a feed blocked in a write gets EPIPE,
  // one waiting for data of its own is told by its token.
  running.Cancel();
  if (feeder.joinable()) feeder.join();
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }

  if (terminating) {
    std::optional<Error> proc = ExitError(result);
    std::string text = proc ? proc->message() : "exit status 0";
    return Error::Wrap(text + ": ", ctx.ErrOrCanceled());
  }
  return result;
}

Status SpawnDetached(const std::string& program, const std::vector<std::string>& args) {
  std::string path = programPath(program);
  if (path.empty()) return notFound(program);
  Argv argv = makeArgv(program, args);
  KV_ASSIGN_OR_RETURN(UniqueFd null_in, openNull(O_RDONLY));
  KV_ASSIGN_OR_RETURN(UniqueFd null_out, openNull(O_WRONLY));
  KV_ASSIGN_OR_RETURN(Pipe exec_pipe, makePipe());

  const std::string folder = ChildFolder();
  ChildPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.ptrs.data();
  if (!folder.empty()) plan.folder = folder.c_str();
  plan.stdin_fd = null_in.get();
  plan.stdout_fd = null_out.get();
  plan.stderr_fd = null_out.get();
  plan.error_fd = exec_pipe.write.get();
  plan.max_fd = maxFd();

  // Double fork: the grandchild is adopted by init (or the nearest subreaper),
  // so it never lingers as our zombie; the middle child is reaped right here.
  pid_t middle = ::fork();
  if (middle < 0) return execError(path, errno);
  if (middle == 0) {
    ::setsid();
    pid_t child = ::fork();
    if (child < 0) failChild(plan.error_fd);
    if (child == 0) execChild(plan);
    ::_exit(0);
  }
  exec_pipe.write.Reset();
  int status = 0;
  waitReap(middle, &status);
  if (int err = readExecError(exec_pipe.read.get()); err != 0) return execError(path, err);
  return Ok();
}

}  // namespace korvel::platform
