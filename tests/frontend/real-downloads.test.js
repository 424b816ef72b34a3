// End to end, several downloads at once against the real "korvel --serve":
// two run side by side, one is paused and one cancelled from the downloads
// list, the program is closed in the middle of a download and started again,
// and the interrupted job is resumed from the list to a finished file.
// The imitations answer through a relay that can slow them down, so a
// download can be caught half-way.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');
const real = require('./lib/real');

const { mediaFiles } = real;

const why = real.missing();
const DL_TIMEOUT = 90000;
const SLOW = 6000; // bytes per second per connection while a download is to be caught running

const rowOf = (title) => `.kv-dl-item:has(.kv-dl-name[title="${title}"])`;
const listState = (page) => page.evaluate(() => Array.from(document.querySelectorAll('.kv-dl-item'))
  .map((r) => [r.querySelector('.kv-dl-name').title, r.dataset.state]));

async function acceptWelcome(page) {
  await h.waitFor(page, () => document.querySelector('.kv-welcome.open'), null, 20000);
  await page.click('.kv-check');
  await page.click('.kv-welcome-go');
  await h.waitFor(page, () => !document.querySelector('.kv-welcome'));
}

// Probes the link and starts its best video format; answers the title shown.
async function start(page, link) {
  await page.fill('#dl-url', link);
  await page.press('#dl-url', 'Enter');
  await h.waitFor(page, () => document.getElementById('dl').dataset.step === 'formats', null, DL_TIMEOUT);
  const title = await h.text(page, '#dl-preview-title');
  await page.click('#dl-go');
  await h.waitFor(page, () => document.getElementById('dl').dataset.step === 'progress');
  return title;
}

async function openList(page) {
  if (!(await page.evaluate(() => document.querySelector('.kv-dls-wrap').classList.contains('open')))) await page.click('#kv-dls-btn');
  await h.waitFor(page, () => getComputedStyle(document.getElementById('kv-dls')).visibility === 'visible');
}

// Files in the download folder, pieces of unfinished downloads included.
function folder(dir) {
  try { return fs.readdirSync(dir).sort(); } catch (e) { return []; }
}

describe('real backend: several downloads', { skip: why ? `skipped: ${why}` : false }, () => {
  let imitations, relay, korvel, browser, page, links;
  before(async () => {
    imitations = await real.startImitations(['--seconds', '8']);
    links = imitations.info.links;
    relay = await real.startThrottle(imitations.info.connect_to);
    relay.rate = SLOW;
    korvel = await real.startKorvel(imitations, null, { connectTo: relay.connectTo, env: { KORVEL_STALL_SECONDS: '0' } });
    browser = await h.launchBrowser();
    page = await h.openPage(browser.context, korvel.address);
  });
  after(async () => {
    if (browser) await browser.close();
    if (korvel) await korvel.stop();
    if (relay) await relay.close();
    if (imitations) await imitations.stop();
  });

  test('two at once; pause one, cancel one; close mid-download, start again, resume from the list', async () => {
    await acceptWelcome(page);
    assert.equal(await page.evaluate(() => window.korvel.App.GetMaxParallel()), 3);

    // Everything from the services is slowed, so both downloads still run.
    const first = await start(page, links.rutube);
    await page.click('#dl-progress-new');
    const second = await start(page, links.ok);
    await openList(page);
    await h.waitFor(page, () => document.querySelectorAll('.kv-dl-item[data-state="active"]').length === 2, null, DL_TIMEOUT);
    await h.shot(page, 'real-downloads-two');

    await page.click(`${rowOf(first)} .kv-row-btn:has-text("Пауза")`);
    await h.waitFor(page, (t) => document.querySelector(`.kv-dl-item:has(.kv-dl-name[title="${t}"])`)?.dataset.state === 'paused', first, DL_TIMEOUT);
    await page.click(`${rowOf(second)} .kv-row-btn:has-text("Отменить")`);
    await h.waitFor(page, () => document.querySelectorAll('.kv-dl-item').length === 1, null, DL_TIMEOUT);
    assert.deepEqual(await listState(page), [[first, 'paused']]);
    // The cancelled job leaves nothing behind; the paused one keeps its pieces.
    const listed = await page.evaluate(() => window.korvel.App.ListDownloads());
    assert.deepEqual(listed.map((e) => [e.title, e.state, e.format_id]), [[first, 'paused', 'v1080']]);

    // Resumed, it runs again; the program is closed while it does.
    await openList(page);
    await page.click(`${rowOf(first)} .kv-row-btn:has-text("Продолжить")`);
    await h.waitFor(page, (t) => document.querySelector(`.kv-dl-item:has(.kv-dl-name[title="${t}"])`)?.dataset.state === 'active', first, DL_TIMEOUT);
    // Progress is counted in whole segments; what shows the transfer has
    // gone on is a piece growing in the job's hidden folder.
    const bytesUnder = (p) => {
      const st = fs.statSync(p, { throwIfNoEntry: false });
      if (!st) return 0;
      return st.isDirectory() ? folder(p).reduce((n, f) => n + bytesUnder(path.join(p, f)), 0) : st.size;
    };
    const kept = () => folder(korvel.dirs.downloads).filter((f) => f.startsWith('.'))
      .reduce((n, f) => n + bytesUnder(path.join(korvel.dirs.downloads, f)), 0);
    const before = kept();
    for (const end = Date.now() + DL_TIMEOUT; kept() <= before && Date.now() < end;) await new Promise((r) => setTimeout(r, 200));
    assert.ok(kept() > before, 'the resumed download received nothing');
    await page.click('#kv-win-close');
    await page.click('.kv-confirm .kv-btn:has-text("Да")');
    await korvel.exited();
    assert.equal(folder(korvel.dirs.downloads).filter((f) => /\.(mp4|mp3)$/.test(f)).length, 0, 'no finished file yet');

    // Started again on the same data, at full speed: the job waits in the list.
    relay.rate = Infinity;
    korvel = await real.startKorvel(imitations, null, { dirs: korvel.dirs, connectTo: relay.connectTo });
    page = await h.openPage(browser.context, korvel.address);
    await h.waitFor(page, () => document.getElementById('kv-dls-count').textContent === '1', null, 20000);
    await openList(page);
    const left = await listState(page);
    assert.equal(left.length, 1);
    assert.equal(left[0][0], first);
    assert.ok(['interrupted', 'paused'].includes(left[0][1]), 'left as ' + left[0][1]);
    await h.shot(page, 'real-downloads-after-restart');
    await page.click(`${rowOf(first)} .kv-row-btn:has-text("Продолжить")`);
    await h.waitFor(page, () => /^Файл готов: /.test(document.getElementById('kv-toast')?.textContent || '') ||
      document.querySelectorAll('.kv-dl-item').length === 0, null, DL_TIMEOUT);
    await h.waitFor(page, () => window.korvel.App.ListDownloads().then((l) => l.length === 0), null, DL_TIMEOUT);

    // One finished file, no pieces, and one finished record in the history.
    const files = mediaFiles(korvel.dirs.downloads);
    assert.equal(files.length, 1, 'the download folder holds: ' + files.join(', '));
    assert.match(files[0], /\.mp4$/);
    assert.ok(fs.statSync(path.join(korvel.dirs.downloads, files[0])).size > 10000);
    const history = await page.evaluate(() => window.korvel.App.ListHistory());
    assert.deepEqual(history.filter((e) => e.status === 'done').map((e) => e.title), [first]);
  });
});
