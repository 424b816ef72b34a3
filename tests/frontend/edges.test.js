// The page at its edges, against the mock runtime: dialogs that hold the
// keyboard, answers that come too late, errors in plain words, a backend
// that stops answering, a browser tab instead of the window, and the
// accessibility check of every screen.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { axeFindings } = require('./lib/axe');

let srv, browser;
before(async () => { srv = await h.startStaticServer(); browser = await h.launchBrowser(); });
after(async () => { await browser.close(); await srv.close(); });

const LINK_A = 'https://rutube.ru/video/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/';
const LINK_B = 'https://rutube.ru/video/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb/';

function probe(link, title) {
  return {
    platform: 'rutube', title, thumbnail: '', duration: 95, url: link, has_audio: true,
    formats: [{ id: 'v1080', kind: 'video', height: 1080, ext: 'mp4', approx_size: '41.2 МБ' }, { id: 'v720', kind: 'video', height: 720, ext: 'mp4' }]
  };
}

function record(i, over) {
  return Object.assign({
    id: 'id' + String(i).padStart(22, '0'), profile_id: 'p', url: 'https://rutube.ru/video/' + i + '/',
    title: 'Запись ' + i, platform: 'rutube', format_id: 'v1080', kind: 'video', filename: 'f' + i + '.mp4',
    filepath: '/d/f' + i + '.mp4', size_bytes: 52428800, thumbnail: '', status: 'done', error: '',
    created_at: 1765706400 - i * 60, duration_ms: 125000, avg_speed_bps: 5347737, peak_speed_bps: 9437184,
    speed_samples: [1, 5, 3, 9, 4], exists: true
  }, over || {});
}

const open = (init, size) => h.openPage(browser.context, srv.url, { init: Object.assign({ consent: true }, init || {}), size });
const count = (page, name) => page.evaluate((n) => window.__kvMock.count(n), name);
const calls = (page, name) => page.evaluate((n) => window.__kvMock.calls.filter((c) => c[0] === n).map((c) => c[1]), name);
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__kvMock.emit(n, p), [name, payload]);
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a ? (a.id || a.className || a.tagName) : '';
});
const inDialog = (page, sel) => page.evaluate((s) => !!document.activeElement.closest(s), sel);

// Answers Probe from a table by link; links listed in `held` wait for release(link).
async function scriptProbes(page, answers, held = []) {
  await page.evaluate(([answers, held]) => {
    const m = window.__kvMock;
    m.releases = {};
    m.handlers.Probe = (link) => {
      const res = JSON.parse(JSON.stringify(answers[link]));
      if (!held.includes(link)) return res;
      return new Promise((resolve) => { m.releases[link] = () => resolve(res); });
    };
  }, [answers, held]);
}
const release = (page, link) => page.evaluate((l) => window.__kvMock.releases[l](), link);

async function submit(page, link) {
  await page.fill('#dl-url', link);
  await page.press('#dl-url', 'Enter');
}

async function toFormats(page, link, title) {
  await scriptProbes(page, { [link]: probe(link, title) });
  await submit(page, link);
  await h.waitFor(page, () => document.getElementById('dl').dataset.step === 'formats');
}

