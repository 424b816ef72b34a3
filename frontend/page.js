// The page's own behaviour, without the backend: downloader steps, the link
// field, the format tabs, the scroll reveal and in-page links.
import { $ } from './dom.js';

export function setStep(step) {
  const dl = $('dl');
  if (dl) dl.setAttribute('data-step', step);
}

export function placeTabUnderline() {
  const tabs = $('dl-tabs');
  const on = tabs && tabs.querySelector('.dl-tab.on');
  if (!on) return;
  tabs.style.setProperty('--tab-x', on.offsetLeft + 'px');
  tabs.style.setProperty('--tab-w', on.offsetWidth + 'px');
}

function syncTabs() {
  document.querySelectorAll('#dl-tabs .dl-tab').forEach((t) => {
    const on = t.classList.contains('on');
    t.setAttribute('aria-selected', String(on));
    t.tabIndex = on ? 0 : -1;
  });
}

let tabTimer = null;

// Opens the format tab `name`. With `pick`, its best format is chosen at
// once, so the open tab, the chosen format and the button never disagree,
// not even while the lists cross-fade. `instant` skips the fade.
export function selectTab(name, opts = {}) {
  const tabs = $('dl-tabs');
  if (!tabs) return;
  const tab = tabs.querySelector('.dl-tab[data-tab="' + name + '"]');
  if (!tab) return;
  const already = tab.classList.contains('on');
  tabs.querySelectorAll('.dl-tab').forEach((t) => t.classList.toggle('on', t === tab));
  syncTabs();
  placeTabUnderline();
  const show = $('formats-' + name);
  const hide = $('formats-' + (name === 'audio' ? 'video' : 'audio'));
  if (opts.pick && !already) {
    const pick =
      show.querySelector('.dl-format.best:not(:disabled)') || show.querySelector('.dl-format:not(:disabled)');
    if (pick) pick.click();
    else document.dispatchEvent(new CustomEvent('kv:nopick'));
  }
  clearTimeout(tabTimer);
  const swap = () => {
    hide.hidden = true;
    hide.classList.remove('fading');
    show.hidden = false;
    show.classList.remove('fading');
    placeTabUnderline();
  };
  if (opts.instant || already) {
    swap();
    return;
  }
  hide.classList.add('fading');
  tabTimer = setTimeout(swap, 200);
}

export function initPage() {
  const form = $('dl-form');
  const url = $('dl-url');
  const url2 = $('dl-url-2');
  const wrap = $('dl-wrap');
  const tabs = $('dl-tabs');

  const syncValue = () => wrap.classList.toggle('has-value', url.value.length > 0);
  url.addEventListener('input', syncValue);
  $('dl-clear').addEventListener('click', () => {
    url.value = '';
    syncValue();
    url.focus();
  });

  function replayForm() {
    setStep('url');
    form.classList.remove('replay');
    void form.offsetWidth; // restart the fade-in
    form.classList.add('replay');
  }
  // "Изменить" hands the link back for editing; "again" starts afresh.
  $('dl-fetch-2').addEventListener('click', () => {
    if (!url.value) url.value = url2.value;
    syncValue();
    replayForm();
    setTimeout(() => {
      url.focus();
      url.setSelectionRange(url.value.length, url.value.length);
    }, 50);
  });
  $('done-again').addEventListener('click', () => {
    url.value = '';
    url2.value = '';
    syncValue();
    replayForm();
    window.scrollTo({ top: 0, behavior: 'smooth' });
    setTimeout(() => url.focus(), 300);
  });

  placeTabUnderline();
  window.addEventListener('resize', placeTabUnderline);

  tabs.addEventListener('click', (ev) => {
    const tab = ev.target.closest('.dl-tab');
    if (tab) selectTab(tab.getAttribute('data-tab'), { pick: true });
  });
  // The tabs pattern: arrows, Home and End move between the tabs and open them.
  tabs.addEventListener('keydown', (ev) => {
    const list = Array.prototype.slice.call(tabs.querySelectorAll('.dl-tab'));
    const i = list.indexOf(document.activeElement);
    if (i < 0) return;
    let next = -1;
    if (ev.key === 'ArrowRight') next = (i + 1) % list.length;
    else if (ev.key === 'ArrowLeft') next = (i + list.length - 1) % list.length;
    else if (ev.key === 'Home') next = 0;
    else if (ev.key === 'End') next = list.length - 1;
    if (next < 0) return;
    ev.preventDefault();
    list[next].focus();
    selectTab(list[next].getAttribute('data-tab'), { pick: true });
  });
  syncTabs();

  // Scroll reveal: each element eases in once when it first shows.
  const items = document.querySelectorAll('.reveal');
  if ('IntersectionObserver' in window) {
    const io = new IntersectionObserver(
      (entries) => {
        entries.forEach((e) => {
          if (e.isIntersecting) {
            e.target.classList.add('in');
            io.unobserve(e.target);
          }
        });
      },
      { threshold: 0.05, rootMargin: '0px 0px -80px 0px' }
    );
    items.forEach((el) => io.observe(el));
  } else {
    items.forEach((el) => el.classList.add('in'));
  }

  // In-page links scroll smoothly to their section.
  document.addEventListener('click', (ev) => {
    const a = ev.target.closest && ev.target.closest('a[href^="#"]');
    if (!a) return;
    const target = $(a.getAttribute('href').slice(1));
    if (!target) return;
    ev.preventDefault();
    target.scrollIntoView({ behavior: 'smooth' });
    history.replaceState(null, '', a.getAttribute('href'));
  });
}
