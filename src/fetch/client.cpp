#include "fetch/client.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "core/text.h"
#include "fetch/proxy.h"
#include "platform/tls_trust.h"

namespace korvel::fetch {

namespace {

constexpr size_t kMaxIdleConns = 256;
constexpr size_t kMaxIdlePerHost = 64;
constexpr auto kIdleTimeout = std::chrono::seconds(90);
constexpr long kMaxRedirects = 10;
constexpr long kReceiveBuffer = 256 * 1024;

// A header line as curl hands it over, without its line ending.
std::string withoutLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// The reason a failed transfer gives the page and the retry rules.
ErrorKind kindOfCurlCode(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return ErrorKind::Dns;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::Proxy;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return ErrorKind::Network;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ErrorKind::Tls;
    default:
      return ErrorKind::Generic;
  }
}

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Routing and extra trust, shared by every request started after they were set.
struct Routing {
  curl_slist* connect_to = nullptr;
  std::unique_ptr<platform::ExtraCAs> extra_cas;  // null when there are none
  ~Routing() { curl_slist_free_all(connect_to); }
};

Result<std::shared_ptr<Routing>> makeRouting(const ClientOptions& opts) {
  auto r = std::make_shared<Routing>();
  for (const auto& entry : opts.connect_to) {
    std::string e = TrimASCIISpace(entry);
    if (e.empty()) continue;
    curl_slist* next = curl_slist_append(r->connect_to, e.c_str());
    if (next == nullptr) return Error("connect-to: out of memory");
    r->connect_to = next;
  }
  if (!opts.extra_ca_file.empty()) {
    KV_ASSIGN_OR_RETURN(r->extra_cas, platform::ExtraCAs::Load(opts.extra_ca_file));
  }
  return r;
}

// One reusable transfer slot: an easy handle driven by a multi handle of its
// own, so that a blocked wait can be woken by cancellation. The multi keeps
// the slot's keep-alive connections between requests.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string host;
  Clock::time_point idle_since;
};

void destroySlot(Slot* s) {
  if (s == nullptr) return;
  curl_easy_cleanup(s->easy);
  curl_multi_cleanup(s->multi);
  delete s;
}

// The shared client: DNS cache and TLS sessions shared by all slots, idle
// slots kept for reuse.
class Client {
 public:
  static Client& Get() {
    static Client* client = new Client();  // lives as long as the process
    return *client;
  }

  Slot* Acquire(const std::string& host) {
    std::vector<Slot*> expired;
    Slot* found = nullptr;
    {
      std::lock_guard lk(mu_);
      auto now = Clock::now();
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (now - (*it)->idle_since > kIdleTimeout) {
          expired.push_back(*it);
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->host == host) {
          found = *it;
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    for (Slot* s : expired) destroySlot(s);
    if (found != nullptr) return found;
    auto* s = new Slot();
    s->easy = curl_easy_init();
    s->multi = curl_multi_init();
    if (s->easy == nullptr || s->multi == nullptr) {
      destroySlot(s);
      return nullptr;
    }
    s->host = host;
    return s;
  }

  void Release(Slot* s) {
    curl_easy_reset(s->easy);
    s->idle_since = Clock::now();
    {
      std::lock_guard lk(mu_);
      size_t same = std::count_if(idle_.begin(), idle_.end(), [&](Slot* o) { return o->host == s->host; });
      if (idle_.size() < kMaxIdleConns && same < kMaxIdlePerHost) {
        idle_.push_back(s);
        return;
      }
    }
    destroySlot(s);
  }

  CURLSH* share() const { return share_; }

  std::shared_ptr<Routing> routing() {
    std::lock_guard lk(mu_);
    return routing_;
  }
  void SetRouting(std::shared_ptr<Routing> r) {
    std::lock_guard lk(mu_);
    routing_ = std::move(r);
  }

 private:
  Client() {
    curl_global_init(CURL_GLOBAL_ALL);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Client::lockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Client::unlockShare);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    auto r = makeRouting(ClientOptionsFromEnv());
    // A broken diagnostic setting must not stop the program: run without it.
    routing_ = r.ok() ? r.value() : std::make_shared<Routing>();
  }

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
    static_cast<Client*>(user)->share_mu_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* user) noexcept {
    static_cast<Client*>(user)->share_mu_[static_cast<size_t>(data) % kLocks].unlock();
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST + 1;
  std::array<std::mutex, kLocks> share_mu_;
  CURLSH* share_ = nullptr;
  std::mutex mu_;
  std::vector<Slot*> idle_;
  std::shared_ptr<Routing> routing_;
};

CURLcode addExtraCAs(CURL*, void* sslctx, void* user) noexcept {
  static_cast<const platform::ExtraCAs*>(user)->AddTo(sslctx);
  return CURLE_OK;
}

bool systemProxySet() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// The user's proxy when one is set, else curl's reading of the system's proxy
// variables. True when a proxy is (or may be) in the way.
bool applyProxy(CURL* e) {
  auto proxy = CurrentProxy();
  if (proxy->address.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXY, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, nullptr);
    curl_easy_setopt(e, CURLOPT_NOPROXY, nullptr);
    return systemProxySet();
  }
  curl_easy_setopt(e, CURLOPT_PROXY, proxy->address.c_str());
  curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy->user.empty() ? nullptr : proxy->user.c_str());
  curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy->user.empty() ? nullptr : proxy->password.c_str());
  // The setting is the user's choice for every address; the system's exceptions do not apply.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  return true;
}

