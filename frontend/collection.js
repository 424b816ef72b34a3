// The collection view: the videos of a playlist or channel, a checkbox each,
// one quality for all, and what became of the chosen ones. Each chosen video
// joins the downloads list (its limit, pause and resume apply) and is
// probed when its turn comes.
import { $, el, watchOverflow } from './dom.js';
import { call, on } from './bridge.js';
import {
  fmtDuration,
  platformLabel,
  describeError,
  errText,
  errKind,
  errStatus,
  detailsBox,
  labelOf,
  videoFormats,
  audioFormats
} from './format.js';
import { setStep } from './page.js';
import { toast } from './toast.js';

const QUALITY_TEXT = {
  v2160: 'Лучшее до 2160p (4K)',
  v1440: 'Лучшее до 1440p',
  v1080: 'Лучшее до 1080p',
  v720: 'Лучшее до 720p',
  v480: 'Лучшее до 480p',
  v360: 'Лучшее до 360p'
};

let shown = null; // the collection record on screen
let listing = false; // its first page is shown while the rest of the list is asked for
let run = null; // the download of its chosen videos: { jobs: {id: item}, total, done, existed, failed, stopped, errors }
let finals = {}; // final events that came before the start call answered, by job id

function boxes() {
  return Array.prototype.slice.call(document.querySelectorAll('#kv-coll-list input[type=checkbox]'));
}
function chosenPlaces() {
  return boxes()
    .filter((b) => b.checked)
    .map((b) => Number(b.getAttribute('data-place')));
}

function syncGo() {
  let go = $('kv-coll-go');
  if (!go) return;
  let n = chosenPlaces().length;
  go.textContent = 'Скачать выбранные (' + n + ')';
  go.disabled = n === 0 || listing || !!(run && !run.over);
}

function itemRow(item, place, count) {
  let li = el('li', 'kv-coll-item');
  let label = el('label', 'kv-coll-label');
  let box = el('input');
  box.type = 'checkbox';
  box.checked = true;
  box.setAttribute('data-place', String(place));
  box.addEventListener('change', syncGo);
  label.appendChild(box);
  let thumb = el('span', 'kv-coll-thumb');
  if (item.thumbnail) {
    let img = el('img');
    img.alt = '';
    img.loading = 'lazy';
    img.onerror = function () {
      img.remove();
    };
    img.src = item.thumbnail;
    thumb.appendChild(img);
  }
  label.appendChild(thumb);
  let width = Math.max(2, String(count).length);
  let num = String(place);
  while (num.length < width) num = '0' + num;
  label.appendChild(el('span', 'kv-coll-num', num));
  let title = el('span', 'kv-coll-title', item.title || '');
  title.title = item.title || '';
  label.appendChild(title);
  label.appendChild(el('span', 'kv-coll-dur', fmtDuration(item.duration)));
  li.appendChild(label);
  li.appendChild(el('span', 'kv-coll-state'));
  li.setAttribute('data-place', String(place));
  return li;
}

function qualityPicker() {
  let wrap = el('label', 'kv-coll-quality');
  wrap.appendChild(el('span', null, 'Качество для всех'));
  let sel = el('select');
  sel.id = 'kv-coll-quality';
  videoFormats()
    .concat(audioFormats())
    .forEach((id) => {
      let o = el('option', null, QUALITY_TEXT[id] || labelOf(id));
      o.value = id;
      if (id === 'v1080') o.selected = true;
      sel.appendChild(o);
    });
  wrap.appendChild(sel);
  return wrap;
}

function toolButton(text, id, fn) {
  let b = el('button', 'kv-coll-tool', text);
  b.type = 'button';
  b.id = id;
  b.addEventListener('click', fn);
  return b;
}

