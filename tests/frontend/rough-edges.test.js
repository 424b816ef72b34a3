// The downloader's rough edges against the mock runtime: formats that agree
// with the button, the progress card in bytes, a link that drops, and the
// downloads panel's keys and questions.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');

let srv, browser;
before(async () => { srv = await h.startStaticServer(); browser = await h.launchBrowser(); });
after(async () => { await browser.close(); await srv.close(); });

const LINK = 'https://rutube.ru/video/0123456789abcdef0123456789abcdef/';
const PROBE = {
  platform: 'rutube', title: 'Закат над Волгой', thumbnail: '', duration: 95, url: LINK, has_audio: true,
  formats: [{ id: 'v1080', kind: 'video', height: 1080, ext: 'mp4' }, { id: 'v720', kind: 'video', height: 720, ext: 'mp4' }]
};

const scriptProbe = (page) => page.evaluate((r) => { window.__kvMock.handlers.Probe = () => JSON.parse(JSON.stringify(r)); }, PROBE);
async function open(init, size) {
  const page = await h.openPage(browser.context, srv.url, { init: Object.assign({ consent: true }, init || {}), size });
  await scriptProbe(page);
  return page;
}
async function reload(page) {
  await page.reload();
  await page.waitForSelector('#kv-toolbar .kv-winctl');
  await scriptProbe(page);
}
const lostShown = () => { const b = document.getElementById('kv-lost'); return !!b && !b.hidden; };
async function toFormats(page) {
  await page.fill('#dl-url', LINK);
  await page.press('#dl-url', 'Enter');
  await h.waitFor(page, () => document.getElementById('dl').dataset.step === 'formats');
}
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__kvMock.emit(n, p), [name, payload]);
const lastJob = (page) => page.evaluate(() => window.__kvMock.state.downloads[window.__kvMock.state.downloads.length - 1].id);
// What the formats screen shows: open tab, chosen format, button.
const formatsScreen = (page) => page.evaluate(() => [
  document.querySelector('.dl-tab.on').dataset.tab,
  (document.querySelector('.dl-format.sel') || { dataset: {} }).dataset.fmt || null,
  document.getElementById('dl-go').textContent,
  document.querySelector('.dl-format.sel') ? document.querySelector('.dl-format.sel').closest('.dl-formats').dataset.list : null
]);

describe('formats screen', () => {
  test('tab, chosen format and button agree: after an MP3, by keys, and with only audio', async () => {
    const page = await open();
    await toFormats(page);
    assert.deepEqual(await formatsScreen(page), ['video', 'v1080', 'Скачать · MP4 · 1080p', 'video']);
    // The tabs pattern: one tab in the Tab order, arrows open the neighbour and choose its best at once.
    assert.deepEqual(await page.$$eval('.dl-tab', (ts) => ts.map((t) => [t.tabIndex, t.getAttribute('aria-selected')])),
      [[0, 'true'], [-1, 'false']]);
    await page.focus('.dl-tab.on');
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await formatsScreen(page), ['audio', 'a320', 'Скачать · MP3 · 320 kbps', 'audio'], 'no moment of disagreement');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.tab), 'audio');
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await formatsScreen(page), ['video', 'v1080', 'Скачать · MP4 · 1080p', 'video'], 'arrows wrap round');
    await page.keyboard.press('End');
    await page.click('#dl-go');
    await emit(page, 'dl:done', { id: await lastJob(page), file: { filename: 'a.mp3', filepath: '/d/a.mp3', size_bytes: 5 } });
    await h.waitFor(page, () => document.getElementById('dl').dataset.step === 'done');
    // A new link after an MP3: the video tab with its best format, not the audio tab with nothing chosen.
    await page.click('#done-again');
    await toFormats(page);
    assert.deepEqual(await formatsScreen(page), ['video', 'v1080', 'Скачать · MP4 · 1080p', 'video']);
    await h.waitFor(page, () => !document.getElementById('formats-video').hidden && document.getElementById('formats-audio').hidden);
    await h.shot(page, 'formats-after-mp3');

    await page.evaluate((r) => { window.__kvMock.handlers.Probe = () => Object.assign({}, r, { formats: [] }); }, PROBE);
    await page.click('#dl-fetch-2');
    await toFormats(page);
    assert.deepEqual(await formatsScreen(page), ['video', null, 'Скачать', null]);
    await page.click('.dl-tab[data-tab="audio"]');
    assert.deepEqual(await formatsScreen(page), ['audio', 'a320', 'Скачать · MP3 · 320 kbps', 'audio']);
    await page.click('.dl-tab[data-tab="video"]');
    assert.deepEqual(await formatsScreen(page), ['video', null, 'Скачать', null], 'an empty tab chooses nothing');
    assert.equal(await page.isDisabled('#dl-go'), true);
    await page.close();
  });
});