std::string hostOf(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    char* p = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) host = h;
    if (curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK) host += std::string(":") + p;
    curl_free(h);
    curl_free(p);
  }
  curl_url_cleanup(u);
  return host;
}

}  // namespace

// --- Request ----------------------------------------------------------------

void Request::SetHeader(const std::string& name, const std::string& value) {
  for (auto& [n, v] : headers) {
    if (iequals(n, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::string Request::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return {};
}

Result<Request> NewRequest(const CancelToken& /*ctx*/, const std::string& url, const std::string& referer) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Error("parse \"" + url + "\": " + curl_url_strerror(rc));
  Request req;
  req.url = url;
  req.SetHeader("User-Agent", kUserAgent);
  req.SetHeader("Accept", "*/*");
  req.SetHeader("Accept-Language", "ru,en;q=0.9");
  if (!referer.empty()) req.SetHeader("Referer", referer);
  return req;
}

// --- Transfer -----------------------------------------------------------------

struct Response::Transfer {
  Slot* slot = nullptr;
  CancelToken ctx;
  CancelCallback wake;
  std::shared_ptr<Routing> routing;  // kept alive while the handle points into it
  curl_slist* headers = nullptr;
  std::string url;
  bool added = false;
  bool https_only = false;  // an https request follows no redirect to plain http

  // Body delivery. A pusher's function gets every chunk as it arrives; a
  // reader's buffer is filled until it is full, then the transfer pauses
  // (curl keeps the chunk) until the next read. Only a chunk larger than a
  // whole read leaves its tail in `spill`.
  const ChunkFn* push = nullptr;
  bool push_stopped = false;
  char* dst = nullptr;
  size_t dst_cap = 0;
  size_t dst_len = 0;
  std::string spill;
  size_t spill_pos = 0;
  bool got_body = false;
  bool paused = false;

  // Stall watch: `seen` counts every arrival (header line or chunk); the
  // clock is read only when the socket wait returns, never per chunk.
  Clock::duration stall{};
  uint64_t seen = 0;
  uint64_t seen_at_check = 0;
  Clock::time_point last_arrival;
  bool stalled = false;

  bool done = false;
  CURLcode result = CURLE_OK;
  std::vector<std::pair<std::string, std::string>> resp_headers;
  std::vector<std::string> set_cookies;  // of every answer, redirects included
  bool via_proxy = false;
  char errbuf[CURL_ERROR_SIZE] = {0};

  ~Transfer() {
    wake.Reset();
    if (slot != nullptr) {
      if (added) curl_multi_remove_handle(slot->multi, slot->easy);
      Client::Get().Release(slot);
    }
    curl_slist_free_all(headers);
  }

  bool spillLeft() const { return spill_pos < spill.size(); }

  static size_t onBody(char* data, size_t size, size_t nmemb, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * nmemb;
    if (t->ctx.Done()) return 0;  // aborts the transfer
    t->got_body = true;
    ++t->seen;
    if (t->push != nullptr) {
      if ((*t->push)(data, n)) return n;
      t->push_stopped = true;
      return 0;
    }
    size_t room = t->dst == nullptr || t->spillLeft() ? 0 : t->dst_cap - t->dst_len;
    if (n <= room) {
      std::memcpy(t->dst + t->dst_len, data, n);
      t->dst_len += n;
      return n;
    }
    if (room > 0 && t->dst_len == 0) {
      std::memcpy(t->dst, data, room);
      t->dst_len = room;
      t->spill.assign(data + room, n - room);
      t->spill_pos = 0;
      return n;
    }
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }

  // Lets a paused transfer go on; curl hands the kept chunk over at once.
  Status resume() {
    if (!paused) return Ok();
    paused = false;
    CURLcode rc = curl_easy_pause(slot->easy, CURLPAUSE_CONT);
    if (rc != CURLE_OK) return Error("GET " + url + ": " + curl_easy_strerror(rc));
    return Ok();
  }

  static size_t onHeader(char* data, size_t size, size_t nmemb, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * nmemb;
    ++t->seen;
    std::string line = withoutLineEnd(std::string(data, n));
    if (line.rfind("HTTP/", 0) == 0) {
      t->resp_headers.clear();  // a new answer (redirect or interim): only the last one counts
      return n;
    }
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      t->resp_headers.emplace_back(TrimHTTPSpace(line.substr(0, colon)), TrimHTTPSpace(line.substr(colon + 1)));
      if (iequals(t->resp_headers.back().first, "Set-Cookie")) t->set_cookies.push_back(t->resp_headers.back().second);
    }
    return n;
  }

  // Drives the transfer as far as it goes without waiting.
  Status perform() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot->multi, &running);
    if (mc != CURLM_OK) return Error("GET " + url + ": " + curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot->multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        result = msg->data.result;
      }
    }
    return Ok();
  }

  // Waits for the socket (or a wake-up by cancellation). Returns false when
  // nothing has arrived for longer than the stall limit.
  bool waitSocket() {
    if (done || paused || ctx.Done()) return true;
    int timeout_ms = 1000;
    if (stall.count() > 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stall).count() / 4 + 1;
      timeout_ms = static_cast<int>(std::min<int64_t>(timeout_ms, ms));
    }
    curl_multi_poll(slot->multi, nullptr, 0, timeout_ms, nullptr);
    if (stall.count() <= 0) return true;
    auto now = Clock::now();
    if (seen != seen_at_check) {
      seen_at_check = seen;
      last_arrival = now;
      return true;
    }
    if (now - last_arrival <= stall) return true;
    stalled = true;
    return false;
  }
  // Time the reader spent away does not count as the server's silence.
  void restartStallWatch() {
    if (stall.count() > 0) last_arrival = Clock::now();
  }

  // The proxy, not the service, failed: it could not be reached or resolved,
  // or it refused the tunnel (its CONNECT answer is kept apart from the
  // service's status).
  bool proxyFailed() const {
    if (result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_PROXY) return true;
    long connect_code = 0;
    curl_easy_getinfo(slot->easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (connect_code >= 300) return true;
    // Through a proxy the only connection made is the one to the proxy.
    return result == CURLE_COULDNT_CONNECT && via_proxy;
  }

  Error transferError() const {
    if (ctx.Done()) return ctx.ErrOrCanceled();
    if (stalled) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stall).count();
      std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
      return Error("GET " + url + ": no data for " + span, ErrorKind::Timeout);
    }
    if (https_only && result == CURLE_UNSUPPORTED_PROTOCOL) {
      // The last answer was the redirect that was not followed.
      for (const auto& [n, v] : resp_headers) {
        if (iequals(n, "Location") && strncasecmp(v.c_str(), "http:", 5) == 0) {
          return Error("GET " + url + ": redirect from HTTPS to plain HTTP refused (" + v + ")");
        }
      }
    }
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (proxyFailed()) {
      return Error(std::string(kProxyErrorPrefix) + "GET " + url + ": " + detail, ErrorKind::Proxy);
    }
    return Error("GET " + url + ": " + detail, kindOfCurlCode(result));
  }
};

