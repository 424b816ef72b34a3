// The window chrome: the toolbar with its menu and the dialogs it opens, the
// view switch, and the window buttons of the frameless window.
import { $, el, emoji } from './dom.js';
import { applyTheme, chooseTheme, currentTheme, onThemeChange } from './themes.js';
import { icon } from './icons.js';
import { toast } from './toast.js';
import { app, call, inWindow, markQuitting, backendLost, onBackendBack } from './bridge.js';
import { errText, errKind, errStatus, describeError } from './format.js';
import { infoDialog, confirmDialog, formDialog, addField, refreshInert } from './dialogs.js';
import { showWelcome } from './welcome.js';
import { systemLabel } from './system.js';
import { refreshHistory } from './history.js';
import { showView, setMenu, toggleMenu, closeMenu } from './view.js';
import { addDownloadsButton, showParallelSetting, showSpeedLimitSetting } from './downloads.js';
import { showProxySetting } from './proxy.js';
import { ytdlpStatus } from './ytdlp.js';
import { showFileSettings } from './file_settings.js';

// The program's version, served with the bridge script.
const APP_VERSION = (window.korvel && window.korvel.Version) || '';
// Addresses of the donation page and the feedback form; none in this version.
const DONATE_URL = '';
const FEEDBACK_URL = '';

function list(items) {
  let ul = el('ul', 'kv-dialog-list');
  items.forEach(function (t) {
    ul.appendChild(el('li', null, t));
  });
  return ul;
}
function head(t) {
  return el('h3', 'kv-dialog-sub', t);
}
function muted(t) {
  return el('p', 'kv-muted', t);
}

function showAbout() {
  infoDialog('О проекте', [
    'Korvel — программа для компьютера, которая сохраняет видео и музыку с Rutube, VK Видео и OK прямо на твой компьютер.',
    'Бесплатно и без регистрации, без рекламы, капч и таймеров. Файлы идут напрямую с серверов площадки — наши серверы трафик не видят и не хранят.',
    head('Что умеет'),
    list([
      'Видео до 4K (2160p) и аудио MP3 до 320 kbps',
      'Смена качества и извлечение MP3 без повторной загрузки',
      'Медиатека и история загрузок — всё хранится локально на компьютере'
    ]),
    muted(
      'Версия ' +
        APP_VERSION +
        ' · ' +
        systemLabel() +
        ' · Korvel — технический инструмент; за законное использование скачанного отвечает пользователь.'
    )
  ]);
}

function showGuide() {
  infoDialog('Инструкция', [
    head('Как скачать'),
    list([
      'Вставь ссылку на вкладке «Скачать» — подойдёт и «грязная» ссылка, и ссылка без http://.',
      'Выбери качество или вкладку «Аудио · MP3» — файл сохранится в папку загрузок.',
      'Готовый файл можно пересохранить в другом качестве или извлечь из него MP3: если на диске уже есть версия получше, Korvel сделает это локально, без новой загрузки.'
    ]),
    head('Плеер и медиатека'),
    list([
      'В медиатеке собраны все скачанные файлы; щелчок открывает файл в системном плеере.',
      'Фильтр «Видео/Аудио», вид карточками или списком, на каждой карточке — кнопка «Показать в папке».'
    ]),
    head('Полезно знать'),
    list([
      'Для полной скорости отключи VPN.',
      'Поддерживаются Rutube, VK Видео и OK; музыка VK требует авторизации и пока недоступна.',
      'Папку загрузок можно сменить в меню.'
    ])
  ]);
}

function showUpdates() {
  infoDialog(
    'Обновления',
    [
      el('p', 'kv-version-line', 'Версия ' + APP_VERSION + ' — первый выпуск, это самая новая версия.'),
      ytdlpStatus(),
      head('Что в этой версии'),
      list([
        'Загрузка с Rutube, VK Видео и OK: видео до 4K и MP3 до 320 kbps',
        'Медиатека с превью, открытие в системном плеере',
        'История загрузок со скоростью и временем',
        'Смена качества и извлечение MP3 без повторной загрузки',
        'Портативная версия одним исполняемым файлом'
      ]),
      muted(
        'Новые версии будут публиковаться на сайте; автоматическая проверка обновлений появится в следующей версии.'
      )
    ],
    { wide: true, banner: 'images/update-banner.svg' }
  );
}