describe('progress card', () => {
  test('bytes, time left, a resumed percent and a link that drops', async () => {
    for (const size of h.SIZES) {
      const page = await open({}, size);
      await toFormats(page);
      await page.click('#dl-go');
      const id = await lastJob(page);
      const MB = 1048576;
      const cases = [
        // payload → [percentage line, speed line]
        [{ progress: 12, speed_bps: 2 * MB, bytes_done: 32 * MB, bytes_total: 268 * MB }, ['12% · 32.0 из 268.0 МБ', '2.0 МБ/с · осталось 1 мин 58 с']],
        [{ progress: 40, speed_bps: 512 * 1024, bytes_done: 900 * 1024, bytes_total: 1000 * 1024 }, ['40% · 900.0 из 1000.0 КБ', '0.5 МБ/с · осталось 1 с']],
        [{ progress: 50, speed_bps: MB, bytes_done: 3 * 1024 * MB, bytes_total: 6 * 1024 * MB }, ['50% · 3.0 из 6.0 ГБ', '1.0 МБ/с · осталось 51 мин']],
        // A size that is not known yet: the bytes so far and no time left.
        [{ progress: 7, speed_bps: MB, bytes_done: 20 * MB, bytes_total: 0 }, ['7% · 20.0 МБ', '1.0 МБ/с']],
        [{ progress: 20, speed_bps: 0 }, ['20%', '— МБ/с']]
      ];
      for (const [p, want] of cases) {
        await emit(page, 'dl:state', Object.assign({ id, status: 'downloading' }, p));
        assert.deepEqual([await h.text(page, '#dl-progress-pct'), await h.text(page, '#dl-progress-rate')], want, JSON.stringify(p));
      }
      await emit(page, 'dl:state', { id, status: 'downloading', progress: 12, speed_bps: 2 * MB, bytes_done: 32 * MB, bytes_total: 268 * MB });
      await h.shot(page, 'progress-bytes');

      // The link drops: the card says so and keeps its place.
      await emit(page, 'dl:state', { id, status: 'retrying', progress: 12, speed_bps: 0 });
      assert.equal(await h.text(page, '#dl-progress-title'), 'Нет связи — повторяем…');
      assert.equal(await page.getAttribute('#dl-progress-bar', 'aria-valuenow'), '12');
      await h.shot(page, 'progress-retrying');
      // Going on after a stop: 0 until the first new bytes does not throw the percent away.
      await emit(page, 'dl:state', { id, status: 'downloading', progress: 0, speed_bps: 0 });
      assert.equal(await h.text(page, '#dl-progress-title'), 'Скачиваем файл');
      assert.equal(await h.text(page, '#dl-progress-pct'), '12%');
      // Retries ran out: the job is kept, interrupted, and the card says why and what is kept.
      await page.evaluate((i) => window.__kvMock.interrupt(i, 'Couldn\'t connect to server', 'network'), id);
      await h.waitFor(page, () => document.getElementById('dl-progress-title').textContent === 'Загрузка прервана');
      assert.match(await h.text(page, '#dl-progress-sub'), /^Нет связи с площадкой\..*Уже скачанное сохранено/);
      assert.equal(await h.text(page, '#dl-progress-pct'), '12%');
      await h.shot(page, 'progress-interrupted');
      await page.close();
    }
  });
});