describe('dialogs hold the keyboard', () => {
  test('the welcome dialog cannot be passed by keys or pointer; acceptance hands the link field the focus', async () => {
    const page = await open({ consent: false });
    await h.waitFor(page, () => document.querySelector('.kv-welcome.open'));
    assert.equal(await inDialog(page, '.kv-welcome-box'), true, 'the dialog takes the focus');
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
      assert.equal(await inDialog(page, '.kv-welcome-box'), true, `focus stays inside after ${i + 1} presses: ${await focused(page)}`);
    }
    await page.keyboard.type('https://rutube.ru/video/x/');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Escape');
    assert.equal(await page.inputValue('#dl-url'), '');
    assert.equal(await count(page, 'Probe'), 0);
    assert.equal(await page.isVisible('.kv-welcome'), true, 'Escape does not close it');
    // The page behind is inert, the window buttons are not; a pointer on the toolbar does nothing.
    assert.deepEqual(await page.evaluate(() => ['#hero', '#kv-hist-btn', '#kv-menu-btn', '#kv-win-close']
      .map((s) => !!document.querySelector(s).closest('[inert]'))), [true, true, true, false]);
    const hist = await page.locator('#kv-hist-btn').boundingBox();
    await page.mouse.click(hist.x + hist.width / 2, hist.y + hist.height / 2);
    assert.equal(await page.evaluate(() => document.getElementById('kv-history').classList.contains('on')), false);

    // Ticked and accepted with keys alone.
    for (let i = 0; i < 6 && (await focused(page)) !== 'INPUT'; i++) await page.keyboard.press('Tab');
    await page.keyboard.press('Space');
    assert.equal(await page.isEnabled('.kv-welcome-go'), true);
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'kv-btn kv-btn-accent kv-welcome-go');
    await page.keyboard.press('Enter');
    await h.waitFor(page, () => !document.querySelector('.kv-welcome'));
    assert.equal(await count(page, 'AcceptConsent'), 1);
    assert.equal(await focused(page), 'dl-url');
    assert.equal(await page.evaluate(() => document.querySelectorAll('[inert]').length), 0);
    await page.close();
  });

  test('information and confirm dialogs close on Escape and give the focus back', async () => {
    const page = await open({ state: { history: [record(1)] } });
    await page.focus('#kv-menu-btn');
    await page.keyboard.press('Enter');
    await h.waitFor(page, () => document.activeElement.className === 'kv-menu-item', null, 3000);
    await page.keyboard.press('Enter');
    await h.waitFor(page, () => document.querySelector('.kv-dialog-back.open'));
    assert.equal(await h.text(page, '.kv-dialog-title'), 'О проекте');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Понятно');
    await page.keyboard.press('Tab');
    assert.equal(await inDialog(page, '.kv-dialog'), true);
    await page.keyboard.press('Escape');
    await h.waitFor(page, () => !document.querySelector('.kv-dialog-back'));
    assert.equal(await focused(page), 'kv-menu-btn');

    await page.click('#kv-hist-btn');
    await h.waitFor(page, () => document.querySelector('.kv-hist-item'));
    await page.focus('#kv-hist-clear');
    await page.keyboard.press('Enter');
    await h.waitFor(page, () => document.querySelector('.kv-confirm'));
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Отмена');
    await page.keyboard.press('Escape');
    await h.waitFor(page, () => !document.querySelector('.kv-dialog-back'));
    assert.equal(await count(page, 'ClearHistory'), 0, 'Escape answers "no"');
    assert.equal(await focused(page), 'kv-hist-clear');
    await page.close();
  });
});

