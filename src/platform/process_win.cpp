// Child processes on Windows: CreateProcessW inside a job object that ends the
// child and everything it starts when the run is cancelled, when the run ends
// (leftovers) and when Korvel itself ends (kill-on-close), at below-normal
// priority and without a console window.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/command_line.h"
#include "platform/folder.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/utf16_win.h"

namespace korvel::platform {
namespace {

// How long the output of an ended child may keep trickling in: a handle that
// leaked into an unrelated process must not hold the run open.
constexpr DWORD kDrainMs = 2000;

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void Reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

Error lastError(const std::string& what) { return Error(what + ": " + SystemErrorText(::GetLastError())); }

// A program that could not be started counts as missing.
Error execError(const std::string& path) {
  return Error::Wrap(ErrorKind::ToolMissing, "", lastError("fork/exec " + path)).WithTool(ToolName(path));
}

Error notFound(const std::string& program) {
  return Error("exec: \"" + program + "\": executable file not found in %PATH%", ErrorKind::ToolMissing)
      .WithTool(ToolName(program));
}

bool hasPathSeparator(const std::string& name) { return name.find_first_of("/\\:") != std::string::npos; }

std::string lowerExtension(const std::string& name) {
  auto slash = name.find_last_of("/\\");
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = name.substr(dot);
  for (auto& c : ext) c = static_cast<char>(std::towlower(static_cast<unsigned char>(c)));
  return ext;
}

// Batch files run through cmd.exe, whose own parsing of "%" and "&" would
// undo the argument quoting; only real programs are started.
Status refuseScripts(const std::string& path) {
  std::string ext = lowerExtension(path);
  if (ext == ".bat" || ext == ".cmd") return Error("exec: \"" + path + "\": batch files are not run");
  return Ok();
}

// A pipe whose read end we read with overlapped I/O (so one thread can wait on
// both outputs, the child and the cancel event) and whose write end the child inherits.
struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};

Result<Pipe> makePipe() {
  static std::atomic<unsigned long> counter{0};
  std::wstring name =
      L"\\\\.\\pipe\\korvel-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter.fetch_add(1));
  UniqueHandle read(
      ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                         PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
  if (!read) return lastError("pipe");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle write(
      ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write) return lastError("pipe");
  return Pipe{std::move(read), std::move(write)};
}

// The child's standard input when it is fed: the child inherits the read end
// (through the handle list only), we keep the write end.
Result<Pipe> makeInputPipe() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  // A larger pipe means fewer wake-ups for both sides.
  if (!::CreatePipe(&r, &w, &inherit, 1 << 20)) return lastError("pipe");
  Pipe p{UniqueHandle(r), UniqueHandle(w)};
  ::SetHandleInformation(p.write.get(), HANDLE_FLAG_INHERIT, 0);
  return p;
}

// A child's standard input as the feed sees it. A child that has closed its
// input or ended shows as a broken pipe here, an error value.
class PipeInput : public ProcessInput {
 public:
  explicit PipeInput(HANDLE pipe) : pipe_(pipe) {}
  Status Write(const char* data, size_t n) override {
    while (n > 0) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1 << 20));
      DWORD written = 0;
      if (!::WriteFile(pipe_, data, chunk, &written, nullptr)) return lastError("write to child's input");
      data += written;
      n -= written;
    }
    return Ok();
  }

 private:
  HANDLE pipe_;
};

// Runs the caller's feed with the write end of the child's input, which it
// closes afterwards: that is the child's end of input.
void runFeed(const ProcessOptions& opts, const CancelToken& running, UniqueHandle in) {
  PipeInput input(in.get());
  // A feed that throws ends the child's input early; the caller sees the
  // input short, and the program goes on.
  if (auto escaped = RunCatching([&] { opts.feed_stdin(running, input); })) IgnoreError(Status(*escaped));
}

Result<UniqueHandle> openNull(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle h(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return lastError("open NUL");
  return h;
}

Result<UniqueHandle> makeJob() {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return lastError("job object");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return lastError("job object");
  }
  return job;
}

struct Child {
  UniqueHandle process;
  UniqueHandle thread;
};

// Starts the child suspended with exactly the given handles inherited (a
// handle list, so runs started at the same time on other threads cannot
// inherit each other's pipes), then places it in the job and lets it run.
Result<Child> startChild(const std::string& path, const std::string& command_line, HANDLE in, HANDLE out, HANDLE err,
                         HANDLE job, DWORD flags) {
  HANDLE handles[3] = {in, out, err};
  size_t count = 3;
  if (handles[2] == handles[1]) count = 2;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string storage(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return execError(path);
  struct Cleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~Cleanup() { ::DeleteProcThreadAttributeList(a); }
  } cleanup{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                   nullptr, nullptr)) {
    return execError(path);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  if ((flags & CREATE_NO_WINDOW) != 0) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;

  std::wstring app = NativePath(path);
  std::wstring cmd = Utf8ToWide(command_line);
  // Never Korvel's own working folder: a program loads libraries from where it starts.
  std::string start_in = ChildFolder();
  const DWORD start_attrs =
      start_in.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(Utf8ToWide(start_in).c_str());
  if (start_attrs == INVALID_FILE_ATTRIBUTES || (start_attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    auto exe_dir = ExecutableDir();
    if (exe_dir.ok()) start_in = *exe_dir;
  }
  std::wstring folder = Utf8ToWide(start_in);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                        flags | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &si.StartupInfo, &pi)) {
    return execError(path);
  }
  Child child{UniqueHandle(pi.hProcess), UniqueHandle(pi.hThread)};
  if (job != nullptr && !::AssignProcessToJobObject(job, child.process.get())) {
    Error e = execError(path);
    ::TerminateProcess(child.process.get(), 1);
    return e;
  }
  ::ResumeThread(child.thread.get());
  return child;
}