Response::Response(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Response::~Response() = default;

int Response::status() const {
  long code = 0;
  curl_easy_getinfo(t_->slot->easy, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<int>(code);
}

std::string Response::Header(const std::string& name) const {
  for (const auto& [n, v] : t_->resp_headers) {
    if (iequals(n, name)) return v;
  }
  return {};
}

std::vector<std::string> Response::SetCookies() const { return t_->set_cookies; }

std::string Response::URL() const {
  char* url = nullptr;
  if (curl_easy_getinfo(t_->slot->easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) return t_->url;
  return url;
}

int64_t Response::ContentLength() const {
  curl_off_t len = -1;
  if (curl_easy_getinfo(t_->slot->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK) return -1;
  return len;
}

ReadResult Response::Read(char* buf, size_t cap) {
  Transfer& t = *t_;
  ReadResult r;
  if (cap == 0) return r;
  if (t.spillLeft()) {
    r.n = std::min(cap, t.spill.size() - t.spill_pos);
    std::memcpy(buf, t.spill.data() + t.spill_pos, r.n);
    t.spill_pos += r.n;
    return r;
  }
  if (!t.done) {
    t.dst = buf;
    t.dst_cap = cap;
    t.dst_len = 0;
    t.restartStallWatch();
    Status st = t.resume();
    while (st.ok() && t.dst_len == 0 && !t.done && !t.paused && !t.ctx.Done()) {
      st = t.perform();
      if (!st.ok() || t.dst_len > 0 || t.done || t.paused) break;
      if (!t.waitSocket()) {
        st = t.transferError();
        break;
      }
    }
    t.dst = nullptr;
    if (t.ctx.Done() && t.dst_len == 0) {
      r.err = t.ctx.ErrOrCanceled();
      return r;
    }
    r.n = t.dst_len;
    if (!st.ok()) {
      r.err = st.take_error();
      return r;
    }
    if (r.n > 0) return r;
    if (!t.done) {
      r.err = t.ctx.ErrOrCanceled();
      return r;
    }
  }
  if (t.result == CURLE_OK) {
    r.eof = true;
  } else {
    r.err = t.transferError();
  }
  return r;
}

std::optional<Error> Response::Push(const ChunkFn& fn) {
  Transfer& t = *t_;
  if (t.spillLeft()) {
    size_t n = t.spill.size() - t.spill_pos;
    t.spill_pos = t.spill.size();
    if (!fn(t.spill.data() + t.spill.size() - n, n)) return std::nullopt;
  }
  if (!t.done) {
    t.push = &fn;
    t.restartStallWatch();
    Status st = t.resume();
    while (st.ok() && !t.done && !t.push_stopped && !t.ctx.Done()) {
      st = t.perform();
      if (!st.ok() || t.done || t.push_stopped) break;
      if (!t.waitSocket()) {
        st = t.transferError();
        break;
      }
    }
    t.push = nullptr;
    if (t.push_stopped) return std::nullopt;
    if (t.ctx.Done()) return t.ctx.ErrOrCanceled();
    if (!st.ok()) return st.take_error();
    if (!t.done) return t.ctx.ErrOrCanceled();
  }
  if (t.result == CURLE_OK) return std::nullopt;
  return t.transferError();
}

Result<std::unique_ptr<Response>> Send(const CancelToken& ctx, const Request& req) {
  if (ctx.Done()) return ctx.ErrOrCanceled();
  Client& client = Client::Get();
  auto t = std::make_unique<Response::Transfer>();
  t->ctx = ctx;
  t->url = req.url;
  t->stall = req.stall_timeout;
  t->restartStallWatch();
  t->slot = client.Acquire(hostOf(req.url));
  if (t->slot == nullptr) return Error("GET " + req.url + ": cannot make a transfer handle");
  t->routing = client.routing();

  CURL* e = t->slot->easy;
  bool ranged = false;
  for (const auto& [n, v] : req.headers) {
    if (iequals(n, "Range")) ranged = true;
    t->headers = curl_slist_append(t->headers, (n + ": " + v).c_str());
  }
  // Keep curl from adding an Accept header of its own.
  if (req.Header("Accept").empty()) t->headers = curl_slist_append(t->headers, "Accept:");

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  if (req.fresh_connection) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(e, CURLOPT_SHARE, client.share());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // What came over TLS never continues in the clear: a redirect from https
  // to http is a downgrade anyone on the way could take over.
  t->https_only = strncasecmp(req.url.c_str(), "https:", 6) == 0;
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, t->https_only ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  t->via_proxy = applyProxy(e);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Byte offsets of a ranged answer must refer to the resource itself.
  if (!ranged) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (t->routing->connect_to != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->routing->connect_to);
  if (const platform::ExtraCAs* cas = t->routing->extra_cas.get()) {
    if (!cas->file().empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, cas->file().c_str());
      // A private CA seldom publishes revocation lists; a server that does is
      // still checked.
      curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    } else {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &addExtraCAs);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, cas);
    }
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);

  if (curl_multi_add_handle(t->slot->multi, e) != CURLM_OK) return Error("GET " + req.url + ": cannot start");
  t->added = true;
  CURLM* multi = t->slot->multi;
  t->wake = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });

  // Drive until the final answer's body starts or the transfer ends.
  for (;;) {
    if (ctx.Done()) return ctx.ErrOrCanceled();
    auto st = t->perform();
    if (!st.ok()) return st.take_error();
    if (t->got_body || t->done) break;
    if (!t->waitSocket()) return t->transferError();
  }
  // Bytes that came before a failure are still delivered (and counted) by
  // Read, which then reports the failure.
  if (t->done && t->result != CURLE_OK && !t->got_body) return t->transferError();
  return std::make_unique<Response>(std::move(t));
}

