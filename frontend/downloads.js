// The downloads list: every job that is running, waiting its turn, paused or
// interrupted, with its buttons, and the setting of how many run at once.
// The backend keeps the list; the page shows what "dl:list" last said and
// fills in progress and speed from "dl:state".
import { $, el, watchOverflow } from './dom.js';
import { icon } from './icons.js';
import { toast } from './toast.js';
import { call, on, whenApp, onBackendBack } from './bridge.js';
import { labelOf, mbps, errText, errKind, errStatus, describeError } from './format.js';
import { formDialog, addField, confirmDialog, dialogOpen } from './dialogs.js';
import { watchJob, followedJob, showListState } from './downloader.js';

const STATE_TEXT = { queued: 'В очереди', paused: 'Пауза', interrupted: 'Прервана' };
const MAX_CHOICES = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10];

let entries = [];
let maxParallel = 3;
let wrap = null;
let toldInterrupted = false;

function byId(id) {
  return entries.find((e) => e.id === id) || null;
}
function clampPct(v) {
  return Math.max(0, Math.min(100, Math.round(Number(v) || 0)));
}
function titleOf(e) {
  return e.title || e.url || 'Без названия';
}

// ---------- the toolbar button and its panel ----------

export function addDownloadsButton(bar) {
  wrap = el('div', 'kv-dls-wrap');
  const btn = el('button', 'kv-tool kv-dls-btn');
  btn.id = 'kv-dls-btn';
  btn.type = 'button';
  btn.title = 'Загрузки, которые идут, ждут или стоят на паузе';
  btn.setAttribute('aria-expanded', 'false');
  btn.setAttribute('aria-controls', 'kv-dls');
  btn.appendChild(icon('layers'));
  btn.appendChild(el('span', null, 'Загрузки'));
  const count = el('span', 'kv-dls-count');
  count.id = 'kv-dls-count';
  count.hidden = true;
  btn.appendChild(count);
  btn.addEventListener('click', () => setOpen(!wrap.classList.contains('open')));

  const panel = el('div', 'kv-dls kv-scroll');
  panel.id = 'kv-dls';
  panel.setAttribute('role', 'region');
  panel.setAttribute('aria-label', 'Загрузки');
  const head = el('div', 'kv-dls-head');
  head.appendChild(el('h2', 'kv-dls-title', 'Загрузки'));
  const limit = el('button', 'kv-dls-limit');
  limit.id = 'kv-dls-limit';
  limit.type = 'button';
  limit.title = 'Сколько загрузок идут одновременно';
  limit.addEventListener('click', () => {
    setOpen(false);
    showParallelSetting();
  });
  head.appendChild(limit);
  panel.appendChild(head);
  const list = el('div', 'kv-dls-list');
  list.id = 'kv-dls-list';
  panel.appendChild(list);

  wrap.appendChild(btn);
  wrap.appendChild(panel);
  bar.appendChild(wrap);
  watchOverflow(panel);
  document.addEventListener('click', (ev) => {
    if (wrap.classList.contains('open') && !wrap.contains(ev.target) && !ev.target.closest('.kv-dialog-back'))
      setOpen(false);
  });
  // Escape closes the open panel wherever the focus is (an open dialog takes
  // it first); the focus goes back to the button only when it was inside.
  document.addEventListener(
    'keydown',
    (ev) => {
      if (ev.key !== 'Escape' || !wrap.classList.contains('open') || ev.defaultPrevented || dialogOpen()) return;
      ev.stopImmediatePropagation();
      ev.preventDefault();
      setOpen(false, wrap.contains(document.activeElement));
    },
    true
  );
  render();
}

function setOpen(open, refocus) {
  if (!wrap) return;
  const btn = $('kv-dls-btn');
  wrap.classList.toggle('open', open);
  btn.classList.toggle('on', open);
  btn.setAttribute('aria-expanded', String(open));
  if (!open && refocus) btn.focus();
}

// ---------- rendering ----------

function actionButton(text, cls, action) {
  const b = el('button', 'kv-row-btn' + (cls ? ' ' + cls : ''), text);
  b.type = 'button';
  b.addEventListener('click', (ev) => {
    ev.stopPropagation();
    b.disabled = true;
    Promise.resolve(action()).then(
      () => {
        b.disabled = false;
      },
      () => {
        b.disabled = false;
      }
    );
  });
  return b;
}