// One output pipe of a running child with its outstanding read.
struct Stream {
  UniqueHandle pipe;
  UniqueHandle event;
  OVERLAPPED ov{};
  char buf[65536];
  bool pending = false;
  const std::function<void(std::string_view)>* callback = nullptr;
  std::string* capture = nullptr;

  bool open() const { return static_cast<bool>(pipe); }

  void Deliver(DWORD n) {
    if (n == 0) return;
    std::string_view chunk(buf, n);
    if (capture != nullptr) capture->append(chunk);
    if (*callback) (*callback)(chunk);
  }

  // Starts the next read; its event is set when it completes, at once or
  // later, and Complete takes the result. Closes the stream at its end.
  void Arm() {
    if (!open() || pending) return;
    ::ResetEvent(event.get());
    ov = OVERLAPPED{};
    ov.hEvent = event.get();
    if (::ReadFile(pipe.get(), buf, sizeof buf, nullptr, &ov) || ::GetLastError() == ERROR_IO_PENDING) {
      pending = true;
      return;
    }
    pipe.Reset();
  }

  // Takes the result of the pending read once its event is set.
  void Complete() {
    DWORD n = 0;
    pending = false;
    if (::GetOverlappedResult(pipe.get(), &ov, &n, FALSE)) {
      Deliver(n);
      Arm();
    } else {
      pipe.Reset();
    }
  }

  void Abandon() {
    if (pending) {
      ::CancelIoEx(pipe.get(), &ov);
      DWORD n = 0;
      ::GetOverlappedResult(pipe.get(), &ov, &n, TRUE);
      pending = false;
    }
    pipe.Reset();
  }
};

}  // namespace

std::string FindOnPath(const std::string& name) {
  if (name.empty()) return {};
  if (hasPathSeparator(name)) return name;
  std::string ext = lowerExtension(name);
  std::vector<std::string> names;
  if (ext == ".exe" || ext == ".com") {
    names = {name};
  } else {
    names = {name + ".exe", name + ".com"};
  }
  DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring wpath(n, L'\0');
  if (n > 0) wpath.resize(::GetEnvironmentVariableW(L"PATH", wpath.data(), n));
  std::string path = WideToUtf8(wpath);
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    // An empty or relative entry is skipped: the working folder is not searched.
    const bool absolute =
        (dir.size() >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) || dir.rfind("\\\\", 0) == 0;
    if (absolute) {
      if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
      for (const auto& candidate : names) {
        if (IsRunnableFile(dir + candidate)) return dir + candidate;
      }
    }
    start = end + 1;
  }
  return {};
}

std::optional<Error> ExitError(const ProcessResult& result) {
  if (result.term_signal != 0) {
    return Error("signal " + std::to_string(result.term_signal), ErrorKind::ToolFailed).WithTool(result.tool);
  }
  if (result.exit_code != 0) {
    return Error("exit status " + std::to_string(result.exit_code), ErrorKind::ToolFailed).WithTool(result.tool);
  }
  return std::nullopt;
}

