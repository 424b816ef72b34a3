// The history page: past downloads with their speed, and the sub-tab that
// holds the media library.
import { $, el } from './dom.js';
import { icon, SVG_NS } from './icons.js';
import { toast } from './toast.js';
import { app, call, on, whenApp, isLost, onBackendLost, onBackendBack } from './bridge.js';
import {
  LOST_TEXT,
  platformLabel,
  labelOf,
  fmtBytes,
  fmtDur,
  mbps,
  pad2,
  errText,
  errKind,
  describeError
} from './format.js';
import { offerUndo } from './undo.js';
import { confirmDialog } from './dialogs.js';
import { repeat } from './downloader.js';
import { loadLibrary } from './library.js';
import { onView } from './view.js';

const HIST_PAGE = 50;

let history = [];
let histShown = 0;
let histList = ''; // the list whose videos are shown ('' for every record)
let histLoaded = false;
let histSeq = 0;

function buildHistoryUI() {
  if ($('kv-history')) return;
  let sec = el('section', 'kv-history');
  sec.id = 'kv-history';
  let inner = el('div', 'kv-history-inner');
  let headRow = el('div', 'kv-hist-head');
  let titles = el('div', 'kv-hist-titles');
  titles.appendChild(el('h2', 'kv-hist-title', 'История'));
  titles.appendChild(el('p', 'kv-hist-lead', 'Загрузки и библиотека этого компьютера'));
  headRow.appendChild(titles);
  let subtabs = el('div', 'kv-subtabs');
  [
    ['downloads', 'История загрузок'],
    ['library', 'Библиотека видео']
  ].forEach(function (s, i) {
    let b = el('button', 'kv-subtab' + (i === 0 ? ' on' : ''), s[1]);
    b.type = 'button';
    b.setAttribute('data-sub', s[0]);
    b.addEventListener('click', function () {
      chooseSub(s[0]);
    });
    subtabs.appendChild(b);
  });
  headRow.appendChild(subtabs);
  inner.appendChild(headRow);

  let down = el('div', 'kv-sub-panel');
  down.id = 'kv-sub-downloads';
  let actions = el('div', 'kv-hist-actions');
  let clear = el('button', 'kv-btn kv-btn-ghost');
  clear.id = 'kv-hist-clear';
  clear.type = 'button';
  clear.appendChild(icon('bin'));
  clear.appendChild(el('span', null, 'Очистить всё'));
  clear.addEventListener('click', function () {
    if (!app()) return;
    confirmDialog('Очистить всю историю? Файлы на диске останутся.').then(function (yes) {
      if (!yes) return;
      call('ClearHistory').then(refreshHistory, function (e) {
        toast(errText(e));
      });
    });
  });
  actions.appendChild(listFilter());
  actions.appendChild(clear);
  down.appendChild(actions);
  let listEl = el('div', 'kv-hist-list');
  listEl.id = 'kv-hist-list';
  down.appendChild(listEl);
  inner.appendChild(down);

  let lib = el('div', 'kv-sub-panel');
  lib.id = 'kv-sub-library';
  lib.hidden = true;
  inner.appendChild(lib);

  sec.appendChild(inner);
  document.body.appendChild(sec);
}

// Records of a playlist or channel name it; the history can show one list's alone.
function listFilter() {
  let wrap = el('label', 'kv-hist-filter');
  wrap.id = 'kv-hist-filter';
  wrap.hidden = true;
  wrap.appendChild(el('span', null, 'Показать'));
  let sel = el('select');
  sel.id = 'kv-hist-filter-list';
  sel.addEventListener('change', function () {
    histList = sel.value;
    histShown = Math.min(HIST_PAGE, shownRecords().length);
    renderHistory();
  });
  wrap.appendChild(sel);
  return wrap;
}

function shownRecords() {
  if (!histList) return history;
  return history.filter(function (h) {
    return h.collection === histList;
  });
}

function syncListFilter() {
  let sel = $('kv-hist-filter-list');
  if (!sel) return;
  let lists = [];
  history.forEach(function (h) {
    if (h.collection && lists.indexOf(h.collection) < 0) lists.push(h.collection);
  });
  lists.sort(function (a, b) {
    return a.localeCompare(b, 'ru');
  });
  if (histList && lists.indexOf(histList) < 0) histList = '';
  sel.textContent = '';
  let all = el('option', null, 'Все загрузки');
  all.value = '';
  sel.appendChild(all);
  lists.forEach(function (name) {
    let o = el('option', null, 'Из списка «' + name + '»');
    o.value = name;
    sel.appendChild(o);
  });
  sel.value = histList;
  $('kv-hist-filter').hidden = lists.length === 0;
}

