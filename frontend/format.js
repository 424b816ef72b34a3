// Format names, durations, sizes and speeds, and the sentences that explain
// a failure: shared by every view of the page.
import { el } from './dom.js';
import { ffmpegHint } from './system.js';

const OK_NAME = 'OK';

// The program's format table ({id, kind, height | bitrate, label}, lowest
// first), served with the bridge script; the page keeps no copy of it.
// Read once the bridge script has run (it runs before the modules); kept, as
// the binding object may be replaced later.
let formats = null;
function formatTable() {
  const k = window.korvel;
  if (!formats && k && Array.isArray(k.Formats)) formats = k.Formats;
  return formats || [];
}
formatTable();
function formatOf(id) {
  return formatTable().find((f) => f.id === id) || null;
}
function idsOf(kind) {
  return formatTable()
    .filter((f) => f.kind === kind)
    .map((f) => f.id)
    .reverse();
}
// The ids of one kind, best first.
export function videoFormats() {
  return idsOf('video');
}
export function audioFormats() {
  return idsOf('audio');
}

export function isAudio(id) {
  const f = formatOf(id);
  return f ? f.kind === 'audio' : typeof id === 'string' && id.charAt(0) === 'a';
}
export function fmtHeight(id) {
  const f = formatOf(id);
  return (f && f.height) || 0;
}
export function formatLabel(f) {
  const known = formatOf(f.id);
  if (known) return known.label;
  return f.height ? 'MP4 · ' + f.height + 'p' : 'MP4';
}
export function labelOf(id) {
  const f = formatOf(id);
  return f ? f.label : '';
}

// Service names; the backend's own list (Services) replaces them once it answers.
const PLATFORM_LABEL = {
  rutube: 'Rutube',
  vk_video: 'VK Видео',
  vk_audio: 'VK Аудио',
  ok: OK_NAME,
  youtube: 'YouTube'
};

export function platformLabel(code) {
  return Object.prototype.hasOwnProperty.call(PLATFORM_LABEL, code) ? PLATFORM_LABEL[code] : 'Источник';
}

// Takes the labels from the backend's list of services ({id, label, ...}).
export function setServiceLabels(list) {
  if (!Array.isArray(list)) return;
  list.forEach((s) => {
    if (s && typeof s.id === 'string' && typeof s.label === 'string' && s.label) PLATFORM_LABEL[s.id] = s.label;
  });
}

export function pad2(n) {
  return (n < 10 ? '0' : '') + n;
}

export function fmtDuration(sec) {
  if (!sec) return '';
  let s = Math.round(sec);
  let h = Math.floor(s / 3600),
    m = Math.floor((s % 3600) / 60),
    r = s % 60;
  return h > 0 ? h + ':' + pad2(m) + ':' + pad2(r) : m + ':' + pad2(r);
}

export function mbps(bps) {
  return ((bps || 0) / 1048576).toFixed(1) + ' МБ/с';
}