Result<ProcessResult> RunProcess(const CancelToken& ctx, const ProcessOptions& opts) {
  if (auto err = ctx.Err()) return *err;
  std::string path = FindOnPath(opts.program);
  if (path.empty() || !IsRunnableFile(path)) return notFound(opts.program);
  KV_TRY(refuseScripts(path));

  const bool want_out = opts.capture_stdout || static_cast<bool>(opts.on_stdout);
  const bool want_err = opts.capture_stderr || static_cast<bool>(opts.on_stderr);
  const bool feed_in = static_cast<bool>(opts.feed_stdin);
  UniqueHandle null_in;
  Pipe in_pipe;
  if (feed_in) {
    KV_ASSIGN_OR_RETURN(in_pipe, makeInputPipe());
  } else {
    KV_ASSIGN_OR_RETURN(null_in, openNull(GENERIC_READ));
  }
  UniqueHandle null_out;
  if (!want_out || !want_err) {
    KV_ASSIGN_OR_RETURN(null_out, openNull(GENERIC_WRITE));
  }
  Pipe out_pipe, err_pipe;
  if (want_out) {
    KV_ASSIGN_OR_RETURN(out_pipe, makePipe());
  }
  if (want_err) {
    KV_ASSIGN_OR_RETURN(err_pipe, makePipe());
  }
  KV_ASSIGN_OR_RETURN(UniqueHandle job, makeJob());
  UniqueHandle cancel_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!cancel_event) return lastError("event");

  HANDLE out = want_out ? out_pipe.write.get() : null_out.get();
  HANDLE err = want_err ? err_pipe.write.get() : null_out.get();
  HANDLE in = feed_in ? in_pipe.read.get() : null_in.get();
  KV_ASSIGN_OR_RETURN(Child child, startChild(path, WindowsCommandLine(path, opts.args), in, out, err, job.get(),
                                              CREATE_NO_WINDOW | BELOW_NORMAL_PRIORITY_CLASS));
  null_in.Reset();
  in_pipe.read.Reset();
  null_out.Reset();
  out_pipe.write.Reset();
  err_pipe.write.Reset();

  ProcessResult result;
  result.tool = ToolName(opts.program);
  Stream streams[2];
  streams[0].pipe = std::move(out_pipe.read);
  streams[0].callback = &opts.on_stdout;
  streams[0].capture = opts.capture_stdout ? &result.out : nullptr;
  streams[1].pipe = std::move(err_pipe.read);
  streams[1].callback = &opts.on_stderr;
  streams[1].capture = opts.capture_stderr ? &result.err : nullptr;
  for (auto& s : streams) {
    if (!s.open()) continue;
    s.event = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!s.event) s.pipe.Reset();
    s.Arm();
  }

  // The feed's token ends with the child or with ours, whichever comes first.
  CancelToken running = CancelToken::WithCancel(ctx);
  std::thread feeder;
  if (feed_in) {
    try {
      feeder = std::thread(runFeed, std::cref(opts), running, std::move(in_pipe.write));
    } catch (const std::system_error& e) {
      ::TerminateJobObject(job.get(), 1);
      ::WaitForSingleObject(child.process.get(), INFINITE);
      return Error(std::string("feeding the child's input: ") + e.what());
    }
  }

  HANDLE cancel_handle = cancel_event.get();
  CancelCallback on_cancel = ctx.OnCancel([cancel_handle]() noexcept { ::SetEvent(cancel_handle); });

  bool terminating = false;
  bool exited = false;
  ULONGLONG drain_until = 0;
  for (;;) {
    HANDLE waits[4];
    int kinds[4];
    DWORD n = 0;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].open() && streams[i].pending) waits[n] = streams[i].event.get(), kinds[n++] = i;
    }
    if (!exited) waits[n] = child.process.get(), kinds[n++] = 2;
    if (!terminating && !exited) waits[n] = cancel_handle, kinds[n++] = 3;
    if (n == 0) break;
    DWORD timeout = INFINITE;
    if (exited) {
      ULONGLONG now = ::GetTickCount64();
      if (now >= drain_until) break;
      timeout = static_cast<DWORD>(drain_until - now);
    }
    DWORD r = ::WaitForMultipleObjects(n, waits, FALSE, timeout);
    if (r == WAIT_TIMEOUT) break;
    if (r >= WAIT_OBJECT_0 + n) {
      ::Sleep(10);
      continue;
    }
    int kind = kinds[r - WAIT_OBJECT_0];
    if (kind < 2) {
      streams[kind].Complete();
    } else if (kind == 2) {
      exited = true;
      // Whatever the child left running ends with it, which also closes the
      // last write ends of our pipes.
      ::TerminateJobObject(job.get(), 1);
      drain_until = ::GetTickCount64() + kDrainMs;
    } else {
      terminating = true;
      ::TerminateJobObject(job.get(), 1);
    }
  }
  on_cancel.Reset();
  for (auto& s : streams) s.Abandon();
  // Nothing reads the input any more: the job is ended, so a feed blocked in
  // a write gets a broken pipe, and one waiting for data of its own is told
  // by its token.
  ::TerminateJobObject(job.get(), 1);
  running.Cancel();
  if (feeder.joinable()) feeder.join();

  DWORD code = 0;
  if (::GetExitCodeProcess(child.process.get(), &code)) result.exit_code = static_cast<int>(code);

  if (terminating) {
    std::optional<Error> proc = ExitError(result);
    std::string text = proc ? proc->message() : "exit status 0";
    return Error::Wrap(text + ": ", ctx.ErrOrCanceled());
  }
  return result;
}

Status SpawnDetached(const std::string& program, const std::vector<std::string>& args) {
  std::string path = FindOnPath(program);
  if (path.empty() || !IsRunnableFile(path)) return notFound(program);
  KV_TRY(refuseScripts(path));
  KV_ASSIGN_OR_RETURN(UniqueHandle null_in, openNull(GENERIC_READ));
  KV_ASSIGN_OR_RETURN(UniqueHandle null_out, openNull(GENERIC_WRITE));
  // Started normally (its own windows shown), outside any job: it outlives us.
  KV_ASSIGN_OR_RETURN(Child child, startChild(path, WindowsCommandLine(path, args), null_in.get(), null_out.get(),
                                              null_out.get(), nullptr, 0));
  return Ok();
}

}  // namespace korvel::platform