function chooseSub(sub) {
  document.querySelectorAll('#kv-history .kv-subtab').forEach(function (b) {
    b.classList.toggle('on', b.getAttribute('data-sub') === sub);
  });
  $('kv-sub-downloads').hidden = sub !== 'downloads';
  $('kv-sub-library').hidden = sub !== 'library';
  if (sub === 'downloads') refreshHistory();
  else loadLibrary();
}

// Reloads may overlap; only the answer to the newest request is shown. A
// backend that cannot be reached leaves the list as it was.
export function refreshHistory() {
  if (!app()) return Promise.resolve();
  let seq = ++histSeq;
  return call('ListHistory')
    .then(
      function (items) {
        return Array.isArray(items) ? items : [];
      },
      function (e) {
        return errKind(e) === 'backend' ? null : [];
      }
    )
    .then(function (items) {
      if (seq !== histSeq) return;
      if (items === null) {
        if (!histLoaded) renderHistory();
        return;
      }
      history = items;
      histLoaded = true;
      syncListFilter();
      histShown = Math.min(HIST_PAGE, shownRecords().length);
      renderHistory();
    });
}

// The history page is shown: its list is read again.
export function showHistory() {
  buildHistoryUI();
  return refreshHistory();
}

export function initHistory() {
  buildHistoryUI();
  onView(function (view) {
    if (view === 'history') showHistory();
  });
  // A job that ends leaves its record (a file, or a failure): the list is read again.
  whenApp(100, function () {
    on('dl:done', refreshHistory);
    on('dl:error', refreshHistory);
  });
  onBackendLost(function () {
    if (!histLoaded) renderHistory();
  });
  onBackendBack(function () {
    let hist = $('kv-history');
    if (hist && hist.classList.contains('on')) {
      if (!$('kv-sub-downloads').hidden) refreshHistory();
      else loadLibrary();
    } else if (!histLoaded) {
      refreshHistory();
    }
  });
}

function renderHistory() {
  let listEl = $('kv-hist-list');
  if (!listEl) return;
  $('kv-hist-clear').hidden = history.length === 0;
  listEl.textContent = '';
  if (!histLoaded && isLost()) {
    let away = el('div', 'kv-hist-empty kv-hist-lost');
    away.appendChild(el('b', null, LOST_TEXT));
    away.appendChild(el('span', null, 'История загрузок появится, как только связь вернётся.'));
    listEl.appendChild(away);
    return;
  }
  if (!histLoaded) return;
  if (!history.length) {
    listEl.appendChild(el('div', 'kv-hist-empty', 'Пока пусто. Скачанные файлы появятся здесь.'));
    return;
  }
  let records = shownRecords();
  for (let i = 0; i < histShown && i < records.length; i++) {
    let r = historyRow(records[i]);
    if (hiding[records[i].id]) r.hidden = true;
    listEl.appendChild(r);
  }
  let rest = records.length - histShown;
  if (rest > 0) {
    let more = el('button', 'kv-btn kv-hist-more', 'Показать ещё (' + rest + ')');
    more.type = 'button';
    more.addEventListener('click', function () {
      histShown = Math.min(histShown + HIST_PAGE, records.length);
      renderHistory();
    });
    listEl.appendChild(more);
  }
}

// The record leaves the list at once and from the database a few seconds
// later, unless "Вернуть" brings it back. The file itself is never touched.
const UNDO_MS = 6000;
const hiding = {};

function removeRow(h, row, fileStays) {
  hiding[h.id] = true;
  row.hidden = true;
  let next = row.nextElementSibling;
  if (next && next.querySelector) (next.querySelector('.kv-row-btn') || next).focus({ preventScroll: true });
  offerUndo(
    fileStays ? 'Запись удалена из истории. Файл остался на диске.' : 'Запись удалена из истории.',
    UNDO_MS,
    function () {
      call('DeleteHistoryItem', h.id).then(
        function () {
          delete hiding[h.id];
          refreshHistory();
        },
        function (e) {
          delete hiding[h.id];
          row.hidden = false;
          toast(errText(e));
        }
      );
    },
    function () {
      delete hiding[h.id];
      row.hidden = false;
      let again = document.querySelector('#kv-hist-list .kv-hist-item[data-id="' + CSS.escape(h.id || '') + '"]');
      if (again) {
        again.hidden = false;
        (again.querySelector('.kv-row-btn') || again).focus({ preventScroll: true });
      }
    }
  );
}

function sparklineSVG(samples) {
  if (!samples || samples.length < 2) return null;
  let max = Math.max.apply(null, samples) || 1;
  let n = samples.length;
  let pts = samples.map(function (v, i) {
    return ((i / (n - 1)) * 160).toFixed(1) + ',' + (28 - (v / max) * 24 - 2).toFixed(1);
  });
  let s = document.createElementNS(SVG_NS, 'svg');
  s.setAttribute('class', 'kv-spark');
  s.setAttribute('viewBox', '0 0 160 28');
  s.setAttribute('preserveAspectRatio', 'none');
  let area = document.createElementNS(SVG_NS, 'polygon');
  area.setAttribute('class', 'kv-spark-area');
  area.setAttribute('points', '0,28 ' + pts.join(' ') + ' 160,28');
  let line = document.createElementNS(SVG_NS, 'polyline');
  line.setAttribute('class', 'kv-spark-line');
  line.setAttribute('points', pts.join(' '));
  line.setAttribute('vector-effect', 'non-scaling-stroke');
  s.appendChild(area);
  s.appendChild(line);
  return s;
}

