// What goes into a saved file besides its picture and sound: the settings
// dialog "Что сохранять в файле" (tags, cover, subtitles, chapters) and the
// subtitle-language toggles of the quality step.

import { $, el } from './dom.js';
import { call } from './bridge.js';
import { errText } from './format.js';
import { openDialog, closeDialog, present } from './dialogs.js';

const SWITCHES = [
  ['tags', 'Теги', 'название, автор, дата и ссылка на источник'],
  ['cover', 'Обложка', 'превью видео как обложка файла и MP3'],
  ['subtitles', 'Субтитры', 'рядом с видео (.srt) и внутри MP4'],
  ['chapters', 'Главы', 'разметка по главам внутри MP4']
];

const LANG_NAMES = {
  ru: 'Русский',
  en: 'English',
  uk: 'Українська',
  be: 'Беларуская',
  kk: 'Қазақша',
  de: 'Deutsch',
  fr: 'Français',
  es: 'Español'
};

let subtitlesOn = true; // the stored switch, as last read

export function showFileSettings() {
  const d = openDialog('kv-file-settings');
  const inner = el('div', 'kv-dialog-body');
  const head = el('h2', 'kv-dialog-title', 'Что сохранять в файле');
  inner.appendChild(head);
  inner.appendChild(
    el('p', 'kv-dialog-text', 'Korvel записывает эти сведения прямо в файл, чтобы плееры и телефоны их показывали.')
  );
  const list = el('div', 'kv-file-switch-list');
  const boxes = {};
  SWITCHES.forEach(([key, label, note]) => {
    const row = el('label', 'kv-file-switch-row');
    const box = el('input', 'kv-file-switch');
    box.type = 'checkbox';
    box.id = 'kv-file-' + key;
    box.checked = true;
    box.disabled = true; // until the stored choice is read
    boxes[key] = box;
    const text = el('span', 'kv-file-switch-text');
    text.appendChild(el('span', 'kv-file-switch-label', label));
    text.appendChild(el('span', 'kv-file-switch-note', note));
    row.appendChild(box);
    row.appendChild(text);
    list.appendChild(row);
  });
  inner.appendChild(list);
  const err = el('p', 'kv-field-error');
  err.setAttribute('role', 'alert');
  err.hidden = true;
  inner.appendChild(err);
  const actions = el('div', 'kv-dialog-actions');
  const ok = el('button', 'kv-btn kv-btn-accent', 'Готово');
  ok.type = 'button';
  actions.appendChild(ok);
  inner.appendChild(actions);
  d.box.appendChild(inner);
  const close = () => closeDialog(d.back, 170);
  ok.addEventListener('click', close);
  d.back.onOutside = close;
  const show = (s) => {
    SWITCHES.forEach(([key]) => {
      boxes[key].checked = !s || s[key] !== false;
      boxes[key].disabled = false;
    });
    if (s) subtitlesOn = s.subtitles !== false;
  };
  call('GetFileSettings').then(show, () => show(null));
  // Each switch is stored as soon as it is flipped.
  SWITCHES.forEach(([key]) => {
    boxes[key].addEventListener('change', () => {
      const change = {};
      change[key] = boxes[key].checked;
      err.hidden = true;
      call('SetFileSettings', change).then(show, (e) => {
        boxes[key].checked = !boxes[key].checked;
        err.textContent = errText(e);
        err.hidden = false;
      });
    });
  });
  present(d, head, ok, close);
  return d.back;
}

function langName(t) {
  const base = String(t.lang || '')
    .toLowerCase()
    .split(/[-_]/)[0];
  return t.label || LANG_NAMES[base] || t.lang;
}

// The toggles under the formats: one per subtitle language the service has.
// Russian and the original language start on; automatic captions start off.
export function renderSubtitleToggles(res) {
  const box = $('formats-subs');
  if (!box) return;
  box.textContent = '';
  const subs = (res && res.subtitles) || [];
  box.hidden = subs.length === 0;
  if (!subs.length) return;
  call('GetFileSettings').then(
    (s) => {
      subtitlesOn = !s || s.subtitles !== false;
      markOff(box);
    },
    () => {}
  );
  box.appendChild(el('span', 'dl-subs-title', 'Субтитры'));
  const original = String((res && res.language) || '')
    .toLowerCase()
    .split(/[-_]/)[0];
  const seen = {};
  subs.forEach((t) => {
    const key = t.lang + (t.automatic ? '*' : '');
    if (!t.lang || seen[key]) return;
    seen[key] = true;
    const base = String(t.lang).toLowerCase().split(/[-_]/)[0];
    const b = el('button', 'dl-sub-toggle', langName(t) + (t.automatic ? ' (авто)' : ''));
    b.type = 'button';
    b.setAttribute('data-lang', t.lang);
    if (t.automatic) b.setAttribute('data-auto', '1');
    const on = !t.automatic && (base === 'ru' || (original && base === original));
    b.setAttribute('aria-pressed', String(on));
    b.title = t.automatic ? 'Автоматические субтитры (распознавание речи)' : 'Сохранить субтитры на этом языке';
    b.addEventListener('click', () =>
      b.setAttribute('aria-pressed', String(b.getAttribute('aria-pressed') !== 'true'))
    );
    box.appendChild(b);
  });
  markOff(box);
}

function markOff(box) {
  box.classList.toggle('off', !subtitlesOn);
  if (!subtitlesOn) box.title = 'Субтитры выключены в меню: «Что сохранять в файле»';
  else box.removeAttribute('title');
}

// The languages switched on, or null when the link offered none (the
// backend then makes its default choice).
export function chosenSubtitleLangs() {
  const box = $('formats-subs');
  if (!box || box.hidden) return null;
  const out = [];
  box.querySelectorAll('.dl-sub-toggle').forEach((b) => {
    const lang = b.getAttribute('data-lang');
    if (b.getAttribute('aria-pressed') === 'true' && out.indexOf(lang) < 0) out.push(lang);
  });
  return out;
}
