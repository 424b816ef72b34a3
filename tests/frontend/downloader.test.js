// The downloader against the mock runtime: probe, formats, download and
// conversion choice, job events, failures.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');

let srv, browser;
before(async () => { srv = await h.startStaticServer(); browser = await h.launchBrowser(); });
after(async () => { await browser.close(); await srv.close(); });

function probe(over) {
  return Object.assign({
    platform: 'rutube',
    title: 'Закат над <b>Волгой</b> & "кино"',
    thumbnail: '',
    duration: 3725,
    url: 'https://rutube.ru/video/0123456789abcdef0123456789abcdef/',
    has_audio: true,
    formats: [
      { id: 'v1080', kind: 'video', height: 1080, ext: 'mp4', approx_size: '412.3 МБ' },
      { id: 'v2160', kind: 'video', height: 2160, ext: 'mp4', approx_size: '1.6 ГБ' },
      { id: 'v720', kind: 'video', height: 720, ext: 'mp4' },
      { id: 'vx', kind: 'video', ext: 'mp4' }
    ]
  }, over || {});
}

async function open(init) {
  const page = await h.openPage(browser.context, srv.url, { init: Object.assign({ consent: true }, init || {}) });
  return page;
}

async function scriptProbe(page, result) {
  await page.evaluate((r) => { window.__kvMock.handlers.Probe = () => JSON.parse(JSON.stringify(r)); }, result);
}

async function submit(page, link) {
  await page.fill('#dl-url', link);
  await page.press('#dl-url', 'Enter');
}

async function toFormats(page, result, link) {
  await scriptProbe(page, result);
  await submit(page, link || '  rutube.ru/video/0123456789abcdef0123456789abcdef/?t=5  ');
  await h.waitFor(page, () => document.getElementById('dl').dataset.step === 'formats');
}

const calls = (page, name) => page.evaluate((n) => window.__kvMock.calls.filter((c) => c[0] === n).map((c) => c[1]), name);
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__kvMock.emit(n, p), [name, payload]);
const jobId = (page) => page.evaluate(() => {
  const c = window.__kvMock.calls.filter((x) => x[0] === 'StartDownload' || x[0] === 'ConvertLocal');
  return ('000000000000000000000000' + c.length).slice(-24);
});

