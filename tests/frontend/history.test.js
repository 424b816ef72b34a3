// History page, menu and welcome dialog against the mock runtime.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');

let srv, browser;
before(async () => { srv = await h.startStaticServer(); browser = await h.launchBrowser(); });
after(async () => { await browser.close(); await srv.close(); });

function record(i, over) {
  return Object.assign({
    id: 'id' + String(i).padStart(22, '0'),
    profile_id: 'p', url: 'https://rutube.ru/video/' + i + '/', title: 'Запись ' + i, platform: 'rutube',
    format_id: 'v1080', kind: 'video', filename: 'f' + i + '.mp4', filepath: '/d/f' + i + '.mp4', size_bytes: 52428800,
    thumbnail: '', status: 'done', error: '', created_at: 1765706400 - i * 60,
    duration_ms: 125000, avg_speed_bps: 5347737, peak_speed_bps: 9437184, speed_samples: [1, 5, 3, 9, 4], exists: true
  }, over || {});
}

const open = (init) => h.openPage(browser.context, srv.url, { init: Object.assign({ consent: true }, init || {}) });
const calls = (page, name) => page.evaluate((n) => window.__kvMock.calls.filter((c) => c[0] === n).map((c) => c[1]), name);

async function showHistory(page) {
  await page.click('#kv-hist-btn');
  await h.waitFor(page, () => document.getElementById('kv-history').classList.contains('on'));
}

