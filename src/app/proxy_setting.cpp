/*
 * Keeps the proxy in the settings store under three keys and hands it to the fetch layer.
 * ApplyStoredProxy loads it at start-up, and SaveProxy validates, stores and applies a new one.
 * ProxyInfo reports the applied proxy, with only a flag in place of the password.
 */
#include "app/proxy_setting.h"

#include "core/text.h"
#include "platform/crypto.h"
#include "store/store.h"

namespace korvel::app {

namespace {

constexpr const char* kAddressKey = "proxy_address";
constexpr const char* kUserKey = "proxy_user";
constexpr const char* kPasswordKey = "proxy_password";

// A failed or absent setting reads as an empty string, so a missing key means no proxy rather than
// an error.
std::string stored(const CancelToken& ctx, store::Store& store, const char* key) {
  auto v = store.GetSetting(ctx, key);
  return v.ok() ? *v : std::string();
}

}  // namespace

void ApplyStoredProxy(const CancelToken& ctx, store::Store& store) {
  if (fetch::ProxyFromCommandLine()) return;
  fetch::ProxySetting s;
  s.address = stored(ctx, store, kAddressKey);
  // User and password are read only when an address is stored; with none, an empty setting is
  // applied.
  if (!s.address.empty()) {
    s.user = stored(ctx, store, kUserKey);
    s.password = stored(ctx, store, kPasswordKey);
  }
  fetch::SetProxy(std::move(s));
}

nlohmann::json ProxyInfo() {
  auto p = fetch::CurrentProxy();
  return {{"address", p->address},
          {"user", p->user},
          {"has_password", !p->password.empty()},
          {"from_command_line", fetch::ProxyFromCommandLine()}};
}

Status SaveProxy(const CancelToken& ctx, store::Store& store, const std::string& address, const std::string& user,
                 const std::optional<std::string>& password) {
  KV_ASSIGN_OR_RETURN(fetch::ProxySetting s, fetch::ParseProxy(address));
  // Credentials typed into the fields win over any written into the address.
  if (!TrimASCIISpace(user).empty()) s.user = TrimASCIISpace(user);
  if (password && !password->empty()) {
    s.password = *password;
  } else if (!password && s.password.empty()) {
    s.password = stored(ctx, store, kPasswordKey);
  }
  // Credentials without both an address and a user are dropped, so the three keys stay consistent:
  // clearing the user also empties the stored password.
  if (s.address.empty() || s.user.empty()) {
    platform::WipeSecret(s.password);
    s.user.clear();
    s.password.clear();
  }
  // The store is written before SetProxy, so a failed write returns early and leaves the running
  // proxy unchanged.
  KV_TRY(store.SetSetting(ctx, kAddressKey, s.address));
  KV_TRY(store.SetSetting(ctx, kUserKey, s.user));
  KV_TRY(store.SetSetting(ctx, kPasswordKey, s.password));
  fetch::SetProxy(std::move(s));
  return Ok();
}

}  // namespace korvel::app