describe('link and formats', () => {
  test('an untidy link is probed as typed, formats tallest first with "Лучшее", title as plain text', async () => {
    const page = await open();
    await submit(page, '   ');
    assert.equal(await h.step(page), 'url');
    assert.equal((await calls(page, 'Probe')).length, 0, 'a blank link is not probed');

    await toFormats(page, probe({ thumbnail: srv.url + 'images/update-banner.svg' }));
    assert.deepEqual(await calls(page, 'Probe'), [['rutube.ru/video/0123456789abcdef0123456789abcdef/?t=5']]);
    const rows = await page.$$eval('#formats-video .dl-format', (bs) => bs.map((b) => [b.dataset.fmt, b.querySelector('.dl-format-label').textContent, b.classList.contains('best'), b.classList.contains('sel'), (b.querySelector('.dl-format-tag') || {}).textContent || '']));
    assert.deepEqual(rows, [
      ['v2160', 'MP4 · 2160p (4K)', true, true, 'Лучшее'],
      ['v1080', 'MP4 · 1080p', false, false, ''],
      ['v720', 'MP4 · 720p', false, false, ''],
      ['vx', 'MP4', false, false, '']
    ]);
    assert.equal(await h.text(page, '#formats-video [data-fmt="v1080"] .dl-format-size'), '412.3 МБ');
    assert.equal(await h.text(page, '#dl-go'), 'Скачать · MP4 · 2160p (4K)');
    assert.equal(await h.text(page, '#dl-preview-title'), 'Закат над <b>Волгой</b> & "кино"');
    assert.equal(await page.$('#dl-preview-title b'), null, 'the title is never markup');
    assert.equal(await h.text(page, '#dl-preview-src'), 'Rutube');
    assert.equal(await h.text(page, '#dl-preview-duration'), '1:02:05');
    assert.equal(await h.text(page, '#dl-preview-info'), 'До 2160p · с аудио');
    assert.equal(await page.inputValue('#dl-url-2'), 'rutube.ru/video/0123456789abcdef0123456789abcdef/?t=5');
    assert.equal(await page.isVisible('.hero-title'), false, 'the hero heading shows only on the link step');

    await page.click('#formats-video [data-fmt="v720"]');
    assert.equal(await h.text(page, '#dl-go'), 'Скачать · MP4 · 720p');
    assert.equal(await page.$$eval('.dl-format.sel', (bs) => bs.length), 1);

    // "Изменить" hands the link back for editing.
    await page.click('#dl-fetch-2');
    assert.equal(await h.step(page), 'url');
    assert.equal(await page.inputValue('#dl-url'), '  rutube.ru/video/0123456789abcdef0123456789abcdef/?t=5  ');
    await page.close();
  });

  test('the audio tab picks "a320"; an audio-only result leaves nothing picked until then', async () => {
    const page = await open();
    await toFormats(page, probe({ formats: [{ id: 'a128', kind: 'audio', ext: 'mp3' }], duration: 0 }));
    assert.equal(await page.$$eval('#formats-video .dl-format', (bs) => bs.length), 0);
    assert.equal(await page.isDisabled('#dl-go'), true);
    assert.equal(await h.text(page, '#dl-preview-info'), 'с аудио');
    assert.equal(await h.text(page, '#dl-preview-duration'), '');
    await page.click('.dl-tab[data-tab="audio"]');
    await h.waitFor(page, () => document.querySelector('#formats-audio .dl-format.sel'));
    assert.deepEqual(await page.$$eval('#formats-audio .dl-format', (bs) => bs.map((b) => b.dataset.fmt)), ['a320', 'a192', 'a128']);
    assert.equal(await page.getAttribute('#formats-audio .dl-format.sel', 'data-fmt'), 'a320');
    assert.equal(await page.isHidden('#formats-video'), true);
    assert.equal(await h.text(page, '#dl-go'), 'Скачать · MP3 · 320 kbps');
    await page.click('#dl-go');
    assert.deepEqual((await calls(page, 'StartDownload'))[0].slice(1, 2), ['a320']);
    await page.close();
  });

  test('a failed probe shows the friendly text and returns to the link step; no backend says so', async () => {
    const page = await open();
    await page.evaluate(() => { window.__kvMock.handlers.Probe = () => Promise.reject(window.__kvMock.error('yt-dlp: ERROR: video is private', 'private')); });
    await submit(page, 'https://rutube.ru/video/x/');
    await h.waitFor(page, () => document.getElementById('kv-toast') && document.getElementById('kv-toast').textContent);
    // The sentence follows the kind sent beside the text, whatever the text names.
    assert.equal(await h.text(page, '#kv-toast'), 'Видео приватное или требует входа.');
    assert.equal(await h.step(page), 'url');
    await page.close();

    const bare = await h.openPage(browser.context, srv.url, { init: { noBackend: true } });
    await submit(bare, 'https://rutube.ru/video/x/');
    await h.waitFor(bare, () => document.getElementById('kv-toast') && document.getElementById('kv-toast').textContent === 'Бэкенд не готов');
    assert.equal(await h.step(bare), 'url');
    assert.deepEqual(bare.errors, []);
    await bare.close();
  });

  test('a YouTube link without yt-dlp offers to fetch it, and fetches it only when accepted', async () => {
    const page = await open();
    await page.evaluate(() => { window.__kvMock.handlers.Probe = () => Promise.reject(window.__kvMock.error('для YouTube нужен yt-dlp', 'ytdlp')); });
    await submit(page, 'https://www.youtube.com/watch?v=abcdefghijk');
    await h.waitFor(page, () => document.querySelector('.kv-confirm'));
    assert.match(await h.text(page, '.kv-confirm'), /нужен yt-dlp.*Скачать его/);
    assert.equal(await page.evaluate(() => window.__kvMock.count('UpdateYtdlp')), 0);
    await page.click('.kv-confirm .kv-btn-accent');
    await h.waitFor(page, () => window.__kvMock.count('UpdateYtdlp') === 1);
    await h.waitFor(page, () => /yt-dlp установлен/.test((document.getElementById('kv-toast') || {}).textContent || ''));
    assert.equal(await h.step(page), 'url');
    await page.close();
  });
});