describe('answers that come too late', () => {
  test('a probe answer for an earlier link is dropped; the download carries the current link\'s title', async () => {
    const page = await open();
    await scriptProbes(page, { [LINK_A]: probe(LINK_A, 'Первое видео'), [LINK_B]: probe(LINK_B, 'Второе видео') }, [LINK_A]);
    await submit(page, LINK_A);
    await h.waitFor(page, () => document.getElementById('dl').dataset.step === 'loading');
    await page.click('#dl-fetch-2');
    // Gone back to the link: the late answer leaves the screen there.
    await release(page, LINK_A);
    await page.waitForTimeout(100);
    assert.equal(await h.step(page), 'url');

    await scriptProbes(page, { [LINK_A]: probe(LINK_A, 'Первое видео'), [LINK_B]: probe(LINK_B, 'Второе видео') }, [LINK_A]);
    await submit(page, LINK_A);
    await page.click('#dl-fetch-2');
    await submit(page, LINK_B);
    await h.waitFor(page, () => document.getElementById('dl').dataset.step === 'formats');
    await release(page, LINK_A);
    await page.waitForTimeout(100);
    assert.equal(await h.text(page, '#dl-preview-title'), 'Второе видео');
    await page.click('#dl-go');
    await h.waitFor(page, () => window.__kvMock.count('StartDownload') === 1);
    const [start] = await calls(page, 'StartDownload');
    assert.deepEqual([start[0], start[2]], [LINK_B, 'Второе видео']);
    assert.equal(await h.text(page, '#dl-progress-what'), 'Второе видео · MP4 · 1080p', 'the card names what it makes');
    await page.close();
  });

  test('"Ещё раз" on one row, then on another: only the second is downloaded; overlapping reloads show the newest', async () => {
    const one = record(1, { url: LINK_A, title: 'Первое видео' });
    const two = record(2, { url: LINK_B, title: 'Второе видео', format_id: 'v720' });
    const page = await open({ state: { history: [one, two] } });
    await scriptProbes(page, { [LINK_A]: probe(LINK_A, 'Первое видео'), [LINK_B]: probe(LINK_B, 'Второе видео') }, [LINK_A]);
    await page.click('#kv-hist-btn');
    await h.waitFor(page, () => document.querySelectorAll('.kv-hist-item').length === 2);
    await page.click(`.kv-hist-item[data-id="${one.id}"] .kv-row-btn:text-is("Ещё раз")`);
    await page.click('#kv-hist-btn');
    await page.click(`.kv-hist-item[data-id="${two.id}"] .kv-row-btn:text-is("Ещё раз")`);
    await h.waitFor(page, () => window.__kvMock.count('StartDownload') === 1);
    await release(page, LINK_A);
    await page.waitForTimeout(150);
    const starts = await calls(page, 'StartDownload');
    assert.deepEqual(starts.map((s) => [s[0], s[1], s[2]]), [[LINK_B, 'v720', 'Второе видео']]);

    // The first reload answers after the second: the second's list stays.
    await page.evaluate(() => {
      const m = window.__kvMock;
      let n = 0;
      m.handlers.ListHistory = () => {
        n++;
        const list = JSON.parse(JSON.stringify(m.state.history.slice(0, n === 1 ? 1 : 2)));
        return n === 1 ? new Promise((resolve) => { m.releaseList = () => resolve(list); }) : list;
      };
    });
    await page.click('#kv-hist-btn');
    await page.evaluate(async () => (await import('/history.js')).showHistory());
    await h.waitFor(page, () => document.querySelectorAll('.kv-hist-item').length === 2);
    await page.evaluate(() => window.__kvMock.releaseList());
    await page.waitForTimeout(100);
    assert.equal(await page.locator('.kv-hist-item').count(), 2);
    await page.close();
  });
});