function failed(what) {
  return (e) => toast(what + ': ' + describeError(errText(e), errKind(e), errStatus(e)).sentence);
}

function pause(e) {
  return call('PauseDownload', e.id).catch(failed('Не удалось поставить на паузу'));
}
function resume(e) {
  return call('ResumeDownload', e.id).catch(failed('Не удалось продолжить'));
}
// A job that has been running for a while asks before its bytes are thrown away.
const ASK_AFTER_MS = 5000;
const activeSince = {};
function noteActive(e) {
  if (e.state === 'active') {
    if (!activeSince[e.id]) activeSince[e.id] = { at: Date.now(), pct: clampPct(e.progress) };
  } else {
    delete activeSince[e.id];
  }
}
function worthAsking(e) {
  const s = activeSince[e.id];
  return !!s && (s.pct > 0 || Date.now() - s.at >= ASK_AFTER_MS);
}
function cancel(e) {
  const ask = worthAsking(e)
    ? confirmDialog(
        'Отменить загрузку «' + titleOf(e) + '»? Уже скачанная часть (' + clampPct(e.progress) + '%) будет удалена.'
      )
    : Promise.resolve(true);
  return ask.then((yes) => {
    if (!yes) return null;
    return call('CancelDownload', e.id).catch(failed('Не удалось отменить'));
  });
}
function remove(e) {
  return confirmDialog('Удалить загрузку «' + titleOf(e) + '»? Уже скачанная часть будет удалена.').then((yes) => {
    if (!yes) return null;
    return call('RemoveDownload', e.id).catch(failed('Не удалось удалить'));
  });
}

// "MP4 · 720p · 45% · 3.2 МБ/с", or the state instead of the speed.
function subLine(e) {
  const parts = [labelOf(e.format_id) || e.format_id || ''];
  if (e.state === 'queued') parts.push(STATE_TEXT.queued);
  else {
    if (e.state !== 'active') parts.push(STATE_TEXT[e.state] || '');
    parts.push(clampPct(e.progress) + '%');
    if (e.state === 'active') {
      if (e.status === 'retrying') parts.push('Нет связи — повторяем…');
      else parts.push(e.status === 'muxing' ? 'собираем файл' : e.speed_bps ? mbps(e.speed_bps) : '— МБ/с');
    }
  }
  return parts.filter(Boolean).join(' · ');
}

function row(e) {
  const item = el('div', 'kv-dl-item');
  item.setAttribute('data-id', e.id);
  item.setAttribute('data-state', e.state || '');
  const thumb = el('div', 'kv-dl-thumb');
  if (e.thumbnail) {
    const img = el('img');
    img.alt = '';
    img.loading = 'lazy';
    img.onerror = () => {
      if (img.parentNode) img.parentNode.removeChild(img);
    };
    img.src = e.thumbnail;
    thumb.appendChild(img);
  }
  item.appendChild(thumb);
  const main = el('div', 'kv-dl-main');
  // A running or waiting job can be followed on the downloader's progress card.
  const following = e.state === 'active' || e.state === 'queued';
  const name = el(following ? 'button' : 'div', 'kv-dl-name', titleOf(e));
  name.title = titleOf(e);
  if (following) {
    name.type = 'button';
    name.setAttribute('aria-label', 'Показать ход загрузки: ' + titleOf(e));
    name.addEventListener('click', () => {
      setOpen(false);
      watchJob(e);
    });
  }
  main.appendChild(name);
  main.appendChild(el('div', 'kv-dl-sub', subLine(e)));
  const bar = el('div', 'kv-dl-bar');
  bar.setAttribute('role', 'progressbar');
  bar.setAttribute('aria-label', 'Ход загрузки');
  bar.setAttribute('aria-valuemin', '0');
  bar.setAttribute('aria-valuemax', '100');
  bar.setAttribute('aria-valuenow', String(clampPct(e.progress)));
  const fill = el('div', 'kv-dl-fill');
  fill.style.width = clampPct(e.progress) + '%';
  bar.appendChild(fill);
  main.appendChild(bar);
  if (e.state === 'interrupted' && e.error)
    main.appendChild(el('div', 'kv-dl-error', describeError(e.error, e.error_kind || '', e.error_status).sentence));
  const buttons = el('div', 'kv-dl-actions');
  if (e.state === 'active') {
    buttons.appendChild(actionButton('Пауза', '', () => pause(e)));
    buttons.appendChild(actionButton('Отменить', 'kv-del', () => cancel(e)));
  } else if (e.state === 'queued') {
    buttons.appendChild(actionButton('Удалить', 'kv-del', () => remove(e)));
  } else {
    buttons.appendChild(actionButton('Продолжить', 'accent', () => resume(e)));
    buttons.appendChild(actionButton('Удалить', 'kv-del', () => remove(e)));
  }
  main.appendChild(buttons);
  item.appendChild(main);
  return item;
}

