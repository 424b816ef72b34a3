#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "app/app.h"
#include "core/error.h"
#include "core/worker_group.h"
#include "shell/event_hub.h"
#include "shell/http_gate.h"

namespace korvel::shell {

// What the page's window operations do. Without a native window every
// operation but quit is a no-op.
struct WindowHooks {
  bool in_window = false;
  std::function<void()> minimise;
  std::function<void()> toggle_maximise;
  std::function<bool()> is_maximised;
  std::function<void()> quit;  // runs the shut-down and ends the interface
  std::function<Status(const std::string& url)> open_url;
  // A second start of Korvel asked for the window: bring it forward, or open
  // a new one on this server when there is none.
  std::function<void()> show;
};

// The page's server on 127.0.0.1 (an ephemeral port): the embedded page, the
// bridge script, bound calls, the event stream, window operations and the
// local-media handler for every other request.
//
// Only our own page gets in. A one-time sign-in address hands the page two
// per-run secrets: a session cookie (HttpOnly, SameSite=Strict) and a call
// token that the page's bridge script keeps in the page's own storage and
// sends in a request header. Browsers send a cookie to every port of the host,
// so the cookie alone opens nothing but the page's public files: bound calls,
// the event stream and window operations also need the token, and local-media
// links carry a signature of their path made with a key that never leaves
// this process. The Host header must name our loopback address and port;
// foreign origins, cross-site and same-site fetches and OPTIONS are refused;
// no CORS header is ever sent.
class Server {
 public:
  explicit Server(app::App& app, EventHub& hub, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetWindowHooks(WindowHooks hooks);  // before Start
  // Called once a sign-in address has been used (e.g. to remove a hand-over file).
  void SetSignInHook(std::function<void()> hook);
  Status Start();
  // Ends listening and every event stream, then waits up to `grace` for open
  // connections. False when some are still busy (a long bound call): the
  // caller must then end the process without destroying the server.
  bool Stop(std::chrono::milliseconds grace);

  int Port() const { return port_; }
  std::string Origin() const;
  // A fresh one-time address that sets the session cookie and opens the page.
  std::string NewSignInAddress();
  EventHub& Events() { return hub_; }
  // The local-media link of `path`, signed for this run.
  std::string SignedMediaLink(const std::string& path) const;
  size_t OpenConnections() const { return http_.OpenConnections(); }
  // The key a second start of Korvel sends (header X-Korvel-Instance) to ask
  // for the window: kept in the private data folder, never given to a page.
  const std::string& InstanceKey() const { return instance_key_; }

 private:
  void routes();
  bool hostAllowed(const httplib::Request& req) const;
  bool originAllowed(const httplib::Request& req) const;
  bool hasSession(const httplib::Request& req) const;
  bool hasToken(const httplib::Request& req) const;
  bool mediaSignatureOk(const std::string& path, const std::string& signature) const;
  void signMediaLinks(const std::string& method, nlohmann::json& result) const;
  bool redeem(const std::string& code);
  std::string cookieName() const;
  void serveFallback(const httplib::Request& req, httplib::Response& res);

  app::App& app_;
  WindowHooks hooks_;
  std::function<void()> sign_in_hook_;
  EventHub& hub_;
  GatedServer http_;
  WorkerGroup connections_;  // connection threads still running
  std::thread listener_;
  int port_ = 0;
  std::string secret_;     // the session cookie's value
  std::string token_;      // the call token of the request header
  std::string media_key_;  // signs local-media links
  std::string instance_key_;
  std::string runtime_;
  mutable std::mutex mu_;  // guards codes_ and sign_in_hook_
  std::map<std::string, std::chrono::steady_clock::time_point> codes_;
};

}  // namespace korvel::shell