describe('download and job events', () => {
  test('progress card follows only the current job, then the done screen shows the file', async () => {
    const page = await open();
    await toFormats(page, probe());
    await page.click('#dl-go');
    await h.waitFor(page, () => window.__kvMock.count('StartDownload') === 1);
    const args = (await calls(page, 'StartDownload'))[0];
    assert.deepEqual(args, ['rutube.ru/video/0123456789abcdef0123456789abcdef/?t=5', 'v2160', 'Закат над <b>Волгой</b> & "кино"', '', 'rutube']);
    assert.equal(await h.step(page), 'progress');
    assert.equal(await h.text(page, '#dl-progress-title'), 'Скачиваем файл');
    assert.equal(await h.text(page, '#dl-progress-rate'), '— МБ/с');
    assert.equal(await page.isHidden('#progress-stat'), true);
    const id = await jobId(page);

    const card = () => page.evaluate(() => ({
      title: document.getElementById('dl-progress-title').textContent,
      sub: document.getElementById('dl-progress-sub').textContent,
      pct: document.getElementById('dl-progress-pct').textContent,
      rate: document.getElementById('dl-progress-rate').textContent,
      width: document.getElementById('dl-progress-fill').style.width,
      indet: document.getElementById('dl-progress-bar').classList.contains('indet')
    }));
    await emit(page, 'dl:state', { id: 'ffffffffffffffffffffffff', status: 'downloading', progress: 50, speed_bps: 1 });
    assert.equal((await card()).pct, '', 'another job changes nothing');

    const cases = [
      [{ status: 'downloading', progress: 0, speed_bps: 0 }, { title: 'Скачиваем файл', sub: 'Сохраняем в папку загрузок', pct: '', rate: '— МБ/с', width: '8%', indet: true }],
      [{ status: 'downloading', progress: 42, speed_bps: 3670016 }, { title: 'Скачиваем файл', sub: 'Сохраняем в папку загрузок', pct: '42%', rate: '3.5 МБ/с', width: '42%', indet: false }],
      [{ status: 'downloading', progress: 60, speed_bps: 0 }, { title: 'Скачиваем файл', sub: 'Сохраняем в папку загрузок', pct: '60%', rate: '— МБ/с', width: '60%', indet: false }],
      [{ status: 'downloading', progress: 95, speed_bps: 9000000 }, { title: 'Файл почти готов', sub: 'Собираем его в единое — осталось совсем чуть-чуть', pct: '95%', rate: '', width: '95%', indet: false }],
      [{ status: 'muxing', progress: 0, speed_bps: 0 }, { title: 'Файл почти готов', sub: 'Собираем его в единое — осталось совсем чуть-чуть', pct: '', rate: '— МБ/с', width: '8%', indet: true }]
    ];
    for (const [payload, want] of cases) {
      await emit(page, 'dl:state', Object.assign({ id }, payload));
      assert.deepEqual(await card(), want, JSON.stringify(payload));
      if (payload.progress === 42) await h.shot(page, 'download-progress');
    }

    const listedBefore = await page.evaluate(() => window.__kvMock.count('ListHistory'));
    await emit(page, 'dl:done', { id, history_id: 'h1', file: { filename: 'Закат над Волгой [2160p].mp4', filepath: '/home/user/Downloads/Korvel Downloads/Закат над Волгой [2160p].mp4', size_bytes: 1717986918, mime: 'video/mp4' } });
    assert.equal(await h.step(page), 'done');
    assert.equal(await h.text(page, '#done-name'), 'Закат над Волгой [2160p].mp4');
    assert.equal(await h.text(page, '#done-meta'), '1.6 ГБ · MP4 · 2160p (4K)');
    assert.equal(await h.text(page, '#done-path'), '/home/user/Downloads/Korvel Downloads/Закат над Волгой [2160p].mp4');
    assert.equal(await page.getAttribute('#done-path', 'title'), '/home/user/Downloads/Korvel Downloads/Закат над Волгой [2160p].mp4');
    assert.equal(await page.evaluate(() => document.getElementById('done-preview').classList.contains('no-thumb')), true);
    assert.equal(await page.isHidden('#done-play'), true);
    assert.ok(await page.evaluate((n) => window.__kvMock.count('ListHistory') > n, listedBefore), 'the history is refreshed');
    assert.deepEqual(await page.$$eval('.done-actions button', (bs) => bs.map((b) => b.textContent)), ['Открыть файл', 'Конвертировать', 'Скачать ещё одно видео', 'Показать в папке']);

    await page.click('#done-btn');
    await page.click('#done-reveal');
    assert.deepEqual(await calls(page, 'OpenFile'), [['/home/user/Downloads/Korvel Downloads/Закат над Волгой [2160p].mp4']]);
    assert.deepEqual(await calls(page, 'RevealInFolder'), [['/home/user/Downloads/Korvel Downloads/Закат над Волгой [2160p].mp4']]);
    await page.evaluate(() => { window.__kvMock.handlers.OpenFile = () => Promise.reject('нет программы'); });
    await page.click('#done-btn');
    await h.waitFor(page, () => document.getElementById('kv-toast').textContent === 'Не удалось открыть: нет программы');

    await page.click('#done-again');
    assert.equal(await h.step(page), 'url');
    assert.equal(await page.inputValue('#dl-url'), '');
    await page.close();
  });

  test('a quick job whose events come before its id is known still ends on the done screen', async () => {
    const page = await open();
    await toFormats(page, probe({ formats: [{ id: 'v360', kind: 'video', height: 360, ext: 'mp4' }] }));
    await page.evaluate(() => {
      window.__kvMock.handlers.StartDownload = () => {
        const id = 'abcabcabcabcabcabcabcabc';
        window.__kvMock.emit('dl:state', { id, status: 'downloading', progress: 100, speed_bps: 5 });
        window.__kvMock.emit('dl:done', { id, history_id: 'h', file: { filename: 'quick.mp4', filepath: '/tmp/quick.mp4', size_bytes: 2048, mime: 'video/mp4' } });
        return id;
      };
    });
    await page.click('#dl-go');
    await h.waitFor(page, () => document.getElementById('dl').dataset.step === 'done');
    assert.equal(await h.text(page, '#done-name'), 'quick.mp4');
    assert.equal(await h.text(page, '#done-meta'), '2.0 КБ · MP4 · 360p');
    await page.close();
  });

  test('job failures: friendly texts on the card until it is closed, the link kept', async () => {
    const page = await open();
    const ffmpeg = 'Нет ffmpeg — он нужен для сборки MP4/MP3. Установи его командой: sudo apt install ffmpeg';
    const vkMusic = 'Музыку VK скачать не получится: VK отдаёт треки и альбомы только тем, кто вошёл в свой аккаунт, а Korvel в аккаунты не входит. Видео VK скачиваются как обычно.';
    // The backend's texts with the kinds it sends beside them: the sentence follows the kind.
    const table = [
      ['rutube: play options: video is PRIVATE', 'private', 0, 'Видео приватное или требует входа.'],
      ['login required', 'private', 0, 'Видео приватное или требует входа.'],
      ['ok: video removed by owner', 'removed', 0, 'Видео недоступно или удалено.'],
      ['This video is unavailable', 'removed', 0, 'Видео недоступно или удалено.'],
      ['для YouTube нужен yt-dlp', 'ytdlp', 0, 'YouTube пока не поддерживается. Доступны Rutube, VK Видео и OK.'],
      ['exec: "ffmpeg": executable file not found', 'ffmpeg', 0, ffmpeg],
      [vkMusic, 'unknown', 0, vkMusic],
      ['GET https://x -> 503', 'http', 503, 'Сервер площадки сейчас не работает (ошибка 503). Попробуй позже.'],
      ['', '', 0, 'Проверь ссылку и попробуй снова']
    ];
    assert.deepEqual(await page.evaluate(async (t) => { const f = await import('/format.js'); return t.map(([m, k, s]) => f.describeError(m, k, s).sentence); }, table), table.map((r) => r[3]));

    await toFormats(page, probe(), 'https://rutube.ru/video/0123456789abcdef0123456789abcdef/');
    await page.click('#dl-go');
    await h.waitFor(page, () => window.__kvMock.count('StartDownload') === 1);
    const id = await jobId(page);
    await emit(page, 'dl:error', { id, error: 'merge: ffmpeg exited with status 1', kind: 'ffmpeg' });
    assert.equal(await h.text(page, '#dl-progress-title'), ffmpeg);
    assert.equal(await h.text(page, '#dl-progress-sub'), 'Проверь ссылку и попробуй снова');
    assert.equal(await h.text(page, '#progress-stat'), 'Ошибка');
    await h.shot(page, 'download-error');
    // The error card stays until it is closed; the link is kept.
    await page.click('#dl-fail-close');
    assert.equal(await h.step(page), 'url');
    assert.equal(await page.inputValue('#dl-url'), 'https://rutube.ru/video/0123456789abcdef0123456789abcdef/');

    // A rejected start shows the raw text.
    const raw = 'не удалось распознать ссылку — проверь, что это ссылка на видео Rutube, VK или OK';
    await page.evaluate((t) => { window.__kvMock.handlers.StartDownload = () => Promise.reject(t); }, raw);
    await toFormats(page, probe(), 'https://rutube.ru/video/0123456789abcdef0123456789abcdef/');
    await page.click('#dl-go');
    await h.waitFor(page, (t) => document.getElementById('dl-progress-title').textContent === t, raw);
    await page.click('#dl-fail-close');

    // A cancelled job goes straight back.
    await page.evaluate(() => { window.__kvMock.handlers.StartDownload = () => 'cccccccccccccccccccccccc'; });
    await toFormats(page, probe());
    await page.click('#dl-go');
    await h.waitFor(page, () => window.__kvMock.count('StartDownload') === 3);
    await emit(page, 'dl:canceled', { id: 'cccccccccccccccccccccccc', error: '' });
    assert.equal(await h.step(page), 'url');
    await page.close();
  });
});

