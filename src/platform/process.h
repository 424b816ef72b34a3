#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"

namespace korvel::platform {

// The writing end of a child's standard input (see ProcessOptions::feed_stdin).
class ProcessInput {
 public:
  virtual ~ProcessInput() = default;
  // Writes all of `data`, waiting while the child is busy. Once the child has
  // closed its input or ended this is an error value, never a signal.
  virtual Status Write(const char* data, size_t n) = 0;
};

// How a child process is run. Arguments are passed as a list, never through a
// shell; the environment is inherited; the working folder is the child
// folder (SetChildFolder), never the one Korvel was started in; standard input is
// /dev/null unless fed. The child gets its own process group and a lower
// priority (nice +10), and dies with us (parent-death signal).
struct ProcessOptions {
  std::string program;            // a path, or a bare name looked up on PATH
  std::vector<std::string> args;  // without the program itself
  // Called with each chunk of standard output / error as it arrives (optional),
  // on the thread that called RunProcess. A stream with neither a callback nor
  // capture goes to /dev/null.
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  bool capture_stdout = false;  // keep standard output in ProcessResult::out
  bool capture_stderr = false;
  // When set, standard input is a pipe filled by this function, which
  // RunProcess calls on a thread of its own once the child has started; the
  // input ends when it returns. `running` ends with the child (or with
  // cancellation), so a feed waiting for data of its own knows to stop.
  // RunProcess returns only after the function has.
  std::function<void(const CancelToken& running, ProcessInput& in)> feed_stdin;
};

struct ProcessResult {
  int exit_code = -1;   // exit status, or -1 when ended by a signal
  int term_signal = 0;  // the signal that ended it, or 0
  std::string out;      // captured standard output
  std::string err;      // captured standard error
  std::string tool;     // ToolName of the program, named by the errors about it
};

// The name a program is known by, whatever its folder and extension:
// "/usr/bin/ffmpeg" and "C:\\Korvel\\ffmpeg.exe" are both "ffmpeg".
inline std::string ToolName(const std::string& program) {
  std::string name = program.substr(program.find_last_of("/\\") + 1);
  if (name.size() > 4) {
    std::string ext = name.substr(name.size() - 4);
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext == ".exe") name.resize(name.size() - 4);
  }
  return name;
}

// Runs a child to completion. When `ctx` ends, the child's whole process group
// gets SIGTERM, then SIGKILL after a short grace, and the result is the
// token's error wrapped with the process error. A program that cannot be
// started gives an error. A non-zero exit is not an error here: look at
// exit_code.
Result<ProcessResult> RunProcess(const CancelToken& ctx, const ProcessOptions& opts);

// The process error of a finished run (reason ToolFailed, naming the tool):
// nullopt for exit status 0, else "exit status N" or "signal: killed" (and the like).
std::optional<Error> ExitError(const ProcessResult& result);

// Starts a program and does not wait for it (used for opening and revealing files).
Status SpawnDetached(const std::string& program, const std::vector<std::string>& args);

// The folder every child process starts in. Korvel's own working folder may
// be anyone's (a shared folder, a download folder), and helpers read files
// from where they start (yt-dlp its configuration, Windows programs their
// libraries), so children start in the data folder, set once at start-up.
// Until it is set, or when it has gone: the root folder ("/"; on Windows the
// program's own folder).
void SetChildFolder(std::string folder);
std::string ChildFolder();

// Resolves a bare program name through PATH; paths with a slash are returned
// as they are. Entries that are empty or relative (which would mean the
// working folder) are passed over. Empty when nothing runnable is found.
std::string FindOnPath(const std::string& name);

}  // namespace korvel::platform