// --- GetBytes ---------------------------------------------------------------

namespace {

// One attempt; `too_large` tells a body over the limit from other failures.
Result<std::string> fetchAnswer(const CancelToken& ctx, const std::string& url, const std::string& referer,
                                int64_t max_bytes, bool* too_large) {
  const Error over("GET " + url + ": answer larger than " + std::to_string(max_bytes) + " bytes");
  KV_ASSIGN_OR_RETURN(Request req, NewRequest(ctx, url, referer));
  KV_ASSIGN_OR_RETURN(auto resp, Send(ctx, req));
  int code = resp->status();
  if (code >= 400) return Error::Http("GET " + url + " -> " + std::to_string(code), code);
  std::string body;
  int64_t len = resp->ContentLength();
  if (len > max_bytes) {
    *too_large = true;
    return over;
  }
  if (len > 0) body.reserve(static_cast<size_t>(len));
  auto err = resp->Push([&](const char* data, size_t n) {
    if (static_cast<int64_t>(body.size() + n) > max_bytes) {
      *too_large = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (*too_large) return over;
  if (err) return *err;
  return body;
}

}  // namespace

Result<std::string> getBytesOnce(const CancelToken& ctx, const std::string& url, const std::string& referer,
                                 int64_t max_bytes) {
  bool too_large = false;
  return fetchAnswer(ctx, url, referer, max_bytes, &too_large);
}

Result<std::string> GetBytes(const CancelToken& ctx, const std::string& url, const std::string& referer,
                             int64_t max_bytes) {
  std::optional<Error> last;
  for (int k = 0; k < 3; ++k) {
    if (k > 0 && !ctx.SleepFor(std::chrono::milliseconds(300 * k))) return ctx.ErrOrCanceled();
    bool too_large = false;
    auto r = fetchAnswer(ctx, url, referer, max_bytes, &too_large);
    if (r.ok() || too_large) return r;  // the same answer would come again
    last = r.take_error();
  }
  return *last;
}

// --- Options ------------------------------------------------------------------

ClientOptions ClientOptionsFromEnv() {
  ClientOptions o;
  if (const char* v = std::getenv("KORVEL_CONNECT_TO"); v != nullptr) {
    std::string s(v);
    size_t pos = 0;
    while (pos <= s.size()) {
      size_t comma = s.find(',', pos);
      if (comma == std::string::npos) comma = s.size();
      std::string item = TrimASCIISpace(s.substr(pos, comma - pos));
      if (!item.empty()) o.connect_to.push_back(item);
      pos = comma + 1;
    }
  }
  if (const char* v = std::getenv("KORVEL_CA_FILE"); v != nullptr) o.extra_ca_file = TrimASCIISpace(v);
  return o;
}

Status ConfigureClient(const ClientOptions& opts) {
  KV_ASSIGN_OR_RETURN(auto routing, makeRouting(opts));
  Client::Get().SetRouting(std::move(routing));
  return Ok();
}

}  // namespace korvel::fetch