// Shows a listed collection in place of the quality step.
export function showCollection(res) {
  shown = Object.assign({}, res || {});
  if (!Array.isArray(shown.items)) shown.items = [];
  run = null;
  finals = {};
  let box = $('kv-collection');
  box.textContent = '';
  let items = Array.isArray(shown.items) ? shown.items : [];

  let head = el('div', 'kv-coll-head');
  let back = el('button', 'dl-edit kv-coll-back', 'Другая ссылка');
  back.type = 'button';
  back.addEventListener('click', backToLink);
  let heading = el('div', 'kv-coll-heading');
  heading.appendChild(el('div', 'dl-preview-src', platformLabel(shown.platform) + ' · список'));
  let h = el('h2', 'kv-coll-name', shown.title || 'Список видео');
  h.id = 'kv-coll-name';
  heading.appendChild(h);
  let count = el('div', 'kv-coll-count');
  count.id = 'kv-coll-count';
  heading.appendChild(count);
  head.appendChild(heading);
  head.appendChild(back);
  box.appendChild(head);

  let bar = el('div', 'kv-coll-bar');
  bar.appendChild(
    toolButton('Выбрать все', 'kv-coll-all', () => {
      boxes().forEach((b) => {
        b.checked = true;
      });
      syncGo();
    })
  );
  bar.appendChild(
    toolButton('Снять все', 'kv-coll-none', () => {
      boxes().forEach((b) => {
        b.checked = false;
      });
      syncGo();
    })
  );
  bar.appendChild(qualityPicker());
  box.appendChild(bar);

  let list = el('ul', 'kv-coll-list kv-scroll');
  list.id = 'kv-coll-list';
  list.setAttribute('aria-labelledby', 'kv-coll-name');
  box.appendChild(list);
  fillList(items);
  watchOverflow(list);

  let note = el(
    'p',
    'dl-note kv-coll-note',
    'Каждое видео скачается в лучшем качестве не выше выбранного, в папку «' +
      (shown.title || 'Список') +
      '» в папке загрузок.'
  );
  box.appendChild(note);
  let summary = el('div', 'kv-coll-summary');
  summary.id = 'kv-coll-summary';
  summary.setAttribute('role', 'status');
  summary.hidden = true;
  box.appendChild(summary);

  let go = el('button', 'dl-go-final kv-coll-go');
  go.type = 'button';
  go.id = 'kv-coll-go';
  go.addEventListener('click', startChosen);
  box.appendChild(go);
  listing = !!shown.partial;
  showCount();
  syncGo();
  setStep('collection');
  let first = $('kv-coll-all');
  if (first && !document.querySelector('.kv-dialog-back')) first.focus({ preventScroll: true });
  if (listing) listRest(shown);
}

function showCount() {
  let c = $('kv-coll-count');
  if (!c || !shown) return;
  let n = shown.items.length;
  c.textContent = listing
    ? (shown.total > n ? shown.total : 'больше ' + n) + ' видео · список загружается…'
    : n + ' видео';
}

// The rows of the list; a video keeps its checkbox when the list is filled again.
function fillList(items) {
  let list = $('kv-coll-list');
  let off = {};
  boxes().forEach((b) => {
    if (!b.checked) off[b.getAttribute('data-url')] = true;
  });
  list.textContent = '';
  items.forEach((item, i) => {
    let row = itemRow(item, i + 1, items.length);
    let box = row.querySelector('input');
    box.setAttribute('data-url', item.url || '');
    if (off[item.url || '']) box.checked = false;
    list.appendChild(row);
  });
}

// A long list comes with its first page; the whole list follows from
// ListCollection. Until then nothing is downloaded, so the places stay the list's own.
function listRest(rec) {
  call('ListCollection', rec.url).then(
    (whole) => {
      if (shown !== rec) return;
      listing = false;
      let items = whole && Array.isArray(whole.items) ? whole.items : [];
      if (items.length >= rec.items.length) {
        shown = Object.assign({}, whole, { items: items });
        fillList(items);
      } else {
        shown = Object.assign({}, rec, { partial: false });
      }
      showCount();
      syncGo();
    },
    (e) => {
      if (shown !== rec) return;
      // The videos already listed can still be downloaded.
      listing = false;
      shown = Object.assign({}, rec, { partial: false });
      showCount();
      syncGo();
      toast('Не весь список загрузился: ' + describeError(errText(e), errKind(e), errStatus(e)).sentence);
    }
  );
}

function backToLink() {
  shown = null;
  listing = false;
  run = null;
  let u = $('dl-url');
  u.value = '';
  u.dispatchEvent(new Event('input'));
  setStep('url');
  u.focus();
}

