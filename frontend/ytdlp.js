// yt-dlp, which YouTube needs: the version in use (in the updates dialog)
// and Korvel's own copy, fetched from the project's releases only when the
// user asks for it.
import { el } from './dom.js';
import { toast } from './toast.js';
import { call } from './bridge.js';
import { errText, errKind, errStatus, describeError } from './format.js';
import { confirmDialog } from './dialogs.js';

function muted(t) {
  return el('p', 'kv-muted', t);
}

let updating = null;
// Fetches the latest release into Korvel's data folder; one run at a time.
export function updateYtdlp() {
  if (!updating) {
    updating = call('UpdateYtdlp').then(
      function (r) {
        updating = null;
        return r;
      },
      function (e) {
        updating = null;
        throw e;
      }
    );
  }
  return updating;
}

function failureText(e) {
  return describeError(errText(e), errKind(e), errStatus(e)).sentence;
}

// The updates dialog's part: the version in use, a warning when it is stale,
// and the "Обновить yt-dlp" button.
export function ytdlpStatus() {
  let box = el('div', 'kv-ytdlp');
  let line = el('p', 'kv-version-line', 'yt-dlp (загрузка с YouTube): …');
  let note = el('div', 'kv-ytdlp-note');
  let btn = el('button', 'kv-btn kv-ytdlp-update', 'Обновить yt-dlp');
  btn.type = 'button';
  box.appendChild(line);
  box.appendChild(note);
  box.appendChild(btn);
  let show = function (v) {
    note.textContent = '';
    if (!v || !v.version) {
      line.textContent = 'yt-dlp не найден — без него YouTube недоступен.';
      note.appendChild(
        muted('Кнопка ниже скачает его с официальной страницы выпусков (github.com/yt-dlp) ' + 'в папку данных Korvel.')
      );
      return;
    }
    line.textContent = 'yt-dlp (загрузка с YouTube): версия ' + v.version + (v.managed ? ' (своя копия Korvel)' : '');
    if (v.stale) {
      note.appendChild(
        el(
          'p',
          'kv-ytdlp-stale',
          'Эта версия yt-dlp старше шести месяцев: YouTube часто меняется, а в новых выпусках исправлены и ошибки ' +
            'безопасности. Нажми «Обновить yt-dlp» — Korvel скачает свежий выпуск в свою папку и будет брать его.'
        )
      );
    }
  };
  let refresh = function () {
    return call('YtdlpVersion')
      .then(show)
      .catch(function () {
        /* no backend */
      });
  };
  btn.addEventListener('click', function () {
    btn.disabled = true;
    btn.textContent = 'Скачиваем yt-dlp…';
    updateYtdlp()
      .then(
        function (r) {
          toast('yt-dlp обновлён: версия ' + (r && r.version ? r.version : ''));
          return refresh();
        },
        function (e) {
          note.textContent = '';
          note.appendChild(el('p', 'kv-field-error', failureText(e)));
        }
      )
      .then(function () {
        btn.disabled = false;
        btn.textContent = 'Обновить yt-dlp';
      });
  });
  refresh();
  return box;
}

// A YouTube link on a machine without yt-dlp: offer to fetch it.
export function offerYtdlp() {
  confirmDialog(
    'Для YouTube нужен yt-dlp, а на этом компьютере его нет. Скачать его с официальной страницы ' +
      'выпусков (github.com/yt-dlp) в папку Korvel?'
  ).then(function (yes) {
    if (!yes) return;
    toast('Скачиваем yt-dlp…');
    updateYtdlp().then(
      function () {
        toast('yt-dlp установлен — нажми «Получить» ещё раз');
      },
      function (e) {
        toast(failureText(e));
      }
    );
  });
}