describe('history list', () => {
  test('120 records page as 50, 100, 120', async () => {
    const history = Array.from({ length: 120 }, (_, i) => record(i));
    const page = await open({ state: { history } });
    await showHistory(page);
    const view = () => page.evaluate(() => ({
      rows: document.querySelectorAll('#kv-hist-list .kv-hist-item').length,
      more: (document.querySelector('.kv-hist-more') || {}).textContent || null
    }));
    await h.waitFor(page, () => document.querySelectorAll('.kv-hist-item').length > 0);
    assert.deepEqual(await view(), { rows: 50, more: 'Показать ещё (70)' });
    await page.click('.kv-hist-more');
    assert.deepEqual(await view(), { rows: 100, more: 'Показать ещё (20)' });
    await page.click('.kv-hist-more');
    assert.deepEqual(await view(), { rows: 120, more: null });
    assert.equal(await h.text(page, '.kv-hist-item:last-of-type .kv-hist-name'), 'Запись 119');
    // Every reload starts again at 50 rows.
    await page.click('.kv-tab[data-view="download"]');
    await showHistory(page);
    await h.waitFor(page, () => document.querySelectorAll('.kv-hist-item').length === 50);
    await page.close();
  });

  test('rows: metrics and speed line, missing file, failed job, titles as plain text', async () => {
    const history = [
      record(1, { title: '<img src=x onerror="window.__pwned=1">Клип', format_id: 'a320', kind: 'audio', size_bytes: 7340032 }),
      record(2, { exists: false }),
      record(3, { status: 'failed', error: 'boom', filename: '', filepath: '', size_bytes: 0, duration_ms: 0, avg_speed_bps: 0, peak_speed_bps: 0, speed_samples: null, exists: false }),
      record(4, { speed_samples: [7], peak_speed_bps: 0, duration_ms: 400, platform: 'vk_video', format_id: 'v9999' }),
      record(5, { title: '', filename: '', url: 'https://ok.ru/video/5', platform: 'ok', duration_ms: 0, avg_speed_bps: 0, speed_samples: null })
    ];
    const page = await open({ state: { history } });
    await showHistory(page);
    await h.waitFor(page, () => document.querySelectorAll('.kv-hist-item').length === 5);
    const rows = await page.$$eval('.kv-hist-item', (items) => items.map((r) => ({
      dim: r.classList.contains('dim'),
      name: r.querySelector('.kv-hist-name').textContent,
      sub: r.querySelector('.kv-hist-sub').textContent,
      time: r.querySelector('.kv-hist-time').textContent,
      err: !!r.querySelector('.kv-hist-time .kv-err'),
      missing: (r.querySelector('.kv-hist-missing') || {}).textContent || '',
      chips: [...r.querySelectorAll('.kv-chip')].map((c) => c.textContent),
      fast: !!r.querySelector('.kv-chip.fast'),
      spark: r.querySelector('.kv-spark polyline') ? r.querySelector('.kv-spark polyline').getAttribute('points') : null,
      buttons: [...r.querySelectorAll('.kv-row-btn')].map((b) => b.textContent)
    })));
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(rows[0], {
      dim: false, name: '<img src=x onerror="window.__pwned=1">Клип', sub: 'Rutube · MP3 · 320 kbps · 7.0 МБ',
      time: '14.12.2025 · 12:59', err: false, missing: '',
      chips: ['за 2 мин 5 с', '5.1 МБ/с', 'пик 9.0 МБ/с'], fast: true,
      spark: '0.0,23.3 40.0,12.7 80.0,18.0 120.0,2.0 160.0,15.3',
      buttons: ['Открыть', 'Открыть папку', 'Ещё раз', 'Удалить']
    });
    assert.equal(rows[1].dim, true);
    assert.equal(rows[1].missing, 'Файла нет в папке — удалён или перемещён');
    assert.deepEqual(rows[1].buttons, ['Скачать заново', 'Удалить']);
    assert.equal(rows[2].dim, true);
    assert.equal(rows[2].err, true);
    assert.match(rows[2].time, / · ошибка$/);
    assert.deepEqual(rows[2].chips, []);
    assert.equal(rows[2].missing, '');
    assert.deepEqual(rows[2].buttons, ['Повторить', 'Удалить']);
    assert.deepEqual(rows[3].chips, ['за меньше секунды', '5.1 МБ/с']);
    assert.equal(rows[3].spark, null, 'one sample draws no line');
    assert.equal(rows[3].sub, 'VK Видео · v9999 · 50.0 МБ');
    assert.equal(rows[4].name, 'https://ok.ru/video/5');
    assert.deepEqual(rows[4].chips, []);
    await h.shot(page, 'history-rows');

    await page.click('.kv-hist-item:nth-child(1) .kv-row-btn:has-text("Открыть папку")');
    await page.click('.kv-hist-item:nth-child(1) .kv-row-btn:text-is("Открыть")');
    assert.deepEqual(await calls(page, 'RevealInFolder'), [['/d/f1.mp4']]);
    assert.deepEqual(await calls(page, 'OpenFile'), [['/d/f1.mp4']]);
    await page.evaluate(() => { window.__kvMock.handlers.OpenFile = () => Promise.reject('no such file'); });
    await page.click('.kv-hist-item:nth-child(1) .kv-row-btn:text-is("Открыть")');
    await h.waitFor(page, () => document.getElementById('kv-toast').textContent === 'Файл не найден: no such file');

    await page.click('.kv-hist-item:nth-child(2) .kv-del');
    await h.waitFor(page, () => document.querySelectorAll('.kv-hist-item').length === 4);
    assert.deepEqual(await calls(page, 'DeleteHistoryItem'), [[history[1].id]]);

    await page.click('#kv-hist-clear');
    await page.click('.kv-confirm .kv-btn:text-is("Отмена")');
    assert.equal((await calls(page, 'ClearHistory')).length, 0);
    await page.click('#kv-hist-clear');
    assert.equal(await h.text(page, '.kv-confirm .kv-dialog-text'), 'Очистить всю историю? Файлы на диске останутся.');
    await page.click('.kv-confirm .kv-btn:text-is("Да")');
    await h.waitFor(page, () => document.querySelector('.kv-hist-empty'));
    assert.equal(await h.text(page, '.kv-hist-empty'), 'Пока пусто. Скачанные файлы появятся здесь.');
    assert.equal(await page.isHidden('#kv-hist-clear'), true);
    await page.close();
  });

  test('records of a list name it and can be shown alone', async () => {
    const history = [
      record(1, { collection: 'Лекции', title: 'Лекция 1' }),
      record(2, { title: 'Одно видео' }),
      record(3, { collection: 'Влог', title: 'Влог 1' }),
      record(4, { collection: 'Лекции', title: 'Лекция 2' })
    ];
    const page = await open({ state: { history: [record(9)] } });
    await showHistory(page);
    await h.waitFor(page, () => document.querySelectorAll('.kv-hist-item').length === 1);
    assert.equal(await page.isHidden('#kv-hist-filter'), true, 'no list among the records: no filter');

    await page.evaluate((items) => { window.__kvMock.state.history = items; }, history);
    await page.click('.kv-tab[data-view="download"]');
    await showHistory(page);
    await h.waitFor(page, () => document.querySelectorAll('.kv-hist-item').length === 4);
    const names = () => page.$$eval('.kv-hist-item:not([hidden]) .kv-hist-name', (n) => n.map((e) => e.textContent));
    assert.match(await h.text(page, '.kv-hist-item:first-child .kv-hist-sub'), /^Rutube · из «Лекции» · /);
    assert.deepEqual(await page.$$eval('#kv-hist-filter-list option', (o) => o.map((e) => [e.value, e.textContent])),
      [['', 'Все загрузки'], ['Влог', 'Из списка «Влог»'], ['Лекции', 'Из списка «Лекции»']]);
    await page.selectOption('#kv-hist-filter-list', 'Лекции');
    assert.deepEqual(await names(), ['Лекция 1', 'Лекция 2']);
    // The choice outlives a reload of the list, and goes once its list has left the history.
    await page.click('.kv-tab[data-view="download"]');
    await showHistory(page);
    await h.waitFor(page, () => document.querySelectorAll('.kv-hist-item').length === 2);
    assert.equal(await page.$eval('#kv-hist-filter-list', (s) => s.value), 'Лекции');
    await page.evaluate(() => { window.__kvMock.state.history = window.__kvMock.state.history.filter((r) => r.collection !== 'Лекции'); });
    await page.click('.kv-tab[data-view="download"]');
    await showHistory(page);
    await h.waitFor(page, () => document.querySelectorAll('.kv-hist-item').length === 2);
    assert.deepEqual(await names(), ['Одно видео', 'Влог 1']);
    assert.equal(await page.$eval('#kv-hist-filter-list', (s) => s.value), '');
    await page.selectOption('#kv-hist-filter-list', 'Влог');
    assert.deepEqual(await names(), ['Влог 1']);
    await h.shot(page, 'history-list-filter');
    await page.selectOption('#kv-hist-filter-list', '');
    assert.deepEqual(await names(), ['Одно видео', 'Влог 1']);
    await page.close();
  });

  test('durations and sizes are written as the page shows them', async () => {
    const page = await open();
    const got = await page.evaluate(async () => {
      const f = await import('/format.js');
      return {
        dur: [400, 59400, 60000, 125000, 0].map(f.fmtDur),
        len: [0, 59.6, 61, 3725].map(f.fmtDuration),
        size: [0, 1023, 1024, 1536000, 5368709120].map(f.fmtBytes),
        speed: [undefined, 1048576, 3670016].map(f.mbps),
        platform: ['rutube', 'vk_video', 'vk_audio', 'ok', 'youtube', 'x'].map(f.platformLabel)
      };
    });
    assert.deepEqual(got, {
      dur: ['меньше секунды', '59 с', '1 мин', '2 мин 5 с', 'меньше секунды'],
      len: ['', '1:00', '1:01', '1:02:05'],
      size: ['', '1023 Б', '1.0 КБ', '1.5 МБ', '5.0 ГБ'],
      speed: ['0.0 МБ/с', '1.0 МБ/с', '3.5 МБ/с'],
      platform: ['Rutube', 'VK Видео', 'VK Аудио', 'OK', 'YouTube', 'Источник']
    });
    await page.close();
  });

  test('a failed entry repeats through a new probe; a failed probe returns to the link', async () => {
    const page = await open({ state: { history: [record(1, { status: 'failed', format_id: '', exists: false })] } });
    await page.evaluate(() => {
      window.__kvMock.handlers.Probe = (link) => ({ platform: 'rutube', title: 'T', url: link, has_audio: true, formats: [
        { id: 'v2160', kind: 'video', height: 2160, ext: 'mp4' }, { id: 'v1080', kind: 'video', height: 1080, ext: 'mp4' }, { id: 'v480', kind: 'video', height: 480, ext: 'mp4' }] });
    });
    await showHistory(page);
    await h.waitFor(page, () => document.querySelector('.kv-hist-item'));
    await page.click('.kv-row-btn:text-is("Повторить")');
    await h.waitFor(page, () => window.__kvMock.count('StartDownload') === 1);
    // Without a format of its own the entry takes the tallest of at most 1080 lines.
    assert.deepEqual((await calls(page, 'StartDownload'))[0].slice(0, 2), ['https://rutube.ru/video/1/', 'v1080']);
    assert.equal(await page.isVisible('#hero'), true);
    assert.equal(await page.isHidden('#kv-history'), true);

    await page.evaluate(() => { window.__kvMock.handlers.Probe = () => Promise.reject(window.__kvMock.error('Video unavailable', 'removed')); });
    await showHistory(page);
    await page.click('.kv-row-btn:text-is("Повторить")');
    await h.waitFor(page, () => document.getElementById('kv-toast').textContent === 'Видео недоступно или удалено.');
    assert.equal(await h.step(page), 'url');
    await page.close();
  });
});

