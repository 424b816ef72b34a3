/*
 * Runs a private nginx as a child process for tests, on a loopback port chosen by binding port 0,
 * and stops it again. Start calls startOnce up to five times. Each try stops any earlier child,
 * writes nginx.conf under the prefix with the caller's http block for the chosen port, forks and
 * execs nginx, then polls the port until it accepts, the child exits or five seconds pass. pid_
 * and port_ are set only on success; Stop resets them, and the destructor calls Stop.
 */
#include "support/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace korvel::testing {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace

// The kernel picks an unused port for the bind to port 0, and getsockname reads it back. The
// socket is then closed, so the port stays free only until something else binds it; Start's
// retries cover that race.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A connect that succeeds means a listener is up; the probe socket is closed at once either way.
bool AcceptsOnLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Checks only that kPath exists and this process may execute it.
bool NginxProcess::Installed() { return ::access(kPath, X_OK) == 0; }

bool NginxProcess::Start(const std::string& prefix, const std::function<std::string(int port)>& http_block) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (startOnce(prefix, http_block)) return true;
  }
  return false;
}

bool NginxProcess::startOnce(const std::string& p, const std::function<std::string(int port)>& http_block) {
  // Terminates and reaps the child of an earlier try before a new port and config are used.
  Stop();
  const int port = FreeLoopbackPort();
  std::filesystem::create_directories(p + "/logs");
  // With "daemon off" and "master_process off", the forked child is the serving process itself, so
  // kill and waitpid on `pid` reach it. The temporary paths keep every file nginx writes under the
  // prefix.
  std::ofstream(p + "/nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                   << "pid " << p << "/nginx.pid;\nerror_log " << p << "/logs/error.log;\n"
                                   << "events { worker_connections 256; }\n"
                                   << "http {\n"
                                   << "  client_body_temp_path " << p << "/tmp-body;\n"
                                   << "  proxy_temp_path " << p << "/tmp-proxy;\n"
                                   << "  fastcgi_temp_path " << p << "/tmp-fastcgi;\n"
                                   << "  uwsgi_temp_path " << p << "/tmp-uwsgi;\n"
                                   << "  scgi_temp_path " << p << "/tmp-scgi;\n"
                                   << http_block(port) << "}\n";
  pid_t pid = ::fork();
  // In the child, exec replaces the process with nginx. If exec fails, _exit(127) ends the child
  // without running the parent's atexit handlers.
  if (pid == 0) {
    ::execl(kPath, kPath, "-p", p.c_str(), "-c", (p + "/nginx.conf").c_str(), "-e", (p + "/logs/error.log").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return false;
  // Polls every 20 ms for at most 5 s.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (AcceptsOnLoopback(port)) {
      pid_ = pid;
      port_ = port;
      return true;
    }
    // With WNOHANG, waitpid returns the pid only once the child has ended, and that call also
    // reaps it.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;  // exited: the port was taken
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // Timed out: the child was terminated and reaped, and pid_ stays -1.
  return false;
}

// Does nothing to processes when none runs; the blocking waitpid reaps the child before the fields
// are reset.
void NginxProcess::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  port_ = 0;
}

}  // namespace korvel::testing