function render() {
  const list = $('kv-dls-list');
  if (!list) return;
  const focusedId =
    document.activeElement && document.activeElement.closest && document.activeElement.closest('.kv-dl-item');
  const keep = focusedId ? [focusedId.getAttribute('data-id'), document.activeElement.textContent] : null;
  list.textContent = '';
  if (!entries.length) list.appendChild(el('p', 'kv-dls-empty', 'Сейчас ничего не скачивается.'));
  entries.forEach((e) => list.appendChild(row(e)));
  // The keyboard stays on the job it was on when its row is rebuilt.
  if (keep) {
    const again = list.querySelector('.kv-dl-item[data-id="' + CSS.escape(keep[0]) + '"]');
    const target =
      again &&
      (Array.prototype.find.call(again.querySelectorAll('button'), (b) => b.textContent === keep[1]) ||
        again.querySelector('button'));
    if (target) target.focus({ preventScroll: true });
  }
  const count = $('kv-dls-count');
  count.textContent = String(entries.length);
  count.hidden = entries.length === 0;
  count.classList.toggle(
    'warn',
    entries.some((e) => e.state === 'interrupted')
  );
  $('kv-dls-limit').textContent = 'Одновременно: ' + maxParallel;
}

// Progress and speed of one row, without rebuilding the list.
function updateRow(e) {
  const item = document.querySelector('#kv-dls-list .kv-dl-item[data-id="' + CSS.escape(e.id) + '"]');
  if (!item) return;
  item.querySelector('.kv-dl-sub').textContent = subLine(e);
  item.querySelector('.kv-dl-fill').style.width = clampPct(e.progress) + '%';
  item.querySelector('.kv-dl-bar').setAttribute('aria-valuenow', String(clampPct(e.progress)));
}

// ---------- what the backend says ----------

function setList(list) {
  if (!Array.isArray(list)) return;
  const before = {};
  entries.forEach((e) => {
    before[e.id] = e;
  });
  entries = list.filter((e) => e && typeof e.id === 'string');
  entries.forEach((e) => {
    const was = before[e.id];
    if (was && !(Number(e.progress) > 0) && Number(was.progress) > 0) e.progress = was.progress;
    noteActive(e);
  });
  render();
  entries.forEach(showListState);
  const stopped = entries.filter((e) => e.state === 'interrupted').length;
  if (stopped && !toldInterrupted) {
    toldInterrupted = true;
    toast('Есть прерванные загрузки — их можно продолжить в «Загрузках»');
  }
}

function dropEntry(id) {
  const before = entries.length;
  entries = entries.filter((e) => e.id !== id);
  if (entries.length !== before) render();
}

function onState(p) {
  const e = p && byId(p.id);
  if (!e) return;
  if (p.status === 'queued') e.state = 'queued';
  else if (e.state === 'queued') e.state = 'active';
  e.status = p.status;
  // A resumed job reports 0 until its first new bytes: it keeps what it had.
  if (Number(p.progress) > 0) e.progress = p.progress;
  if (p.speed_bps != null) e.speed_bps = p.speed_bps;
  noteActive(e);
  if (e.state === 'active' || e.state === 'queued') updateRow(e);
}

function onEnd(kind) {
  return (p) => {
    if (!p || typeof p !== 'object') return;
    const e = byId(p.id);
    dropEntry(p.id);
    // The job on the progress card has its own done and failure screens.
    if (p.id === followedJob()) return;
    if (kind === 'done') {
      toast('Файл готов: ' + ((p.file && p.file.filename) || (e && titleOf(e)) || ''));
    } else if (kind === 'error' && e) {
      toast('Не удалось скачать «' + titleOf(e) + '»: ' + describeError(p.error, p.kind || '', p.status).sentence);
    }
  };
}

