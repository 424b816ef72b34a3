#pragma once

#include <string>
#include <vector>

namespace korvel::shell {

// The page's bridge script served as "/korvel-runtime.js": window.korvel.App
// (one promise-returning function per bound method), EventsOn over one
// event stream per page, window operations, BrowserOpenURL, and what the page
// reads before any call: the system (System), the format table (Formats) and
// the program's version (Version).
// `in_window`: true when a native window shows the page; in a browser the
// window operations are harmless no-ops and addresses open in a new tab.
std::string RuntimeScript(const std::vector<std::string>& methods, bool in_window);

// Where the sign-in page leaves the call token for the bridge script (the
// page's local storage, which belongs to our origin alone).
inline constexpr const char* kTokenStorageKey = "korvel_session";
// The request header that carries it.
inline constexpr const char* kTokenHeaderName = "X-Korvel-Token";

}  // namespace korvel::shell
