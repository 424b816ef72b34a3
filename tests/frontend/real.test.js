// End to end: the page served by the real "korvel --serve", with real FFmpeg
// and the local imitations of the services. Skips (with the reason) when the
// programs are not built.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const h = require('./lib/harness');
const real = require('./lib/real');

const why = real.missing();
const DL_TIMEOUT = 90000;

// Records every bound call while passing it on: the binding object is looked up
// at each use, so the page picks up the wrapper.
async function spy(page) {
  await page.evaluate(() => {
    const k = window.korvel;
    const calls = [];
    const App = {};
    Object.keys(k.App).forEach((name) => {
      App[name] = (...args) => { calls.push([name, args]); return k.App[name](...args); };
    });
    window.korvel = { App, EventsOn: k.EventsOn, Window: k.Window, BrowserOpenURL: k.BrowserOpenURL, InWindow: k.InWindow };
    window.__calls = calls;
  });
}
const count = (page, name) => page.evaluate((n) => (window.__calls || []).filter((c) => c[0] === n).length, name);

async function acceptWelcome(page) {
  await h.waitFor(page, () => document.querySelector('.kv-welcome.open'), null, 20000);
  await h.shot(page, 'real-welcome');
  await page.click('.kv-check');
  await page.click('.kv-welcome-go');
  await h.waitFor(page, () => !document.querySelector('.kv-welcome'));
}

async function probeLink(page, link) {
  await page.fill('#dl-url', link);
  await page.press('#dl-url', 'Enter');
  await h.waitFor(page, () => document.getElementById('dl').dataset.step === 'formats', null, DL_TIMEOUT);
}

async function waitDone(page) {
  await h.waitFor(page, () => ['done', 'url'].includes(document.getElementById('dl').dataset.step), null, DL_TIMEOUT);
  assert.equal(await h.step(page), 'done', 'the job ended on the done screen: ' + await h.text(page, '#dl-progress-title'));
}

async function openHistory(page, rows) {
  await page.click('#kv-hist-btn');
  await h.waitFor(page, (n) => document.querySelectorAll('.kv-hist-item').length === n, rows);
}

function rowByFormat(page, label) {
  return page.locator('.kv-hist-item', { has: page.locator('.kv-hist-sub', { hasText: label }) });
}