describe('downloads panel', () => {
  test('Escape closes it from anywhere; a resumed row keeps its percent; a running job asks before "Отменить"', async () => {
    const page = await open();
    await toFormats(page);
    await page.click('#dl-go');
    const id = await lastJob(page);
    await emit(page, 'dl:state', { id, status: 'downloading', progress: 35, speed_bps: 1048576 });
    await page.click('#kv-dls-btn');
    await page.focus('#dl-progress-new');
    await page.keyboard.press('Escape');
    await h.waitFor(page, () => !document.querySelector('.kv-dls-wrap').classList.contains('open'));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'dl-progress-new', 'the focus stays where it was');

    await page.click('#kv-dls-btn');
    await page.click('.kv-dl-item .kv-row-btn:text("Пауза")');
    await h.waitFor(page, () => document.querySelector('.kv-dl-item').dataset.state === 'paused');
    await page.click('.kv-dl-item .kv-row-btn:text("Продолжить")');
    await h.waitFor(page, () => document.querySelector('.kv-dl-item').dataset.state === 'active');
    assert.equal(await h.text(page, '.kv-dl-sub'), 'MP4 · 1080p · 35% · — МБ/с', 'the resumed row keeps 35%');
    assert.equal(await h.text(page, '#dl-progress-pct'), '35%');

    // Progress from an earlier run: "Отменить" asks, and "Отмена" keeps the job.
    await page.click('.kv-dl-item .kv-row-btn:text("Отменить")');
    await page.waitForSelector('.kv-confirm');
    assert.match(await h.text(page, '.kv-confirm .kv-dialog-text'), /^Отменить загрузку «Закат над Волгой»\? Уже скачанная часть \(35%\) будет удалена\.$/);
    await h.shot(page, 'downloads-cancel-asks');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.kv-confirm', { state: 'detached' });
    assert.equal(await page.evaluate(() => window.__kvMock.count('CancelDownload')), 0);
    assert.equal(await page.evaluate(() => document.querySelector('.kv-dls-wrap').classList.contains('open')), true,
      'Escape answered the question, not the panel');
    await page.click('.kv-dl-item .kv-row-btn:text("Отменить")');
    await page.click('.kv-confirm .kv-btn-accent');
    await h.waitFor(page, () => window.__kvMock.count('CancelDownload') === 1);

    // A job just started is cancelled at once.
    await page.keyboard.press('Escape');
    await page.click('#dl-fetch-2').catch(() => {});
    await page.click('#done-again').catch(() => {});
    await toFormats(page);
    await page.click('#dl-go');
    await page.click('#kv-dls-btn');
    await page.click('.kv-dl-item .kv-row-btn:text("Отменить")');
    await h.waitFor(page, () => window.__kvMock.count('CancelDownload') === 2);
    assert.equal(await page.isVisible('.kv-confirm'), false);
    await page.close();
  });
});

describe('links the backend cannot read', () => {
  test('not a link, a site Korvel does not read, a service page that is not a video: each its own sentence', async () => {
    const page = await open();
    await page.evaluate(() => {
      window.__kvMock.handlers.Probe = (link) => Promise.reject(window.__kvMock.error('unsupported url / platform: ' + link, 'unsupported'));
    });
    const cases = [
      ['привет, это не ссылка', /^Это не похоже на ссылку\./],
      ['https://example.com/watch?v=1', /^Korvel не читает сайт example\.com\. Можно скачивать с Rutube, VK Видео, OK и YouTube\.$/],
      ['https://rutube.ru/', /^Это страница Rutube, но не видео\./],
      ['vk.com/videos-12345', /^Это страница VK Видео, но не видео\./]
    ];
    for (const [link, sentence] of cases) {
      await page.fill('#dl-url', link);
      await page.press('#dl-url', 'Enter');
      await h.waitFor(page, () => !document.getElementById('dl-url-error').hidden);
      const shown = await page.$eval('#dl-url-error .dl-url-error-body > span', (n) => n.textContent);
      assert.match(shown, sentence, link);
      // The backend's own words only under "Подробнее".
      assert.match(await page.$eval('#dl-url-error .kv-details-text', (n) => n.textContent), /^unsupported url/, link);
      if (link === 'https://rutube.ru/') await h.shot(page, 'link-not-a-video');
    }
    await page.close();
  });
});

