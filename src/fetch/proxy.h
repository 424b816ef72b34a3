#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace korvel::fetch {

// The proxy every request of Korvel goes through, and yt-dlp too. Empty
// `address`: none set, so the system's proxy variables (http_proxy,
// https_proxy, all_proxy, no_proxy) decide, as for other programs.
struct ProxySetting {
  std::string address;  // "http://host:port", "https://…", "socks5://…" (names resolved by the proxy)
  std::string user;
  std::string password;  // a secret: never logged, never shown, never in an error text
};

// Reads a proxy address as the user typed it: a scheme of http, https,
// socks5 or socks5h (none means http; socks5 is taken as socks5h, so the
// proxy resolves the services' names), a host and a port, and optionally
// "user:password@" (taken out of the address into the fields). The empty
// text is valid and means "none". Errors are Russian and name no password.
Result<ProxySetting> ParseProxy(const std::string& text);

// Replaces the proxy for requests started from now on.
void SetProxy(ProxySetting setting);
std::shared_ptr<const ProxySetting> CurrentProxy();
// A proxy given on the command line ("--proxy URL"): set like SetProxy, and
// remembered as such until SetProxy replaces it, so that the stored setting
// does not override it at start-up.
void SetProxyFromCommandLine(ProxySetting setting);
bool ProxyFromCommandLine();

// The proxy address for a tool's "--proxy": the setting's address with the
// user and password written into it (percent-escaped); empty when none is set.
std::string ProxyURLWithCredentials(const ProxySetting& setting);

// The prefix of every error caused by the proxy rather than by the service.
inline constexpr const char* kProxyErrorPrefix = "прокси не пропускает запросы: ";

}  // namespace korvel::fetch