describe('real backend: download flow', { skip: why ? `skipped: ${why}` : false }, () => {
  let session, korvel, browser, page, links;
  before(async () => {
    session = await real.startSession();
    ({ korvel, browser, page, links } = session);
  });
  after(async () => {
    if (session) await session.stop();
  });

  test('welcome, an untidy Rutube link, formats tallest first, download, done screen, history row', async () => {
    assert.equal(await page.evaluate(() => !!(window.korvel && window.korvel.App)), true);
    // One format table: what the command line offers is what the page is
    // served, and the page's stand-in backend serves the same.
    const served = await page.evaluate(() => window.korvel.Formats);
    const usage = spawnSync(real.KORVEL_BIN, ['download'], { encoding: 'utf8' }).stderr;
    const offered = /FORMAT: (.*) \(default v1080\)/.exec(usage);
    assert.ok(offered, usage);
    assert.deepEqual(served.map((f) => f.id), offered[1].split(' '));
    const mockText = fs.readFileSync(path.join(__dirname, 'mock-runtime.js'), 'utf8');
    assert.deepEqual(served, new Function('return ' + /var FORMATS = (\[[^\]]*\]);/.exec(mockText)[1])());
    await acceptWelcome(page);
    await spy(page);

    const id = links.rutube.match(/([0-9a-f]{32})/)[1];
    const untidy = `   rutube.ru/video/${id.toUpperCase()}/?utm_source=telegram&t=1   `;
    await page.fill('#dl-url', untidy);
    await page.press('#dl-url', 'Enter');
    await h.shot(page, 'real-loading');
    await h.waitFor(page, () => document.getElementById('dl').dataset.step === 'formats', null, DL_TIMEOUT);
    const formats = await page.$$eval('#formats-video .dl-format', (bs) => bs.map((b) => [b.dataset.fmt, b.classList.contains('best'), (b.querySelector('.dl-format-tag') || {}).textContent || '']));
    assert.deepEqual(formats, [['v1080', true, 'Лучшее'], ['v720', false, ''], ['v360', false, '']]);
    assert.equal(await h.text(page, '#dl-preview-src'), 'Rutube');
    assert.notEqual(await h.text(page, '#dl-preview-title'), '');
    await h.shot(page, 'real-formats');

    await page.click('.dl-tab[data-tab="audio"]');
    await h.waitFor(page, () => document.querySelector('#formats-audio .dl-format.sel'));
    assert.equal(await page.getAttribute('#formats-audio .dl-format.sel', 'data-fmt'), 'a320');
    const audio = served.filter((f) => f.kind === 'audio').reverse();
    assert.deepEqual(await page.$$eval('#formats-audio .dl-format', (bs) => bs.map((b) => [b.dataset.fmt, b.querySelector('.dl-format-label').textContent])),
      audio.map((f) => [f.id, f.label]));
    await h.shot(page, 'real-formats-audio');
    await page.click('.dl-tab[data-tab="video"]');
    await h.waitFor(page, () => !document.getElementById('formats-video').hidden && document.querySelector('#formats-video .dl-format.sel'));

    await page.click('#formats-video [data-fmt="v720"]');
    await page.click('#dl-go');
    await h.waitFor(page, () => document.getElementById('dl').dataset.step !== 'formats');
    await h.shot(page, 'real-progress');
    await waitDone(page);
    await h.shot(page, 'real-done');
    const name = await h.text(page, '#done-name');
    const file = await h.text(page, '#done-path');
    assert.match(name, /\.mp4$/);
    assert.equal(path.dirname(file), korvel.dirs.downloads);
    assert.equal(path.basename(file), name);
    const size = fs.statSync(file).size;
    assert.ok(size > 0);
    assert.match(await h.text(page, '#done-meta'), /^\d+(\.\d)? (Б|КБ|МБ) · MP4 · 720p$/);

    await openHistory(page, 1);
    const row = await page.evaluate(() => {
      const r = document.querySelector('.kv-hist-item');
      return {
        dim: r.classList.contains('dim'),
        sub: r.querySelector('.kv-hist-sub').textContent,
        chips: [...r.querySelectorAll('.kv-chip')].map((c) => c.textContent),
        spark: !!r.querySelector('.kv-spark'),
        buttons: [...r.querySelectorAll('.kv-row-btn')].map((b) => b.textContent)
      };
    });
    const rec = (await page.evaluate(() => window.korvel.App.ListHistory()))[0];
    assert.equal(row.dim, false);
    assert.match(row.sub, /^Rutube · MP4 · 720p · \d/);
    assert.match(row.chips[0], /^за /);
    assert.ok(row.chips.some((c) => / МБ\/с$/.test(c)), 'the average speed chip');
    assert.equal(row.spark, (rec.speed_samples || []).length >= 2, 'a speed line exactly when there are two samples or more');
    assert.deepEqual(row.buttons, ['Открыть', 'Открыть папку', 'Ещё раз', 'Удалить']);
    await h.shot(page, 'real-history');
  });

  test('after a 1080p download, repeating the 720p entry converts locally and the 1080p one downloads', async () => {
    await page.click('.kv-tab[data-view="download"]');
    await page.click('#done-again');
    await probeLink(page, links.rutube);
    assert.equal(await page.getAttribute('#formats-video .dl-format.sel', 'data-fmt'), 'v1080');
    await page.click('#dl-go');
    await waitDone(page);
    assert.match(await h.text(page, '#done-meta'), / · MP4 · 1080p$/);

    await openHistory(page, 2);
    const before = { convert: await count(page, 'ConvertLocal'), download: await count(page, 'StartDownload') };
    await rowByFormat(page, '720p').locator('.kv-row-btn', { hasText: 'Ещё раз' }).click();
    await h.waitFor(page, (n) => (window.__calls || []).filter((c) => c[0] === 'ConvertLocal').length > n, before.convert, DL_TIMEOUT);
    await h.shot(page, 'real-convert');
    await waitDone(page);
    assert.equal(await count(page, 'StartDownload'), before.download, 'no download for a lower quality');
    assert.match(await h.text(page, '#done-meta'), / · MP4 · 720p$/);
    assert.ok(fs.existsSync(await h.text(page, '#done-path')));

    await openHistory(page, 3);
    await rowByFormat(page, '1080p').locator('.kv-row-btn', { hasText: 'Ещё раз' }).click();
    await h.waitFor(page, (n) => (window.__calls || []).filter((c) => c[0] === 'StartDownload').length > n, before.download, DL_TIMEOUT);
    await waitDone(page);
    assert.equal(await count(page, 'ConvertLocal'), before.convert + 1, 'the same quality is downloaded again');
  });

  test('a deleted file shows the missing note and "Скачать заново"', async () => {
    const list = await page.evaluate(() => window.korvel.App.ListHistory());
    const victim = list.find((r) => r.status === 'done');
    fs.rmSync(victim.filepath);
    await page.click('.kv-tab[data-view="download"]');
    await openHistory(page, list.length);
    const row = page.locator(`.kv-hist-item[data-id="${victim.id}"]`);
    assert.equal(await row.locator('.kv-hist-missing').textContent(), 'Файла нет в папке — удалён или перемещён');
    assert.deepEqual(await row.locator('.kv-row-btn').allTextContents(), ['Скачать заново', 'Удалить']);
    assert.equal(await row.evaluate((r) => r.classList.contains('dim')), true);
    await h.shot(page, 'real-history-missing');
  });

  test('the library lists the downloaded files with previews from the media route', async () => {
    await page.click('.kv-subtab[data-sub="library"]');
    const files = fs.readdirSync(korvel.dirs.downloads).filter((f) => /\.(mp4|mp3)$/.test(f));
    await h.waitFor(page, (n) => document.querySelectorAll('.kv-card').length === n, files.length, 30000);
    await h.waitFor(page, () => [...document.querySelectorAll('.kv-card img.kv-thumb-img')].some((i) => i.complete && i.naturalWidth > 0), null, 60000);
    assert.match(await page.getAttribute('.kv-card img.kv-thumb-img', 'src'), /^\/media\?path=/);
    await h.waitFor(page, () => /\d+×\d+/.test(document.querySelector('.kv-card-meta').textContent), null, 60000);
    await h.shot(page, 'real-library');
    // Only the media's own preview images point outside (and were refused).
    const thumbs = (await page.evaluate(() => window.korvel.App.ListHistory())).map((r) => r.thumbnail);
    assert.deepEqual(page.outside.filter((u) => !thumbs.includes(u)), [], 'the page loads nothing else from outside');
  });

  test('at the minimum window size: paste, formats, download, done', async () => {
    const small = await h.openPage(browser.context, korvel.origin, { size: h.SIZES[1] });
    assert.equal(await small.$('.kv-welcome'), null, 'no welcome after acceptance');
    await probeLink(small, ' ' + links.rutube + ' ');
    await h.shot(small, 'real-formats');
    await small.click('.dl-tab[data-tab="audio"]');
    await h.waitFor(small, () => document.querySelector('#formats-audio .dl-format.sel'));
    await small.click('#dl-go');
    await waitDone(small);
    assert.match(await h.text(small, '#done-name'), /\.mp3$/);
    assert.match(await h.text(small, '#done-meta'), / · MP3 · 320 kbps$/);
    await h.shot(small, 'real-done');
    await small.close();
  });
});

