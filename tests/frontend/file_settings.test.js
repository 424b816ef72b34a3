// What a saved file carries: the subtitle toggles of the quality step and the
// "Что сохранять в файле" dialog, against the mock runtime.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');

let srv, browser;
before(async () => { srv = await h.startStaticServer(); browser = await h.launchBrowser(); });
after(async () => { await browser.close(); await srv.close(); });

const PROBE = {
  platform: 'youtube', title: 'Закат над Волгой', thumbnail: '', duration: 125, language: 'en',
  url: 'https://www.youtube.com/watch?v=abc', has_audio: true,
  formats: [{ id: 'v1080', kind: 'video', height: 1080, ext: 'mp4' }],
  subtitles: [
    { lang: 'ru', label: 'Русский', automatic: false },
    { lang: 'en', label: 'English', automatic: false },
    { lang: 'de', label: 'Deutsch', automatic: true }
  ]
};

const calls = (page, name) => page.evaluate((n) => window.__kvMock.calls.filter((c) => c[0] === n).map((c) => c[1]), name);

for (const size of h.SIZES) {
  test(`subtitle languages as toggles: Russian and the original on, automatic off (${size.width}×${size.height})`, async () => {
    const page = await h.openPage(browser.context, srv.url, { init: { consent: true }, size });
    await page.evaluate((r) => { window.__kvMock.handlers.Probe = () => JSON.parse(JSON.stringify(r)); }, PROBE);
    await page.fill('#dl-url', 'https://www.youtube.com/watch?v=abc');
    await page.press('#dl-url', 'Enter');
    await h.waitFor(page, () => document.getElementById('dl').dataset.step === 'formats');
    const toggles = () => page.$$eval('#formats-subs .dl-sub-toggle', (bs) => bs.map((b) => [b.textContent, b.getAttribute('aria-pressed')]));
    assert.deepEqual(await toggles(), [['Русский', 'true'], ['English', 'true'], ['Deutsch (авто)', 'false']]);
    await h.shot(page, 'subtitle-toggles');
    await page.click('#formats-subs [data-lang="en"]');
    await page.click('#formats-subs [data-lang="de"]');
    await page.click('#dl-go');
    await h.waitFor(page, () => window.__kvMock.calls.some((c) => c[0] === 'StartDownload'));
    const started = await calls(page, 'StartDownload');
    assert.deepEqual(started[0][5], ['ru', 'de']);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
}

test('the settings dialog stores each switch as it is flipped', async () => {
  const page = await h.openPage(browser.context, srv.url, { init: { consent: true } });
  await page.click('#kv-menu-btn');
  await page.click('.kv-menu-file');
  await h.waitFor(page, () => !!document.querySelector('#kv-file-cover:not(:disabled)'));
  assert.equal(await h.text(page, '.kv-file-settings .kv-dialog-title'), 'Что сохранять в файле');
  const states = () => page.$$eval('.kv-file-switch', (bs) => bs.map((b) => [b.id, b.checked]));
  assert.deepEqual(await states(), [['kv-file-tags', true], ['kv-file-cover', true], ['kv-file-subtitles', true], ['kv-file-chapters', true]]);
  await h.shot(page, 'file-settings');
  await page.click('#kv-file-cover');
  await h.waitFor(page, () => window.__kvMock.calls.some((c) => c[0] === 'SetFileSettings'));
  assert.deepEqual(await calls(page, 'SetFileSettings'), [[{ cover: false }]]);
  assert.equal(await page.isChecked('#kv-file-cover'), false);
  await page.keyboard.press('Escape');
  await h.waitFor(page, () => !document.querySelector('.kv-file-settings'));
  assert.deepEqual(page.errors, []);
  await page.close();
});
