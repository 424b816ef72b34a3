#include "shell/server.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "app/bound_methods.h"
#include "app/error_kind.h"
#include "app/media_library.h"
#include "platform/crypto.h"
#include "shell/assets.h"
#include "shell/content_server.h"
#include "shell/content_type.h"
#include "shell/runtime_script.h"

namespace korvel::shell {

namespace {

using json = nlohmann::json;
using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

constexpr auto kCodeLifetime = std::chrono::minutes(10);
constexpr auto kHeartbeat = std::chrono::seconds(15);
// The library picks a route by matching the path against regular expressions
// whose recursion grows with the path: a few thousand bytes of it overflow the
// stack of a Windows thread. Our paths are short (a local file's path goes in
// the query).
constexpr size_t kMaxPath = 1024;

// The page carries no inline script or style; only its own files run.
const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; "
    "font-src 'self' data:; img-src 'self' data: blob: https:; media-src 'self' blob:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

std::string randomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (!platform::SecureRandom(buf.data(), buf.size()).ok()) {
    // Without a working random source there is no safe secret; stop here.
    std::fprintf(stderr, "korvel: no random source\n");
    std::abort();
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

bool sameSecret(const std::string& a, const std::string& b) { return platform::ConstantTimeEqual(a, b); }

std::string hmacHex(const std::string& key, const std::string& text) { return platform::HmacSha256Hex(key, text); }

// The value of a query parameter as written by the local-media link form.
std::string unescapeQueryValue(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void refuse(Response& res) {
  res.status = 403;
  res.set_content("forbidden\n", "text/plain; charset=utf-8");
}

// What a browser shows instead of the page when this tab may not open it: the
// page address opened again (its cookie belongs to the first tab's sign-in)
// or a sign-in address that was used already. It says how to get back.
void refusePage(Response& res, bool in_window) {
  res.status = 403;
  const std::string nonce = randomHex(16);
  res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'nonce-" + nonce +
                                                "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  std::string how =
      in_window
          ? "<p>Окно Korvel уже открыто — найди его на панели задач. Если ты его закрыл, запусти Korvel снова: "
            "откроется новое окно.</p>"
          : "<p>Вернись на вкладку, где Korvel уже открыт. Если ты её закрыл, запусти <code>korvel --browser</code> "
            "снова: он откроет новую вкладку со свежим адресом. Для <code>korvel --serve</code> перезапусти его и "
            "открой адрес, который он напечатает.</p>";
  res.set_content(
      "<!doctype html><html lang=\"ru\"><meta charset=\"utf-8\"><title>Korvel — вход по этому адресу закрыт</title>\n"
      "<style nonce=\"" +
          nonce +
          "\">body{font:16px/1.5 system-ui,sans-serif;background:#f4ede1;color:#1a1410;margin:0;padding:12vh 24px}"
          "main{max-width:560px;margin:auto}h1{font-size:22px}code{background:rgba(0,0,0,.06);padding:1px 5px;"
          "border-radius:4px}@media (prefers-color-scheme:dark){body{background:#17130f;color:#f1e9dc}"
          "code{background:rgba(255,255,255,.1)}}</style>\n"
          "<main><h1>Этот адрес Korvel уже использован</h1>"
          "<p>Адрес для входа действует один раз, а страница Korvel открывается только в том окне или вкладке, "
          "где ты вошёл первым. Так другие программы на компьютере не могут управлять Korvel.</p>" +
          how + "</main>\n",
      "text/html; charset=utf-8");
}

// A browser navigating to a page (not a script's call, an image or the media route).
bool pageRequest(const Request& req) {
  if (req.method != "GET") return false;
  if (req.path == "/auth" || req.path == "/" || req.path == "/index.html") return true;
  return req.get_header_value("Sec-Fetch-Dest") == "document";
}

std::string dumpJson(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

namespace {

// One thread per connection: a long bound call (a 90-second probe) or an open
// event stream never holds up another request. Connection threads are counted
// in the server's worker group, so Stop can wait for them.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(WorkerGroup connections) : connections_(std::move(connections)) {}
  void enqueue(std::function<void()> fn) override {
    // Without a thread the connection is served here rather than dropped
    // (its socket is closed only by `fn`).
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    if (!connections_.Start([task]() noexcept { (*task)(); }).ok()) (*task)();
  }
  void shutdown() override {}

 private:
  WorkerGroup connections_;
};

}  // namespace

Server::Server(app::App& app, EventHub& hub, ServerLimits limits) : app_(app), hub_(hub), http_(limits) {
  secret_ = randomHex(32);
  token_ = randomHex(32);
  media_key_ = randomHex(32);
  instance_key_ = randomHex(32);
  hooks_.quit = [] {};
}

Server::~Server() { Stop(std::chrono::milliseconds(0)); }

void Server::SetWindowHooks(WindowHooks hooks) { hooks_ = std::move(hooks); }
void Server::SetSignInHook(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  sign_in_hook_ = std::move(hook);
}

std::string Server::Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string Server::cookieName() const { return "korvel_" + std::to_string(port_); }

std::string Server::NewSignInAddress() {
  std::string code = randomHex(16);
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  for (auto it = codes_.begin(); it != codes_.end();) it = it->second < now ? codes_.erase(it) : std::next(it);
  codes_[code] = now + kCodeLifetime;
  return Origin() + "/auth?code=" + code;
}

bool Server::redeem(const std::string& code) {
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  for (auto it = codes_.begin(); it != codes_.end(); ++it) {
    if (sameSecret(it->first, code)) {
      bool fresh = it->second >= now;
      codes_.erase(it);
      return fresh;
    }
  }
  return false;
}

bool Server::hostAllowed(const Request& req) const {
  auto host = req.get_header_value("Host");
  auto port = std::to_string(port_);
  return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

bool Server::originAllowed(const Request& req) const {
  if (req.has_header("Origin")) {
    auto origin = req.get_header_value("Origin");
    auto port = std::to_string(port_);
    if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port) return false;
  }
  // Another page on this machine (any port of 127.0.0.1 is "same-site") must
  // not reach us even for requests that carry no Origin.
  if (req.has_header("Sec-Fetch-Site")) {
    auto site = req.get_header_value("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") return false;
  }
  return true;
}

bool Server::hasToken(const Request& req) const {
  return req.get_header_value_count(kTokenHeaderName) == 1 &&
         sameSecret(req.get_header_value(kTokenHeaderName), token_);
}

std::string Server::SignedMediaLink(const std::string& path) const {
  return app::MediaLink(path) + "&sig=" + hmacHex(media_key_, path);
}

bool Server::mediaSignatureOk(const std::string& path, const std::string& signature) const {
  return sameSecret(signature, hmacHex(media_key_, path));
}

// The local-media links that the backend hands to the page, signed on their
// way out. Only these known fields: a link made from outside data (a
// service's preview address, say) is never signed.
void Server::signMediaLinks(const std::string& method, json& result) const {
  static const std::string prefix = "/media?path=";
  auto sign = [&](json& link) {
    if (!link.is_string()) return;
    const auto& text = link.get_ref<const std::string&>();
    if (text.rfind(prefix, 0) != 0 || text.find('&') != std::string::npos) return;
    link = SignedMediaLink(unescapeQueryValue(text.substr(prefix.size())));
  };
  if (method == "Thumbnail") sign(result);
  if (method == "MediaCardInfo" && result.is_object() && result.contains("thumb")) sign(result["thumb"]);
}

bool Server::hasSession(const Request& req) const {
  auto want = cookieName() + "=";
  for (auto [it, end] = req.headers.equal_range("Cookie"); it != end; ++it) {
    const std::string& header = it->second;
    size_t pos = 0;
    while (pos < header.size()) {
      auto semi = header.find(';', pos);
      if (semi == std::string::npos) semi = header.size();
      auto part = header.substr(pos, semi - pos);
      auto b = part.find_first_not_of(' ');
      if (b != std::string::npos) part = part.substr(b);
      if (part.rfind(want, 0) == 0 && sameSecret(part.substr(want.size()), secret_)) return true;
      pos = semi + 1;
    }
  }
  return false;
}

Status Server::Start() {
  std::vector<std::string> names;
  for (const auto& m : app::BoundMethods()) names.push_back(m.name);
  runtime_ = RuntimeScript(names, hooks_.in_window);

  http_.new_task_queue = [connections = connections_] { return new ThreadPerConnection(connections); };
  http_.set_tcp_nodelay(true);
  routes();
  int port = http_.BindLoopback("127.0.0.1");
  if (port <= 0) return Error("shell: cannot listen on 127.0.0.1");
  port_ = port;
  listener_ = std::thread([this] { http_.listen_after_bind(); });
  return Ok();
}

bool Server::Stop(std::chrono::milliseconds grace) {
  hub_.Close();
  if (listener_.joinable()) {
    http_.stop();
    listener_.join();
  }
  http_.DropWaiting();
  return connections_.Wait(grace);
}

void Server::routes() {
  http_.set_pre_routing_handler([this](const Request& req, Response& res) noexcept {
    // Byte ranges are applied by our own content server, never by the library.
    const_cast<Request&>(req).ranges.clear();
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
      refuse(res);
      return HandlerResponse::Handled;
    }
    if (!hostAllowed(req)) {
      refuse(res);
      return HandlerResponse::Handled;
    }
    if (req.path == "/auth") {
      // The one-time code is the credential; nothing but a plain GET.
      if (req.method == "GET") return HandlerResponse::Unhandled;
      refuse(res);
      return HandlerResponse::Handled;
    }
    if (req.path == "/instance/show") {
      // Another Korvel process, never a page: a browser's POST always carries
      // an Origin, and it cannot read the data folder the key lives in.
      if (req.method == "POST" && !req.has_header("Origin") &&
          sameSecret(req.get_header_value("X-Korvel-Instance"), instance_key_))
        return HandlerResponse::Unhandled;
      refuse(res);
      return HandlerResponse::Handled;
    }
    bool api = req.path.rfind("/api/", 0) == 0;
    // A body is read only for the page's own calls: with the cookie alone
    // (it goes to every port) a slow one would hold a place.
    bool needs_token = api || req.method == "POST";
    if (!originAllowed(req) || !hasSession(req) || (needs_token && !hasToken(req))) {
      if (!api && pageRequest(req)) {
        refusePage(res, hooks_.in_window);
      } else {
        refuse(res);
      }
      return HandlerResponse::Handled;
    }
    if (req.path.size() > kMaxPath) {
      AnswerNotFound(res);
      return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
  });

  http_.set_post_routing_handler([](const Request&, Response& res) noexcept {
    auto add = [&res](const char* name, const char* value) {
      if (!res.has_header(name)) res.set_header(name, value);
    };
    add("X-Content-Type-Options", "nosniff");
    add("Content-Security-Policy", kContentSecurityPolicy);
    add("X-Frame-Options", "DENY");
    add("Referrer-Policy", "no-referrer");
    add("Cache-Control", "no-store");
  });

  http_.set_exception_handler([](const Request&, Response& res, std::exception_ptr) noexcept {
    res.status = 500;
    res.set_content("internal error\n", "text/plain; charset=utf-8");
  });

  http_.Get("/auth", [this](const Request& req, Response& res) {
    if (req.method != "GET" || !redeem(req.get_param_value("code"))) {
      refusePage(res, hooks_.in_window);
      return;
    }
    res.set_header("Set-Cookie", cookieName() + "=" + secret_ + "; Path=/; HttpOnly; SameSite=Strict");
    // The call token goes to the page's own storage (kept per origin, so per
    // port); then a same-origin navigation, so the Strict cookie goes with the
    // next request even when the sign-in came from another site or a file.
    // This answer alone runs an inline script, allowed by a nonce of its own.
    std::string nonce = randomHex(16);
    res.set_header("Content-Security-Policy", "default-src 'none'; script-src 'nonce-" + nonce +
                                                  "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    res.set_content("<!doctype html><meta charset=\"utf-8\"><title>Korvel</title>\n<script nonce=\"" + nonce +
                        "\">try { localStorage.setItem(\"" + std::string(kTokenStorageKey) + "\", \"" + token_ +
                        "\"); } catch (e) {}\nlocation.replace(\"/\");</script>\n",
                    "text/html; charset=utf-8");
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      hook = sign_in_hook_;
    }
    if (hook) hook();
  });

  http_.Get("/korvel-runtime.js",
            [this](const Request&, Response& res) { res.set_content(runtime_, "text/javascript; charset=utf-8"); });

  http_.Post(R"(/api/call/([A-Za-z]+))", [this](const Request& req, Response& res) {
    std::string name = req.matches[1];
    if (!app::App::HasMethod(name)) {
      res.status = 404;
      res.set_content("unknown method " + name, "text/plain; charset=utf-8");
      return;
    }
    json args = req.body.empty() ? json::array() : json::parse(req.body, nullptr, false);
    if (args.is_discarded() || !args.is_array()) {
      res.status = 400;
      res.set_content("arguments must be a JSON array", "text/plain; charset=utf-8");
      return;
    }
    auto result = app_.Call(name, args);
    if (result.ok()) {
      signMediaLinks(name, *result);
      res.set_content(dumpJson(*result), "application/json");
    } else {
      res.status = 500;
      res.set_header("X-Korvel-Error-Kind", app::ErrorKindOf(result.error()));
      if (int status = result.error().http_status(); status > 0) {
        res.set_header("X-Korvel-Error-Status", std::to_string(status));
      }
      res.set_content(result.error().message(), "text/plain; charset=utf-8");
    }
  });

  http_.Get("/api/events", [this](const Request&, Response& res) {
    auto sub = hub_.Subscribe();
    bool first = true;
    res.set_chunked_content_provider(
        "text/event-stream", [sub, first](size_t, httplib::DataSink& sink) mutable noexcept {
          if (first) {
            first = false;
            static const char hello[] = "retry: 1000\n: connected\n\n";
            return sink.write(hello, sizeof hello - 1);
          }
          std::vector<std::string> frames;
          if (!sub->Next(std::chrono::duration_cast<std::chrono::milliseconds>(kHeartbeat), frames)) {
            sink.done();
            return true;
          }
          if (frames.empty()) return sink.write(": ping\n\n", 8);
          std::string all;
          for (const auto& f : frames) all += f;
          return sink.write(all.data(), all.size());
        });
  });

  http_.Post(R"(/api/window/(minimise|toggle-maximise|is-maximised|quit))", [this](const Request& req, Response& res) {
    std::string op = req.matches[1];
    json answer = nullptr;
    if (op == "minimise" && hooks_.minimise) hooks_.minimise();
    if (op == "toggle-maximise" && hooks_.toggle_maximise) hooks_.toggle_maximise();
    if (op == "is-maximised") answer = hooks_.is_maximised ? hooks_.is_maximised() : false;
    res.set_content(dumpJson(answer), "application/json");
    if (op == "quit" && hooks_.quit) hooks_.quit();
  });

  http_.Post("/instance/show", [this](const Request&, Response& res) {
    res.set_content(dumpJson(hooks_.show != nullptr), "application/json");
    if (hooks_.show) hooks_.show();
  });

  http_.Post("/api/open-url", [this](const Request& req, Response& res) {
    json args = json::parse(req.body, nullptr, false);
    if (args.is_discarded() || !args.is_array() || args.empty() || !args[0].is_string()) {
      res.status = 400;
      res.set_content("argument 1 must be text", "text/plain; charset=utf-8");
      return;
    }
    Status st = hooks_.open_url ? hooks_.open_url(args[0].get<std::string>()) : Status(Error("no browser"));
    if (!st.ok()) {
      res.status = 500;
      res.set_content(st.error().message(), "text/plain; charset=utf-8");
      return;
    }
    res.set_content("null", "application/json");
  });

  http_.Get(R"(/.*)", [this](const Request& req, Response& res) { serveFallback(req, res); });
}

void Server::serveFallback(const Request& req, Response& res) {
  if (const auto* asset = FindAsset(req.path)) {
    std::string type = ContentTypeByExtension(asset->path);
    if (type.empty())
      type = SniffContentType(std::string_view(reinterpret_cast<const char*>(asset->data), asset->size));
    res.set_header("Cache-Control", "no-cache");
    res.set_content(reinterpret_cast<const char*>(asset->data), asset->size, type);
    return;
  }
  // Every other request is the local-media handler's, whatever its path; the
  // link must carry this run's signature of the path.
  std::string path = req.get_param_value("path");
  if (path.empty()) {
    AnswerNotFound(res);
    return;
  }
  if (req.get_param_value_count("sig") != 1 || !mediaSignatureOk(path, req.get_param_value("sig"))) {
    refuse(res);
    return;
  }
  auto opened = app::OpenMediaForServing(path);
  if (!opened.ok()) {
    AnswerNotFound(res);
    return;
  }
  ServeContent(req, res, std::move(opened->file), path, opened->size, static_cast<time_t>(opened->modified));
}

}  // namespace korvel::shell
