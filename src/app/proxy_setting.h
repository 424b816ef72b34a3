#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/cancel.h"
#include "core/error.h"
#include "fetch/proxy.h"

namespace korvel::store {
class Store;
}

namespace korvel::app {

// The proxy is stored with the other settings (the database is readable by
// its owner only) and applied to every request of Korvel and to yt-dlp. The
// password never leaves the backend: the page learns only that one is set.

// At start-up: applies the stored proxy, unless the command line gave one
// (fetch::SetProxyFromCommandLine), which is used for that run and not stored.
void ApplyStoredProxy(const CancelToken& ctx, store::Store& store);
// What the page shows: {"address", "user", "has_password", "from_command_line"}.
nlohmann::json ProxyInfo();
// Checks the address, stores and applies the proxy. `password` nullopt keeps
// the stored one (the page never has it to send back); an empty address
// removes the proxy with its user and password.
Status SaveProxy(const CancelToken& ctx, store::Store& store, const std::string& address, const std::string& user,
                 const std::optional<std::string>& password);

}  // namespace korvel::app
