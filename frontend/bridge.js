// The bridge to the backend: the binding object of the shell's runtime
// script (korvel-runtime.js, loaded before the modules), calls that notice a
// backend that stopped answering, and the banner that says so.
import { $, el } from './dom.js';
import { icon } from './icons.js';
import { toast } from './toast.js';
import { LOST_TEXT } from './format.js';

// The binding object is looked up at every use: the shell may add it late.
export function app() {
  return (window.korvel && window.korvel.App) || null;
}

export function runtime() {
  return window.korvel || null;
}

// Calls that a live backend answers at once. One of them hanging longer
// than QUICK_MS means the backend has stopped answering.
const QUICK = {
  ConsentAccepted: 1,
  GetDownloadDir: 1,
  ListHistory: 1,
  FileExists: 1,
  ListLibrary: 1,
  DeleteHistoryItem: 1,
  ClearHistory: 1,
  ListDownloads: 1
};
const QUICK_MS = 8000;

export function call(name, ...args) {
  const a = app();
  if (!a || typeof a[name] !== 'function') return Promise.reject('Бэкенд не готов');
  let p;
  try {
    p = Promise.resolve(a[name](...args));
  } catch (e) {
    p = Promise.reject(e);
  }
  const watch = QUICK[name] ? setTimeout(backendLost, QUICK_MS) : null;
  return p.then(
    (v) => {
      clearTimeout(watch);
      backendAnswered();
      return v;
    },
    (e) => {
      clearTimeout(watch);
      if (e && e.kind === 'backend') backendLost();
      else backendAnswered();
      throw e;
    }
  );
}

// Subscribes to a backend event; false without a runtime.
export function on(name, handler) {
  const k = runtime();
  if (!k || typeof k.EventsOn !== 'function') return false;
  k.EventsOn(name, handler);
  return true;
}

// Runs `then` once the binding object exists (tries × 100 ms at most).
export function whenApp(tries, then) {
  if (app()) {
    then();
    return;
  }
  if (tries <= 0) return;
  setTimeout(() => whenApp(tries - 1, then), 100);
}

// A window of our own, or a browser tab (--browser, --serve).
export function inWindow() {
  const k = runtime();
  return !(k && k.InWindow === false);
}

// ---------- a backend that stopped answering ----------

// Set when a call could not reach the backend (or a quick one hung); the
// page then says so, keeps what it showed and asks again every few seconds.
let lost = false;
let quitting = false;
let pollTimer = null;
let polling = false;
const POLL_MS = 2000;
const lostHooks = [];
const backHooks = [];

export function isLost() {
  return lost;
}
export function onBackendLost(fn) {
  lostHooks.push(fn);
}
// What a view showed while the backend was away is read again through these.
export function onBackendBack(fn) {
  backHooks.push(fn);
}

// The event stream is the page's pulse: broken for STREAM_GRACE_MS (it is
// opened again every second) means the backend is gone.
const STREAM_GRACE_MS = 3000;
let streamTimer = null;
export function watchEventStream() {
  const k = runtime();
  if (!k || typeof k.OnEventsConnection !== 'function') return;
  const changed = (up) => {
    clearTimeout(streamTimer);
    if (!up) streamTimer = setTimeout(backendLost, STREAM_GRACE_MS);
    else if (lost && !quitting) poll();
  };
  k.OnEventsConnection(changed);
  if (typeof k.EventsConnected === 'function' && !k.EventsConnected()) changed(false);
}

export function backendLost() {
  if (lost) return;
  lost = true;
  showLostBanner();
  lostHooks.forEach((fn) => fn());
  schedulePoll();
}

// The program was closed on purpose (from a browser tab): no more asking.
export function markQuitting() {
  quitting = true;
}
export function isQuitting() {
  return quitting;
}

function backendAnswered() {
  if (!lost || quitting) return;
  lost = false;
  clearTimeout(pollTimer);
  const b = $('kv-lost');
  if (b) b.hidden = true;
  toast('Связь с Korvel восстановлена');
  backHooks.forEach((fn) => fn());
}

function schedulePoll() {
  clearTimeout(pollTimer);
  if (quitting) return;
  pollTimer = setTimeout(poll, POLL_MS);
}

function poll() {
  if (!lost || polling) return;
  polling = true;
  call('ConsentAccepted')
    .then(null, () => {
      /* still away */
    })
    .then(() => {
      polling = false;
      if (lost) schedulePoll();
    });
}

function showLostBanner() {
  let b = $('kv-lost');
  if (!b) {
    b = el('div', 'kv-lost');
    b.id = 'kv-lost';
    b.setAttribute('role', 'alert');
    b.appendChild(icon('alert', 'kv-lost-icon'));
    const text = el('div', 'kv-lost-text');
    text.appendChild(el('b', 'kv-lost-title', LOST_TEXT));
    text.appendChild(el('span', 'kv-lost-sub'));
    b.appendChild(text);
    const retry = el('button', 'kv-btn kv-lost-retry', 'Повторить');
    retry.type = 'button';
    retry.addEventListener('click', () => {
      clearTimeout(pollTimer);
      poll();
    });
    b.appendChild(retry);
    document.body.appendChild(b);
  }
  // Closed on purpose is not "not answering".
  b.querySelector('.kv-lost-title').textContent = quitting ? 'Korvel закрыт' : LOST_TEXT;
  b.querySelector('.kv-lost-sub').textContent = quitting
    ? 'Korvel закрыт — эту вкладку можно закрыть.'
    : 'Пробуем подключиться снова. Если программа закрыта, запусти её ещё раз.';
  b.querySelector('.kv-lost-retry').hidden = quitting;
  b.hidden = false;
}