export function fmtBytes(n) {
  if (!n) return '';
  let units = ['Б', 'КБ', 'МБ', 'ГБ'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return (i === 0 ? String(Math.round(n)) : n.toFixed(1)) + ' ' + units[i];
}

// "12.4 из 268.0 МБ" in the unit of the whole; just the part when the whole is unknown.
export function bytesOf(done, total) {
  if (!(total > 0)) return fmtBytes(done);
  let units = ['Б', 'КБ', 'МБ', 'ГБ'];
  let i = 0,
    scale = 1;
  while (total / scale >= 1024 && i < units.length - 1) {
    scale *= 1024;
    i++;
  }
  let f = (n) => (i === 0 ? String(Math.round(n)) : (n / scale).toFixed(1));
  return f(Math.min(done, total)) + ' из ' + f(total) + ' ' + units[i];
}

// "осталось 1 мин 20 с" from the bytes still to come and the speed; nothing
// while either is unknown.
export function timeLeft(done, total, bps) {
  if (!(total > 0) || !(bps > 0) || done >= total) return '';
  let s = Math.max(1, Math.round((total - done) / bps));
  if (s < 60) return 'осталось ' + s + ' с';
  if (s < 3600) {
    let m = Math.floor(s / 60),
      r = s % 60;
    return 'осталось ' + m + ' мин' + (r && m < 10 ? ' ' + r + ' с' : '');
  }
  let h = Math.floor(s / 3600),
    m = Math.floor((s % 3600) / 60);
  return 'осталось ' + h + ' ч' + (m ? ' ' + m + ' мин' : '');
}

export function fmtDur(ms) {
  let s = Math.round((ms || 0) / 1000);
  if (s <= 0) return 'меньше секунды';
  if (s < 60) return s + ' с';
  let m = Math.floor(s / 60),
    r = s % 60;
  return r ? m + ' мин ' + r + ' с' : m + ' мин';
}

export function errText(e) {
  if (e && typeof e === 'object' && e.message) return e.message;
  if (typeof e === 'string') return e;
  return 'Что-то пошло не так';
}

export const LOST_TEXT = 'Korvel не отвечает…';

function ffmpegText() {
  return 'Нет ffmpeg — он нужен для сборки MP4/MP3. ' + ffmpegHint();
}

// Short sentences for the kinds of failure the backend names (from the
// reason it carries, never from its text).
const KIND_TEXT = {
  dns: 'Не удаётся найти сервер площадки. Проверь подключение к интернету.',
  network: 'Нет связи с площадкой. Проверь подключение к интернету и попробуй снова.',
  tls: 'Не удалось установить защищённое соединение с площадкой. Проверь дату и время на компьютере, антивирус или прокси.',
  timeout: 'Площадка слишком долго не отвечает. Попробуй ещё раз чуть позже.',
  private: 'Видео приватное или требует входа.',
  removed: 'Видео недоступно или удалено.',
  region: 'Видео недоступно в твоём регионе или заблокировано правообладателем.',
  ytdlp: 'YouTube пока не поддерживается. Доступны Rutube, VK Видео и ' + OK_NAME + '.',
  ytdlp_failed: 'yt-dlp не смог скачать это видео. Попробуй другое качество или обнови yt-dlp в меню («Обновления»).',
  disk_full: 'На диске закончилось место. Освободи место или выбери другую папку загрузок в меню.',
  permission: 'Нет доступа к папке загрузок. Выбери в меню папку, в которую можно записывать.',
  proxy: 'Прокси не пропускает запросы. Проверь его адрес, логин и пароль в меню («Прокси») или выключи его.',
  backend: LOST_TEXT,
  unsupported: 'Korvel не смог прочитать эту ссылку. Проверь, что это ссылка на само видео.'
};

function httpSentence(code) {
  code = Number(code) || 0;
  if (code === 404 || code === 410) return 'Площадка не нашла видео (ошибка ' + code + '). Проверь ссылку.';
  if (code === 401 || code === 403)
    return 'Площадка не дала доступ к видео (ошибка ' + code + '). Попробуй ещё раз позже.';
  if (code === 429) return 'Площадка просит подождать: слишком много запросов (ошибка 429). Попробуй через пару минут.';
  if (code >= 500) return 'Сервер площадки сейчас не работает (ошибка ' + code + '). Попробуй позже.';
  return 'Площадка ответила ошибкой' + (code ? ' ' + code : '') + '. Попробуй ещё раз позже.';
}

export function errKind(e) {
  return e && typeof e === 'object' && typeof e.kind === 'string' ? e.kind : '';
}

export function errStatus(e) {
  return e && typeof e === 'object' && Number(e.status) > 0 ? Number(e.status) : 0;
}

// What to tell the user about a failure of the given kind (and HTTP status):
// a short Russian sentence, and the technical text (when it says more) for
// the "Подробнее" disclosure. Without a kind of its own, a failure the
// backend worded for the user in Russian is shown as it is.
export function describeError(text, kind, status) {
  text = String(text || '');
  let sentence;
  // The backend words folder failures itself; a path may hold any word.
  if (kind === 'folder') sentence = text.charAt(0).toUpperCase() + text.slice(1) + (/[.!?]$/.test(text) ? '' : '.');
  else if (kind === 'http') sentence = httpSentence(status);
  else if (kind === 'ffmpeg') sentence = ffmpegText();
  else if (KIND_TEXT[kind]) sentence = KIND_TEXT[kind];
  else if (!text) sentence = 'Проверь ссылку и попробуй снова';
  else sentence = /[а-яё]/i.test(text) ? text : 'Что-то пошло не так. Попробуй ещё раз.';
  return { sentence: sentence, detail: text && text !== sentence ? text : '' };
}

// A "Подробнее" disclosure with the technical text, or nothing without one.
export function detailsBox(detail) {
  if (!detail) return null;
  let d = el('details', 'kv-details');
  d.appendChild(el('summary', null, 'Подробнее'));
  d.appendChild(el('pre', 'kv-details-text', detail));
  return d;
}
