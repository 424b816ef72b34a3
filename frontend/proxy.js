// The proxy setting: an address (HTTP, HTTPS or SOCKS5), and a user and
// password when the proxy asks for them. The password never comes back from
// the backend: the field stays empty and an empty field keeps the stored one.
import { el } from './dom.js';
import { toast } from './toast.js';
import { app, call } from './bridge.js';
import { errText, errKind, describeError } from './format.js';
import { openDialog, closeDialog, present } from './dialogs.js';

function field(form, id, text, type) {
  let label = el('label', 'kv-field-label', text);
  let input = el('input', 'kv-field');
  input.type = type || 'text';
  input.id = id;
  input.spellcheck = false;
  input.autocomplete = 'off';
  label.htmlFor = id;
  form.appendChild(label);
  form.appendChild(input);
  return input;
}

export function showProxySetting() {
  if (!app()) return;
  let d = openDialog('kv-proxy');
  let inner = el('div', 'kv-dialog-body');
  let head = el('h2', 'kv-dialog-title', 'Прокси');
  inner.appendChild(head);
  inner.appendChild(
    el(
      'p',
      'kv-dialog-text',
      'Все запросы Korvel (и yt-dlp) пойдут через этот прокси. ' +
        'Пустой адрес — без своего прокси: тогда действуют системные настройки прокси.'
    )
  );
  let form = el('form', 'kv-folder-form');
  form.noValidate = true;
  let address = field(form, 'kv-proxy-address', 'Адрес, например socks5://127.0.0.1:1080 или http://proxy:3128');
  let user = field(form, 'kv-proxy-user', 'Логин (если нужен)');
  let password = field(form, 'kv-proxy-password', 'Пароль', 'password');
  password.autocomplete = 'new-password';
  let note = el('p', 'kv-muted');
  note.hidden = true;
  form.appendChild(note);
  let err = el('p', 'kv-field-error');
  err.setAttribute('role', 'alert');
  err.hidden = true;
  form.appendChild(err);
  let row = el('div', 'kv-dialog-actions');
  let no = el('button', 'kv-btn', 'Отмена');
  no.type = 'button';
  let yes = el('button', 'kv-btn kv-btn-accent', 'Сохранить');
  yes.type = 'submit';
  row.appendChild(no);
  row.appendChild(yes);
  form.appendChild(row);
  inner.appendChild(form);
  d.box.appendChild(inner);
  let close = function () {
    closeDialog(d.back, 170);
  };
  no.addEventListener('click', close);
  d.back.onOutside = close;
  let hadPassword = false;
  call('GetProxy')
    .then(function (p) {
      if (!p) return;
      address.value = p.address || '';
      user.value = p.user || '';
      hadPassword = !!p.has_password;
      if (hadPassword) password.placeholder = 'сохранён — оставь пустым, чтобы не менять';
      if (p.from_command_line) {
        note.textContent = 'Сейчас действует прокси из командной строки (--proxy); сохранённый здесь заменит его.';
        note.hidden = false;
      }
    })
    .catch(function () {
      /* no backend: the fields stay empty */
    });
  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    ev.stopPropagation();
    yes.disabled = true;
    // An empty password field keeps the stored password (null); a typed one replaces it.
    let pass = password.value ? password.value : hadPassword ? null : '';
    call('SetProxy', address.value, user.value, pass).then(
      function (p) {
        close();
        toast(p && p.address ? 'Прокси сохранён' : 'Прокси выключен');
      },
      function (e) {
        yes.disabled = false;
        err.textContent = describeError(errText(e), errKind(e)).sentence;
        err.hidden = false;
        address.focus();
      }
    );
  });
  present(d, head, address, close);
}
