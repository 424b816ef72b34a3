// Several downloads at once against the mock runtime: the downloads list,
// its buttons, the queue, interrupted jobs and the setting of how many run.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { axeFindings } = require('./lib/axe');

let srv, browser;
before(async () => { srv = await h.startStaticServer(); browser = await h.launchBrowser(); });
after(async () => { await browser.close(); await srv.close(); });

const LINKS = {
  a: 'https://rutube.ru/video/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/',
  b: 'https://rutube.ru/video/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb/',
  c: 'https://rutube.ru/video/cccccccccccccccccccccccccccccccc/'
};
const TITLES = { a: 'Закат над Волгой', b: 'Рассвет в горах', c: 'Ночной <b>город</b>' };

async function open(init) {
  const page = await h.openPage(browser.context, srv.url, { init: Object.assign({ consent: true }, init || {}) });
  await page.evaluate(([links, titles]) => {
    window.__kvMock.handlers.Probe = (link) => {
      const key = Object.keys(links).find((k) => links[k] === link);
      return { platform: 'rutube', title: titles[key], url: link, thumbnail: '', duration: 90, has_audio: true,
        formats: [{ id: 'v1080', kind: 'video', height: 1080, ext: 'mp4' }, { id: 'v720', kind: 'video', height: 720, ext: 'mp4' }] };
    };
  }, [LINKS, TITLES]);
  return page;
}

const step = (page) => page.getAttribute('#dl', 'data-step');
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__kvMock.emit(n, p), [name, payload]);
const jobs = (page) => page.evaluate(() => window.__kvMock.state.downloads.map((e) => [e.title, e.state]));
const idOf = (page, title) => page.evaluate((t) => window.__kvMock.state.downloads.find((e) => e.title === t).id, title);
const rowOf = (title) => `.kv-dl-item:has(.kv-dl-name[title="${title}"])`;
const callsOf = (page, name) => page.evaluate((n) => window.__kvMock.calls.filter((c) => c[0] === n).map((c) => c[1][0]), name);

async function download(page, key) {
  await page.fill('#dl-url', LINKS[key]);
  await page.press('#dl-url', 'Enter');
  await h.waitFor(page, () => document.getElementById('dl').dataset.step === 'formats');
  await page.click('#dl-go');
  await h.waitFor(page, () => document.getElementById('dl').dataset.step === 'progress');
}

async function openList(page) {
  if (!(await page.evaluate(() => document.querySelector('.kv-dls-wrap').classList.contains('open')))) await page.click('#kv-dls-btn');
  await h.waitFor(page, () => getComputedStyle(document.getElementById('kv-dls')).visibility === 'visible');
}

