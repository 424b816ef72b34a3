// The collection view against the mock runtime: a long list shows its first
// page at once and fills in when the whole list arrives.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');

let srv, browser;
before(async () => { srv = await h.startStaticServer(); browser = await h.launchBrowser(); });
after(async () => { await browser.close(); await srv.close(); });

const LINK = 'https://rutube.ru/channel/7007/';
function listRecord(count, over) {
  const items = Array.from({ length: count }, (_, i) => ({
    url: 'https://rutube.ru/video/' + String(i + 1).padStart(32, '0') + '/', title: 'Видео ' + (i + 1), thumbnail: '', duration: 61
  }));
  return Object.assign({ kind: 'collection', platform: 'rutube', title: 'Канал Семь', url: LINK, count, items }, over || {});
}

async function openWithList(first, whole) {
  const page = await h.openPage(browser.context, srv.url, { init: { consent: true } });
  // The whole list answers only when the test lets it.
  await page.evaluate(([f, w]) => {
    window.__kvMock.handlers.Probe = () => JSON.parse(JSON.stringify(f));
    window.__kvMock.handlers.ListCollection = () => new Promise((resolve, reject) => {
      window.__kvWhole = () => (w ? resolve(JSON.parse(JSON.stringify(w))) : reject(window.__kvMock.error('GET page 3 -> 502', 'network')));
    });
  }, [first, whole]);
  await page.fill('#dl-url', LINK);
  await page.press('#dl-url', 'Enter');
  await h.waitFor(page, () => document.querySelectorAll('#kv-coll-list li').length > 0);
  return page;
}

const rows = (page) => page.$$eval('#kv-coll-list input', (b) => b.map((x) => [x.closest('li').querySelector('.kv-coll-title').textContent, x.checked]));

describe('a long list', () => {
  test('shows its first page at once and takes the whole list when it comes', async () => {
    const first = Object.assign(listRecord(20), { partial: true, total: 45, items: listRecord(20).items });
    const page = await openWithList(first, listRecord(45));
    assert.equal(await h.text(page, '#kv-coll-count'), '45 видео · список загружается…');
    assert.equal((await rows(page)).length, 20);
    assert.equal(await page.isDisabled('#kv-coll-go'), true, 'nothing starts before the whole list is there');
    assert.deepEqual(await page.evaluate(() => window.__kvMock.calls.filter((c) => c[0] === 'ListCollection').map((c) => c[1])), [[LINK]]);
    await page.uncheck('#kv-coll-list li[data-place="2"] input');

    await page.evaluate(() => window.__kvWhole());
    await h.waitFor(page, () => document.querySelectorAll('#kv-coll-list li').length === 45);
    assert.equal(await h.text(page, '#kv-coll-count'), '45 видео');
    const all = await rows(page);
    assert.deepEqual(all[1], ['Видео 2', false], 'an unticked video stays unticked');
    assert.equal(all.filter((r) => r[1]).length, 44);
    assert.equal(await h.text(page, '#kv-coll-go'), 'Скачать выбранные (44)');
    assert.equal(await page.isDisabled('#kv-coll-go'), false);
    await page.evaluate(() => { window.__kvMock.handlers.StartCollection = () => ({ folder: '/d/Канал Семь', items: [] }); });
    await page.click('#kv-coll-go');
    await h.waitFor(page, () => window.__kvMock.calls.some((c) => c[0] === 'StartCollection'));
    const started = await page.evaluate(() => window.__kvMock.calls.filter((c) => c[0] === 'StartCollection').map((c) => c[1]));
    assert.equal(started.length, 1);
    assert.equal(started[0][0].items.length, 45);
    assert.equal(started[0][1].length, 44);
    assert.equal(started[0][1].includes(2), false);
    await page.close();
  });

  test('a failed rest leaves the first page to download, and says so', async () => {
    const first = listRecord(20, { partial: true, total: -1 });
    const page = await openWithList(first, null);
    assert.equal(await h.text(page, '#kv-coll-count'), 'больше 20 видео · список загружается…');
    await page.evaluate(() => window.__kvWhole());
    await h.waitFor(page, () => /^Не весь список загрузился: /.test(document.getElementById('kv-toast').textContent));
    assert.equal(await h.text(page, '#kv-coll-count'), '20 видео');
    assert.equal(await page.isDisabled('#kv-coll-go'), false);
    assert.equal(await h.text(page, '#kv-coll-go'), 'Скачать выбранные (20)');
    await page.close();
  });

  test('a list of one page asks for nothing more', async () => {
    const page = await openWithList(listRecord(5), null);
    assert.equal(await h.text(page, '#kv-coll-count'), '5 видео');
    assert.equal(await page.isDisabled('#kv-coll-go'), false);
    assert.equal(await page.evaluate(() => window.__kvMock.calls.filter((c) => c[0] === 'ListCollection').length), 0);
    await page.close();
  });
});