function openExternal(url) {
  let k = window.korvel; // the runtime's own browser opener
  if (k && typeof k.BrowserOpenURL === 'function') k.BrowserOpenURL(url);
  else window.open(url, '_blank', 'noopener');
}

function showDonate() {
  if (DONATE_URL) {
    openExternal(DONATE_URL);
    return;
  }
  let dim = el('p', 'kv-dim', 'Ссылка для пожертвований скоро появится здесь.');
  let thanks = el('p', null, 'Спасибо, что хочешь поддержать проект! ');
  thanks.appendChild(emoji('🧡', 'heart'));
  infoDialog('Пожертвования', [thanks, dim]);
}

function showFeedback() {
  if (FEEDBACK_URL) {
    openExternal(FEEDBACK_URL);
    return;
  }
  infoDialog('Обратная связь', [el('p', 'kv-dim', 'Форма обратной связи скоро появится здесь.')]);
}

// ---------- toolbar and menu ----------

let downloadDir = null;

function menuItem(text, action, cls) {
  let b = el('button', 'kv-menu-item' + (cls ? ' ' + cls : ''), text);
  b.type = 'button';
  b.setAttribute('role', 'menuitem');
  if (action)
    b.addEventListener('click', function () {
      closeMenu(true);
      action();
    });
  return b;
}

function separator() {
  let sep = el('div', 'kv-menu-sep');
  sep.setAttribute('role', 'separator');
  return sep;
}
function showDir() {
  let line = $('kv-menu-dir');
  if (!line) return;
  line.textContent = '';
  if (!downloadDir) {
    line.textContent = '—';
    return;
  }
  line.appendChild(emoji('📁', 'folder'));
  line.appendChild(document.createTextNode(' ' + downloadDir));
}

function folderChosen(dir) {
  downloadDir = dir;
  showDir();
  toast('Папка обновлена');
}

function changeFolder() {
  if (!app()) return;
  // A browser tab has no native folder dialog: the folder is typed instead.
  if (!inWindow()) {
    typeFolder();
    return;
  }
  call('ChooseDownloadDir').then(
    function (dir) {
      if (dir) folderChosen(dir);
    },
    function (e) {
      if (errKind(e) === 'no_window') typeFolder();
      else toast(errText(e));
    }
  );
}

function typeFolder() {
  let input = el('input', 'kv-field');
  formDialog({
    boxClass: 'kv-folder',
    title: 'Папка загрузок',
    text: 'Korvel открыт в браузере, а браузер не показывает окно выбора папки. Впиши полный путь к папке — если её нет, Korvel её создаст.',
    fields: function (form) {
      input.type = 'text';
      input.spellcheck = false;
      input.autocomplete = 'off';
      input.value = downloadDir || '';
      return addField(form, 'kv-folder-path', 'Путь к папке', input);
    },
    save: function (done) {
      call('SetDownloadDir', input.value).then(
        function (dir) {
          done.close();
          folderChosen(dir || input.value.trim());
        },
        function (e) {
          done.fail(describeError(errText(e), errKind(e), errStatus(e)).sentence);
        }
      );
    }
  });
  input.select();
}

function clearProfile() {
  if (!app()) return;
  confirmDialog(
    'Очистить данные профиля? Удалится история загрузок и снова появится окно приветствия. Файлы на диске сохранятся.'
  ).then(function (yes) {
    if (!yes) return;
    call('ClearProfile').then(
      function () {
        refreshHistory();
        toast('Данные профиля очищены');
        showWelcome();
      },
      function (e) {
        toast(errText(e));
      }
    );
  });
}

