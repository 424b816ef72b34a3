// The media library panel against the mock runtime.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');

let srv, browser;
before(async () => { srv = await h.startStaticServer(); browser = await h.launchBrowser(); });
after(async () => { await browser.close(); await srv.close(); });

const DIR = '/home/user/Downloads/Korvel Downloads/';
function item(name, kind, size) {
  const ext = name.split('.').pop().toLowerCase();
  return { path: DIR + name, name, ext, kind, size_bytes: size, mod_time: 1765700000 };
}

const LIBRARY = [
  item('Закат над Волгой [1080p].mp4', 'video', 412345678),
  item('Песня [MP3 320k].mp3', 'audio', 7340032),
  item('Старый клип.MKV', 'video', 1048576),
  item('<b>жирный</b>.webm', 'video', 2048)
];

async function openLibrary(init) {
  const page = await h.openPage(browser.context, srv.url, { init: Object.assign({ consent: true }, init) });
  await page.click('#kv-hist-btn');
  await page.click('.kv-subtab[data-sub="library"]');
  return page;
}

describe('library', () => {
  test('cards and a list with sizes, durations and picture sizes; filters; names as plain text', async () => {
    const cardInfo = {};
    cardInfo[DIR + 'Закат над Волгой [1080p].mp4'] = { thumb: srv.url + 'images/update-banner.svg', duration: 3725.4, width: 1920, height: 1080 };
    cardInfo[DIR + 'Песня [MP3 320k].mp3'] = { thumb: '', duration: 185, width: 600, height: 600 };
    cardInfo[DIR + 'Старый клип.MKV'] = { thumb: '', duration: 61, width: 0, height: 0 };
    const page = await openLibrary({ state: { library: LIBRARY, cardInfo } });
    await h.waitFor(page, () => document.querySelectorAll('.kv-card').length === 4 && document.querySelectorAll('.kv-card img.kv-thumb-img').length === 1);
    await h.waitFor(page, () => window.__kvMock.count('MediaCardInfo') === 4);
    const cards = () => page.$$eval('.kv-card', (cs) => cs.map((c) => [c.querySelector('.kv-card-name').textContent, c.querySelector('.kv-card-badge').textContent, c.querySelector('.kv-card-meta').textContent]));
    await h.waitFor(page, () => document.querySelector('.kv-card-meta').textContent.includes('1920'));
    assert.deepEqual(await cards(), [
      ['Закат над Волгой [1080p].mp4', 'MP4', '393.2 МБ  ·  1:02:05  ·  1920×1080'],
      ['Песня [MP3 320k].mp3', 'АУДИО', '7.0 МБ  ·  3:05'],
      ['Старый клип.MKV', 'MKV', '1.0 МБ  ·  1:01'],
      ['<b>жирный</b>.webm', 'WEBM', '2.0 КБ']
    ]);
    assert.equal(await page.$('.kv-card-name b'), null);
    assert.equal(await h.text(page, '.kv-lib-hint'), 'Скачанные файлы открываются в системном плеере');
    await h.shot(page, 'library-cards');

    await page.click('.kv-filter [data-f="audio"]');
    assert.deepEqual((await cards()).map((c) => c[0]), ['Песня [MP3 320k].mp3']);
    await page.click('.kv-filter [data-f="video"]');
    assert.deepEqual((await cards()).map((c) => c[0]), ['Закат над Волгой [1080p].mp4', 'Старый клип.MKV', '<b>жирный</b>.webm']);

    await page.click('.kv-viewtoggle [data-v="list"]');
    assert.equal(await page.getAttribute('#kv-sub-library .kv-lib', 'class'), 'kv-lib list');
    assert.deepEqual(await page.$$eval('.kv-row', (rs) => rs.map((r) => r.querySelector('.kv-row-meta').textContent)), [
      'MP4  ·  393.2 МБ  ·  1:02:05  ·  1920×1080', 'MKV  ·  1.0 МБ  ·  1:01', 'WEBM  ·  2.0 КБ'
    ]);
    await h.shot(page, 'library-list');
    // Details come from the cache: nothing is asked again.
    assert.equal(await page.evaluate(() => window.__kvMock.count('MediaCardInfo')), 4);

    await page.click('.kv-row:nth-child(2) .kv-row-folder');
    assert.deepEqual(await page.evaluate(() => window.__kvMock.calls.filter((c) => c[0] === 'RevealInFolder').map((c) => c[1][0])), [DIR + 'Старый клип.MKV']);
    assert.equal(await page.evaluate(() => window.__kvMock.count('OpenFile')), 0, 'the folder button does not open the file');
    await page.evaluate(() => { window.__kvMock.handlers.OpenFile = () => Promise.reject('x'); });
    await page.click('.kv-row:nth-child(1)');
    await h.waitFor(page, () => document.getElementById('kv-toast').textContent === 'Не удалось открыть файл');

    await page.evaluate((p) => { window.__kvMock.handlers.OpenMediaFile = () => p; window.__kvMock.handlers.OpenFile = () => null; }, '/tmp/свой.mp4');
    await page.click('.kv-pl-open');
    await h.waitFor(page, () => window.__kvMock.calls.some((c) => c[0] === 'OpenFile' && c[1][0] === '/tmp/свой.mp4'));
    assert.equal(await h.text(page, '#kv-toast'), 'Открываю в системном плеере…');
    await page.close();
  });

  test('at most three detail requests at once; a new render drops the waiting ones', async () => {
    const library = Array.from({ length: 10 }, (_, i) => item('clip' + i + '.mp4', 'video', 1000 + i));
    const page = await openLibrary({ state: { library }, holdDetails: true });
    await h.waitFor(page, () => window.__kvMock.running === 3);
    assert.equal(await page.evaluate(() => window.__kvMock.count('MediaCardInfo')), 3);
    await page.evaluate(() => window.__kvMock.release());
    await h.waitFor(page, () => window.__kvMock.count('MediaCardInfo') === 4);
    assert.equal(await page.evaluate(() => window.__kvMock.running), 3);

    // Switching the filter drops the six waiting; the three running still end.
    await page.click('.kv-filter [data-f="audio"]');
    await h.waitFor(page, () => document.querySelector('.kv-lib-empty'));
    assert.equal(await h.text(page, '.kv-lib-empty'), 'Здесь пока пусто.Скачай что-нибудь на вкладке «Скачать» или открой свой файл.');
    while (await page.evaluate(() => window.__kvMock.release())) { /* let the running ones end */ }
    await h.waitFor(page, () => window.__kvMock.running === 0);
    assert.equal(await page.evaluate(() => window.__kvMock.count('MediaCardInfo')), 4);

    // Back to all: the four answered paths come from the cache; the rest are asked, three at a time.
    await page.click('.kv-filter [data-f="all"]');
    await h.waitFor(page, () => window.__kvMock.count('MediaCardInfo') === 7);
    for (let asked = 7; asked < 10; asked++) {
      await page.evaluate(() => window.__kvMock.release());
      await h.waitFor(page, (n) => window.__kvMock.count('MediaCardInfo') === n + 1, asked);
    }
    while (await page.evaluate(() => window.__kvMock.release())) { /* drain */ }
    await h.waitFor(page, () => window.__kvMock.running === 0);
    assert.equal(await page.evaluate(() => window.__kvMock.maxRunning), 3);
    assert.equal(await page.evaluate(() => window.__kvMock.count('MediaCardInfo')), 10);
    await page.close();
  });

  test('an unchanged listing is not rebuilt; a changed size is; an empty folder says so', async () => {
    const page = await openLibrary({ state: { library: LIBRARY.slice(0, 2) } });
    await h.waitFor(page, () => document.querySelectorAll('.kv-card').length === 2);
    await page.evaluate(() => { document.querySelector('.kv-card').__mark = 1; });
    const loads = await page.evaluate(() => window.__kvMock.count('ListLibrary'));
    await page.click('.kv-subtab[data-sub="downloads"]');
    await page.click('.kv-subtab[data-sub="library"]');
    await h.waitFor(page, (n) => window.__kvMock.count('ListLibrary') === n + 1, loads);
    await page.evaluate(async () => (await import('/library.js')).loadLibrary());
    assert.equal(await page.evaluate(() => document.querySelector('.kv-card').__mark), 1, 'same files: the cards stay');

    await page.evaluate(() => { window.__kvMock.state.library[0].size_bytes += 1; });
    await page.click('.kv-subtab[data-sub="downloads"]');
    await page.click('.kv-subtab[data-sub="library"]');
    await h.waitFor(page, () => document.querySelector('.kv-card') && document.querySelector('.kv-card').__mark === undefined);

    await page.evaluate(() => { window.__kvMock.state.library = []; });
    await page.click('.kv-subtab[data-sub="downloads"]');
    await page.click('.kv-subtab[data-sub="library"]');
    await h.waitFor(page, () => document.querySelector('.kv-lib-empty'));
    await h.shot(page, 'library-empty');
    await page.close();
  });

  test('a file replaced under its name is another file: its details are asked again', async () => {
    const name = DIR + 'Закат над Волгой [1080p].mp4';
    const cardInfo = {};
    cardInfo[name] = { thumb: '', duration: 3725.4, width: 1920, height: 1080 };
    const page = await openLibrary({ state: { library: LIBRARY.slice(0, 1), cardInfo } });
    await h.waitFor(page, () => document.querySelector('.kv-card-meta') && document.querySelector('.kv-card-meta').textContent.includes('1920'));
    await page.evaluate((p) => {
      const m = window.__kvMock.state;
      m.library[0].size_bytes = 24900000;
      m.library[0].mod_time += 60;
      m.cardInfo[p] = { thumb: '', duration: 61, width: 1280, height: 720 };
    }, name);
    await page.click('.kv-subtab[data-sub="downloads"]');
    await page.click('.kv-subtab[data-sub="library"]');
    await h.waitFor(page, () => window.__kvMock.count('MediaCardInfo') === 2);
    await h.waitFor(page, () => document.querySelector('.kv-card-meta').textContent === '23.7 МБ  ·  1:01  ·  1280×720');
    await page.close();
  });
});