function timeLine(createdAt) {
  let d = new Date((createdAt || 0) * 1000);
  let date = d.toLocaleDateString('ru-RU', { day: '2-digit', month: '2-digit', year: 'numeric' });
  return date + ' · ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
}

function rowButton(text, cls, action) {
  let b = el('button', 'kv-row-btn' + (cls ? ' ' + cls : ''), text);
  b.type = 'button';
  b.addEventListener('click', function () {
    if (app()) action();
  });
  return b;
}

// One history row, built node by node: titles and links come from outside.
function historyRow(h) {
  let failed = h.status !== 'done';
  let missing = !failed && !h.exists;
  let row = el('div', 'kv-hist-item' + (failed || missing ? ' dim' : ''));
  row.setAttribute('data-id', h.id || '');

  let thumb = el('div', 'kv-hist-thumb');
  if (h.thumbnail) {
    let img = el('img');
    img.loading = 'lazy';
    img.alt = '';
    img.onerror = function () {
      if (img.parentNode) img.parentNode.removeChild(img);
    };
    img.src = h.thumbnail;
    thumb.appendChild(img);
  }
  row.appendChild(thumb);

  let main = el('div', 'kv-hist-main');
  let name = h.title || h.filename || h.url || '';
  let nameEl = el('div', 'kv-hist-name', name);
  nameEl.title = name; // long titles show in full under the pointer
  main.appendChild(nameEl);
  main.appendChild(
    el(
      'div',
      'kv-hist-sub',
      [
        platformLabel(h.platform),
        h.collection ? 'из «' + h.collection + '»' : '',
        labelOf(h.format_id) || h.format_id,
        fmtBytes(h.size_bytes)
      ]
        .filter(Boolean)
        .join(' · ')
    )
  );
  let time = el('div', 'kv-hist-time', timeLine(h.created_at));
  if (failed) {
    time.appendChild(document.createTextNode(' · '));
    time.appendChild(el('span', 'kv-err', 'ошибка'));
  }
  main.appendChild(time);
  if (missing) main.appendChild(el('div', 'kv-hist-missing', 'Файла нет в папке — удалён или перемещён'));
  if (failed)
    main.appendChild(
      el(
        'div',
        'kv-hist-why',
        h.error ? describeError(h.error, h.error_kind || '', h.error_status).sentence : 'Загрузка не удалась.'
      )
    );

  if (!failed && (h.duration_ms || h.avg_speed_bps)) {
    let metrics = el('div', 'kv-hist-metrics');
    if (h.duration_ms) {
      let c1 = el('span', 'kv-chip', 'за ');
      c1.appendChild(el('b', null, fmtDur(h.duration_ms)));
      metrics.appendChild(c1);
    }
    if (h.avg_speed_bps) {
      let c2 = el('span', 'kv-chip fast');
      c2.appendChild(el('b', null, mbps(h.avg_speed_bps)));
      metrics.appendChild(c2);
    }
    if (h.peak_speed_bps) {
      let c3 = el('span', 'kv-chip', 'пик ');
      c3.appendChild(el('b', null, mbps(h.peak_speed_bps)));
      metrics.appendChild(c3);
    }
    let spark = sparklineSVG(h.speed_samples);
    if (spark) metrics.appendChild(spark);
    main.appendChild(metrics);
  }

  let bar = el('div', 'kv-hist-bar');
  if (failed)
    bar.appendChild(
      rowButton('Повторить', 'accent', function () {
        repeat(h);
      })
    );
  else if (missing)
    bar.appendChild(
      rowButton('Скачать заново', 'accent', function () {
        repeat(h);
      })
    );
  else {
    bar.appendChild(
      rowButton('Открыть', '', function () {
        call('OpenFile', h.filepath).catch(function (e) {
          toast('Файл не найден: ' + errText(e));
        });
      })
    );
    bar.appendChild(
      rowButton('Открыть папку', '', function () {
        call('RevealInFolder', h.filepath).catch(function () {
          toast('Файл не найден');
        });
      })
    );
    bar.appendChild(
      rowButton('Ещё раз', '', function () {
        repeat(h);
      })
    );
  }
  bar.appendChild(el('span', 'kv-spacer'));
  bar.appendChild(
    rowButton('Удалить', 'kv-del', function () {
      removeRow(h, row, !failed && !missing);
    })
  );
  main.appendChild(bar);
  row.appendChild(main);
  return row;
}
