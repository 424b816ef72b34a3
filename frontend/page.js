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

  function backToUrl() {
    url.value = '';
    url2.value = '';
    syncValue();
    setStep('url');
    form.classList.remove('replay');
    void form.offsetWidth; // restart the fade-in
    form.classList.add('replay');
  }
  $('dl-fetch-2').addEventListener('click', () => {
    backToUrl();
    setTimeout(() => url.focus(), 50);
  });
  $('done-again').addEventListener('click', () => {
    backToUrl();
    window.scrollTo({ top: 0, behavior: 'smooth' });
    setTimeout(() => url.focus(), 300);
  });

  placeTabUnderline();
  window.addEventListener('resize', placeTabUnderline);

  tabs.addEventListener('click', (ev) => {
    const tab = ev.target.closest('.dl-tab');
    if (!tab || tab.classList.contains('on')) return;
    const name = tab.getAttribute('data-tab');
    tabs.querySelectorAll('.dl-tab').forEach((t) => {
      t.classList.toggle('on', t === tab);
      t.setAttribute('aria-selected', String(t === tab));
    });
    placeTabUnderline();
    const show = $('formats-' + name);
    const hide = $('formats-' + (name === 'audio' ? 'video' : 'audio'));
    hide.classList.add('fading');
    setTimeout(() => {
      hide.hidden = true;
      hide.classList.remove('fading');
      show.hidden = false;
      placeTabUnderline();
      const pick = show.querySelector('.dl-format.best') ||
        Array.prototype.find.call(show.querySelectorAll('.dl-format'), (b) => !b.disabled && b.offsetParent !== null);
      if (pick) pick.click();
    }, 200);
  });

  // Scroll reveal: each element eases in once when it first shows.
  const items = document.querySelectorAll('.reveal');
  if ('IntersectionObserver' in window) {
    const io = new IntersectionObserver((entries) => {
      entries.forEach((e) => {
        if (e.isIntersecting) { e.target.classList.add('in'); io.unobserve(e.target); }
      });
    }, { threshold: 0.05, rootMargin: '0px 0px -80px 0px' });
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
