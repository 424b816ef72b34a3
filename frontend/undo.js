// A short message with "Вернуть": the action it names is done only when the
// message goes away untouched. One at a time; a new one settles the last.
import { $, el } from './dom.js';

let pending = null;

function box() {
  let b = $('kv-undo');
  if (!b) {
    b = el('div', 'kv-undo');
    b.id = 'kv-undo';
    b.setAttribute('role', 'status');
    b.appendChild(el('span', 'kv-undo-text'));
    const btn = el('button', 'kv-undo-btn', 'Вернуть');
    btn.type = 'button';
    btn.addEventListener('click', () => settle(false));
    b.appendChild(btn);
    document.body.appendChild(b);
  }
  return b;
}

function settle(commit) {
  const p = pending;
  if (!p) return;
  pending = null;
  clearTimeout(p.timer);
  $('kv-undo').classList.remove('show');
  if (commit) p.commit();
  else p.undo();
}

// Shows `text` for `ms`; `commit` runs when the time is up, `undo` on "Вернуть".
export function offerUndo(text, ms, commit, undo) {
  settle(true);
  const b = box();
  b.querySelector('.kv-undo-text').textContent = text;
  b.classList.remove('show');
  void b.offsetWidth; // restart the rise
  b.classList.add('show');
  pending = { commit, undo, timer: setTimeout(() => settle(true), ms) };
}

// What is still waiting is done now (the page is being left).
export function settleUndo() {
  settle(true);
}