function rowOf(place) {
  return document.querySelector('#kv-coll-list li[data-place="' + place + '"]');
}
function markRow(place, state, text) {
  let li = rowOf(place);
  if (!li) return;
  li.setAttribute('data-state', state);
  li.querySelector('.kv-coll-state').textContent = text;
}

function startChosen() {
  let places = chosenPlaces();
  if (!shown || places.length === 0) return;
  initCollection();
  let fmt = $('kv-coll-quality').value;
  run = { jobs: {}, total: places.length, done: 0, existed: 0, failed: 0, stopped: 0, errors: [], over: false };
  finals = {};
  syncGo();
  places.forEach((p) => markRow(p, 'queued', 'в очереди'));
  showSummary();
  let mine = run;
  call('StartCollection', shown, places, fmt).then(
    (res) => {
      if (mine !== run) return;
      let note = document.querySelector('.kv-coll-note');
      if (note && res.folder) note.textContent = 'Папка: ' + res.folder;
      (res.items || []).forEach((it) => {
        if (it.state === 'exists') {
          run.existed++;
          markRow(it.place, 'exists', 'уже было');
        } else if (it.state === 'failed') {
          run.failed++;
          run.errors.push({
            title: it.title,
            error: it.error || '',
            kind: it.error_kind || '',
            status: it.error_status
          });
          markRow(it.place, 'failed', 'ошибка');
        } else {
          run.jobs[it.id] = it;
          if (finals[it.id]) settle(finals[it.id][0], finals[it.id][1]);
        }
      });
      finals = {};
      showSummary();
    },
    (e) => {
      if (mine !== run) return;
      run = null;
      boxes().forEach((b) => markRow(b.getAttribute('data-place'), '', ''));
      syncGo();
      let desc = describeError(errText(e), errKind(e), errStatus(e));
      toast(desc.sentence);
      let s = $('kv-coll-summary');
      s.hidden = true;
    }
  );
}

function settle(name, p) {
  let it = run && run.jobs[p.id];
  if (!it || it.settled) return;
  it.settled = true;
  if (name === 'dl:done') {
    run.done++;
    markRow(it.place, 'done', 'готово');
  } else if (name === 'dl:canceled') {
    run.stopped++;
    markRow(it.place, 'stopped', 'отменено');
  } else {
    run.failed++;
    run.errors.push({ title: it.title, error: p.error || '', kind: p.kind || '', status: p.status });
    markRow(it.place, 'failed', 'ошибка');
  }
  showSummary();
}

function onFinal(name, p) {
  if (!run || !p || !p.id) return;
  if (run.jobs[p.id]) settle(name, p);
  else finals[p.id] = [name, p]; // the start call has not answered yet
}

function showSummary() {
  let s = $('kv-coll-summary');
  if (!s || !run) return;
  let ended = run.done + run.existed + run.failed + run.stopped;
  run.over = ended >= run.total && Object.keys(run.jobs).length + run.existed + run.failed >= run.total;
  let parts = ['Скачано ' + run.done + ' из ' + run.total];
  if (run.existed) parts.push(run.existed + ' уже было');
  if (run.failed) parts.push(run.failed + ' с ошибкой');
  if (run.stopped) parts.push(run.stopped + ' отменено');
  s.textContent = '';
  s.hidden = false;
  s.classList.toggle('over', run.over);
  let line = el('span', 'kv-coll-summary-text', parts.join(' · ') + (run.over ? '' : '…'));
  s.appendChild(line);
  if (run.failed && run.errors.length) {
    let detail = run.errors
      .map(
        (e) =>
          (e.title ? e.title + ': ' : '') +
          describeError(e.error, e.kind, e.status).sentence +
          (e.error ? ' (' + e.error + ')' : '')
      )
      .join('\n');
    let d = detailsBox(detail);
    if (d) {
      s.appendChild(document.createTextNode(' — '));
      s.appendChild(d);
    }
  }
  syncGo();
}

let subscribed = false;
// Subscribes to the job events once the runtime is there.
export function initCollection() {
  if (subscribed) return;
  subscribed = ['dl:done', 'dl:error', 'dl:canceled'].every((name) => on(name, (p) => onFinal(name, p)));
}