describe('a backend that goes away', () => {
  test('3 s without the event stream says "Korvel не отвечает…" on the card; back, it picks up; "Закрыть" says closed', async () => {
    const page = await open({ inWindow: false });
    await toFormats(page);
    await page.click('#dl-go');
    const id = await lastJob(page);
    await emit(page, 'dl:state', { id, status: 'downloading', progress: 53, speed_bps: 1048576 });
    await page.evaluate(() => window.__kvMock.streamDown());
    await page.waitForTimeout(1500);
    assert.equal(await page.isVisible('#kv-lost'), false, 'a stream that reopens within a second or two is no alarm');
    await h.waitFor(page, lostShown, null, 4000);
    assert.equal(await h.text(page, '#kv-lost .kv-lost-title'), 'Korvel не отвечает…');
    assert.equal(await h.text(page, '#dl-progress-title'), 'Korvel не отвечает…');
    await h.shot(page, 'backend-lost');
    await page.evaluate(() => window.__kvMock.streamUp());
    await h.waitFor(page, () => document.getElementById('kv-lost').hidden);
    await h.waitFor(page, () => document.getElementById('dl-progress-title').textContent === 'Скачиваем файл');
    assert.equal(await h.text(page, '#dl-progress-pct'), '53%');

    await page.evaluate(() => { window.korvel.Window.Quit = () => { window.__kvMock.streamDown(); return Promise.resolve(); }; });
    await page.click('#kv-win-close');
    await page.click('.kv-confirm .kv-btn-accent');
    await h.waitFor(page, lostShown);
    assert.equal(await h.text(page, '#kv-lost .kv-lost-title'), 'Korvel закрыт');
    assert.equal(await h.text(page, '#dl-progress-title'), 'Korvel закрыт');
    await h.shot(page, 'backend-closed');
    await page.close();
  });
});

describe('history', () => {
  test('"Удалить" says the file stays and can be taken back; a failed row says why', async () => {
    const rec = (id, status, error, kind, code) => ({ id, url: LINK, title: 'Запись ' + id, platform: 'rutube', format_id: 'v720', kind: 'video',
      filename: id + '.mp4', filepath: '/d/' + id + '.mp4', size_bytes: 1048576, thumbnail: '', status, error, error_kind: kind, error_status: code,
      created_at: 1765000000, duration_ms: 0, avg_speed_bps: 0, peak_speed_bps: 0, speed_samples: null, exists: status === 'done' });
    const page = await open({ state: { history: [rec('a', 'done', ''), rec('b', 'failed', 'GET https://x/ -> 404', 'http', 404), rec('c', 'failed', '')] } });
    await page.click('#kv-hist-btn');
    await h.waitFor(page, () => document.querySelectorAll('.kv-hist-item').length === 3);
    assert.deepEqual(await page.$$eval('.kv-hist-why', (ns) => ns.map((n) => n.textContent)),
      ['Площадка не нашла видео (ошибка 404). Проверь ссылку.', 'Загрузка не удалась.']);

    await page.click('.kv-hist-item[data-id="a"] .kv-del');
    assert.equal(await page.isVisible('.kv-hist-item[data-id="a"]'), false, 'gone from the list at once');
    assert.equal(await h.text(page, '#kv-undo .kv-undo-text'), 'Запись удалена из истории. Файл остался на диске.');
    await h.shot(page, 'history-undo');
    await page.click('#kv-undo .kv-undo-btn');
    assert.equal(await page.isVisible('.kv-hist-item[data-id="a"]'), true, '"Вернуть" brings it back');
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__kvMock.count('DeleteHistoryItem')), 0);

    // Untouched, the record goes; a second removal settles the first at once.
    await page.click('.kv-hist-item[data-id="b"] .kv-del');
    assert.equal(await h.text(page, '#kv-undo .kv-undo-text'), 'Запись удалена из истории.');
    await page.click('.kv-hist-item[data-id="c"] .kv-del');
    assert.deepEqual(await page.evaluate(() => window.__kvMock.calls.filter((c) => c[0] === 'DeleteHistoryItem').map((c) => c[1][0])), ['b']);
    await h.waitFor(page, () => window.__kvMock.count('DeleteHistoryItem') === 2, null, 9000);
    assert.deepEqual(await page.$$eval('.kv-hist-item:not([hidden])', (ns) => ns.map((n) => n.dataset.id)), ['a']);
    await page.close();
  });
});