describe('errors in plain Russian', () => {
  const TECH = {
    dns: 'download failed: rutube: play options: GET https://rutube.ru/api/play/options/x/: Could not resolve host: rutube.ru',
    network: 'GET https://vk.com/x: Failed to connect to vk.com port 443: Connection refused',
    tls: 'GET https://ok.ru/video/1: SSL certificate problem: unable to get local issuer certificate',
    timeout: 'segment 3: GET https://cdn/x.ts: Timeout was reached',
    http: 'rutube: play options: GET https://rutube.ru/api/play/options/x/ -> 404',
    private: 'видео приватное или требует входа',
    removed: 'видео недоступно или удалено',
    region: 'видео недоступно: заблокировано RuTube (правообладатель/регион)',
    ytdlp: 'для YouTube нужен yt-dlp',
    ffmpeg: 'finish: exec: "ffmpeg": executable file not found in $PATH',
    disk_full: 'write /home/u/Korvel Downloads/a.mp4: No space left on device',
    permission: 'mkdir /media/cd/Korvel: Permission denied',
    unknown: 'merge: unexpected end of stream'
  };
  const SENTENCE = {
    dns: 'Не удаётся найти сервер площадки. Проверь подключение к интернету.',
    network: 'Нет связи с площадкой. Проверь подключение к интернету и попробуй снова.',
    tls: 'Не удалось установить защищённое соединение с площадкой. Проверь дату и время на компьютере, антивирус или прокси.',
    timeout: 'Площадка слишком долго не отвечает. Попробуй ещё раз чуть позже.',
    http: 'Площадка не нашла видео (ошибка 404). Проверь ссылку.',
    private: 'Видео приватное или требует входа.',
    removed: 'Видео недоступно или удалено.',
    region: 'Видео недоступно в твоём регионе или заблокировано правообладателем.',
    ytdlp: 'YouTube пока не поддерживается. Доступны Rutube, VK Видео и OK.',
    ffmpeg: 'Нет ffmpeg — он нужен для сборки MP4/MP3. Установи его командой: sudo apt install ffmpeg',
    disk_full: 'На диске закончилось место. Освободи место или выбери другую папку загрузок в меню.',
    permission: 'Нет доступа к папке загрузок. Выбери в меню папку, в которую можно записывать.',
    unknown: 'Что-то пошло не так. Попробуй ещё раз.'
  };

  test('each kind of failure: its sentence, the technical text under "Подробнее"', async () => {
    const page = await open();
    // The status of an "http" failure travels beside its kind, never read out of the text.
    const got = await page.evaluate(async ([tech]) => { const f = await import('/format.js'); return Object.keys(tech).map((k) => f.describeError(tech[k], k, k === 'http' ? 404 : 0)); }, [TECH]);
    assert.deepEqual(got.map((d) => d.sentence), Object.keys(TECH).map((k) => SENTENCE[k]));
    assert.deepEqual(got.map((d) => d.detail), Object.keys(TECH).map((k) => (TECH[k] === SENTENCE[k] ? '' : TECH[k])));
    // The HTTP sentence names the status; a Russian message without a kind is shown as it is;
    // a yt-dlp failure of no known kind is yt-dlp's, whatever its text names.
    assert.deepEqual(await page.evaluate(async () => {
      const f = await import('/format.js');
      return [
        f.describeError('range GET -> 503', 'http', 503).sentence,
        f.describeError('HTTP Error 429: Too Many Requests', 'http', 429).sentence,
        f.describeError('хранилище не готово', '').sentence,
        f.describeError('yt-dlp download failed: exit status 1: ERROR: [youtube] x: Requested format is not available', 'ytdlp_failed').sentence,
        f.describeError('private video removed from youtube: yt-dlp', 'unknown').sentence
      ];
    }), ['Сервер площадки сейчас не работает (ошибка 503). Попробуй позже.',
      'Площадка просит подождать: слишком много запросов (ошибка 429). Попробуй через пару минут.',
      'хранилище не готово',
      'yt-dlp не смог скачать это видео. Попробуй другое качество или обнови yt-dlp в меню («Обновления»).',
      'Что-то пошло не так. Попробуй ещё раз.']);
    await page.close();
  });

  test('a failed download keeps its error card until retried or closed', async () => {
    const page = await open();
    await toFormats(page, LINK_A, 'Клип 😀 на закате');
    await page.click('#dl-go');
    await h.waitFor(page, () => window.__kvMock.count('StartDownload') === 1);
    await emit(page, 'dl:state', { id: '000000000000000000000001', status: 'downloading', progress: 42, speed_bps: 3145728 });
    await emit(page, 'dl:error', { id: '000000000000000000000001', error: TECH.dns, kind: 'dns' });
    assert.equal(await h.text(page, '#dl-progress-title'), SENTENCE.dns);
    assert.equal(await h.text(page, '#dl-progress-sub'), 'Проверь ссылку и попробуй снова');
    assert.equal(await h.text(page, '#dl-fail-details summary'), 'Подробнее');
    assert.equal(await page.isVisible('#dl-fail-details pre'), false, 'the technical text is folded away');
    assert.equal(await focused(page), 'dl-fail-retry');
    await page.click('#dl-fail-details summary');
    assert.equal(await h.text(page, '#dl-fail-details pre'), TECH.dns);
    assert.equal(await page.isVisible('#dl-progress-bar'), false);
    assert.equal(await h.text(page, '#dl-progress-rate'), '');
    for (const size of h.SIZES) { await page.setViewportSize(size); await h.shot(page, 'download-failed'); }
    await page.setViewportSize(h.SIZES[0]);
    // It stays (no return to the link step on a timer).
    await page.waitForTimeout(3800);
    assert.equal(await h.step(page), 'progress');

    await page.click('#dl-fail-retry');
    await h.waitFor(page, () => window.__kvMock.count('StartDownload') === 2);
    assert.equal(await page.evaluate(() => document.getElementById('dl-progress').classList.contains('failed')), false);
    assert.equal(await page.isVisible('#dl-progress-bar'), true);
    await emit(page, 'dl:error', { id: '000000000000000000000002', error: TECH.disk_full, kind: 'disk_full' });
    await page.keyboard.press('Escape');
    assert.equal(await h.step(page), 'url');
    assert.equal(await page.inputValue('#dl-url'), LINK_A);
    assert.equal(await focused(page), 'dl-url');

    // A rejected start: the backend's Russian text as it is, nothing to unfold.
    const raw = 'не удалось распознать ссылку — проверь, что это ссылка на видео Rutube, VK или OK';
    await page.evaluate((t) => { window.__kvMock.handlers.StartDownload = () => Promise.reject(t); }, raw);
    await toFormats(page, LINK_A, 'Клип');
    await page.click('#dl-go');
    await h.waitFor(page, (t) => document.getElementById('dl-progress-title').textContent === t, raw);
    assert.equal(await page.$('#dl-fail-details details'), null);
    await page.click('#dl-fail-close');
    assert.equal(await h.step(page), 'url');
    await page.close();
  });

  test('a failed probe: toast and a note under the field with the details', async () => {
    const page = await open();
    await page.evaluate((t) => { window.__kvMock.handlers.Probe = () => Promise.reject(window.__kvMock.error(t, 'http', 404)); }, TECH.http);
    await submit(page, LINK_A);
    await h.waitFor(page, () => !document.getElementById('dl-url-error').hidden);
    assert.equal(await h.step(page), 'url');
    assert.equal(await h.text(page, '#kv-toast'), SENTENCE.http);
    assert.equal(await h.text(page, '#dl-url-error span'), SENTENCE.http);
    assert.equal(await page.evaluate(() => document.querySelector('#dl-url-error pre').textContent), TECH.http);
    await page.click('#dl-url-error summary');
    for (const size of h.SIZES) { await page.setViewportSize(size); await h.shot(page, 'probe-failed'); }
    await page.fill('#dl-url', LINK_B);
    assert.equal(await page.isHidden('#dl-url-error'), true, 'editing the link clears the note');
    await page.close();
  });
});

