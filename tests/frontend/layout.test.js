// Layout and window chrome at the initial and the minimum window size: every
// step is photographed, nothing may leave the window or slide under the header.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');

let srv, browser;
before(async () => { srv = await h.startStaticServer(); browser = await h.launchBrowser(); });
after(async () => { await browser.close(); await srv.close(); });

const PROBE = {
  platform: 'vk_video',
  title: 'Очень длинное название ролика, которое не помещается в одну строку и должно аккуратно переноситься без выхода за край карточки',
  thumbnail: '', duration: 5423, url: 'https://vk.com/video-1_2', has_audio: true,
  formats: ['v2160', 'v1440', 'v1080', 'v720', 'v480', 'v360'].map((id) => ({ id, kind: 'video', height: Number(id.slice(1)), ext: 'mp4', approx_size: '1.2 ГБ' }))
};

const HISTORY = Array.from({ length: 8 }, (_, i) => ({
  id: 'h' + i, url: 'https://rutube.ru/video/' + i + '/', title: 'Видео номер ' + i + ' с довольно длинным названием для проверки обрезки строки в истории загрузок', platform: 'rutube',
  format_id: i % 3 ? 'v1080' : 'a320', kind: 'video', filename: 'f.mp4', filepath: '/d/f.mp4', size_bytes: 123456789, thumbnail: '',
  status: i === 2 ? 'failed' : 'done', error: '', created_at: 1765700000 - i * 3600, duration_ms: 93000, avg_speed_bps: 6000000, peak_speed_bps: 12000000,
  speed_samples: [3, 8, 6, 12, 9, 11, 4], exists: i !== 1
}));

const LIBRARY = Array.from({ length: 7 }, (_, i) => ({
  path: '/d/Файл номер ' + i + ' с длинным названием, чтобы проверить две строки.mp4', name: 'Файл номер ' + i + ' с длинным названием, чтобы проверить две строки.mp4',
  ext: i === 3 ? 'mp3' : 'mp4', kind: i === 3 ? 'audio' : 'video', size_bytes: 99999999, mod_time: 1
}));

const WATCH = ['header', '#hero', '#kv-history', '.hero-title', '#dl-wrap', '.dl-card', '#dl-go', '.dl-format', '.done-actions button', '.dl-progress-meta',
  '.kv-hist-item', '.kv-subtabs', '.kv-card', '.kv-row', '.kv-dialog', '.kv-app-menu', '.kv-toast'];

async function check(page, name) {
  await h.shot(page, name);
  const faults = await h.layoutFaults(page, WATCH);
  assert.deepEqual(faults, [], `${name}: ${faults.join('; ')}`);
}