describe('conversion from a file on disk', () => {
  test('the done screen, a library card and a link already downloaded offer "Конвертировать"', async () => {
    const SRC = '/d/Закат над Волгой.mp4';
    const page = await open({ state: {
      files: { [SRC]: true },
      history: [{ id: 'h1', url: LINK, title: 'Закат над Волгой', platform: 'rutube', format_id: 'v1080', kind: 'video', filename: 'x.mp4',
        filepath: SRC, size_bytes: 5, thumbnail: '', status: 'done', error: '', created_at: 1765000000, duration_ms: 0,
        avg_speed_bps: 0, peak_speed_bps: 0, speed_samples: null, exists: true }],
      library: [{ path: '/d/clip.mp4', name: 'clip.mp4', ext: 'mp4', kind: 'video', size_bytes: 2048 }],
      cardInfo: { '/d/clip.mp4': { thumb: '', duration: 5, width: 854, height: 480 } }
    } });
    // The link is on disk in 1080p: lower qualities and MP3 say they convert, 1080p downloads.
    await toFormats(page);
    await h.waitFor(page, () => !document.getElementById('dl-ondisk').hidden);
    assert.match(await h.text(page, '#dl-ondisk'), /^Это видео уже на диске \(MP4 · 1080p\)\./);
    assert.equal(await h.text(page, '#dl-go'), 'Скачать · MP4 · 1080p');
    await page.click('#formats-video [data-fmt="v720"]');
    assert.equal(await h.text(page, '#dl-go'), 'Конвертировать · MP4 · 720p');
    await h.shot(page, 'formats-on-disk');
    await page.click('#dl-go');
    await h.waitFor(page, () => window.__kvMock.count('ConvertLocal') === 1);
    assert.deepEqual((await page.evaluate(() => window.__kvMock.calls.find((c) => c[0] === 'ConvertLocal')[1])).slice(0, 2), [SRC, 'v720']);
    assert.equal(await page.evaluate(() => window.__kvMock.count('StartDownload')), 0);

    // The done screen of that file offers the rest: below 720p and MP3.
    const conv = await page.evaluate(() => ('000000000000000000000000' + (window.__kvMock.state.nextJob - 1)).slice(-24));
    await emit(page, 'dl:done', { id: conv, file: { filename: 'Закат над Волгой 720p.mp4', filepath: '/d/Закат над Волгой 720p.mp4', size_bytes: 3 } });
    await h.waitFor(page, () => document.getElementById('dl').dataset.step === 'done');
    await page.click('#done-convert');
    await page.waitForSelector('.kv-convert');
    assert.deepEqual(await page.$$eval('.kv-convert-opt', (bs) => bs.map((b) => b.dataset.fmt)), ['v480', 'v360', 'a320', 'a192', 'a128']);
    await h.shot(page, 'done-convert');
    await page.click('.kv-convert-opt[data-fmt="a192"]');
    await h.waitFor(page, () => window.__kvMock.count('ConvertLocal') === 2);
    assert.deepEqual((await page.evaluate(() => window.__kvMock.calls.filter((c) => c[0] === 'ConvertLocal')[1][1])).slice(0, 3),
      ['/d/Закат над Волгой 720p.mp4', 'a192', 'Закат над Волгой']);
    assert.equal(await h.text(page, '#dl-progress-title'), 'Извлекаем аудио');

    // A library card: its own height decides the offer; the card's focus ring is whole.
    await page.click('#kv-hist-btn');
    await page.click('.kv-subtab[data-sub="library"]');
    await page.waitForSelector('.kv-card[data-path="/d/clip.mp4"]');
    await h.waitFor(page, () => /854×480/.test(document.querySelector('.kv-card-meta').textContent));
    await page.focus('.kv-card .kv-open');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    const ring = await page.$eval('.kv-card', (c) => getComputedStyle(c).outlineStyle + ' ' + getComputedStyle(c).outlineWidth);
    assert.equal(ring, 'solid 3px');
    await h.shot(page, 'library-card-focus');
    await page.click('.kv-card-convert');
    assert.deepEqual(await page.$$eval('.kv-convert-opt', (bs) => bs.map((b) => b.dataset.fmt)), ['v360', 'a320', 'a192', 'a128']);
    await page.click('.kv-convert-opt[data-fmt="v360"]');
    await h.waitFor(page, () => window.__kvMock.count('ConvertLocal') === 3);
    assert.deepEqual((await page.evaluate(() => window.__kvMock.calls.filter((c) => c[0] === 'ConvertLocal')[2][1])).slice(0, 3), ['/d/clip.mp4', 'v360', 'clip']);
    assert.equal(await page.isVisible('#hero'), true, 'the progress card shows the conversion');
    await page.close();
  });
});