describe('download or local conversion', () => {
  const LINK = 'https://rutube.ru/video/0123456789abcdef0123456789abcdef/';
  const SRC = '/home/user/Downloads/Korvel Downloads/Закат [1080p].mp4';
  const rec = (id, format_id, url) => ({ id, url: url || LINK, title: 'Закат', platform: 'rutube', format_id, kind: format_id[0] === 'a' ? 'audio' : 'video', filename: 'f', filepath: '/x/f', size_bytes: 1, thumbnail: '', status: 'done', error: '', created_at: 1765000000, duration_ms: 0, avg_speed_bps: 0, peak_speed_bps: 0, speed_samples: null, exists: true });

  // After a 1080p download of LINK, each history entry is repeated.
  const cases = [
    { entry: rec('r1', 'a192'), fileThere: true, want: 'ConvertLocal', title: 'Извлекаем аудио' },
    { entry: rec('r2', 'v720'), fileThere: true, want: 'ConvertLocal', title: 'Меняем качество' },
    { entry: rec('r3', 'v1080'), fileThere: true, want: 'StartDownload' },
    { entry: rec('r4', 'v1440'), fileThere: true, want: 'StartDownload' },
    { entry: rec('r5', 'v720'), fileThere: false, want: 'StartDownload' },
    { entry: rec('r6', 'a192', 'https://rutube.ru/video/ffffffffffffffffffffffffffffffff/'), fileThere: true, want: 'StartDownload' }
  ];

  test('a lower quality or MP3 of the last download converts locally; same, higher, gone or other link downloads', async () => {
    // The history is filled after the first probe: a finished download of the
    // link found there would be a source of its own.
    const page = await open();
    await toFormats(page, probe({ formats: [{ id: 'v1080', kind: 'video', height: 1080, ext: 'mp4' }, { id: 'v720', kind: 'video', height: 720, ext: 'mp4' }] }), LINK);
    await page.evaluate((hist) => { window.__kvMock.state.history = hist; }, cases.map((c) => c.entry));
    await page.evaluate((p) => { window.__kvMock.handlers.Probe = (link) => ({ platform: 'rutube', title: 'Закат', url: link, has_audio: true, formats: [{ id: 'v1080', kind: 'video', height: 1080, ext: 'mp4' }] }); }, null);
    await page.click('#dl-go');
    await h.waitFor(page, () => window.__kvMock.count('StartDownload') === 1);
    await emit(page, 'dl:done', { id: await jobId(page), history_id: 'h', file: { filename: 'Закат [1080p].mp4', filepath: SRC, size_bytes: 10, mime: 'video/mp4' } });
    assert.equal(await h.step(page), 'done');

    for (const c of cases) {
      await page.evaluate(([src, there]) => { window.__kvMock.state.files[src] = there; }, [SRC, c.fileThere]);
      const before = await page.evaluate(() => ({ d: window.__kvMock.count('StartDownload'), c: window.__kvMock.count('ConvertLocal') }));
      // Each case starts from the state right after the 1080p download.
      if (c !== cases[0]) {
        await page.evaluate((l) => { window.__kvMock.handlers.Probe = (link) => ({ platform: 'rutube', title: 'Закат', url: link, has_audio: true, formats: [{ id: 'v1080', kind: 'video', height: 1080, ext: 'mp4' }] }); }, null);
      }
      await page.click('#kv-hist-btn');
      await h.waitFor(page, (id) => document.querySelector(`.kv-hist-item[data-id="${id}"]`), c.entry.id);
      await page.click(`.kv-hist-item[data-id="${c.entry.id}"] .kv-row-btn:has-text("Ещё раз")`);
      await h.waitFor(page, (b) => window.__kvMock.count('StartDownload') + window.__kvMock.count('ConvertLocal') > b.d + b.c, before);
      const after = await page.evaluate(() => ({ d: window.__kvMock.count('StartDownload'), c: window.__kvMock.count('ConvertLocal') }));
      assert.equal(after.c > before.c ? 'ConvertLocal' : 'StartDownload', c.want, `${c.entry.format_id} of ${c.entry.url}, file there: ${c.fileThere}`);
      assert.equal(await page.isVisible('#hero'), true);
      if (c.want === 'ConvertLocal') {
        const args = (await calls(page, 'ConvertLocal')).pop();
        assert.deepEqual(args, [SRC, c.entry.format_id, 'Закат', c.entry.url, '', 'rutube']);
        assert.equal(await h.text(page, '#dl-progress-title'), c.title);
        assert.equal(await h.text(page, '#dl-progress-sub'), 'Из уже скачанного файла — без повторной загрузки');
        if (c.title === 'Извлекаем аудио') await h.shot(page, 'convert-progress');
      }
      await emit(page, 'dl:done', { id: await jobId(page), history_id: 'h', file: { filename: 'r', filepath: SRC, size_bytes: 10, mime: 'video/mp4' } });
      if (c.entry.url !== LINK) {
        // Back to the 1080p link so the next case starts from the same place.
        await page.click('#done-again');
        await page.evaluate(() => { window.__kvMock.state.history = []; });
        await toFormats(page, probe({ formats: [{ id: 'v1080', kind: 'video', height: 1080, ext: 'mp4' }] }), LINK);
        await page.click('#dl-go');
        await h.waitFor(page, () => document.getElementById('dl').dataset.step === 'progress');
        await emit(page, 'dl:done', { id: await jobId(page), history_id: 'h', file: { filename: 'Закат [1080p].mp4', filepath: SRC, size_bytes: 10, mime: 'video/mp4' } });
      }
    }

    await page.evaluate((hist) => { window.__kvMock.state.history = hist; }, cases.map((c) => c.entry));
    // A rejected conversion falls back to downloading the same format.
    await page.evaluate((src) => { window.__kvMock.state.files[src] = true; window.__kvMock.handlers.ConvertLocal = () => Promise.reject('busy'); }, SRC);
    const d0 = await page.evaluate(() => window.__kvMock.count('StartDownload'));
    await page.click('#kv-hist-btn');
    await h.waitFor(page, () => document.querySelector('.kv-hist-item[data-id="r1"]'));
    await page.click('.kv-hist-item[data-id="r1"] .kv-row-btn:has-text("Ещё раз")');
    await h.waitFor(page, (n) => window.__kvMock.count('StartDownload') === n + 1, d0);
    assert.equal((await calls(page, 'StartDownload')).pop()[1], 'a192');
    await page.close();
  });
});
