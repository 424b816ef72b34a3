/*
 * Builds the page's bridge script as one string. First come constants for the bound method names,
 * the token storage key and header, the system, the format table, the version and the window flag.
 * Then the fixed body follows, all inside an immediately called arrow function. The body reads the
 * token from local storage and sends it with every call. It wraps each method name in a POST that
 * resolves to parsed JSON or rejects with a CallError. It also keeps one fetch-based event stream
 * that reopens one second after it ends, and freezes everything onto window.korvel.
 */
#include "shell/runtime_script.h"

#include <nlohmann/json.hpp>

#include "app/version.h"
#include "core/formats.h"
#include "platform/sysinfo.h"

namespace korvel::shell {

namespace {

// The body has a bare top-level return, which is valid only because RuntimeScript wraps it in a
// function; a second load sees __runtime and returns before opening another stream. An empty
// success body resolves to null. A network failure rejects with kind "backend", and a non-2xx
// answer takes its kind and status from the X-Korvel-Error headers. Event frames end at a blank
// line, and their data lines are joined before the JSON is parsed. Without IN_WINDOW, only Quit
// still sends a request.
constexpr const char* kBody = R"JS(
  'use strict';
  if (window.korvel && window.korvel.__runtime) return;

  // The call token left by the sign-in page; without it every call is refused.
  let token = '';
  try { token = localStorage.getItem(TOKEN_KEY) || ''; } catch (_) { /* storage off */ }

  // A failed call rejects with its text (as the message and as the string
  // value) and the kind of failure: the backend's, or "backend" when it
  // could not be reached at all.
  class CallError extends Error {
    constructor(text, kind, status) {
      super(text); this.name = 'CallError'; this.kind = kind || ''; this.status = Number(status) || 0;
    }
    toString() { return this.message; }
  }

  function post(path, args) {
    return fetch(path, {
      method: 'POST',
      headers: {'Content-Type': 'application/json', [TOKEN_HEADER]: token},
      body: JSON.stringify(args),
      credentials: 'same-origin',
      cache: 'no-store',
    }).then(
      (r) => r.text().then((text) => {
        if (!r.ok) {
          throw new CallError(text, r.headers.get('X-Korvel-Error-Kind'), r.headers.get('X-Korvel-Error-Status'));
        }
        return text === '' ? null : JSON.parse(text);
      }),
      (err) => { throw new CallError(String((err && err.message) || err), 'backend'); });
  }

  const App = {};
  for (const name of METHODS) {
    App[name] = (...args) => post('/api/call/' + name, args);
  }
  Object.freeze(App);

  // One event stream for the whole page, shared by every subscriber. Read
  // with fetch, which can send the token (an EventSource cannot); a broken
  // stream is opened again after a second.
  const listeners = new Map();
  let streaming = false;
  function deliver(frame) {
    let data = '';
    for (const line of frame.split('\n')) {
      if (line.startsWith('data:')) data += line.slice(line.startsWith('data: ') ? 6 : 5);
    }
    if (!data) return;
    let msg;
    try { msg = JSON.parse(data); } catch (_) { return; }
    const set = listeners.get(msg.name);
    if (!set) return;
    for (const cb of Array.from(set)) {
      try { cb(msg.data); } catch (err) { console.error(err); }
    }
  }
  // Whether the stream is open now; the page watches this to notice a
  // backend that has gone away (the stream breaks at once when it dies).
  let connected = false;
  const connectionWatchers = new Set();
  function setConnected(up) {
    if (connected === up) return;
    connected = up;
    for (const cb of Array.from(connectionWatchers)) {
      try { cb(up); } catch (err) { console.error(err); }
    }
  }
  function EventsConnected() { return connected; }
  function OnEventsConnection(callback) {
    if (typeof callback !== 'function') throw new TypeError('OnEventsConnection: callback must be a function');
    connectionWatchers.add(callback);
    return () => { connectionWatchers.delete(callback); };
  }
  function stream() {
    fetch('/api/events', {headers: {[TOKEN_HEADER]: token}, credentials: 'same-origin', cache: 'no-store'})
      .then((r) => {
        if (!r.ok || !r.body) throw new Error('event stream: ' + r.status);
        setConnected(true);
        const reader = r.body.getReader();
        const decoder = new TextDecoder();
        let buffer = '';
        const pump = () => reader.read().then(({done, value}) => {
          if (done) return;
          buffer += decoder.decode(value, {stream: true});
          let end;
          while ((end = buffer.indexOf('\n\n')) >= 0) {
            deliver(buffer.slice(0, end));
            buffer = buffer.slice(end + 2);
          }
          return pump();
        });
        return pump();
      })
      .catch(() => {})
      .then(() => {
        setConnected(false);
        setTimeout(stream, 1000);
      });
  }
  function connect() {
    if (streaming || typeof fetch === 'undefined') return;
    streaming = true;
    stream();
  }
  function EventsOn(name, callback) {
    if (typeof callback !== 'function') throw new TypeError('EventsOn: callback must be a function');
    let set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    const entry = (payload) => callback(payload);
    set.add(entry);
    connect();
    return () => { set.delete(entry); };
  }