describe('words of the system and the theme', () => {
  test('FFmpeg and the player are named as each system has them', async () => {
    const table = [
      [{ name: 'windows', distro: '' }, 'Нет ffmpeg — он нужен для сборки MP4/MP3. Положи ffmpeg.exe рядом с Korvel.exe.', 'Windows 10/11', ' Windows'],
      [{ name: 'linux', distro: 'debian' }, 'Нет ffmpeg — он нужен для сборки MP4/MP3. Установи его командой: sudo apt install ffmpeg', 'Linux', ''],
      [{ name: 'linux', distro: 'gentoo' }, 'Нет ffmpeg — он нужен для сборки MP4/MP3. Установи пакет ffmpeg из репозитория своей системы.', 'Linux', '']
    ];
    for (const [system, ffmpeg, about, player] of table) {
      const page = await open({ system });
      const got = await page.evaluate(async () => {
        const f = await import('/format.js');
        return f.describeError('exec: "ffmpeg": executable file not found in $PATH', 'ffmpeg').sentence;
      });
      assert.equal(got, ffmpeg, system.distro);
      assert.equal(await h.text(page, '.kv-lib-hint'), 'Скачанные файлы открываются в системном плеере' + player);
      await page.click('#kv-menu-btn');
      await page.click('.kv-menu-item:text-is("О проекте")');
      assert.match(await h.text(page, '.kv-dialog .kv-muted'), new RegExp('^Версия 1\\.0\\.0 · ' + about + ' · '));
      await page.close();
    }
  });

  test('dark theme: follows the system until chosen, the choice is kept, text keeps 4.5:1 in both', async () => {
    const page = await open();
    await page.emulateMedia({ colorScheme: 'dark' });
    await reload(page);
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark', 'the system is dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await h.waitFor(page, () => document.documentElement.dataset.theme === 'light');

    // The worst contrast of visible text against the colour under it.
    // Measured once no colour is still fading: a transition half-way is no colour the user reads.
    const settled = () => h.waitFor(page, () => !document.getAnimations().some((a) =>
      a.playState === 'running' && Number.isFinite(a.effect?.getComputedTiming().endTime)));
    const worst = async () => (await settled(), measure());
    const measure = () => page.evaluate(() => {
      const parse = (c) => (c.match(/[\d.]+/g) || []).map(Number);
      const lum = ([r, g, b]) => [r, g, b].map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); })
        .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
      const under = (n) => {
        let layers = [];
        for (let e = n; e; e = e.parentElement) {
          const c = parse(getComputedStyle(e).backgroundColor);
          if (c.length >= 3 && (c.length === 3 || c[3] > 0)) { layers.push(c); if (c.length === 3 || c[3] >= 1) break; }
        }
        let base = parse(getComputedStyle(document.documentElement).getPropertyValue('--bg').trim().replace(/^#(..)(..)(..)$/, (m, r, g, b) => `rgb(${parseInt(r, 16)},${parseInt(g, 16)},${parseInt(b, 16)})`));
        for (let i = layers.length - 1; i >= 0; i--) {
          const [r, g, b, a = 1] = layers[i];
          base = [r * a + base[0] * (1 - a), g * a + base[1] * (1 - a), b * a + base[2] * (1 - a)];
        }
        return base;
      };
      let min = 99, where = '';
      document.querySelectorAll('body *').forEach((n) => {
        if (!n.childNodes.length || ![...n.childNodes].some((t) => t.nodeType === 3 && t.textContent.trim())) return;
        if (!n.getClientRects().length || getComputedStyle(n).visibility !== 'visible' || n.closest('[hidden], .kv-toast, .kv-undo, .kv-emoji')) return; // an emoji is a picture
        const fg = parse(getComputedStyle(n).color), bg = under(n);
        const a = lum(fg), b = lum(bg), r = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
        if (r < min) { min = r; where = n.className || n.tagName; }
      });
      return [Math.round(min * 100) / 100, where];
    });
    const screens = async (theme) => {
      const out = [];
      await toFormats(page);
      out.push(await worst());
      await h.shot(page, 'theme-' + theme + '-formats');
      await page.click('#kv-hist-btn');
      out.push(await worst());
      await page.click('.kv-tab[data-view="download"]');
      await page.click('#dl-fetch-2');
      await page.click('#kv-menu-btn');
      out.push(await worst());
      await h.shot(page, 'theme-' + theme + '-menu');
      await page.keyboard.press('Escape');
      return out;
    };
    for (const [t, ratio] of await screens('light')) assert.ok(t >= 4.5, 'light: ' + t + ' at ' + ratio);
    // The menu's switch chooses dark; the choice outlives a reload and the system's light.
    await page.click('#kv-menu-btn');
    assert.equal(await page.getAttribute('.kv-menu-dark', 'aria-checked'), 'false');
    await page.click('.kv-menu-dark');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    await reload(page);
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
    for (const [t, ratio] of await screens('dark')) assert.ok(t >= 4.5, 'dark: ' + t + ' at ' + ratio);
    await page.close();
  });
});
