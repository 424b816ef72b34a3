// The header's view tabs, the view switch and the media library panel.
// Playback is always handed to the system's player.
(function () {
  'use strict';

  var app = window.kvBridge.app;
  var call = window.kvBridge.call;
  var el = window.kvBridge.el;
  function $(id) { return document.getElementById(id); }

  var SVG_NS = 'http://www.w3.org/2000/svg';
  var ICONS = {
    download: '<path d="M12 4v11M7 10l5 5 5-5"/><path d="M5 20h14"/>',
    note: '<path d="M9 18V5l11-2v13"/><circle cx="6" cy="18" r="3"/><circle cx="17" cy="16" r="3"/>',
    film: '<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M7 4v16M17 4v16M3 8h4M3 12h4M3 16h4M17 8h4M17 12h4M17 16h4"/>',
    folder: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
    grid: '<rect x="4" y="4" width="7" height="7" rx="1.5"/><rect x="13" y="4" width="7" height="7" rx="1.5"/><rect x="4" y="13" width="7" height="7" rx="1.5"/><rect x="13" y="13" width="7" height="7" rx="1.5"/>',
    list: '<path d="M9 6h11M9 12h11M9 18h11"/><circle cx="4.5" cy="6" r="1"/><circle cx="4.5" cy="12" r="1"/><circle cx="4.5" cy="18" r="1"/>',
    play: '<path d="M9 7v10l8-5z" fill="currentColor"/>'
  };
  function icon(name) {
    var s = document.createElementNS(SVG_NS, 'svg');
    s.setAttribute('viewBox', '0 0 24 24');
    s.setAttribute('fill', 'none');
    s.setAttribute('stroke', 'currentColor');
    s.setAttribute('stroke-width', '2');
    s.setAttribute('stroke-linecap', 'round');
    s.setAttribute('stroke-linejoin', 'round');
    s.setAttribute('aria-hidden', 'true');
    s.innerHTML = ICONS[name];
    return s;
  }

  function fmtDuration(sec) {
    if (!sec) return '';
    var s = Math.round(sec);
    var h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = s % 60;
    var p = function (n) { return (n < 10 ? '0' : '') + n; };
    return h > 0 ? h + ':' + p(m) + ':' + p(r) : m + ':' + p(r);
  }
  function fmtBytes(n) {
    if (!n) return '';
    var units = ['Б', 'КБ', 'МБ', 'ГБ'];
    var i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i === 0 ? String(Math.round(n)) : n.toFixed(1)) + ' ' + units[i];
  }

  // ---------- view switch ----------

  function kvShowView(view) {
    document.querySelectorAll('.kv-tabs .kv-tab').forEach(function (t) { t.classList.toggle('on', t.getAttribute('data-view') === view); });
    var hb = $('kv-hist-btn');
    if (hb) hb.classList.toggle('on', view === 'history');
    var hero = $('hero');
    if (hero) hero.style.display = view === 'download' ? '' : 'none';
    var hist = $('kv-history');
    if (hist) hist.classList.toggle('on', view === 'history');
    if (view === 'history' && typeof window.kvRefreshHistory === 'function') window.kvRefreshHistory();
  }
  window.kvShowView = kvShowView;

  function addTabs(frames) {
    var bar = $('kv-toolbar');
    if (!bar) {
      if (frames > 0) requestAnimationFrame(function () { addTabs(frames - 1); });
      return;
    }
    if (bar.querySelector('.kv-tabs')) return;
    var tabs = el('div', 'kv-tabs');
    var tab = el('button', 'kv-tool kv-tab on');
    tab.type = 'button';
    tab.setAttribute('data-view', 'download');
    tab.appendChild(icon('download'));
    tab.appendChild(el('span', null, 'Скачать'));
    tab.addEventListener('click', function () { kvShowView('download'); });
    tabs.appendChild(tab);
    bar.insertBefore(tabs, bar.firstChild);
  }

  // ---------- media library ----------

  var libItems = [];
  var libLoaded = false;
  var libLoadPromise = null;
  var libSignature = null;
  var infoCache = {};
  var viewMode = 'cards';
  var filterType = 'all';
  var infoQueue = [];
  var infoActive = 0;
  var INFO_LIMIT = 3;
  var SEP = '  ·  ';

  function container() { return document.querySelector('#kv-sub-library .kv-lib'); }

  function emptyState(lines) {
    var box = el('div', 'kv-lib-empty');
    lines.forEach(function (t) { box.appendChild(el('p', null, t)); });
    return box;
  }

  function loadLibrary() {
    if (libLoadPromise) return libLoadPromise;
    var box = container();
    if (!app() || !box) return Promise.resolve();
    if (!libLoaded) {
      box.textContent = '';
      box.appendChild(emptyState(['Загрузка…']));
    }
    libLoadPromise = call('ListLibrary').then(function (items) {
      return Array.isArray(items) ? items : [];
    }, function (e) {
      // A backend that is away is not an empty folder.
      if (!libLoaded && e && e.kind === 'backend') return null;
      return libLoaded ? libItems : [];
    }).then(function (items) {
      if (items === null) {
        libLoadPromise = null;
        box.textContent = '';
        box.appendChild(emptyState(['Korvel не отвечает…', 'Список файлов появится, как только связь вернётся.']));
        return;
      }
      var sig = items.map(function (m) { return m.path + ':' + m.size_bytes; }).join('|');
      var changed = !libLoaded || sig !== libSignature;
      libItems = items;
      libSignature = sig;
      libLoaded = true;
      libLoadPromise = null;
      if (changed) render();
    });
    return libLoadPromise;
  }
  window.kvLoadLibrary = loadLibrary;

  function metaText(item) {
    var parts = [fmtBytes(item.size_bytes)];
    var info = infoCache[item.path];
    if (info) {
      parts.push(fmtDuration(info.duration));
      if (item.kind === 'video' && info.width && info.height) parts.push(info.width + '×' + info.height);
    }
    return parts.filter(Boolean).join(SEP);
  }

  function badgeText(item) { return item.kind === 'audio' ? 'АУДИО' : String(item.ext || '').toUpperCase(); }

  function placeholder(item) {
    var ph = el('div', 'kv-card-ph');
    ph.appendChild(icon(item.kind === 'audio' ? 'note' : 'film'));
    return ph;
  }

  function folderButton(cls, path, name) {
    var b = el('button', cls);
    b.type = 'button';
    b.title = 'Показать в папке';
    b.setAttribute('aria-label', 'Показать в папке: ' + name);
    b.appendChild(icon('folder'));
    b.addEventListener('click', function (ev) {
      ev.stopPropagation();
      call('RevealInFolder', path).catch(function () { /* silent */ });
    });
    return b;
  }

  // The whole card (or row) opens the file; for the keyboard and screen
  // readers that is a button of its own laid over it, beside the folder button.
  function openButton(item) {
    var b = el('button', 'kv-open');
    b.type = 'button';
    b.setAttribute('aria-label', 'Открыть «' + item.name + '» в системном плеере');
    return b;
  }

  function buildCard(item) {
    var card = el('div', 'kv-card');
    card.setAttribute('data-path', item.path);
    var thumb = el('div', 'kv-card-thumb');
    thumb.appendChild(placeholder(item));
    thumb.appendChild(el('span', 'kv-card-badge', badgeText(item)));
    thumb.appendChild(folderButton('kv-card-folder', item.path, item.name));
    var play = el('span', 'kv-card-play');
    play.appendChild(icon('play'));
    thumb.appendChild(play);
    card.appendChild(thumb);
    var body = el('div', 'kv-card-body');
    body.appendChild(el('div', 'kv-card-name', item.name));
    var meta = el('div', 'kv-card-meta', metaText(item));
    body.appendChild(meta);
    card.appendChild(body);
    card.appendChild(openButton(item));
    card.title = item.name;
    card.addEventListener('click', function () { openInSystem(item.path); });
    return { node: card, thumb: thumb, setMeta: function () { meta.textContent = metaText(item); } };
  }

  function buildRow(item) {
    var row = el('div', 'kv-row');
    row.setAttribute('data-path', item.path);
    var thumb = el('div', 'kv-row-thumb');
    thumb.appendChild(placeholder(item));
    row.appendChild(thumb);
    var body = el('div', 'kv-row-body');
    body.appendChild(el('div', 'kv-row-name', item.name));
    var meta = el('div', 'kv-row-meta');
    var setMeta = function () { meta.textContent = badgeText(item) + SEP + metaText(item); };
    setMeta();
    body.appendChild(meta);
    row.appendChild(body);
    row.appendChild(openButton(item));
    row.appendChild(folderButton('kv-row-folder', item.path, item.name));
    row.title = item.name;
    row.addEventListener('click', function () { openInSystem(item.path); });
    return { node: row, thumb: thumb, setMeta: setMeta };
  }

  function applyInfo(view, info) {
    if (info && info.thumb && !view.thumb.querySelector('img.kv-thumb-img')) {
      var img = el('img', 'kv-thumb-img');
      img.alt = '';
      img.src = info.thumb;
      var ph = view.thumb.querySelector('.kv-card-ph');
      if (ph) ph.parentNode.removeChild(ph);
      view.thumb.insertBefore(img, view.thumb.firstChild);
    }
    view.setMeta();
  }

  var renderGen = 0;

  function render() {
    infoQueue = [];
    var gen = ++renderGen;
    var box = container();
    if (!box) return;
    var items = libItems.filter(function (m) { return filterType === 'all' || m.kind === filterType; });
    box.className = 'kv-lib' + (viewMode === 'list' ? ' list' : '');
    box.textContent = '';
    if (!items.length) {
      box.appendChild(emptyState(['Здесь пока пусто.', 'Скачай что-нибудь на вкладке «Скачать» или открой свой файл.']));
      return;
    }
    items.forEach(function (item) {
      var view = viewMode === 'list' ? buildRow(item) : buildCard(item);
      box.appendChild(view.node);
      // Details that arrive after another render belong to cards no longer shown.
      queueInfo(item.path, function (info) { if (gen === renderGen) applyInfo(view, info); });
    });
  }

  function queueInfo(path, done) {
    if (infoCache[path]) { done(infoCache[path]); return; }
    if (!app()) return;
    infoQueue.push({ path: path, done: done });
    pumpInfo();
  }

  function pumpInfo() {
    while (infoActive < INFO_LIMIT && infoQueue.length) {
      var job = infoQueue.shift();
      infoActive++;
      (function (job) {
        call('MediaCardInfo', job.path).then(function (info) {
          if (info && typeof info === 'object') {
            infoCache[job.path] = info;
            job.done(info);
          }
        }, function () { /* placeholder stays; asked again at the next render */ }).then(function () {
          infoActive--;
          pumpInfo();
        });
      })(job);
    }
  }

  var ptoastTimer = null;
  function ptoast(text) {
    var t = $('kv-ptoast');
    if (!t) {
      t = el('div', 'kv-ptoast');
      t.id = 'kv-ptoast';
      t.setAttribute('role', 'status');
      document.body.appendChild(t);
    }
    t.textContent = text;
    t.classList.add('show');
    clearTimeout(ptoastTimer);
    ptoastTimer = setTimeout(function () { t.classList.remove('show'); }, 3000);
  }

  function openInSystem(path) {
    ptoast('Открываю в системном плеере…');
    call('OpenFile', path).catch(function () { ptoast('Не удалось открыть файл'); });
  }

  function toolGroup(cls, attr, defs, onPick) {
    var g = el('div', cls);
    defs.forEach(function (d, i) {
      var b = el('button', 'kv-pl-btn' + (i === 0 ? ' on' : ''), d.text || null);
      b.type = 'button';
      b.setAttribute(attr, d.value);
      if (d.icon) b.appendChild(icon(d.icon));
      if (d.title) { b.title = d.title; b.setAttribute('aria-label', d.title); }
      b.addEventListener('click', function () {
        g.querySelectorAll('.kv-pl-btn').forEach(function (x) { x.classList.toggle('on', x === b); });
        onPick(d.value);
      });
      g.appendChild(b);
    });
    return g;
  }

  function buildPanel(frames) {
    var panel = $('kv-sub-library');
    if (!panel) {
      if (frames > 0) requestAnimationFrame(function () { buildPanel(frames - 1); });
      return;
    }
    if (panel.dataset.built) return;
    panel.dataset.built = '1';
    var headRow = el('div', 'kv-lib-head');
    headRow.appendChild(el('p', 'kv-lib-hint', 'Скачанные файлы открываются в системном плеере Windows'));
    var tools = el('div', 'kv-pl-tools');
    tools.appendChild(toolGroup('kv-filter', 'data-f', [
      { value: 'all', text: 'Все' }, { value: 'video', text: 'Видео' }, { value: 'audio', text: 'Аудио' }
    ], function (v) { filterType = v; render(); }));
    tools.appendChild(toolGroup('kv-viewtoggle', 'data-v', [
      { value: 'cards', icon: 'grid', title: 'Карточки' }, { value: 'list', icon: 'list', title: 'Список' }
    ], function (v) { viewMode = v; render(); }));
    var open = el('button', 'kv-pl-open');
    open.type = 'button';
    open.title = 'Открыть свой файл';
    open.setAttribute('aria-label', 'Открыть свой файл');
    open.appendChild(icon('folder'));
    open.addEventListener('click', function () {
      call('OpenMediaFile').then(function (p) { return p; }, function () { return ''; }).then(function (p) { if (p) openInSystem(p); });
    });
    tools.appendChild(open);
    headRow.appendChild(tools);
    panel.appendChild(headRow);
    panel.appendChild(el('div', 'kv-lib'));

    setTimeout(function () {
      var tries = 100;
      (function wait() {
        if (app()) { loadLibrary(); return; }
        if (tries-- > 0) setTimeout(wait, 100);
      })();
    }, 250);
  }

  function init() {
    addTabs(100);
    buildPanel(150);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