for (const size of h.SIZES) {
  describe(`layout at ${size.width}×${size.height}`, () => {
    test('every step fits the window; no website section shows; fonts are the embedded ones', async () => {
      const page = await h.openPage(browser.context, srv.url, { size, init: { consent: false, state: { history: HISTORY, library: LIBRARY } } });
      await h.waitFor(page, () => document.querySelector('.kv-welcome.open'));
      await check(page, 'welcome');
      await page.click('.kv-check');
      await page.click('.kv-welcome-go');
      await h.waitFor(page, () => !document.querySelector('.kv-welcome'));

      const hidden = await page.evaluate(() => ['.nav-center', '.hero-sub', '#legal', '#community', '#faq', 'footer', '.dl-ad']
        .filter((s) => [...document.querySelectorAll(s)].some((e) => e.offsetParent !== null || e.getClientRects().length > 0)));
      assert.deepEqual(hidden, [], 'website-only parts are hidden');
      assert.equal(await page.evaluate(() => document.documentElement.scrollHeight <= window.innerHeight && getComputedStyle(document.body).overflow === 'hidden'), true, 'the window never scrolls');
      const fonts = await page.evaluate(async () => {
        await document.fonts.ready;
        const used = (sel) => getComputedStyle(document.querySelector(sel)).fontFamily.split(',')[0].replace(/['"]/g, '').trim();
        return {
          body: used('.dl-hint span'), heading: used('.hero-title'), emph: used('.hero-title em'),
          cyrillic: document.fonts.check('500 16px Onest', 'Вставь ссылку') && document.fonts.check('600 38px Unbounded', 'Скачивай'),
          loaded: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family)
        };
      });
      assert.deepEqual([fonts.body, fonts.heading, fonts.emph], ['Onest', 'Unbounded', 'Playfair Display']);
      assert.ok(fonts.cyrillic);
      for (const f of ['Onest', 'Unbounded', 'Playfair Display']) assert.ok(fonts.loaded.includes(f), f + ' is loaded');
      await check(page, 'step-url');

      await page.evaluate((p) => { window.__kvMock.handlers.Probe = () => new Promise((r) => { window.__kvMock.finishProbe = () => r(p); }); }, PROBE);
      await page.fill('#dl-url', 'https://vk.com/video-1_2');
      await page.click('#dl-fetch');
      await h.waitFor(page, () => typeof window.__kvMock.finishProbe === "function");
      await check(page, 'step-loading');
      await page.evaluate(() => window.__kvMock.finishProbe());
      await h.waitFor(page, () => document.getElementById('dl').dataset.step === 'formats');
      await check(page, 'step-formats');
      await page.click('.dl-tab[data-tab="audio"]');
      await h.waitFor(page, () => document.querySelector('#formats-audio .dl-format.sel'));
      await check(page, 'step-formats-audio');

      await page.click('#dl-go');
      await h.waitFor(page, () => window.__kvMock.count('StartDownload') === 1);
      const id = await page.evaluate(() => '000000000000000000000001');
      await page.evaluate((i) => window.__kvMock.emit('dl:state', { id: i, status: 'downloading', progress: 63, speed_bps: 8123456 }), id);
      await check(page, 'step-progress');
      await page.evaluate((i) => window.__kvMock.emit('dl:done', { id: i, history_id: 'x', file: {
        filename: 'Очень длинное название ролика, которое не помещается в одну строку [MP3 320k].mp3',
        filepath: '/home/user/Downloads/Korvel Downloads/Очень длинное название ролика, которое не помещается в одну строку [MP3 320k].mp3',
        size_bytes: 12345678, mime: 'audio/mpeg' } }), id);
      await check(page, 'step-done');

      await page.click('#kv-hist-btn');
      await h.waitFor(page, () => document.querySelectorAll('.kv-hist-item').length === 8);
      await check(page, 'history');
      // The history view scrolls inside itself; the header stays.
      await page.evaluate(() => { document.getElementById('kv-history').scrollTop = 10000; });
      assert.ok(await page.evaluate(() => document.getElementById('kv-history').scrollTop > 0));
      assert.equal(await page.evaluate(() => document.querySelector('header').getBoundingClientRect().top), 0);
      await h.shot(page, 'history-scrolled');

      await page.click('.kv-subtab[data-sub="library"]');
      await h.waitFor(page, () => document.querySelectorAll('.kv-card').length === 7);
      await check(page, 'library-cards');
      await page.click('.kv-viewtoggle [data-v="list"]');
      await check(page, 'library-list');

      await page.click('#kv-menu-btn');
      await check(page, 'menu');
      await page.click('.kv-menu-item:text-is("Обновления")');
      await h.waitFor(page, () => document.querySelector('.kv-dialog-back.open'));
      await check(page, 'dialog-updates');
      await page.click('.kv-dialog .kv-btn:text-is("Понятно")');
      await page.click('#kv-menu-btn');
      await page.click('.kv-menu-item:text-is("Инструкция")');
      await h.waitFor(page, () => document.querySelector('.kv-dialog-back.open'));
      await check(page, 'dialog-guide');
      assert.deepEqual(page.outside, [], 'the page loads nothing from outside');
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  });
}

describe('window chrome', () => {
  test('window buttons, double click on the header, the maximised class', async () => {
    const page = await h.openPage(browser.context, srv.url, { init: { consent: true } });
    const drag = await page.evaluate(() => ({
      header: getComputedStyle(document.querySelector('header')).getPropertyValue('--kv-drag').trim(),
      tools: getComputedStyle(document.querySelector('.nav-tools')).getPropertyValue('--kv-drag').trim(),
      logo: getComputedStyle(document.querySelector('.logo')).getPropertyValue('--kv-drag').trim(),
      menu: getComputedStyle(document.querySelector('.kv-app-menu')).getPropertyValue('--kv-drag').trim(),
      titlebar: document.querySelector('header').classList.contains('kv-titlebar')
    }));
    assert.deepEqual(drag, { header: 'drag', tools: 'no-drag', logo: 'no-drag', menu: 'no-drag', titlebar: true });
    assert.deepEqual(await page.$$eval('.kv-winctl button', (bs) => bs.map((b) => [b.id, b.title, b.offsetWidth, b.offsetHeight])), [
      ['kv-win-min', 'Свернуть', 34, 34], ['kv-win-max', 'Развернуть', 34, 34], ['kv-win-close', 'Закрыть', 34, 34]
    ]);
    assert.equal(await page.evaluate(() => document.querySelector('header').offsetHeight), 46);

    await page.dblclick('#kv-hist-btn');
    assert.deepEqual(await page.evaluate(() => window.__kvMock.windowCalls), [], 'a double click on a toolbar button does not maximise');
    await page.mouse.dblclick(400, 23);
    await h.waitFor(page, () => document.documentElement.classList.contains('kv-maximized'));
    assert.equal(await page.evaluate(() => document.querySelector('header').offsetHeight), 54);
    await page.click('#kv-win-max');
    await h.waitFor(page, () => !document.documentElement.classList.contains('kv-maximized'));
    await page.click('#kv-win-min');
    await page.click('#kv-win-close');
    assert.deepEqual(await page.evaluate(() => window.__kvMock.windowCalls), ['ToggleMaximise', 'ToggleMaximise', 'Minimise', 'Quit']);
    await page.close();
  });
});
