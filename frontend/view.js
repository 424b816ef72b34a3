// Which view is on (the downloader or the history page) and the menu's open
// state: what several modules ask about or change, kept here so that none of
// them has to import the module that builds the toolbar.
import { $ } from './dom.js';

let menuWrap = null;
const viewWatchers = [];

// The menu's wrapper (button and list), once the toolbar has built it.
export function setMenu(wrap) {
  menuWrap = wrap;
}

export function menuOpen() {
  return !!(menuWrap && menuWrap.classList.contains('open'));
}

// Opens or closes the menu; `open` undefined toggles it. Returns whether it is open.
export function toggleMenu(open) {
  if (!menuWrap) return false;
  if (open === undefined) open = !menuOpen();
  let btn = menuWrap.querySelector('.kv-menu-btn');
  menuWrap.classList.toggle('open', open);
  btn.classList.toggle('on', open);
  btn.setAttribute('aria-expanded', String(open));
  return open;
}

export function closeMenu(refocus) {
  if (!menuOpen()) return;
  let btn = menuWrap.querySelector('.kv-menu-btn');
  let hadFocus = menuWrap.contains(document.activeElement);
  toggleMenu(false);
  if (refocus || hadFocus) btn.focus();
}

// `watch(view)` runs each time a view is shown.
export function onView(watch) {
  viewWatchers.push(watch);
}

// The downloader ('download') or the history page with the library ('history').
export function showView(view) {
  document.querySelectorAll('.kv-tabs .kv-tab').forEach(function (t) {
    t.classList.toggle('on', t.getAttribute('data-view') === view);
  });
  let hb = $('kv-hist-btn');
  if (hb) hb.classList.toggle('on', view === 'history');
  let hero = $('hero');
  if (hero) hero.style.display = view === 'download' ? '' : 'none';
  let hist = $('kv-history');
  if (hist) hist.classList.toggle('on', view === 'history');
  viewWatchers.forEach(function (watch) {
    watch(view);
  });
}
