// The media library: the download folder's files as cards or rows, with
// previews asked three at a time. Playback is always handed to the system's player.
import { $, el } from './dom.js';
import { icon } from './icons.js';
import { toast } from './toast.js';
import { app, call, whenApp } from './bridge.js';
import { fmtDuration, fmtBytes } from './format.js';
import { onWindows } from './system.js';
import { askConversion } from './convert.js';
import { convertFile } from './downloader.js';

let libItems = [];
let libLoaded = false;
let libLoadPromise = null;
let libSignature = null;
// Card details by path, size and modification time: a file replaced under
// the same name is another file and is asked about again.
let infoCache = {};
let viewMode = 'cards';
let filterType = 'all';
let infoQueue = [];
let infoActive = 0;
let INFO_LIMIT = 3;
let SEP = '  ·  ';

function container() {
  return document.querySelector('#kv-sub-library .kv-lib');
}

function emptyState(lines) {
  let box = el('div', 'kv-lib-empty');
  lines.forEach(function (t) {
    box.appendChild(el('p', null, t));
  });
  return box;
}

export function loadLibrary() {
  if (libLoadPromise) return libLoadPromise;
  let box = container();
  if (!app() || !box) return Promise.resolve();
  if (!libLoaded) {
    box.textContent = '';
    box.appendChild(emptyState(['Загрузка…']));
  }
  libLoadPromise = call('ListLibrary')
    .then(
      function (items) {
        return Array.isArray(items) ? items : [];
      },
      function (e) {
        // A backend that is away is not an empty folder.
        if (!libLoaded && e && e.kind === 'backend') return null;
        return libLoaded ? libItems : [];
      }
    )
    .then(function (items) {
      if (items === null) {
        libLoadPromise = null;
        box.textContent = '';
        box.appendChild(emptyState(['Korvel не отвечает…', 'Список файлов появится, как только связь вернётся.']));
        return;
      }
      let sig = items.map(infoKey).join('//');
      let changed = !libLoaded || sig !== libSignature;
      libItems = items;
      libSignature = sig;
      libLoaded = true;
      libLoadPromise = null;
      if (changed) render();
    });
  return libLoadPromise;
}

function infoKey(item) {
  return item.path + '|' + item.size_bytes + '|' + item.mod_time;
}

function metaText(item) {
  let parts = [fmtBytes(item.size_bytes)];
  let info = infoCache[infoKey(item)];
  if (info) {
    // A song's author from its own tags comes first.
    if (item.kind === 'audio' && info.artist) parts.unshift(info.artist);
    parts.push(fmtDuration(info.duration));
    if (item.kind === 'video' && info.width && info.height) parts.push(info.width + '×' + info.height);
  }
  return parts.filter(Boolean).join(SEP);
}

function badgeText(item) {
  return item.kind === 'audio' ? 'АУДИО' : String(item.ext || '').toUpperCase();
}

function placeholder(item) {
  let ph = el('div', 'kv-card-ph');
  ph.appendChild(icon(item.kind === 'audio' ? 'note' : 'film'));
  return ph;
}

function folderButton(cls, path, name) {
  let b = el('button', cls);
  b.type = 'button';
  b.title = 'Показать в папке';
  b.setAttribute('aria-label', 'Показать в папке: ' + name);
  b.appendChild(icon('folder'));
  b.addEventListener('click', function (ev) {
    ev.stopPropagation();
    call('RevealInFolder', path).catch(function () {
      /* silent */
    });
  });
  return b;
}

// "Конвертировать": a lower quality (below the file's own height, when its
// details tell it) or an MP3, made from this file.
function convertButton(cls, item) {
  let b = el('button', cls);
  b.type = 'button';
  b.title = 'Конвертировать';
  b.setAttribute('aria-label', 'Конвертировать: ' + item.name);
  b.appendChild(icon('convert'));
  b.addEventListener('click', function (ev) {
    ev.stopPropagation();
    let info = infoCache[infoKey(item)];
    let audio = item.kind === 'audio';
    askConversion(item.name, audio || !info ? 0 : info.height || 0, audio, function (fmt) {
      convertFile({ path: item.path, title: item.name.replace(/\.[^.]+$/, '') }, fmt);
    });
  });
  return b;
}

