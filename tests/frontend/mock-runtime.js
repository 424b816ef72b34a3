// A stand-in for the shell's runtime script: window.korvel with scripted
// answers and events, so the page can be driven without the backend.
//
// Tests steer it through window.__kvMock:
//   handlers[name] = (...args) => value | Promise   answer of a bound method
//   calls                                            every call as [name, args]
//   emit(name, payload)                              send an event to the page
//   state                                            plain data the handlers use
//   error(text, kind)                                a rejection as the real runtime makes it
//   offline = true                                   every call fails as if the backend were gone
// Before the page loads, window.__kvMockInit (set by an init script) may carry
// { state: {...}, consent: bool, noBackend: true, holdDetails: true, inWindow: false }.
(function () {
  'use strict';
  var init = window.__kvMockInit || {};
  if (init.noBackend) return;

  var listeners = {};
  var consentKey = 'kvmock_consent';
  function consent() { try { return sessionStorage.getItem(consentKey) === '1'; } catch (e) { return false; } }
  function setConsent(v) { try { sessionStorage.setItem(consentKey, v ? '1' : ''); } catch (e) { /* ignore */ } }
  if (init.consent !== undefined && sessionStorage.getItem(consentKey) === null) setConsent(init.consent);

  var state = Object.assign({
    dir: '/home/user/Downloads/Korvel Downloads',
    history: [],
    library: [],
    cardInfo: {},
    files: {},
    nextJob: 1
  }, init.state || {});

  function job() { return ('000000000000000000000000' + (state.nextJob++)).slice(-24); }

  var handlers = {
    Probe: function () { return Promise.reject('no probe scripted'); },
    StartDownload: function () { return job(); },
    ConvertLocal: function () { return job(); },
    CancelDownload: function () { return null; },
    ConsentAccepted: function () { return consent(); },
    AcceptConsent: function () { setConsent(true); return null; },
    ClearProfile: function () { setConsent(false); state.history = []; return null; },
    GetDownloadDir: function () { return state.dir; },
    ChooseDownloadDir: function () { return ''; },
    SetDownloadDir: function (p) {
      p = String(p || '').trim();
      if (p.charAt(0) !== '/') return Promise.reject(mock.error('укажи полный путь к папке, например /home/user/Видео', 'unknown'));
      state.dir = p;
      return p;
    },
    Notify: function () { return null; },
    YtdlpVersion: function () { return { version: '2023.03.04', stale: true, path: '/usr/bin/yt-dlp' }; },
    ListHistory: function () { return JSON.parse(JSON.stringify(state.history)); },
    DeleteHistoryItem: function (id) { state.history = state.history.filter(function (h) { return h.id !== id; }); return null; },
    ClearHistory: function () { state.history = []; return null; },
    FileExists: function (p) { return !!state.files[p]; },
    OpenFile: function () { return null; },
    RevealInFolder: function () { return null; },
    OpenDownloadFolder: function () { return null; },
    ListLibrary: function () { return JSON.parse(JSON.stringify(state.library)); },
    OpenMediaFile: function () { return ''; },
    Thumbnail: function () { return ''; },
    MediaCardInfo: function (p) { return state.cardInfo[p] || { thumb: '', duration: 0, width: 0, height: 0 }; },
    ListProfiles: function () { return []; },
    ActiveProfile: function () { return {}; },
    CreateProfile: function () { return {}; },
    SwitchProfile: function () { return null; },
    RenameProfile: function () { return null; },
    DeleteProfile: function () { return null; }
  };

  var mock = {
    handlers: handlers,
    calls: [],
    state: state,
    windowCalls: [],
    maximised: false,
    emit: function (name, payload) {
      (listeners[name] || []).slice().forEach(function (cb) { cb(payload); });
    },
    count: function (name) { return mock.calls.filter(function (c) { return c[0] === name; }).length; },
    error: function (text, kind) {
      var e = new Error(text);
      e.kind = kind || '';
      e.toString = function () { return text; };
      return e;
    },
    offline: false
  };
  window.__kvMock = mock;

  // holdDetails: MediaCardInfo answers only when release() is called; the
  // mock counts how many calls run at once.
  if (init.holdDetails) {
    mock.pending = [];
    mock.running = 0;
    mock.maxRunning = 0;
    handlers.MediaCardInfo = function (p) {
      return new Promise(function (resolve) {
        mock.running++;
        mock.maxRunning = Math.max(mock.maxRunning, mock.running);
        mock.pending.push(function () {
          mock.running--;
          resolve(state.cardInfo[p] || { thumb: '', duration: 0, width: 0, height: 0 });
        });
      });
    };
    mock.release = function () { var next = mock.pending.shift(); if (next) next(); return !!next; };
  }

  var App = {};
  Object.keys(handlers).forEach(function (name) {
    App[name] = function () {
      var args = Array.prototype.slice.call(arguments);
      mock.calls.push([name, args]);
      if (mock.offline) return Promise.reject(mock.error('Failed to fetch', 'backend'));
      try {
        return Promise.resolve(mock.handlers[name].apply(null, args));
      } catch (e) {
        return Promise.reject(typeof e === 'string' ? e : String(e && e.message || e));
      }
    };
  });

  window.korvel = {
    App: App,
    InWindow: init.inWindow !== false,
    EventsOn: function (name, cb) {
      (listeners[name] = listeners[name] || []).push(cb);
      return function () { listeners[name] = (listeners[name] || []).filter(function (x) { return x !== cb; }); };
    },
    Window: {
      Minimise: function () { mock.windowCalls.push('Minimise'); },
      ToggleMaximise: function () { mock.windowCalls.push('ToggleMaximise'); mock.maximised = !mock.maximised; return Promise.resolve(); },
      IsMaximised: function () { return Promise.resolve(mock.maximised); },
      Quit: function () { mock.windowCalls.push('Quit'); }
    },
    BrowserOpenURL: function (url) { mock.windowCalls.push('BrowserOpenURL ' + url); }
  };
})();