describe('a backend that stops answering', () => {
  test('says so instead of an empty history, asks again and recovers', async () => {
    const page = await open({ state: { history: [record(1), record(2)] } });
    await page.evaluate(() => { window.__kvMock.offline = true; });
    await page.click('#kv-hist-btn');
    await h.waitFor(page, () => document.getElementById('kv-lost') && !document.getElementById('kv-lost').hidden);
    assert.match(await h.text(page, '#kv-lost'), /^Korvel не отвечает…/);
    assert.match(await h.text(page, '#kv-hist-list'), /^Korvel не отвечает…/);
    assert.equal(await page.$('.kv-hist-empty:not(.kv-hist-lost)'), null, 'no "Пока пусто"');
    for (const size of h.SIZES) { await page.setViewportSize(size); await h.shot(page, 'backend-lost'); }
    const polls = await count(page, 'ConsentAccepted');
    await h.waitFor(page, (n) => window.__kvMock.count('ConsentAccepted') > n, polls, 5000);

    await page.evaluate(() => { window.__kvMock.offline = false; });
    await h.waitFor(page, () => document.getElementById('kv-lost').hidden, null, 6000);
    await h.waitFor(page, () => document.querySelectorAll('.kv-hist-item').length === 2);
    assert.equal(await h.text(page, '#kv-toast'), 'Связь с Korvel восстановлена');
    await page.close();
  });
});

