// The one toast of the page: a short message at the bottom centre.
import { $, el } from './dom.js';

let timer = null;

export function toast(text, ms = 3200) {
  let t = $('kv-toast');
  if (!t) {
    t = el('div', 'kv-toast');
    t.id = 'kv-toast';
    t.setAttribute('role', 'status');
    document.body.appendChild(t);
  }
  t.textContent = text;
  t.classList.remove('show');
  void t.offsetWidth; // restart the rise
  t.classList.add('show');
  clearTimeout(timer);
  timer = setTimeout(() => t.classList.remove('show'), ms);
}