  const windowOp = (op) => post('/api/window/' + op, []);
  const Window = IN_WINDOW ? {
    Minimise: () => windowOp('minimise').then(() => undefined),
    ToggleMaximise: () => windowOp('toggle-maximise').then(() => undefined),
    IsMaximised: () => windowOp('is-maximised').then((v) => v === true),
    Quit: () => windowOp('quit').then(() => undefined),
  } : {
    Minimise: () => Promise.resolve(),
    ToggleMaximise: () => Promise.resolve(),
    IsMaximised: () => Promise.resolve(false),
    Quit: () => windowOp('quit').then(() => undefined),
  };

  function BrowserOpenURL(url) {
    if (IN_WINDOW) return post('/api/open-url', [String(url)]).then(() => undefined);
    window.open(String(url), '_blank', 'noopener,noreferrer');
    return Promise.resolve();
  }

  window.korvel = Object.freeze({__runtime: true, App, EventsOn, Window: Object.freeze(Window), BrowserOpenURL,
    InWindow: IN_WINDOW, System: Object.freeze(SYSTEM), Formats: Object.freeze(FORMATS.map(Object.freeze)),
    Version: VERSION, EventsConnected, OnEventsConnection});
  connect();
)JS";

}  // namespace

// Every value except in_window goes through nlohmann::json dump, so names and strings reach the
// script as quoted, escaped literals. For example, methods {"Thumbnail","Search"} becomes const
// METHODS = ["Thumbnail","Search"]; and the body builds App.Thumbnail and App.Search from it.
std::string RuntimeScript(const std::vector<std::string>& methods, bool in_window) {
  // Opens the wrapping arrow function that the trailing "})();" closes. The constants are declared
  // in it before kBody, which refers to them by name.
  std::string out = "// Korvel page bridge.\n(() => {\n  const METHODS = ";
  out += nlohmann::json(methods).dump();
  out += ";\n  const TOKEN_KEY = ";
  out += nlohmann::json(kTokenStorageKey).dump();
  out += ";\n  const TOKEN_HEADER = ";
  out += nlohmann::json(kTokenHeaderName).dump();
  out += ";\n  const SYSTEM = ";
  out += nlohmann::json{{"name", platform::SystemName()}, {"distro", platform::DistributionId(CancelToken())}}.dump();
  out += ";\n  const FORMATS = ";
  out += nlohmann::json(KnownFormats()).dump();
  out += ";\n  const VERSION = ";
  out += nlohmann::json(app::kAppVersion).dump();
  out += ";\n  const IN_WINDOW = ";
  // Written as a bare literal, since the body tests IN_WINDOW directly to choose real window
  // operations or resolved no-ops.
  out += in_window ? "true" : "false";
  out += ";\n";
  // Appended after every constant so the body's first statements can already read TOKEN_KEY and
  // METHODS.
  out += kBody;
  out += "})();\n";
  return out;
}

}  // namespace korvel::shell
