// The page header: logo, (hidden) centre navigation and the empty tool area
// that chrome.js fills with the toolbar and the window buttons.
import { el } from './dom.js';
import { applyTheme } from './themes.js';

export function buildHeader() {
  var holder = document.querySelector('[data-app-header]');
  if (!holder) return;
  applyTheme();

  var header = document.createElement('header');
  var bar = el('div', 'wrap nav');

  var logo = el('a', 'logo');
  logo.href = '#hero';
  var mark = document.createElement('img');
  mark.src = 'images/logo-mark.svg';
  mark.alt = '';
  mark.width = 20;
  mark.height = 20;
  var word = el('span', 'logo-word');
  word.appendChild(el('span', 'logo-name', 'Korvel'));
  word.appendChild(el('span', 'logo-ver', 'LTS 1.0'));
  logo.appendChild(mark);
  logo.appendChild(word);

  var nav = el('nav', 'nav-center');
  nav.setAttribute('aria-label', 'Основное меню');
  [
    ['hero', 'Скачать видео'],
    ['legal', 'Применение'],
    ['faq', 'FAQ']
  ].forEach(function (item) {
    var a = el('a', null, item[1]);
    a.href = '#' + item[0];
    a.setAttribute('data-section', item[0]);
    nav.appendChild(a);
  });

  bar.appendChild(logo);
  bar.appendChild(nav);
  bar.appendChild(el('div', 'nav-tools'));
  header.appendChild(bar);

  var active = holder.getAttribute('data-app-header-active');
  holder.parentNode.replaceChild(header, holder);

  function markActive() {
    var section = active || (location.hash || '').replace(/^#/, '') || 'hero';
    nav.querySelectorAll('a').forEach(function (a) {
      a.classList.toggle('on', a.getAttribute('data-section') === section);
    });
  }
  markActive();
  window.addEventListener('hashchange', markActive);
}
