// A stand-in for the shell's runtime script: window.korvel with scripted
// answers and events, so the page can be driven without the backend.
//
// Tests steer it through window.__kvMock:
//   handlers[name] = (...args) => value | Promise   answer of a bound method
//   calls                                            every call as [name, args]
//   emit(name, payload)                              send an event to the page
//   state                                            plain data the handlers use
//   error(text, kind, status)                        a rejection as the real runtime makes it
//   offline = true                                   every call fails as if the backend were gone
//   state.downloads, state.maxParallel              the downloads list as the backend keeps it:
//                                                    StartDownload adds a job (queued once maxParallel
//                                                    run), Pause/Resume/Cancel/RemoveDownload change it,
//                                                    and every change sends "dl:list". Events a test sends
//                                                    ("dl:state", "dl:done", ...) move its jobs as well.
//   state.services                                   the answer of Services (none: the method fails)
//   streamDown(), streamUp()                         the event stream breaks (and calls fail) or comes back
// Before the page loads, window.__kvMockInit (set by an init script) may carry
// { state: {...}, consent: bool, noBackend: true, holdDetails: true, inWindow: false,
//   system: { name: 'linux' | 'windows', distro: 'debian' } }.
(function () {
  'use strict';
  var init = window.__kvMockInit || {};
  if (init.noBackend) return;

  var listeners = {};
  function deliver(name, payload) {
    (listeners[name] || []).slice().forEach(function (cb) { cb(payload); });
  }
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
    downloads: [],
    maxParallel: 3,
    fileSettings: { tags: true, cover: true, subtitles: true, chapters: true },
    nextJob: 1
  }, init.state || {});

  function job() { return ('000000000000000000000000' + (state.nextJob++)).slice(-24); }

  // ---------- the downloads list ----------

  function entry(id) { return state.downloads.filter(function (e) { return e.id === id; })[0] || null; }
  function running() { return state.downloads.filter(function (e) { return e.state === 'active'; }).length; }
  function sendList() { mock.emit('dl:list', JSON.parse(JSON.stringify(state.downloads))); }
  function begin(e) {
    e.state = 'active';
    e.status = 'downloading';
    deliver('dl:state', { id: e.id, status: 'downloading', progress: e.progress, speed_bps: 0 });
  }
  // Waiting jobs start in order while places are free.
  function pump() {
    state.downloads.forEach(function (e) {
      if (e.state === 'queued' && running() < state.maxParallel) begin(e);
    });
  }
  function changed() { pump(); sendList(); }
  function drop(id) { state.downloads = state.downloads.filter(function (e) { return e.id !== id; }); }

  function startJob(url, fmt, title, thumb, platform) {
    var id = job();
    var e = { id: id, url: url || '', title: title || '', format_id: fmt || '', thumbnail: thumb || '', platform: platform || '',
      state: 'queued', status: 'queued', progress: 0, speed_bps: 0, bytes_done: 0, bytes_total: 0, error: '' };
    state.downloads.push(e);
    if (running() < state.maxParallel) begin(e);
    else deliver('dl:state', { id: id, status: 'queued', progress: 0, speed_bps: 0 });
    sendList();
    return id;
  }

  var handlers = {
    Probe: function () { return Promise.reject('no probe scripted'); },
    ListCollection: function () { return Promise.reject('no listing scripted'); },
    StartCollection: function () { return Promise.reject('no collection scripted'); },
    StartDownload: startJob,
    ListDownloads: function () { return JSON.parse(JSON.stringify(state.downloads)); },
    PauseDownload: function (id) {
      var e = entry(id);
      if (!e || (e.state !== 'active' && e.state !== 'queued')) return Promise.reject(mock.error('загрузка не идёт', 'unknown'));
      e.state = 'paused';
      e.speed_bps = 0;
      changed();
      return null;
    },
    ResumeDownload: function (id) {
      var e = entry(id);
      if (!e || (e.state !== 'paused' && e.state !== 'interrupted')) return Promise.reject(mock.error('загрузка не на паузе', 'unknown'));
      e.state = 'queued';
      e.status = 'queued';
      e.error = '';
      if (running() < state.maxParallel) begin(e);
      else deliver('dl:state', { id: id, status: 'queued', progress: e.progress, speed_bps: 0 });
      sendList();
      return null;
    },
    RemoveDownload: function (id) {
      var e = entry(id);
      if (!e) return Promise.reject(mock.error('нет такой загрузки', 'unknown'));
      if (e.state === 'active') return Promise.reject(mock.error('загрузка идёт — сначала отмени её', 'unknown'));
      drop(id);
      changed();
      return null;
    },
    GetSpeedLimit: function () { return state.speedLimit || 0; },
    SetSpeedLimit: function (bps) {
      bps = Number(bps);
      if (!(bps >= 0 && Math.floor(bps) === bps)) return Promise.reject(mock.error('ограничение скорости — от 0 (без ограничения) до 1 ГБ/с', 'unknown'));
      state.speedLimit = bps;
      return null;
    },
    GetMaxParallel: function () { return state.maxParallel; },
    GetFileSettings: function () { return Object.assign({}, state.fileSettings); },
    SetFileSettings: function (c) { Object.assign(state.fileSettings, c); return Object.assign({}, state.fileSettings); },
    SetMaxParallel: function (n) {
      n = Number(n);
      if (!(n >= 1 && n <= 10 && Math.floor(n) === n)) return Promise.reject(mock.error('число загрузок должно быть от 1 до 10', 'unknown'));
      state.maxParallel = n;
      changed();
      return null;
    },
    Services: function () {
      return state.services ? JSON.parse(JSON.stringify(state.services)) : Promise.reject(mock.error('unknown method Services', 'unknown'));
    },
    ConvertLocal: function () { return job(); },
    CancelDownload: function (id) {
      if (!entry(id)) return null;
      mock.emit('dl:canceled', { id: id });
      return null;
    },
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
    YtdlpVersion: function () { return state.ytdlp || { version: '2023.03.04', stale: true, path: '/usr/bin/yt-dlp' }; },
    UpdateYtdlp: function () {
      state.ytdlp = { version: '2099.01.01', stale: false, path: '/data/yt-dlp/yt-dlp', managed: true };
      return { version: '2099.01.01', path: '/data/yt-dlp/yt-dlp' };
    },
    GetProxy: function () {
      var p = state.proxy || {};
      return { address: p.address || '', user: p.user || '', has_password: !!p.password, from_command_line: false };
    },
    SetProxy: function (address, user, password) {
      if (address && !/^(https?|socks5h?):\/\/[^/]+:\d+$/.test(address)) {
        return Promise.reject(mock.error('адрес прокси не подходит (нужен вид http://host:port или socks5://host:port): нет порта', 'unknown'));
      }
      var old = state.proxy || {};
      state.proxy = { address: address, user: user, password: password === null ? old.password : password };
      return handlers.GetProxy();
    },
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
    // An event as the backend sends it; the downloads list follows.
    emit: function (name, payload) {
      var e = payload && typeof payload === 'object' ? entry(payload.id) : null;
      if (e && name === 'dl:state') {
        if (payload.status === 'queued') e.state = 'queued';
        else if (e.state === 'queued') e.state = 'active';
        e.status = payload.status;
        if (payload.progress != null) e.progress = payload.progress;
        if (payload.speed_bps != null) e.speed_bps = payload.speed_bps;
      }
      deliver(name, payload);
      if (e && (name === 'dl:done' || name === 'dl:error' || name === 'dl:canceled')) {
        drop(e.id);
        changed();
      }
    },
    // Marks a job interrupted, as a restart of the program leaves it.
    interrupt: function (id, error, kind, status) {
      var e = entry(id);
      if (!e) return;
      e.state = 'interrupted';
      e.error = error || '';
      e.error_kind = kind || '';
      if (status) e.error_status = status;
      e.speed_bps = 0;
      changed();
    },
    count: function (name) { return mock.calls.filter(function (c) { return c[0] === name; }).length; },
    error: function (text, kind, status) {
      var e = new Error(text);
      e.kind = kind || '';
      e.status = status || 0;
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

  // The event stream's state: streamDown()/streamUp() play a backend that
  // goes away and comes back (calls fail meanwhile while offline is set).
  var connected = true;
  var watchers = [];
  function setConnected(up) {
    if (connected === up) return;
    connected = up;
    watchers.slice().forEach(function (cb) { cb(up); });
  }
  mock.streamDown = function () { mock.offline = true; setConnected(false); };
  mock.streamUp = function () { mock.offline = false; setConnected(true); };

  // The program's format table as its bridge script serves it (the real
  // backend's browser checks compare the two).
  var FORMATS = [
    { id: 'v360', kind: 'video', height: 360, label: 'MP4 · 360p' },
    { id: 'v480', kind: 'video', height: 480, label: 'MP4 · 480p' },
    { id: 'v720', kind: 'video', height: 720, label: 'MP4 · 720p' },
    { id: 'v1080', kind: 'video', height: 1080, label: 'MP4 · 1080p' },
    { id: 'v1440', kind: 'video', height: 1440, label: 'MP4 · 1440p (2K)' },
    { id: 'v2160', kind: 'video', height: 2160, label: 'MP4 · 2160p (4K)' },
    { id: 'a128', kind: 'audio', bitrate: 128, label: 'MP3 · 128 kbps' },
    { id: 'a192', kind: 'audio', bitrate: 192, label: 'MP3 · 192 kbps' },
    { id: 'a320', kind: 'audio', bitrate: 320, label: 'MP3 · 320 kbps' }
  ];

  window.korvel = {
    App: App,
    InWindow: init.inWindow !== false,
    System: init.system || { name: 'linux', distro: 'debian' },
    Formats: FORMATS,
    Version: init.version || '1.0.0',
    EventsConnected: function () { return connected; },
    OnEventsConnection: function (cb) {
      watchers.push(cb);
      return function () { watchers = watchers.filter(function (x) { return x !== cb; }); };
    },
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