describe('real backend: failures', { skip: why ? `skipped: ${why}` : false }, () => {
  let session, page, links;
  before(async () => {
    // An FFmpeg that always fails, first on the search path: every job fails
    // after its transfer, when the file is put together.
    session = await real.startSession([], (dirs) => {
      const bin = path.join(dirs.root, 'bin');
      fs.mkdirSync(bin);
      fs.writeFileSync(path.join(bin, 'ffmpeg'), '#!/bin/sh\necho "ffmpeg: broken on purpose" >&2\nexit 1\n', { mode: 0o755 });
    }, { pathPrefix: 'bin' });
    ({ page, links } = session);
    await acceptWelcome(page);
  });
  after(async () => {
    if (session) await session.stop();
  });

  test('a failed job shows its error, then "ошибка" and "Повторить" in the history', async () => {
    await probeLink(page, links.rutube);
    await page.click('#dl-go');
    await h.waitFor(page, () => document.getElementById('progress-stat').textContent === 'Ошибка', null, DL_TIMEOUT);
    assert.equal(await h.text(page, '#dl-progress-sub'), 'Проверь ссылку и попробуй снова');
    assert.equal(await h.text(page, '#dl-progress-title'), 'Нет ffmpeg — он нужен для сборки MP4/MP3. Установи его командой: sudo apt install ffmpeg');
    await h.shot(page, 'real-job-error');
    // The error card stays until it is closed.
    await page.click('#dl-fail-close');
    await h.waitFor(page, () => document.getElementById('dl').dataset.step === 'url');
    await openHistory(page, 1);
    const row = page.locator('.kv-hist-item');
    assert.equal(await row.locator('.kv-err').textContent(), 'ошибка');
    assert.deepEqual(await row.locator('.kv-row-btn').allTextContents(), ['Повторить', 'Удалить']);
    assert.equal(await row.locator('.kv-chip').count(), 0);
    await h.shot(page, 'real-history-failed');
  });

  test('a missing video gives a friendly toast and the link step', async () => {
    await page.click('.kv-tab[data-view="download"]');
    await page.fill('#dl-url', 'https://rutube.ru/video/deadbeefdeadbeefdeadbeefdeadbeef/');
    await page.press('#dl-url', 'Enter');
    await h.waitFor(page, () => document.getElementById('kv-toast') && document.getElementById('kv-toast').classList.contains('show'), null, DL_TIMEOUT);
    assert.equal(await h.step(page), 'url');
    assert.notEqual(await h.text(page, '#kv-toast'), '');
    await h.shot(page, 'real-probe-error');
  });
});