function onNote(p) {
  if (!p || typeof p.message !== 'string' || !p.message) return;
  const e = byId(p.id);
  toast(e ? '«' + titleOf(e) + '»: ' + p.message : p.message, 6000);
}

function reload() {
  call('ListDownloads').then(setList, () => {
    /* a backend without the list: nothing to show */
  });
  call('GetMaxParallel').then(
    (n) => {
      if (Number(n) >= 1) {
        maxParallel = Number(n);
        render();
      }
    },
    () => {
      /* keeps the default */
    }
  );
}

export function initDownloads() {
  whenApp(100, () => {
    on('dl:list', setList);
    on('dl:state', onState);
    on('dl:done', onEnd('done'));
    on('dl:error', onEnd('error'));
    on('dl:canceled', onEnd('canceled'));
    on('dl:note', onNote);
    reload();
  });
  onBackendBack(reload);
}

// ---------- how many at once ----------

export function showParallelSetting() {
  const select = el('select', 'kv-field kv-select');
  formDialog({
    boxClass: 'kv-parallel',
    title: 'Загрузки одновременно',
    text: 'Сколько загрузок могут идти сразу. Остальные ждут своей очереди и начинаются по порядку.',
    fields: (form) => {
      MAX_CHOICES.forEach((n) => {
        const o = el('option', null, String(n));
        o.value = String(n);
        select.appendChild(o);
      });
      select.value = String(maxParallel);
      return addField(form, 'kv-parallel-n', 'Не больше', select);
    },
    save: ({ close, fail }) => {
      const n = Number(select.value);
      call('SetMaxParallel', n).then(
        () => {
          maxParallel = n;
          render();
          close();
          toast('Одновременно будет идти не больше ' + n + ' ' + (n === 1 ? 'загрузки' : 'загрузок'));
        },
        (e) => fail(describeError(errText(e), errKind(e), errStatus(e)).sentence)
      );
    }
  });
  let touched = false;
  select.addEventListener('change', () => {
    touched = true;
  });
  call('GetMaxParallel').then(
    (n) => {
      if (Number(n) >= 1) {
        maxParallel = Number(n);
        if (!touched) select.value = String(n);
      }
    },
    () => {
      /* the default stands */
    }
  );
}

// ---------- the speed limit ----------

const MIB = 1048576;

// "Ограничение скорости": one limit for all downloads together, in MB/s;
// empty or 0 means none. It reaches running downloads at once.
export function showSpeedLimitSetting() {
  const input = el('input', 'kv-field');
  formDialog({
    boxClass: 'kv-speed-limit',
    title: 'Ограничение скорости',
    text: 'Сколько мегабайт в секунду могут занимать все загрузки вместе. Пусто или 0 — без ограничения.',
    fields: (form) => {
      input.type = 'text'; // a decimal comma is welcome, which a number field refuses
      input.inputMode = 'decimal';
      input.autocomplete = 'off';
      return addField(form, 'kv-speed-limit-mb', 'Не больше, МБ/с', input);
    },
    save: ({ close, fail }) => {
      const text = input.value.trim().replace(',', '.');
      const mb = text === '' ? 0 : Number(text);
      if (!Number.isFinite(mb) || mb < 0 || mb > 1024) {
        fail('Укажи число от 0 до 1024 МБ/с');
        return;
      }
      const bps = Math.round(mb * MIB);
      call('SetSpeedLimit', bps).then(
        () => {
          close();
          toast(bps > 0 ? 'Загрузки будут идти не быстрее ' + mb + ' МБ/с' : 'Скорость загрузок не ограничена');
        },
        (e) => fail(describeError(errText(e), errKind(e), errStatus(e)).sentence)
      );
    }
  });
  let touched = false;
  input.addEventListener('input', () => {
    touched = true;
  });
  call('GetSpeedLimit').then(
    (bps) => {
      if (!touched && Number(bps) > 0) input.value = String(Math.round((Number(bps) / MIB) * 10) / 10);
    },
    () => {
      /* shown empty: no limit */
    }
  );
}