describe('menu', () => {
  test('the proxy: typed, kept without showing its password, refused when malformed', async () => {
    const page = await open();
    const openProxy = async () => {
      await page.click('#kv-menu-btn');
      await page.click('.kv-menu-item:text-is("Прокси")');
      await h.waitFor(page, () => document.querySelector('#kv-proxy-address'));
    };
    await openProxy();
    assert.equal(await h.text(page, '.kv-dialog-title'), 'Прокси');
    await page.fill('#kv-proxy-address', 'socks5://127.0.0.1:1080');
    await page.fill('#kv-proxy-user', 'ivan');
    await page.fill('#kv-proxy-password', 'secret');
    await page.keyboard.press('Enter');
    await h.waitFor(page, () => !document.querySelector('.kv-dialog-back'));
    assert.deepEqual((await calls(page, 'SetProxy')).pop(), ['socks5://127.0.0.1:1080', 'ivan', 'secret']);

    // Opened again: the password is not shown, and an empty field keeps it.
    await openProxy();
    await h.waitFor(page, () => document.querySelector('#kv-proxy-address').value !== '');
    assert.equal(await page.inputValue('#kv-proxy-password'), '');
    assert.match(await page.getAttribute('#kv-proxy-password', 'placeholder'), /сохранён/);
    await page.fill('#kv-proxy-address', 'proxy.example');
    await page.keyboard.press('Enter');
    await h.waitFor(page, () => !document.querySelector('.kv-proxy .kv-field-error').hidden);
    assert.match(await h.text(page, '.kv-proxy .kv-field-error'), /адрес прокси не подходит/);
    await page.fill('#kv-proxy-address', 'http://proxy.example:3128');
    await page.keyboard.press('Enter');
    await h.waitFor(page, () => !document.querySelector('.kv-dialog-back'));
    assert.deepEqual((await calls(page, 'SetProxy')).pop(), ['http://proxy.example:3128', 'ivan', null]);
    await page.close();
  });

  test('folder line, folder change and its cancel, info dialogs', async () => {
    const page = await open();
    await page.click('#kv-menu-btn');
    assert.equal(await page.isVisible('#kv-app-menu'), true);
    assert.deepEqual(await page.$$eval('#kv-app-menu > *', (xs) => xs.map((x) => x.classList.contains('kv-menu-sep') ? '—sep—' : x.textContent)), [
      'О проекте', 'Инструкция', 'Обновления', 'Пожертвования', 'Обратная связь', '—sep—',
      'Тёмная тема', '📁 /home/user/Downloads/Korvel Downloads', 'Сменить папку загрузок…', 'Загрузок одновременно…',
      'Ограничение скорости…', 'Прокси', 'Что сохранять в файле…', '—sep—', 'Очистить данные профиля'
    ]);
    await h.shot(page, 'menu');

    await page.click('.kv-menu-item:text-is("Сменить папку загрузок…")');
    const menuOpen = () => page.evaluate(() => document.querySelector('.kv-menu-wrap').classList.contains('open'));
    assert.equal(await menuOpen(), false, 'choosing an item closes the menu');
    await h.waitFor(page, () => window.__kvMock.count('ChooseDownloadDir') === 1);
    assert.equal(await page.$('#kv-toast'), null, 'a cancelled dialog shows no toast');
    assert.equal(await h.text(page, '#kv-menu-dir'), '📁 /home/user/Downloads/Korvel Downloads');

    await page.evaluate(() => { window.__kvMock.handlers.ChooseDownloadDir = () => '/media/usb/Видео'; });
    await page.click('#kv-menu-btn');
    await page.click('.kv-menu-item:text-is("Сменить папку загрузок…")');
    await h.waitFor(page, () => document.getElementById('kv-toast') && document.getElementById('kv-toast').textContent === 'Папка обновлена');
    assert.equal(await h.text(page, '#kv-menu-dir'), '📁 /media/usb/Видео');

    // Outside click closes the menu.
    await page.click('#kv-menu-btn');
    assert.equal(await menuOpen(), true);
    await page.mouse.click(200, 600);
    assert.equal(await menuOpen(), false);

    for (const [item, title] of [['О проекте', 'О проекте'], ['Инструкция', 'Инструкция'], ['Обновления', 'Обновления'], ['Пожертвования', 'Пожертвования']]) {
      await page.click('#kv-menu-btn');
      await page.click(`.kv-menu-item:text-is("${item}")`);
      await h.waitFor(page, () => document.querySelector('.kv-dialog-back.open'));
      assert.equal(await h.text(page, '.kv-dialog-title'), title);
      if (item === 'Обновления') {
        // An old yt-dlp is named with its version and a warning on how to get a current one.
        await h.waitFor(page, () => document.querySelector('.kv-ytdlp-stale'));
        assert.match(await h.text(page, '.kv-ytdlp'), /версия 2023\.03\.04.*старше шести месяцев/);
        // "Обновить yt-dlp" fetches Korvel's own copy, which is then the one in use.
        await page.click('.kv-ytdlp-update');
        await h.waitFor(page, () => /2099\.01\.01/.test(document.querySelector('.kv-ytdlp .kv-version-line').textContent));
        assert.match(await h.text(page, '.kv-ytdlp'), /версия 2099\.01\.01 \(своя копия Korvel\)/);
        assert.equal(await page.$('.kv-ytdlp-stale'), null);
      }
      await h.shot(page, 'dialog-' + item);
      await page.click('.kv-dialog .kv-btn:text-is("Понятно")');
      await h.waitFor(page, () => !document.querySelector('.kv-dialog-back'));
    }
    await page.close();
  });
});