// The whole card (or row) opens the file; for the keyboard and screen
// readers that is a button of its own laid over it, beside the folder button.
function openButton(item) {
  let b = el('button', 'kv-open');
  b.type = 'button';
  b.setAttribute('aria-label', 'Открыть «' + item.name + '» в системном плеере');
  return b;
}

function buildCard(item) {
  let card = el('div', 'kv-card');
  card.setAttribute('data-path', item.path);
  let thumb = el('div', 'kv-card-thumb');
  thumb.appendChild(placeholder(item));
  thumb.appendChild(el('span', 'kv-card-badge', badgeText(item)));
  thumb.appendChild(folderButton('kv-card-folder', item.path, item.name));
  thumb.appendChild(convertButton('kv-card-convert', item));
  let play = el('span', 'kv-card-play');
  play.appendChild(icon('play'));
  thumb.appendChild(play);
  card.appendChild(thumb);
  let body = el('div', 'kv-card-body');
  let name = el('div', 'kv-card-name', item.name);
  body.appendChild(name);
  let meta = el('div', 'kv-card-meta', metaText(item));
  body.appendChild(meta);
  card.appendChild(body);
  card.appendChild(openButton(item));
  card.title = item.name;
  card.addEventListener('click', function () {
    openInSystem(item.path);
  });
  return {
    node: card,
    thumb: thumb,
    name: name,
    item: item,
    setMeta: function () {
      meta.textContent = metaText(item);
    }
  };
}

function buildRow(item) {
  let row = el('div', 'kv-row');
  row.setAttribute('data-path', item.path);
  let thumb = el('div', 'kv-row-thumb');
  thumb.appendChild(placeholder(item));
  row.appendChild(thumb);
  let body = el('div', 'kv-row-body');
  let name = el('div', 'kv-row-name', item.name);
  body.appendChild(name);
  let meta = el('div', 'kv-row-meta');
  let setMeta = function () {
    meta.textContent = badgeText(item) + SEP + metaText(item);
  };
  setMeta();
  body.appendChild(meta);
  row.appendChild(body);
  row.appendChild(openButton(item));
  row.appendChild(convertButton('kv-row-convert', item));
  row.appendChild(folderButton('kv-row-folder', item.path, item.name));
  row.title = item.name;
  row.addEventListener('click', function () {
    openInSystem(item.path);
  });
  return { node: row, thumb: thumb, name: name, item: item, setMeta: setMeta };
}

function applyInfo(view, info) {
  if (info && info.thumb && !view.thumb.querySelector('img.kv-thumb-img')) {
    let img = el('img', 'kv-thumb-img');
    img.alt = '';
    img.src = info.thumb;
    let ph = view.thumb.querySelector('.kv-card-ph');
    if (ph) ph.parentNode.removeChild(ph);
    view.thumb.insertBefore(img, view.thumb.firstChild);
  }
  // A song shows the title of its tags rather than its file name.
  if (info && info.title && view.item && view.item.kind === 'audio' && view.name) {
    view.name.textContent = info.title;
    view.name.classList.add('kv-tagged');
  }
  view.setMeta();
}

let renderGen = 0;

function render() {
  infoQueue = [];
  let gen = ++renderGen;
  let box = container();
  if (!box) return;
  let items = libItems.filter(function (m) {
    return filterType === 'all' || m.kind === filterType;
  });
  box.className = 'kv-lib' + (viewMode === 'list' ? ' list' : '');
  box.textContent = '';
  if (!items.length) {
    box.appendChild(emptyState(['Здесь пока пусто.', 'Скачай что-нибудь на вкладке «Скачать» или открой свой файл.']));
    return;
  }
  items.forEach(function (item) {
    let view = viewMode === 'list' ? buildRow(item) : buildCard(item);
    box.appendChild(view.node);
    // Details that arrive after another render belong to cards no longer shown.
    queueInfo(item, function (info) {
      if (gen === renderGen) applyInfo(view, info);
    });
  });
}