describe('several downloads', () => {
  test('two run, the third waits; pause, cancel, resume and "Удалить" from the list; the card follows its job', async () => {
    const page = await open({ state: { maxParallel: 2 } });
    assert.equal(await page.isVisible('#kv-dls-count'), false, 'no badge while nothing runs');

    await download(page, 'a');
    // The link step stays reachable while the first one runs.
    await page.click('#dl-progress-new');
    assert.equal(await step(page), 'url');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'dl-url');
    await download(page, 'b');
    await page.click('#dl-progress-new');
    await download(page, 'c');
    // Two places: the third waits, and its card says so.
    assert.deepEqual(await jobs(page), [[TITLES.a, 'active'], [TITLES.b, 'active'], [TITLES.c, 'queued']]);
    await h.waitFor(page, () => document.getElementById('dl-progress-title').textContent === 'В очереди');
    assert.equal(await h.text(page, '#kv-dls-count'), '3');

    const a = await idOf(page, TITLES.a);
    await emit(page, 'dl:state', { id: a, status: 'downloading', progress: 45, speed_bps: 3145728 });
    await openList(page);
    assert.deepEqual(await page.locator('.kv-dl-sub').allTextContents(),
      ['MP4 · 1080p · 45% · 3.0 МБ/с', 'MP4 · 1080p · 0% · — МБ/с', 'MP4 · 1080p · В очереди']);
    assert.deepEqual(await page.locator(`${rowOf(TITLES.a)} .kv-row-btn`).allTextContents(), ['Пауза', 'Отменить']);
    assert.deepEqual(await page.locator(`${rowOf(TITLES.c)} .kv-row-btn`).allTextContents(), ['Удалить']);
    assert.equal(await page.locator('.kv-dl-name b').count(), 0, 'titles are plain text');
    await h.shot(page, 'downloads-list');

    // Pausing the first frees its place: the waiting one starts, and the card shows it running.
    await page.click(`${rowOf(TITLES.a)} .kv-row-btn:has-text("Пауза")`);
    await h.waitFor(page, (t) => document.querySelector(`.kv-dl-item:has(.kv-dl-name[title="${t}"])`).dataset.state === 'paused', TITLES.a);
    assert.deepEqual(await jobs(page), [[TITLES.a, 'paused'], [TITLES.b, 'active'], [TITLES.c, 'active']]);
    assert.equal(await h.text(page, `${rowOf(TITLES.a)} .kv-dl-sub`), 'MP4 · 1080p · Пауза · 45%');
    assert.deepEqual(await page.locator(`${rowOf(TITLES.a)} .kv-row-btn`).allTextContents(), ['Продолжить', 'Удалить']);
    await h.waitFor(page, () => document.getElementById('dl-progress-title').textContent === 'Скачиваем файл');

    const b = await idOf(page, TITLES.b);
    await page.click(`${rowOf(TITLES.b)} .kv-row-btn:has-text("Отменить")`);
    await h.waitFor(page, () => document.querySelectorAll('.kv-dl-item').length === 2);
    assert.deepEqual(await callsOf(page, 'CancelDownload'), [b]);

    await page.click(`${rowOf(TITLES.a)} .kv-row-btn:has-text("Продолжить")`);
    await h.waitFor(page, (t) => document.querySelector(`.kv-dl-item:has(.kv-dl-name[title="${t}"])`).dataset.state === 'active', TITLES.a);

    // The job on the card stops short: the card and its row say so.
    const c = await idOf(page, TITLES.c);
    await page.evaluate((id) => window.__kvMock.interrupt(id, 'площадка оборвала соединение'), c);
    await h.waitFor(page, () => document.getElementById('dl-progress-title').textContent === 'Загрузка прервана');
    assert.equal(await h.text(page, `${rowOf(TITLES.c)} .kv-dl-error`), 'площадка оборвала соединение');
    assert.equal(await page.isVisible('#kv-dls-count.warn'), true, 'an interrupted job marks the badge');

    // "Удалить" asks first; "Отмена" keeps the job.
    await openList(page);
    await page.click(`${rowOf(TITLES.c)} .kv-row-btn:has-text("Удалить")`);
    await page.click('.kv-confirm .kv-btn:has-text("Отмена")');
    assert.equal((await callsOf(page, 'RemoveDownload')).length, 0);
    await openList(page);
    await page.click(`${rowOf(TITLES.c)} .kv-row-btn:has-text("Удалить")`);
    await page.click('.kv-confirm .kv-btn:has-text("Да")');
    await h.waitFor(page, () => document.querySelectorAll('.kv-dl-item').length === 1);
    assert.deepEqual(await callsOf(page, 'RemoveDownload'), [c]);

    // A job the card does not show ends with a toast and leaves the list.
    await emit(page, 'dl:done', { id: a, file: { filepath: '/d/a.mp4', filename: 'Закат над Волгой.mp4', size_bytes: 1000 } });
    await h.waitFor(page, () => document.getElementById('kv-toast').textContent === 'Файл готов: Закат над Волгой.mp4');
    assert.equal(await step(page), 'progress', 'the card stays on its own job');
    await openList(page);
    assert.equal(await h.text(page, '.kv-dls-empty'), 'Сейчас ничего не скачивается.');
    assert.equal(await page.isVisible('#kv-dls-count'), false);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('an interrupted job from an earlier run is resumed from the list and followed to the done screen', async () => {
    const left = { id: '0000000000000000000000aa', url: LINKS.b, title: TITLES.b, format_id: 'v720', thumbnail: '', platform: 'rutube',
      state: 'interrupted', status: 'downloading', progress: 62, speed_bps: 0, bytes_done: 620, bytes_total: 1000, error: '' };
    const page = await open({ state: { downloads: [left] } });
    await h.waitFor(page, () => document.getElementById('kv-dls-count').textContent === '1');
    assert.equal(await h.text(page, '#kv-toast'), 'Есть прерванные загрузки — их можно продолжить в «Загрузках»');
    await openList(page);
    assert.equal(await h.text(page, '.kv-dl-sub'), 'MP4 · 720p · Прервана · 62%');
    assert.equal(await page.locator('button.kv-dl-name').count(), 0, 'a stopped job has no progress to follow');
    await page.click('.kv-dl-item .kv-row-btn:has-text("Продолжить")');
    await h.waitFor(page, () => document.querySelector('.kv-dl-item').dataset.state === 'active');
    assert.deepEqual(await callsOf(page, 'ResumeDownload'), [left.id]);

    await page.click('button.kv-dl-name');
    assert.equal(await step(page), 'progress');
    assert.equal(await h.text(page, '#dl-progress-what'), `${TITLES.b} · MP4 · 720p`);
    await emit(page, 'dl:state', { id: left.id, status: 'downloading', progress: 80, speed_bps: 1048576 });
    await h.waitFor(page, () => document.getElementById('dl-progress-pct').textContent === '80%');
    await emit(page, 'dl:done', { id: left.id, file: { filepath: '/d/b.mp4', filename: 'Рассвет в горах.mp4', size_bytes: 1000 } });
    await h.waitFor(page, () => document.getElementById('dl').dataset.step === 'done');
    assert.equal(await h.text(page, '#done-name'), 'Рассвет в горах.mp4');
    assert.equal(await h.text(page, '#done-meta'), '1000 Б · MP4 · 720p');
    await page.close();
  });

  test('how many run at once: set in the menu, refused values explained; notes about a job are shown', async () => {
    const page = await open({ state: { maxParallel: 3 } });
    await page.click('#kv-menu-btn');
    await page.click('.kv-menu-parallel');
    await h.waitFor(page, () => document.getElementById('kv-parallel-n') && document.activeElement.id === 'kv-parallel-n');
    assert.equal(await page.inputValue('#kv-parallel-n'), '3');
    assert.deepEqual(await page.locator('#kv-parallel-n option').allTextContents(), ['1', '2', '3', '4', '5', '6', '7', '8', '9', '10']);
    await h.shot(page, 'downloads-setting');
    await page.selectOption('#kv-parallel-n', '5');
    await page.click('.kv-parallel .kv-btn-accent');
    await h.waitFor(page, () => !document.querySelector('.kv-parallel'));
    assert.equal(await page.evaluate(() => window.__kvMock.state.maxParallel), 5);
    assert.equal(await h.text(page, '#kv-toast'), 'Одновременно будет идти не больше 5 загрузок');
    assert.equal(await h.text(page, '#kv-dls-limit'), 'Одновременно: 5');

    // The backend refuses: the dialog stays with the reason.
    await page.evaluate(() => { window.__kvMock.handlers.SetMaxParallel = () => Promise.reject(window.__kvMock.error('число загрузок должно быть от 1 до 10', 'unknown')); });
    await page.click('#kv-dls-btn');
    await page.click('#kv-dls-limit');
    await page.selectOption('#kv-parallel-n', '1');
    await page.click('.kv-parallel .kv-btn-accent');
    await h.waitFor(page, () => !document.querySelector('.kv-parallel .kv-field-error').hidden);
    assert.equal(await h.text(page, '.kv-parallel .kv-field-error'), 'число загрузок должно быть от 1 до 10');
    await page.keyboard.press('Escape');

    await download(page, 'a');
    const a = await idOf(page, TITLES.a);
    await emit(page, 'dl:note', { id: a, message: 'источник изменился — загрузка начата заново' });
    assert.equal(await h.text(page, '#kv-toast'), `«${TITLES.a}»: источник изменился — загрузка начата заново`);
    await page.close();
  });

  test('the speed limit: set in the menu in MB/s, shown again, off when emptied, bad values explained', async () => {
    const page = await open({ state: { speedLimit: 0 } });
    await page.click('#kv-menu-btn');
    await page.click('.kv-menu-speed-limit');
    await h.waitFor(page, () => document.activeElement && document.activeElement.id === 'kv-speed-limit-mb');
    assert.equal(await page.inputValue('#kv-speed-limit-mb'), '');
    await page.fill('#kv-speed-limit-mb', '2,5');
    await page.click('.kv-speed-limit .kv-btn-accent');
    await h.waitFor(page, () => !document.querySelector('.kv-speed-limit'));
    assert.equal(await page.evaluate(() => window.__kvMock.state.speedLimit), 2621440);
    assert.equal(await h.text(page, '#kv-toast'), 'Загрузки будут идти не быстрее 2.5 МБ/с');

    await page.click('#kv-menu-btn');
    await page.click('.kv-menu-speed-limit');
    await h.waitFor(page, () => document.getElementById('kv-speed-limit-mb') && document.getElementById('kv-speed-limit-mb').value === '2.5');
    await page.fill('#kv-speed-limit-mb', '-3');
    await page.click('.kv-speed-limit .kv-btn-accent');
    await h.waitFor(page, () => !document.querySelector('.kv-speed-limit .kv-field-error').hidden);
    assert.equal(await h.text(page, '.kv-speed-limit .kv-field-error'), 'Укажи число от 0 до 1024 МБ/с');
    await page.fill('#kv-speed-limit-mb', '');
    await page.click('.kv-speed-limit .kv-btn-accent');
    await h.waitFor(page, () => !document.querySelector('.kv-speed-limit'));
    assert.equal(await page.evaluate(() => window.__kvMock.state.speedLimit), 0);
    assert.equal(await h.text(page, '#kv-toast'), 'Скорость загрузок не ограничена');
    await page.close();
  });

  test('service names come from the backend when it lists them', async () => {
    for (const [services, label] of [[undefined, 'OK'], [[{ id: 'ok', label: 'Одноклассники', hosts: ['ok.ru'], ytdlp: true }], 'Одноклассники']]) {
      const page = await open({ state: { services } });
      await page.evaluate(() => { window.__kvMock.handlers.Probe = (link) => ({ platform: 'ok', title: 'x', url: link, formats: [] }); });
      await page.fill('#dl-url', 'https://ok.ru/video/1');
      await page.press('#dl-url', 'Enter');
      await h.waitFor(page, () => document.getElementById('dl').dataset.step === 'formats');
      assert.equal(await h.text(page, '#dl-preview-src'), label);
      await page.close();
    }
  });

  test('the list and the progress card fit both window sizes', async () => {
    const states = ['active', 'queued', 'paused', 'interrupted'];
    const downloads = states.map((s, i) => ({ id: String(i + 1).padStart(24, '0'), url: LINKS.a, title: 'Очень длинное название видео, которое не помещается в одну строку списка загрузок ' + (i + 1),
      format_id: i % 2 ? 'a320' : 'v2160', thumbnail: '', platform: 'rutube', state: s, status: s === 'queued' ? 'queued' : 'downloading',
      progress: [37, 0, 64, 12][i], speed_bps: s === 'active' ? 5347737 : 0, bytes_done: 0, bytes_total: 0, error: s === 'interrupted' ? 'connection reset' : '' }));
    for (const size of h.SIZES) {
      const page = await h.openPage(browser.context, srv.url, { init: { consent: true, state: { downloads } }, size });
      await page.click('#kv-dls-btn');
      await h.waitFor(page, () => document.querySelectorAll('.kv-dl-item').length === 4 && getComputedStyle(document.getElementById('kv-dls')).visibility === 'visible');
      assert.deepEqual(await h.layoutFaults(page, ['header', '.kv-toolbar', '.kv-winctl', '#kv-dls', '.kv-dl-item', '.kv-dl-actions']), []);
      await h.shot(page, 'downloads-panel');
      assert.deepEqual(await axeFindings(page), []);
      // From the keyboard: Tab reaches the rows' buttons, Escape closes the panel onto its button.
      await page.focus('#kv-dls-btn');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.closest('#kv-dls') !== null), true);
      await page.keyboard.press('Escape');
      await h.waitFor(page, () => !document.querySelector('.kv-dls-wrap').classList.contains('open') && document.activeElement.id === 'kv-dls-btn');
      await page.click('#kv-dls-btn');
      await page.click('.kv-dl-item[data-state="active"] button.kv-dl-name');
      await h.waitFor(page, () => document.getElementById('dl').dataset.step === 'progress');
      assert.deepEqual(await h.layoutFaults(page, ['#dl-progress', '#dl-progress-new']), []);
      await h.shot(page, 'downloads-following');
      await page.close();
    }
  });
});
