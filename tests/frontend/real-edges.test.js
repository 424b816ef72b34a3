// The page's edges against the real "korvel --serve" and the service
// imitations: keys alone, a late probe answer, the backend's errors in plain
// words, and a backend that stops answering. Skips when the programs are not built.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const real = require('./lib/real');

const why = real.missing();
const DL_TIMEOUT = 90000;

const stepIs = (page, s, timeout) => h.waitFor(page, (want) => document.getElementById('dl').dataset.step === want, s, timeout);
const focused = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.className || document.activeElement.tagName);

// Presses Tab until `fn` says the focused element is the wanted one.
async function tabTo(page, fn, most = 15) {
  for (let i = 0; i < most; i++) {
    if (await page.evaluate(fn)) return;
    await page.keyboard.press('Tab');
  }
  assert.fail(`not reached with Tab: ${fn}; focus is on ${await focused(page)}`);
}

describe('real backend: the page at its edges', { skip: why ? `skipped: ${why}` : false }, () => {
  let session, korvel, page, links;
  before(async () => {
    session = await real.startSession();
    ({ korvel, page, links } = session);
  });
  after(async () => {
    if (session) await session.stop();
  });

  test('keys alone: the welcome cannot be passed, then link, formats, download, done and back', async () => {
    await h.waitFor(page, () => document.querySelector('.kv-welcome.open'), null, 20000);
    for (let i = 0; i < 6; i++) await page.keyboard.press('Tab');
    await page.keyboard.type(links.rutube);
    await page.keyboard.press('Enter');
    assert.equal(await page.inputValue('#dl-url'), '');
    assert.equal(await h.step(page), 'url');
    assert.equal(await page.evaluate(() => window.korvel.App.ConsentAccepted()), false);

    await tabTo(page, () => document.activeElement.type === 'checkbox');
    await page.keyboard.press('Space');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await h.waitFor(page, () => !document.querySelector('.kv-welcome'));
    assert.equal(await page.evaluate(() => window.korvel.App.ConsentAccepted()), true);

    assert.equal(await focused(page), 'dl-url');
    await page.keyboard.type(links.rutube);
    await page.keyboard.press('Enter');
    await stepIs(page, 'formats', DL_TIMEOUT);
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('sel')), true, 'the picked format has the focus');
    // Escape leaves the formats; Enter on the link brings them back.
    await page.keyboard.press('Escape');
    await stepIs(page, 'url');
    await h.waitFor(page, () => document.activeElement.id === 'dl-url');
    await page.keyboard.type(links.rutube);
    await page.keyboard.press('Enter');
    await stepIs(page, 'formats', DL_TIMEOUT);
    await tabTo(page, () => document.activeElement.dataset.fmt === 'v720');
    await page.keyboard.press('Enter');
    await tabTo(page, () => document.activeElement.id === 'dl-go');
    await page.keyboard.press('Enter');
    await h.waitFor(page, () => ['done', 'url'].includes(document.getElementById('dl').dataset.step) ||
      document.getElementById('dl-progress').classList.contains('failed'), null, DL_TIMEOUT);
    assert.equal(await h.step(page), 'done', await h.text(page, '#dl-progress-title'));
    assert.equal(await focused(page), 'done-btn');
    assert.match(await h.text(page, '#done-meta'), / · MP4 · 720p$/);
    await tabTo(page, () => document.activeElement.id === 'done-again');
    await page.keyboard.press('Enter');
    await stepIs(page, 'url');
    await h.waitFor(page, () => document.activeElement.id === 'dl-url');
  });

  test('a slow first probe and a second link meanwhile: the download and its record carry the second title', async () => {
    const okTitle = (await page.evaluate((l) => window.korvel.App.Probe(l), links.ok)).title;
    // The first answer is held back until the second link has its formats.
    await page.evaluate(() => {
      const k = window.korvel;
      let first = true;
      const App = Object.assign({}, k.App, {
        Probe: (link) => {
          const answer = k.App.Probe(link);
          if (!first) return answer;
          first = false;
          return new Promise((resolve, reject) => { window.__releaseFirst = () => answer.then(resolve, reject); });
        }
      });
      window.korvel = Object.assign({}, k, { App });
    });
    await page.fill('#dl-url', links.rutube);
    await page.press('#dl-url', 'Enter');
    await stepIs(page, 'loading');
    await page.click('#dl-fetch-2');
    await page.fill('#dl-url', links.ok);
    await page.press('#dl-url', 'Enter');
    await stepIs(page, 'formats', DL_TIMEOUT);
    await page.evaluate(() => window.__releaseFirst());
    await page.waitForTimeout(1500);
    assert.equal(await h.text(page, '#dl-preview-title'), okTitle);
    assert.equal(await h.step(page), 'formats');
    await page.click('.dl-tab[data-tab="audio"]');
    await h.waitFor(page, () => document.querySelector('#formats-audio .dl-format.sel'));
    await page.click('#dl-go');
    assert.equal(await h.text(page, '#dl-progress-what'), okTitle + ' · MP3 · 320 kbps');
    await stepIs(page, 'done', DL_TIMEOUT);
    const [newest] = await page.evaluate(() => window.korvel.App.ListHistory());
    assert.deepEqual([newest.title, newest.platform], [okTitle, 'ok']);
    assert.ok(newest.filename.startsWith(okTitle.slice(0, 10)), newest.filename);
  });

  test('the backend\'s errors: a sentence in plain Russian, the technical text under "Подробнее"', async () => {
    await page.click('#done-again');
    const cases = [
      [links.ok_private, 'Видео приватное или требует входа.'],
      [links.rutube_blocked, 'Видео недоступно в твоём регионе или заблокировано правообладателем.'],
      ['https://rutube.ru/video/deadbeefdeadbeefdeadbeefdeadbeef/', 'Видео недоступно или удалено.']
    ];
    for (const [link, sentence] of cases) {
      await page.fill('#dl-url', link);
      await page.press('#dl-url', 'Enter');
      await h.waitFor(page, () => !document.getElementById('dl-url-error').hidden, null, DL_TIMEOUT);
      const got = await h.text(page, '#dl-url-error span');
      assert.equal(got, sentence, link);
      // The backend's own text stays behind "Подробнее".
      assert.notEqual(await page.evaluate(() => (document.querySelector('#dl-url-error pre') || {}).textContent || ''), '');
    }
    await page.click('#dl-url-error summary').catch(() => {});
    for (const size of h.SIZES) { await page.setViewportSize(size); await h.shot(page, 'real-probe-error-kind'); }
    await page.setViewportSize(h.SIZES[0]);
  });

  test('the backend stopped: the page says so, keeps the history and recovers when it continues', async () => {
    await page.click('#kv-hist-btn');
    await h.waitFor(page, () => document.querySelectorAll('.kv-hist-item').length >= 2);
    const rows = await page.locator('.kv-hist-item').count();
    await page.click('.kv-tab[data-view="download"]');

    process.kill(korvel.child.pid, 'SIGSTOP');
    try {
      await page.click('#kv-hist-btn');
      await h.waitFor(page, () => document.getElementById('kv-lost') && !document.getElementById('kv-lost').hidden, null, 20000);
      assert.match(await h.text(page, '#kv-lost'), /^Korvel не отвечает…/);
      assert.equal(await page.locator('.kv-hist-item').count(), rows, 'the list stays as it was');
    } finally {
      process.kill(korvel.child.pid, 'SIGCONT');
    }
    await h.waitFor(page, () => document.getElementById('kv-lost').hidden, null, 20000);
    assert.equal(await page.locator('.kv-hist-item').count(), rows);

    // Gone for good: said at once, and the list is not replaced by "Пока пусто".
    korvel.child.kill('SIGKILL');
    await new Promise((resolve) => (korvel.child.exitCode !== null || korvel.child.signalCode ? resolve() : korvel.child.once('exit', resolve)));
    await page.click('.kv-tab[data-view="download"]');
    await page.click('#kv-hist-btn');
    await h.waitFor(page, () => !document.getElementById('kv-lost').hidden, null, 10000);
    assert.equal(await page.locator('.kv-hist-item').count(), rows);
    assert.equal(await page.$('.kv-hist-empty'), null);
    // Taken only now: while the program was merely stopped, a font still on its
    // way from it would hold the picture up.
    await h.shot(page, 'real-backend-gone');
  });
});