describe('in a browser tab', () => {
  test('a window whose folder dialog is gone: the kind, not the wording, asks for the typed folder', async () => {
    const page = await open();
    for (const [kind, typed] of [['no_window', true], ['unknown', false]]) {
      await page.evaluate((k) => { window.__kvMock.handlers.ChooseDownloadDir = () => Promise.reject(window.__kvMock.error('no window to show a dialog in', k)); }, kind);
      await page.click('#kv-menu-btn');
      await page.click('.kv-menu-item:text-is("Сменить папку загрузок…")');
      if (typed) {
        await h.waitFor(page, () => document.querySelector('.kv-folder'));
        await page.keyboard.press('Escape');
        await h.waitFor(page, () => !document.querySelector('.kv-dialog-back'));
      } else {
        await h.waitFor(page, () => document.getElementById('kv-toast'));
        assert.equal(await page.$('.kv-folder'), null, kind);
      }
    }
    await page.close();
  });

  test('no minimise or maximise; "Закрыть" asks first; the folder is typed', async () => {
    const page = await open({ inWindow: false });
    assert.deepEqual(await page.evaluate(() => ['kv-win-min', 'kv-win-max', 'kv-win-close'].map((id) => document.getElementById(id).offsetParent !== null)), [false, false, true]);
    await page.click('#kv-win-close');
    await h.waitFor(page, () => document.querySelector('.kv-confirm'));
    assert.equal(await h.text(page, '.kv-confirm .kv-dialog-text'), 'Закрыть Korvel? Загрузки, которые идут сейчас, остановятся.');
    await page.click('.kv-confirm .kv-btn:text-is("Отмена")');
    await h.waitFor(page, () => !document.querySelector('.kv-dialog-back'));
    assert.deepEqual(await page.evaluate(() => window.__kvMock.windowCalls), []);

    await page.click('#kv-menu-btn');
    await page.click('.kv-menu-item:text-is("Сменить папку загрузок…")');
    await h.waitFor(page, () => document.querySelector('.kv-folder'));
    assert.equal(await count(page, 'ChooseDownloadDir'), 0);
    assert.equal(await focused(page), 'kv-folder-path');
    assert.equal(await page.inputValue('#kv-folder-path'), '/home/user/Downloads/Korvel Downloads');
    await page.fill('#kv-folder-path', 'Видео');
    await page.keyboard.press('Enter');
    await h.waitFor(page, () => !document.querySelector('.kv-field-error').hidden);
    assert.equal(await h.text(page, '.kv-field-error'), 'укажи полный путь к папке, например /home/user/Видео');
    for (const size of h.SIZES) { await page.setViewportSize(size); await h.shot(page, 'browser-folder'); }
    await page.setViewportSize(h.SIZES[0]);
    await page.fill('#kv-folder-path', ' /home/user/Видео ');
    await page.keyboard.press('Enter');
    await h.waitFor(page, () => !document.querySelector('.kv-dialog-back'));
    assert.equal(await h.text(page, '#kv-toast'), 'Папка обновлена');
    assert.equal(await h.text(page, '#kv-menu-dir'), '📁 /home/user/Видео');

    await page.click('#kv-win-close');
    await h.waitFor(page, () => document.querySelector('.kv-confirm'));
    await page.click('.kv-confirm .kv-btn:text-is("Да")');
    await h.waitFor(page, () => window.__kvMock.windowCalls.includes('Quit'));
    await h.waitFor(page, () => /Korvel закрыт/.test((document.getElementById('kv-lost') || {}).textContent || ''));
    await h.shot(page, 'browser-closed');
    await page.close();
  });
});