describe('welcome dialog', () => {
  test('blocks until ticked, stays away after acceptance, returns after clearing the profile', async () => {
    const page = await open({ consent: false, state: { history: [record(1)] } });
    await h.waitFor(page, () => document.querySelector('.kv-welcome.open'));
    assert.equal(await h.text(page, '.kv-welcome .kv-dialog-title'), 'Добро пожаловать в Korvel');
    assert.equal(await h.text(page, '.kv-check-text'), 'Подтверждаю, что у меня есть законное основание скачивать материалы и я несу ответственность за их использование.');
    assert.equal(await page.isDisabled('.kv-welcome-go'), true);
    await h.shot(page, 'welcome');
    // Beside the box: nothing; the window buttons above it stay usable.
    await page.mouse.click(30, 700);
    assert.equal(await page.isVisible('.kv-welcome'), true);
    await page.click('#kv-win-min');
    assert.deepEqual(await page.evaluate(() => window.__kvMock.windowCalls), ['Minimise']);
    await page.click('.kv-check');
    assert.equal(await page.isEnabled('.kv-welcome-go'), true);
    assert.equal(await page.evaluate(() => document.querySelector('.kv-check').classList.contains('on')), true);
    await page.click('.kv-welcome-go');
    await h.waitFor(page, () => !document.querySelector('.kv-welcome'));
    assert.equal((await calls(page, 'AcceptConsent')).length, 1);

    await page.reload();
    await page.waitForSelector('#kv-toolbar .kv-winctl');
    await h.waitFor(page, () => window.__kvMock.count('ConsentAccepted') === 1);
    assert.equal(await page.$('.kv-welcome'), null, 'no dialog after acceptance');

    await page.click('#kv-menu-btn');
    await page.click('.kv-menu-item:text-is("Очистить данные профиля")');
    assert.equal(await h.text(page, '.kv-confirm .kv-dialog-text'), 'Очистить данные профиля? Удалится история загрузок и снова появится окно приветствия. Файлы на диске сохранятся.');
    await page.click('.kv-confirm .kv-btn:text-is("Да")');
    await h.waitFor(page, () => document.querySelector('.kv-welcome.open'));
    assert.equal(await h.text(page, '#kv-toast'), 'Данные профиля очищены');
    await page.evaluate(async () => (await import('/view.js')).showView('history'));
    await h.waitFor(page, () => document.querySelector('.kv-hist-empty'));
    await page.close();
  });
});
