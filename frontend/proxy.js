// The proxy setting: an address (HTTP, HTTPS or SOCKS5), and a user and
// password when the proxy asks for them. The password never comes back from
// the backend: the field stays empty and an empty field keeps the stored one.
import { el } from './dom.js';
import { toast } from './toast.js';
import { app, call } from './bridge.js';
import { errText, errKind, errStatus, describeError } from './format.js';
import { formDialog, addField } from './dialogs.js';

function field(form, id, text, type) {
  let input = el('input', 'kv-field');
  input.type = type || 'text';
  input.spellcheck = false;
  input.autocomplete = 'off';
  return addField(form, id, text, input);
}

export function showProxySetting() {
  if (!app()) return;
  let address, user, password, note;
  let hadPassword = false;
  formDialog({
    boxClass: 'kv-proxy',
    title: 'Прокси',
    text:
      'Все запросы Korvel (и yt-dlp) пойдут через этот прокси. ' +
      'Пустой адрес — без своего прокси: тогда действуют системные настройки прокси.',
    fields: function (form) {
      address = field(form, 'kv-proxy-address', 'Адрес, например socks5://127.0.0.1:1080 или http://proxy:3128');
      user = field(form, 'kv-proxy-user', 'Логин (если нужен)');
      password = field(form, 'kv-proxy-password', 'Пароль', 'password');
      password.autocomplete = 'new-password';
      note = el('p', 'kv-muted');
      note.hidden = true;
      form.appendChild(note);
      return address;
    },
    save: function (done) {
      // An empty password field keeps the stored password (null); a typed one replaces it.
      let pass = password.value ? password.value : hadPassword ? null : '';
      call('SetProxy', address.value, user.value, pass).then(
        function (p) {
          done.close();
          toast(p && p.address ? 'Прокси сохранён' : 'Прокси выключен');
        },
        function (e) {
          done.fail(describeError(errText(e), errKind(e), errStatus(e)).sentence);
        }
      );
    }
  });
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
}
