// The welcome dialog: the terms of use, accepted once before the first download.
import { el, watchOverflow } from './dom.js';
import { call, whenApp } from './bridge.js';
import { nextDialogId, pushDialog, closeDialog } from './dialogs.js';

// "needed" while the terms are not accepted: nothing is downloaded then.
let consent = 'unknown';

export function consentNeeded() {
  return consent === 'needed';
}

// Asks the backend once it is there; the dialog shows when the terms are not accepted.
export function maybeWelcome(onReady) {
  whenApp(101, () => {
    if (onReady) onReady();
    call('ConsentAccepted').then(
      (ok) => {
        if (ok) {
          if (consent === 'unknown') consent = 'given';
        } else showWelcome();
      },
      () => {
        /* no dialog */
      }
    );
  });
}

export function showWelcome() {
  consent = 'needed';
  if (document.querySelector('.kv-welcome')) return;
  const id = nextDialogId();
  const back = el('div', 'kv-dialog-back kv-welcome');
  const box = el('div', 'kv-dialog kv-welcome-box');
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  box.setAttribute('aria-labelledby', id + '-title');
  box.setAttribute('aria-describedby', id + '-lead');
  const banner = el('img', 'kv-dialog-banner');
  banner.src = 'images/update-banner.svg';
  banner.alt = '';
  box.appendChild(banner);
  const body = el('div', 'kv-dialog-body');
  const title = el('h2', 'kv-dialog-title', 'Добро пожаловать в Korvel');
  title.id = id + '-title';
  body.appendChild(title);
  const lead = el(
    'p',
    'kv-welcome-lead',
    'Korvel — технический инструмент: он скачивает видео и музыку с Rutube, VK Видео и OK напрямую по ссылке, которую ты указываешь. Сам Korvel ничего не размещает и не распространяет.'
  );
  lead.id = id + '-lead';
  body.appendChild(lead);
  const legal = el('div', 'kv-welcome-legal kv-scroll');
  // The legal text scrolls: it takes focus so that the keys scroll it too.
  legal.tabIndex = 0;
  legal.setAttribute('role', 'region');
  legal.setAttribute('aria-label', 'Условия использования');
  legal.appendChild(
    el(
      'p',
      null,
      'Законные способы использования: свободное воспроизведение в личных целях (ст. 1273 ГК РФ); использование в информационных, научных, учебных и культурных целях с указанием автора и источника (ст. 1274 ГК РФ); скачивание собственного контента и материалов под открытыми лицензиями.'
    )
  );
  legal.appendChild(
    el('p', null, 'Ответственность за соблюдение авторских и смежных прав, а также правил площадок несёт пользователь.')
  );
  body.appendChild(legal);
  const label = el('label', 'kv-check');
  const cb = el('input');
  cb.type = 'checkbox';
  label.appendChild(cb);
  label.appendChild(el('span', 'kv-check-box'));
  label.appendChild(
    el(
      'span',
      'kv-check-text',
      'Подтверждаю, что у меня есть законное основание скачивать материалы и я несу ответственность за их использование.'
    )
  );
  body.appendChild(label);
  const go = el('button', 'kv-btn kv-btn-accent kv-welcome-go', 'Принять и продолжить');
  go.type = 'button';
  go.disabled = true;
  body.appendChild(go);
  box.appendChild(body);
  back.appendChild(box);
  cb.addEventListener('change', () => {
    label.classList.toggle('on', cb.checked);
    go.disabled = !cb.checked;
  });
  go.addEventListener('click', () => {
    if (!cb.checked) return;
    consent = 'given';
    call('AcceptConsent').catch(() => {
      /* the dialog closes all the same */
    });
    closeDialog(back, 180);
  });
  document.body.appendChild(back);
  watchOverflow(legal);
  watchOverflow(box);
  // No Escape and no click beside it: only acceptance closes it.
  pushDialog(back, box, null, box);
  requestAnimationFrame(() => {
    back.classList.add('open');
  });
}