describe('keyboard and screen readers', () => {
  test('library cards open by keys and show their folder button on focus; history titles show in full on hover', async () => {
    const long = 'Очень длинное название записи, которое никак не помещается в одну строку списка истории загрузок 😀';
    const lib = [{ path: '/d/Клип.mp4', name: 'Клип.mp4', ext: 'mp4', kind: 'video', size_bytes: 1048576 }];
    const page = await open({ state: { library: lib, history: [record(1, { title: long })] } });
    await page.click('#kv-hist-btn');
    await h.waitFor(page, () => document.querySelector('.kv-hist-item'));
    assert.equal(await page.getAttribute('.kv-hist-name', 'title'), long);
    await page.click('.kv-subtab[data-sub="library"]');
    await h.waitFor(page, () => document.querySelector('.kv-card .kv-open'));
    await page.focus('.kv-card .kv-open');
    assert.equal(await page.getAttribute('.kv-card .kv-open', 'aria-label'), 'Открыть «Клип.mp4» в системном плеере');
    await h.waitFor(page, () => getComputedStyle(document.querySelector('.kv-card-folder')).opacity === '1', null, 2000);
    await page.keyboard.press('Enter');
    await h.waitFor(page, () => window.__kvMock.count('OpenFile') === 1);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('kv-card-folder')), false, 'the folder button comes first');
    await page.close();
  });

  test('no serious or critical accessibility findings on any screen', async () => {
    const lib = [
      { path: '/d/Клип.mp4', name: 'Клип.mp4', ext: 'mp4', kind: 'video', size_bytes: 1048576 },
      { path: '/d/Песня.mp3', name: 'Песня.mp3', ext: 'mp3', kind: 'audio', size_bytes: 4048576 }
    ];
    const history = [record(1), record(2, { status: 'failed' }), record(3, { exists: false })];
    const findings = [];
    const check = async (page, name) => {
      await h.shot(page, 'axe-' + name);
      for (const f of await axeFindings(page)) findings.push(`${name} (${page.viewportSize().width}): ${f}`);
    };
    for (const size of h.SIZES) {
      const page = await open({ consent: false, state: { library: lib, history } }, size);
      await h.waitFor(page, () => document.querySelector('.kv-welcome.open'));
      await check(page, 'welcome');
      await page.click('.kv-check');
      await page.click('.kv-welcome-go');
      await h.waitFor(page, () => !document.querySelector('.kv-welcome'));
      await check(page, 'url');
      await toFormats(page, LINK_A, 'Клип 😀 на закате');
      await check(page, 'formats');
      await page.click('#dl-go');
      await h.waitFor(page, () => window.__kvMock.count('StartDownload') === 1);
      await emit(page, 'dl:state', { id: '000000000000000000000001', status: 'downloading', progress: 42, speed_bps: 3145728 });
      await check(page, 'progress');
      await emit(page, 'dl:error', { id: '000000000000000000000001', error: 'GET https://x -> 403', kind: 'http', status: 403 });
      await check(page, 'failed');
      await page.click('#dl-fail-retry');
      await h.waitFor(page, () => window.__kvMock.count('StartDownload') === 2);
      await emit(page, 'dl:done', { id: '000000000000000000000002', history_id: 'h', file: { filename: 'Клип.mp4', filepath: '/d/Клип.mp4', size_bytes: 1048576, mime: 'video/mp4' } });
      await check(page, 'done');
      await page.click('#kv-hist-btn');
      await h.waitFor(page, () => document.querySelectorAll('.kv-hist-item').length === 3);
      await check(page, 'history');
      await page.click('.kv-subtab[data-sub="library"]');
      await h.waitFor(page, () => document.querySelectorAll('.kv-card').length === 2);
      await check(page, 'library');
      await page.click('.kv-pl-btn[data-v="list"]');
      await check(page, 'library-list');
      await page.click('#kv-menu-btn');
      await check(page, 'menu');
      await page.click('.kv-menu-item:text-is("Инструкция")');
      await h.waitFor(page, () => document.querySelector('.kv-dialog-back.open'));
      await check(page, 'guide');
      await page.keyboard.press('Escape');
      await page.click('.kv-subtab[data-sub="downloads"]');
      await page.click('#kv-hist-clear');
      // Checked once the dialog has faded in: half-way its colours are not yet its own.
      await h.waitFor(page, () => {
        const back = document.querySelector('.kv-confirm')?.closest('.kv-dialog-back');
        return back && back.classList.contains('open') && getComputedStyle(back).opacity === '1';
      });
      await check(page, 'confirm');
      await page.keyboard.press('Escape');
      await page.evaluate(() => { window.__kvMock.offline = true; });
      await page.evaluate(async () => (await import('/history.js')).showHistory());
      await h.waitFor(page, () => document.getElementById('kv-lost') && !document.getElementById('kv-lost').hidden);
      await check(page, 'lost');
      await page.close();
    }
    assert.deepEqual(findings, []);
  });
});
