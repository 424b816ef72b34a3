// Dialogs: the stack of open ones, keyboard handling, the information dialog
// and the yes/no question.
import { $, el, watchOverflow } from './dom.js';
import { closeMenu } from './view.js';

// Open dialogs, the top one last. The top one keeps the keyboard: the page
// behind it is inert (the window buttons excepted, which stay usable), Tab
// cycles inside it, and focus returns where it was when it closes.
const dialogs = [];
let inerted = [];
let dialogSeq = 0;
const FOCUSABLE =
  'button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])';

export function dialogOpen() {
  return dialogs.length > 0;
}
export function nextDialogId() {
  return 'kv-dlg-' + ++dialogSeq;
}

function winControls() {
  return document.querySelector('.kv-winctl');
}

function setInert(top) {
  inerted.forEach((n) => {
    n.inert = false;
    n.removeAttribute('inert');
  });
  inerted = [];
  if (!top) return;
  const keep = winControls();
  (function walk(parent) {
    Array.prototype.forEach.call(parent.children, (c) => {
      if (c === top || c.tagName === 'SCRIPT' || c.tagName === 'STYLE') return;
      if (c.getAttribute('role') === 'status' || c.getAttribute('role') === 'alert') return;
      if (keep && c.contains(keep)) {
        if (c !== keep) walk(c);
        return;
      }
      c.inert = true;
      c.setAttribute('inert', '');
      inerted.push(c);
    });
  })(document.body);
}

// A dialog opened before the toolbar existed leaves the window buttons usable.
export function refreshInert() {
  if (dialogs.length) setInert(dialogs[dialogs.length - 1].back);
}

function focusablesIn(box) {
  return Array.prototype.filter.call(
    box.querySelectorAll(FOCUSABLE),
    (n) => n.getClientRects().length > 0 && !n.closest('[inert]')
  );
}

export function pushDialog(back, box, onEscape, first) {
  box.tabIndex = -1;
  dialogs.push({ back, box, onEscape, returnTo: document.activeElement });
  closeMenu();
  setInert(back);
  (first || focusablesIn(box)[0] || box).focus({ preventScroll: true });
}

function popDialog(back) {
  const i = dialogs.findIndex((d) => d.back === back);
  if (i < 0) return;
  const d = dialogs.splice(i, 1)[0];
  const top = dialogs[dialogs.length - 1];
  setInert(top ? top.back : null);
  if (top) {
    top.box.focus({ preventScroll: true });
    return;
  }
  const r = d.returnTo;
  const url = $('dl-url');
  const atLink = $('dl') && $('dl').getAttribute('data-step') === 'url';
  if (r && r.isConnected && r !== document.body && r.getClientRects().length) r.focus({ preventScroll: true });
  else if (atLink && url && url.getClientRects().length) url.focus({ preventScroll: true });
}

document.addEventListener(
  'keydown',
  (ev) => {
    const top = dialogs[dialogs.length - 1];
    if (!top) return;
    if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      if (top.onEscape) top.onEscape();
      return;
    }
    if (ev.key !== 'Tab') return;
    const list = focusablesIn(top.box);
    if (!list.length) {
      ev.preventDefault();
      top.box.focus();
      return;
    }
    const a = document.activeElement;
    const inside = top.box.contains(a) && a !== top.box;
    if (ev.shiftKey && (!inside || a === list[0])) {
      ev.preventDefault();
      list[list.length - 1].focus();
    } else if (!ev.shiftKey && (!inside || a === list[list.length - 1])) {
      ev.preventDefault();
      list[0].focus();
    }
  },
  true
);

// Focus that lands outside the top dialog (a click on the blurred page, an
// engine without inert) is taken back inside.
document.addEventListener('focusin', (ev) => {
  const top = dialogs[dialogs.length - 1];
  if (!top || top.back.contains(ev.target)) return;
  const ctl = winControls();
  if (ctl && ctl.contains(ev.target)) return;
  (focusablesIn(top.box)[0] || top.box).focus({ preventScroll: true });
});

export function closeDialog(back, ms) {
  popDialog(back);
  back.classList.remove('open');
  back.classList.add('closing');
  setTimeout(() => {
    if (back.parentNode) back.parentNode.removeChild(back);
  }, ms);
}

export function openDialog(boxClass) {
  const back = el('div', 'kv-dialog-back');
  const box = el('div', 'kv-dialog kv-scroll' + (boxClass ? ' ' + boxClass : ''));
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  back.appendChild(box);
  back.addEventListener('click', (ev) => {
    if (ev.target === back && back.onOutside) back.onOutside();
  });
  document.body.appendChild(back);
  watchOverflow(box);
  requestAnimationFrame(() => back.classList.add('open'));
  return { back, box };
}

