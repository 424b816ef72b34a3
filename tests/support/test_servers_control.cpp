#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/service_imitation.h"
#include "support/test_proxy.h"
#include "support/test_servers.h"

namespace korvel::testing {

namespace {

using json = nlohmann::json;

// A missing file gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void sendJSON(httplib::Response& res, const json& j, int status = 200) {
  res.status = status;
  // Logged targets are what clients sent: not always UTF-8.
  res.set_content(j.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

}  // namespace

struct TestServersControl::Impl {
  httplib::Server server;
  std::thread thread;
  std::mutex mu;
  int next_id = 0;
  std::map<int, std::unique_ptr<ServiceImitation>> imitations;
  std::map<int, std::unique_ptr<TestProxy>> proxies;

  ServiceImitation* imitation(const httplib::Request& req) {
    std::lock_guard lk(mu);
    // matches[1] is the run of digits captured by the route's pattern; an unknown id gives
    // nullptr, which the handlers answer with 404.
    auto it = imitations.find(std::atoi(req.matches[1].str().c_str()));
    return it == imitations.end() ? nullptr : it->second.get();
  }
  TestProxy* proxy(const httplib::Request& req) {
    std::lock_guard lk(mu);
    auto it = proxies.find(std::atoi(req.matches[1].str().c_str()));
    return it == proxies.end() ? nullptr : it->second.get();
  }

  void route() {
    server.Post("/imitation", [this](const httplib::Request& req, httplib::Response& res) {
      // Parsing without exceptions gives a discarded value on bad input, which is no object and so
      // gets a 400.
      auto asked = json::parse(req.body, nullptr, false);
      if (!asked.is_object()) return sendJSON(res, {{"error", "options are no JSON object"}}, 400);
      // Absent fields fall back to making media, 3 seconds and no listing delay.
      ImitationOptions options{.make_media = asked.value("make_media", true),
                               .seconds = asked.value("seconds", 3),
                               .listing_delay_ms = asked.value("listing_delay_ms", 0)};
      // Started before the lock is taken, so a slow start does not hold up other requests.
      auto started = ServiceImitation::Start(options);
      if (!started.ok()) return sendJSON(res, {{"error", started.error().message()}}, 500);
      std::unique_ptr<ServiceImitation> s = std::move(started).value();
      // The CA travels as PEM text, so the Windows side can trust the imitation's certificate.
      json answer{{"port", s->port()}, {"ca", readFile(s->CAFile())}};
      std::lock_guard lk(mu);
      // Ids start at 1 and are shared by both kinds, so 0 is never a valid id.
      answer["id"] = ++next_id;
      imitations[next_id] = std::move(s);
      sendJSON(res, answer);
    });
    server.Delete(R"(/imitation/(\d+))", [this](const httplib::Request& req, httplib::Response&) {
      std::unique_ptr<ServiceImitation> gone;  // stopped outside the lock
      // lk is declared after gone, so the lock is released first at scope end and the server is
      // destroyed after it; an unknown id still gets an empty 200.
      std::lock_guard lk(mu);
      auto it = imitations.find(std::atoi(req.matches[1].str().c_str()));
      if (it != imitations.end()) {
        gone = std::move(it->second);
        imitations.erase(it);
      }
    });
    server.Post(R"(/imitation/(\d+)/answer)", [this](const httplib::Request& req, httplib::Response& res) {
      ServiceImitation* s = imitation(req);
      if (s == nullptr) return sendJSON(res, {{"error", "no such imitation"}}, 404);
      s->SetAnswer(req.get_header_value("X-Host"), req.get_header_value("X-Path"),
                   std::atoi(req.get_header_value("X-Status").c_str()), req.get_header_value("Content-Type"), req.body);
      sendJSON(res, json::object());
    });
    server.Post(R"(/imitation/(\d+)/vk-check)", [this](const httplib::Request& req, httplib::Response& res) {
      ServiceImitation* s = imitation(req);
      if (s == nullptr) return sendJSON(res, {{"error", "no such imitation"}}, 404);
      s->SetVKCheck(static_cast<VKCheck>(std::atoi(req.body.c_str())));
      sendJSON(res, json::object());
    });
    server.Get(R"(/imitation/(\d+)/requests)", [this](const httplib::Request& req, httplib::Response& res) {
      ServiceImitation* s = imitation(req);
      if (s == nullptr) return sendJSON(res, {{"error", "no such imitation"}}, 404);
      json list = json::array();
      for (const auto& r : s->Requests()) {
        list.push_back({{"host", r.host},
                        {"target", r.target},
                        {"referer", r.referer},
                        {"user_agent", r.user_agent},
                        {"range", r.range},
                        {"cookie", r.cookie}});
      }
      sendJSON(res, list);
    });
    server.Post("/proxy", [this](const httplib::Request& req, httplib::Response& res) {
      auto asked = json::parse(req.body, nullptr, false);
      if (!asked.is_object()) return sendJSON(res, {{"error", "options are no JSON object"}}, 400);
      auto p =
          std::make_unique<TestProxy>(asked.value("user", ""), asked.value("password", ""), asked.value("route_to", 0));
      json answer{{"port", p->port()}};
      std::lock_guard lk(mu);
      answer["id"] = ++next_id;
      proxies[next_id] = std::move(p);
      sendJSON(res, answer);
    });
    server.Get(R"(/proxy/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      TestProxy* p = proxy(req);
      if (p == nullptr) return sendJSON(res, {{"error", "no such proxy"}}, 404);
      sendJSON(res, {{"tunnels", p->Tunnels()}, {"refused", p->Refused()}});
    });
    server.Delete(R"(/proxy/(\d+))", [this](const httplib::Request& req, httplib::Response&) {
      std::unique_ptr<TestProxy> gone;
      std::lock_guard lk(mu);
      auto it = proxies.find(std::atoi(req.matches[1].str().c_str()));
      if (it != proxies.end()) {
        gone = std::move(it->second);
        proxies.erase(it);
      }
    });
  }
};

Result<std::unique_ptr<TestServersControl>> TestServersControl::Start() {
  std::unique_ptr<TestServersControl> c(new TestServersControl());
  c->impl_ = std::make_unique<Impl>();
  Impl& impl = *c->impl_;
  impl.route();
  // bind_to_any_port gives the chosen port, or a non-positive value when binding failed.
  c->port_ = impl.server.bind_to_any_port("127.0.0.1");
  if (c->port_ <= 0) return Error("test servers: cannot bind a control port on 127.0.0.1");
  // The reference stays valid after c is returned, because the Impl lives on the heap and only the
  // owning pointer moves.
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  while (!impl.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return c;
}

TestServersControl::~TestServersControl() {
  if (!impl_) return;
  // stop makes listen_after_bind return, so the join ends; the started servers are destroyed
  // afterwards along with impl_.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace korvel::testing