function queueInfo(item, done) {
  let key = infoKey(item);
  if (infoCache[key]) {
    done(infoCache[key]);
    return;
  }
  if (!app()) return;
  infoQueue.push({ path: item.path, key: key, done: done });
  pumpInfo();
}

function pumpInfo() {
  while (infoActive < INFO_LIMIT && infoQueue.length) {
    let job = infoQueue.shift();
    infoActive++;
    (function (job) {
      call('MediaCardInfo', job.path)
        .then(
          function (info) {
            if (info && typeof info === 'object') {
              infoCache[job.key] = info;
              job.done(info);
            }
          },
          function () {
            /* placeholder stays; asked again at the next render */
          }
        )
        .then(function () {
          infoActive--;
          pumpInfo();
        });
    })(job);
  }
}

function openInSystem(path) {
  toast('Открываю в системном плеере…', 3000);
  call('OpenFile', path).catch(function () {
    toast('Не удалось открыть файл', 3000);
  });
}

function toolGroup(cls, attr, defs, onPick) {
  let g = el('div', cls);
  defs.forEach(function (d, i) {
    let b = el('button', 'kv-pl-btn' + (i === 0 ? ' on' : ''), d.text || null);
    b.type = 'button';
    b.setAttribute(attr, d.value);
    if (d.icon) b.appendChild(icon(d.icon));
    if (d.title) {
      b.title = d.title;
      b.setAttribute('aria-label', d.title);
    }
    b.addEventListener('click', function () {
      g.querySelectorAll('.kv-pl-btn').forEach(function (x) {
        x.classList.toggle('on', x === b);
      });
      onPick(d.value);
    });
    g.appendChild(b);
  });
  return g;
}

// The library sub-tab of the history page (built by history.js first).
export function initLibrary() {
  let panel = $('kv-sub-library');
  if (!panel || panel.dataset.built) return;
  panel.dataset.built = '1';
  let headRow = el('div', 'kv-lib-head');
  headRow.appendChild(
    el('p', 'kv-lib-hint', 'Скачанные файлы открываются в системном плеере' + (onWindows() ? ' Windows' : ''))
  );
  let tools = el('div', 'kv-pl-tools');
  tools.appendChild(
    toolGroup(
      'kv-filter',
      'data-f',
      [
        { value: 'all', text: 'Все' },
        { value: 'video', text: 'Видео' },
        { value: 'audio', text: 'Аудио' }
      ],
      function (v) {
        filterType = v;
        render();
      }
    )
  );
  tools.appendChild(
    toolGroup(
      'kv-viewtoggle',
      'data-v',
      [
        { value: 'cards', icon: 'grid', title: 'Карточки' },
        { value: 'list', icon: 'list', title: 'Список' }
      ],
      function (v) {
        viewMode = v;
        render();
      }
    )
  );
  let open = el('button', 'kv-pl-open');
  open.type = 'button';
  open.title = 'Открыть свой файл';
  open.setAttribute('aria-label', 'Открыть свой файл');
  open.appendChild(icon('folder'));
  open.addEventListener('click', function () {
    call('OpenMediaFile')
      .then(
        function (p) {
          return p;
        },
        function () {
          return '';
        }
      )
      .then(function (p) {
        if (p) openInSystem(p);
      });
  });
  tools.appendChild(open);
  headRow.appendChild(tools);
  panel.appendChild(headRow);
  panel.appendChild(el('div', 'kv-lib'));

  // Filled shortly after start, so the sub-tab is ready before it is first opened.
  setTimeout(function () {
    whenApp(100, loadLibrary);
  }, 250);
}