// Labels the dialog by its title, shows it and hands it the keyboard.
export function present(d, title, first, onEscape) {
  if (title) {
    title.id = nextDialogId() + '-title';
    d.box.setAttribute('aria-labelledby', title.id);
  }
  pushDialog(d.back, d.box, onEscape, first);
}

// A dialog around one form: its title and explaining text, the fields that
// `fields(form)` adds (it returns the one that takes the focus), a line for
// an error, and "Отмена" / "Сохранить". Saving disables the save button and
// calls `save({ close, fail })`: `close()` when it is done, `fail(text)` to
// show why not (the button works again and the first field takes the focus).
export function formDialog({ boxClass, title, text, fields, save }) {
  const d = openDialog(boxClass);
  const inner = el('div', 'kv-dialog-body');
  const head = el('h2', 'kv-dialog-title', title);
  inner.appendChild(head);
  if (text) inner.appendChild(el('p', 'kv-dialog-text', text));
  const form = el('form', 'kv-folder-form');
  form.noValidate = true;
  const first = fields(form);
  const err = el('p', 'kv-field-error');
  err.setAttribute('role', 'alert');
  err.hidden = true;
  form.appendChild(err);
  const row = el('div', 'kv-dialog-actions');
  const no = el('button', 'kv-btn', 'Отмена');
  no.type = 'button';
  const yes = el('button', 'kv-btn kv-btn-accent', 'Сохранить');
  yes.type = 'submit';
  row.appendChild(no);
  row.appendChild(yes);
  form.appendChild(row);
  inner.appendChild(form);
  d.box.appendChild(inner);
  const close = () => closeDialog(d.back, 170);
  no.addEventListener('click', close);
  d.back.onOutside = close;
  const fail = (message) => {
    yes.disabled = false;
    err.textContent = message;
    err.hidden = false;
    first.focus();
  };
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    ev.stopPropagation();
    yes.disabled = true;
    save({ close, fail });
  });
  present(d, head, first, close);
  return { close, fail };
}

// A labelled field of a form dialog: `control` (an input or a select) gets
// the id and comes after its label.
export function addField(form, id, text, control) {
  const label = el('label', 'kv-field-label', text);
  control.id = id;
  label.htmlFor = id;
  form.appendChild(label);
  form.appendChild(control);
  return control;
}

// body: a node, or a list of nodes (texts become paragraphs).
export function infoDialog(title, body, opts = {}) {
  const d = openDialog(opts.wide ? 'wide' : '');
  if (opts.banner) {
    const img = el('img', 'kv-dialog-banner');
    img.src = opts.banner;
    img.alt = '';
    d.box.appendChild(img);
  }
  const inner = el('div', 'kv-dialog-body');
  const head = el('h2', 'kv-dialog-title', title);
  inner.appendChild(head);
  const content = el('div', 'kv-dialog-text');
  [].concat(body).forEach((n) => content.appendChild(typeof n === 'string' ? el('p', null, n) : n));
  inner.appendChild(content);
  const row = el('div', 'kv-dialog-actions');
  const ok = el('button', 'kv-btn kv-btn-accent', 'Понятно');
  ok.type = 'button';
  row.appendChild(ok);
  inner.appendChild(row);
  d.box.appendChild(inner);
  const close = () => closeDialog(d.back, 170);
  ok.addEventListener('click', close);
  d.back.onOutside = close;
  present(d, head, ok, close);
  return d.back;
}

export function confirmDialog(message) {
  return new Promise((resolve) => {
    const d = openDialog('kv-confirm');
    const inner = el('div', 'kv-dialog-body');
    const text = el('p', 'kv-dialog-text', message);
    inner.appendChild(text);
    const row = el('div', 'kv-dialog-actions');
    const no = el('button', 'kv-btn', 'Отмена');
    const yes = el('button', 'kv-btn kv-btn-accent', 'Да');
    no.type = yes.type = 'button';
    row.appendChild(no);
    row.appendChild(yes);
    inner.appendChild(row);
    d.box.appendChild(inner);
    const done = (v) => {
      closeDialog(d.back, 170);
      resolve(v);
    };
    no.addEventListener('click', () => done(false));
    yes.addEventListener('click', () => done(true));
    d.back.onOutside = () => done(false);
    d.box.setAttribute('role', 'alertdialog');
    present(d, text, no, () => done(false));
  });
}
