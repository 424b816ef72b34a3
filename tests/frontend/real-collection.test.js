// End to end, a whole playlist against the real "korvel --serve": the list in
// place of the quality step, one video unticked, four numbered files in a
// folder named after the playlist, a second run that finds them there, and a
// playlist with a removed video whose failure leaves the others and says so.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./lib/harness');
const real = require('./lib/real');

const { mediaFiles } = real;

const why = real.missing();
const DL_TIMEOUT = 120000;

async function acceptWelcome(page) {
  await h.waitFor(page, () => document.querySelector('.kv-welcome.open'), null, 20000);
  await page.click('.kv-check');
  await page.click('.kv-welcome-go');
  await h.waitFor(page, () => !document.querySelector('.kv-welcome'));
}

async function openList(page, link) {
  await page.fill('#dl-url', link);
  await page.press('#dl-url', 'Enter');
  await h.waitFor(page, () => document.getElementById('dl').dataset.step === 'collection', null, DL_TIMEOUT);
}

async function runChosen(page) {
  await page.click('#kv-coll-go');
  await h.waitFor(page, () => {
    const s = document.getElementById('kv-coll-summary');
    return s && s.classList.contains('over');
  }, null, DL_TIMEOUT);
  return h.text(page, '.kv-coll-summary-text');
}

describe('real backend: a whole playlist', { skip: why ? `skipped: ${why}` : false }, () => {
  let session, korvel, page, links;
  before(async () => {
    session = await real.startSession(['--seconds', '1']);
    ({ korvel, page, links } = session);
  });
  after(async () => {
    if (session) await session.stop();
  });

  test('untick one: four numbered files; again: all there; a removed video: the others and a summary', async () => {
    await acceptWelcome(page);
    await openList(page, links.rutube_playlist);
    assert.equal(await h.text(page, '#kv-coll-name'), 'Весна: лучшее за год');
    assert.equal(await h.text(page, '.kv-coll-count'), '5 видео');
    assert.equal(await page.locator('#kv-coll-list li').count(), 5);
    assert.equal(await h.text(page, '#kv-coll-go'), 'Скачать выбранные (5)');
    for (const size of h.SIZES) {
      await page.setViewportSize(size);
      assert.deepEqual(await h.layoutFaults(page, ['#kv-coll-go', '.kv-coll-bar', '.kv-coll-head']), []);
      await h.shot(page, 'real-collection');
    }
    await page.setViewportSize(h.SIZES[0]);

    await page.click('#kv-coll-none');
    assert.equal(await h.text(page, '#kv-coll-go'), 'Скачать выбранные (0)');
    assert.equal(await page.isDisabled('#kv-coll-go'), true);
    await page.click('#kv-coll-all');
    await page.uncheck('#kv-coll-list li[data-place="2"] input');
    assert.equal(await h.text(page, '#kv-coll-go'), 'Скачать выбранные (4)');
    await page.selectOption('#kv-coll-quality', 'v360');
    assert.equal(await runChosen(page), 'Скачано 4 из 4');
    const dir = path.join(korvel.dirs.downloads, 'Весна лучшее за год');
    assert.deepEqual(mediaFiles(dir), ['01 Первый день весны.mp4', '03 Ледоход на Волге.mp4', '04 Скворцы прилетели.mp4',
      '05 Майские грозы.mp4']);
    await h.shot(page, 'real-collection-done');

    assert.equal(await runChosen(page), 'Скачано 0 из 4 · 4 уже было');
    assert.equal(mediaFiles(dir).length, 4);

    await page.click('.kv-coll-back');
    await openList(page, links.rutube_broken_playlist);
    await page.selectOption('#kv-coll-quality', 'v360');
    assert.equal(await runChosen(page), 'Скачано 3 из 4 · 1 с ошибкой');
    assert.equal(await h.text(page, '#kv-coll-summary summary'), 'Подробнее');
    assert.equal(await page.getAttribute('#kv-coll-list li[data-place="2"]', 'data-state'), 'failed');
    assert.equal(mediaFiles(path.join(korvel.dirs.downloads, 'Плейлист 5007')).length, 3);
    await h.shot(page, 'real-collection-failed');
  });
});