function buildToolbar(tools) {
  applyTheme();

  let bar = el('div', 'kv-toolbar');
  bar.id = 'kv-toolbar';

  let hist = el('button', 'kv-tool kv-hist-btn');
  hist.id = 'kv-hist-btn';
  hist.type = 'button';
  hist.title = 'История загрузок';
  hist.appendChild(icon('clock'));
  hist.appendChild(el('span', null, 'История'));
  hist.addEventListener('click', function () {
    showView('history');
  });
  addTabs(bar);
  addDownloadsButton(bar);
  bar.appendChild(hist);

  let menuWrap = el('div', 'kv-menu-wrap');
  setMenu(menuWrap);
  let mbtn = el('button', 'kv-tool kv-menu-btn');
  mbtn.id = 'kv-menu-btn';
  mbtn.type = 'button';
  mbtn.setAttribute('aria-haspopup', 'menu');
  mbtn.appendChild(icon('menu'));
  mbtn.appendChild(el('span', null, 'Меню'));
  mbtn.appendChild(icon('chevron', 'kv-chev'));
  let menu = el('div', 'kv-app-menu');
  menu.id = 'kv-app-menu';
  menu.setAttribute('role', 'menu');
  menu.appendChild(menuItem('О проекте', showAbout));
  menu.appendChild(menuItem('Инструкция', showGuide));
  menu.appendChild(menuItem('Обновления', showUpdates));
  menu.appendChild(menuItem('Пожертвования', showDonate));
  menu.appendChild(menuItem('Обратная связь', showFeedback));
  menu.appendChild(separator());
  // A switch: on follows the dark theme; choosing it ends following the system.
  let dark = menuItem(
    'Тёмная тема',
    function () {
      chooseTheme(currentTheme() === 'dark' ? 'light' : 'dark');
    },
    'kv-menu-dark'
  );
  dark.setAttribute('role', 'menuitemcheckbox');
  dark.appendChild(el('span', 'kv-switch'));
  let markDark = function (t) {
    dark.setAttribute('aria-checked', String(t === 'dark'));
  };
  markDark(currentTheme());
  onThemeChange(markDark);
  menu.appendChild(dark);
  let dir = el('div', 'kv-menu-dir', '—');
  dir.id = 'kv-menu-dir';
  dir.title = 'Папка загрузок';
  dir.setAttribute('role', 'menuitem');
  dir.setAttribute('aria-disabled', 'true');
  menu.appendChild(dir);
  menu.appendChild(menuItem('Сменить папку загрузок…', changeFolder));
  menu.appendChild(menuItem('Загрузок одновременно…', showParallelSetting, 'kv-menu-parallel'));
  menu.appendChild(menuItem('Ограничение скорости…', showSpeedLimitSetting, 'kv-menu-speed-limit'));
  menu.appendChild(menuItem('Прокси', showProxySetting, 'kv-menu-proxy'));
  menu.appendChild(menuItem('Что сохранять в файле…', showFileSettings, 'kv-menu-file'));
  menu.appendChild(separator());
  menu.appendChild(menuItem('Очистить данные профиля', clearProfile, 'kv-danger'));
  menuWrap.appendChild(mbtn);
  menuWrap.appendChild(menu);
  mbtn.setAttribute('aria-expanded', 'false');
  mbtn.setAttribute('aria-controls', 'kv-app-menu');
  mbtn.addEventListener('click', function (ev) {
    let open = toggleMenu();
    // Opened from the keyboard: the first item takes the focus.
    if (open && ev.detail === 0) {
      let first = menu.querySelector('.kv-menu-item:not(:disabled)');
      if (first) first.focus();
    }
  });
  menu.addEventListener('keydown', function (ev) {
    if (ev.key !== 'ArrowDown' && ev.key !== 'ArrowUp') return;
    let items = Array.prototype.slice.call(menu.querySelectorAll('.kv-menu-item:not(:disabled)'));
    let i = items.indexOf(document.activeElement);
    ev.preventDefault();
    let next = items[(i + (ev.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length];
    if (next) next.focus();
  });
  document.addEventListener('click', function (ev) {
    if (!menuWrap.contains(ev.target)) closeMenu();
  });
  bar.appendChild(menuWrap);
  tools.appendChild(bar);

  call('GetDownloadDir').then(
    function (d) {
      downloadDir = d || null;
      showDir();
    },
    function () {
      /* stays "—" */
    }
  );
}

function addTabs(bar) {
  let tabs = el('div', 'kv-tabs');
  let tab = el('button', 'kv-tool kv-tab on');
  tab.type = 'button';
  tab.setAttribute('data-view', 'download');
  tab.appendChild(icon('download'));
  tab.appendChild(el('span', null, 'Скачать'));
  tab.addEventListener('click', function () {
    showView('download');
  });
  tabs.appendChild(tab);
  bar.insertBefore(tabs, bar.firstChild);
}

// ---------- window chrome ----------

function win() {
  return (window.korvel && window.korvel.Window) || null;
}
function winCall(name) {
  let w = win();
  if (!w || typeof w[name] !== 'function') return Promise.resolve(null);
  try {
    return Promise.resolve(w[name]());
  } catch {
    return Promise.resolve(null);
  }
}
function readMaximised() {
  winCall('IsMaximised').then(
    function (m) {
      if (m == null) return;
      document.documentElement.classList.toggle('kv-maximized', !!m);
    },
    function () {
      /* unknown: keep the class */
    }
  );
}

function winButton(cls, label, name, action) {
  let b = el('button', 'kv-win ' + cls);
  b.id = cls;
  b.type = 'button';
  b.title = label;
  b.setAttribute('aria-label', label);
  b.appendChild(icon(name));
  b.addEventListener('click', action);
  return b;
}

function setupWindowChrome(tools) {
  let header = document.querySelector('header');
  if (!header) return;
  header.classList.add('kv-titlebar');
  header.style.setProperty('--kv-drag', 'drag');
  tools.style.setProperty('--kv-drag', 'no-drag');
  let logo = header.querySelector('.logo');
  if (logo) logo.style.setProperty('--kv-drag', 'no-drag');
  header.addEventListener('dblclick', function (ev) {
    let t = ev.target;
    if (t.closest && (t.closest('a, button, input, select') || t.closest('.nav-tools'))) return;
    winCall('ToggleMaximise').then(function () {
      setTimeout(readMaximised, 90);
    });
  });
  let box = el('div', 'kv-winctl');
  box.style.setProperty('--kv-drag', 'no-drag');
  box.appendChild(
    winButton('kv-win-min', 'Свернуть', 'min', function () {
      winCall('Minimise');
    })
  );
  box.appendChild(
    winButton('kv-win-max', 'Развернуть', 'max', function () {
      winCall('ToggleMaximise').then(function () {
        setTimeout(readMaximised, 90);
      });
    })
  );
  box.appendChild(
    winButton('kv-win-close', 'Закрыть', 'close', function () {
      if (inWindow()) {
        winCall('Quit');
        return;
      }
      // In a browser tab the button stops the program behind the page: ask first.
      confirmDialog('Закрыть Korvel? Загрузки, которые идут сейчас, остановятся.').then(function (yes) {
        if (!yes) return;
        markQuitting();
        winCall('Quit').then(backendLost, backendLost);
      });
    })
  );
  // Only a window of our own can be minimised or maximised.
  if (!inWindow()) {
    document.documentElement.classList.add('kv-in-browser');
    box.querySelector('.kv-win-min').hidden = true;
    box.querySelector('.kv-win-max').hidden = true;
  }
  (document.getElementById('kv-toolbar') || tools).appendChild(box);
  readMaximised();
  window.addEventListener('resize', readMaximised);
}

// The toolbar and the window buttons in the header's tool area.
export function initChrome() {
  let tools = document.querySelector('.nav-tools');
  if (!tools) return;
  buildToolbar(tools);
  setupWindowChrome(tools);
  refreshInert();
  onBackendBack(function () {
    call('GetDownloadDir').then(
      function (d) {
        downloadDir = d || null;
        showDir();
      },
      function () {
        /* stays */
      }
    );
  });
}
