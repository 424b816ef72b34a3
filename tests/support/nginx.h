#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace korvel::testing {

// A free TCP port on 127.0.0.1 at the time of the call.
int FreeLoopbackPort();

// Whether something accepts connections on 127.0.0.1:`port`.
bool AcceptsOnLoopback(int port);

// A private nginx in the foreground, one process, its pid file, logs and
// temporary folders under `prefix`. The caller writes what goes inside
// "http { }" for the port it is given.
class NginxProcess {
 public:
  static constexpr const char* kPath = "/usr/sbin/nginx";
  static bool Installed();

  NginxProcess() = default;
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;
  ~NginxProcess() { Stop(); }

  // Starts nginx on a free port and waits until it accepts connections; a
  // port taken meanwhile by someone else gets a few more tries.
  bool Start(const std::string& prefix, const std::function<std::string(int port)>& http_block);
  void Stop();
  int port() const { return port_; }

 private:
  bool startOnce(const std::string& prefix, const std::function<std::string(int port)>& http_block);

  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace korvel::testing
