#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

// A proxy on 127.0.0.1 for tests: HTTP CONNECT and SOCKS5 on the same port
// (told apart by the first byte), tunnelling to loopback addresses only.
// With a user set, both ask for it (Proxy-Authorization Basic; SOCKS5
// user/password) and refuse anything else. With `route_to` set, every tunnel
// goes to 127.0.0.1:<route_to>, whatever host it names (the services' names,
// as a client that does not route them itself asks for them). Under Wine the
// proxy runs on the Linux side and this is a handle on it (test_servers.h).
class TestProxy {
 public:
  explicit TestProxy(std::string user = "", std::string password = "", int route_to = 0);
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  int port() const { return port_; }
  // Tunnels opened ("host:port" as asked), and refusals (bad credentials).
  std::vector<std::string> Tunnels() const;
  int Refused() const;

 private:
  void serve(int client);
  bool socks5(int client, std::string& target);
  bool connectRequest(int client, std::string& target);

  std::string user_, password_;
  int route_to_ = 0;
  int listener_ = -1;
  int port_ = 0;
#ifdef _WIN32
  int remote_id_ = 0;  // its number on the Linux side
#endif
  std::atomic<bool> stopping_{false};
  std::atomic<int> refused_{0};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::string> tunnels_;
  std::vector<std::thread> workers_;
};

}  // namespace korvel::testing
