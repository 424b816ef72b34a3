/*
 * Parses proxy text into a ProxySetting and keeps a process-wide current setting. ParseProxy
 * normalises the text through libcurl's URL API. SetProxy and SetProxyFromCommandLine replace an
 * immutable shared_ptr under the mutex, so CurrentProxy callers keep a stable snapshot.
 * ProxyURLWithCredentials rebuilds a URL with the stored user and password percent-encoded.
 */
#include "fetch/proxy.h"

#include <mutex>

#include <curl/curl.h>

#include "core/text.h"

namespace korvel::fetch {

namespace {

struct Current {
  std::mutex mu;
  std::shared_ptr<const ProxySetting> setting = std::make_shared<const ProxySetting>();
  bool from_command_line = false;
};

Current& current() {
  // Allocated once and never destroyed, so it stays usable during static destruction.
  static auto* c = new Current();
  return *c;
}

std::string escapeUserInfo(const std::string& text) { return PercentEncode(text); }

}  // namespace

Result<ProxySetting> ParseProxy(const std::string& text) {
  std::string t = TrimASCIISpace(text);
  if (t.empty()) return ProxySetting{};
  if (t.find("://") == std::string::npos) t = "http://" + t;
  const std::string bad = "адрес прокси не подходит (нужен вид http://host:port или socks5://host:port): ";
  CURLU* u = curl_url();
  // CURLU_NON_SUPPORT_SCHEME lets schemes such as socks5 parse; the scheme check is done below.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, t.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::string scheme, host, port, path, user, password, query;
  auto part = [u](CURLUPart p, std::string& out, unsigned flags = 0) {
    char* v = nullptr;
    if (curl_url_get(u, p, &v, flags) == CURLUE_OK && v != nullptr) out = v;
    curl_free(v);
  };
  if (rc == CURLUE_OK) {
    part(CURLUPART_SCHEME, scheme);
    part(CURLUPART_HOST, host);
    part(CURLUPART_PORT, port);
    part(CURLUPART_PATH, path);
    // User and password are decoded here and encoded again by ProxyURLWithCredentials.
    part(CURLUPART_USER, user, CURLU_URLDECODE);
    part(CURLUPART_PASSWORD, password, CURLU_URLDECODE);
    part(CURLUPART_QUERY, query);
  }
  curl_url_cleanup(u);
  // The text may hold a password: the error names the reason only.
  if (rc != CURLUE_OK) return Error(bad + curl_url_strerror(rc));
  scheme = ToLowerASCII(scheme);
  // In curl, socks5h resolves host names through the proxy.
  if (scheme == "socks5") scheme = "socks5h";
  if (scheme != "http" && scheme != "https" && scheme != "socks5h") return Error(bad + "схема " + scheme);
  if (host.empty() || port.empty()) return Error(bad + "нет порта");
  // A path of "/" is accepted, because curl reports it for a bare host and port.
  if ((!path.empty() && path != "/") || !query.empty()) return Error(bad + "лишний путь");
  // The address carries no credentials; they are kept in separate fields.
  return ProxySetting{scheme + "://" + host + ":" + port, user, password};
}

void SetProxy(ProxySetting setting) {
  // The shared_ptr is built before the lock is taken, so the critical section only swaps pointers.
  auto shared = std::make_shared<const ProxySetting>(std::move(setting));
  std::lock_guard lk(current().mu);
  current().setting = std::move(shared);
  current().from_command_line = false;
}

void SetProxyFromCommandLine(ProxySetting setting) {
  auto shared = std::make_shared<const ProxySetting>(std::move(setting));
  std::lock_guard lk(current().mu);
  current().setting = std::move(shared);
  current().from_command_line = true;
}

bool ProxyFromCommandLine() {
  std::lock_guard lk(current().mu);
  return current().from_command_line;
}

std::shared_ptr<const ProxySetting> CurrentProxy() {
  std::lock_guard lk(current().mu);
  return current().setting;
}

std::string ProxyURLWithCredentials(const ProxySetting& setting) {
  if (setting.address.empty()) return {};
  // Without a user, any password is left out.
  if (setting.user.empty()) return setting.address;
  size_t after_scheme = setting.address.find("://");
  if (after_scheme == std::string::npos) return setting.address;
  after_scheme += 3;
  std::string credentials = escapeUserInfo(setting.user);
  if (!setting.password.empty()) credentials += ":" + escapeUserInfo(setting.password);
  return setting.address.substr(0, after_scheme) + credentials + "@" + setting.address.substr(after_scheme);
}

}  // namespace korvel::fetch
