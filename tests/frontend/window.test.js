// The page in the WebKitGTK window under Xvfb: paste a link, take the formats,
// download, reach the done screen. The window is driven with xdotool; element
// positions come from the same page measured in chromium at the window's size
// (the fonts are embedded, so both lay the page out alike), and the backend's
// job events, seen by a second page, tell when the download ran and ended.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const h = require('./lib/harness');
const real = require('./lib/real');

function have(bin) {
  try { execFileSync('sh', ['-c', `command -v ${bin}`], { stdio: 'ignore' }); return true; } catch (e) { return false; }
}
function webkitBuilt() {
  // The window lives in a module beside the program (or in ../lib/korvel once installed).
  const dir = path.dirname(real.KORVEL_BIN);
  return [path.join(dir, 'korvel-window.so'), path.join(dir, '..', 'lib', 'korvel', 'korvel-window.so')].some((m) => {
    try { return fs.readFileSync(m).includes('webkit_web_view_new'); } catch (e) { return false; }
  });
}
const why = real.missing() || (!have('Xvfb') ? 'Xvfb is not installed' : '') || (!have('xdotool') ? 'xdotool is not installed' : '') ||
  (!have('import') ? 'ImageMagick import is not installed' : '') || (!webkitBuilt() ? 'korvel is built without the WebKitGTK window' : '');

function startXvfb() {
  return new Promise((resolve, reject) => {
    const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x1000x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    let buf = '';
    child.stdio[3].on('data', (d) => {
      buf += d;
      if (buf.includes('\n')) resolve({ display: ':' + buf.trim(), child });
    });
    child.on('exit', (code) => reject(new Error('Xvfb exited with ' + code)));
  });
}

function x(display, args) {
  return execFileSync('xdotool', args, { env: Object.assign({}, process.env, { DISPLAY: display }), encoding: 'utf8', timeout: 60000 }).trim();
}

describe('WebKitGTK window', { skip: why ? `skipped: ${why}` : false }, () => {
  let xvfb, imitations, korvel, browser, observer, win;
  before(async () => {
    xvfb = await startXvfb();
    imitations = await real.startImitations();
    korvel = await real.startKorvel(imitations, null, { args: ['--test-print-address'], env: { DISPLAY: xvfb.display, GDK_BACKEND: 'x11' } });
    browser = await h.launchBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
    if (korvel) await korvel.stop();
    if (imitations) await imitations.stop();
    if (xvfb) { xvfb.child.kill('SIGTERM'); }
  });

  test('paste, formats, download, done', async () => {
    const id = x(xvfb.display, ['search', '--sync', '--onlyvisible', '--name', 'Korvel']).split('\n')[0];
    const geo = Object.fromEntries(x(xvfb.display, ['getwindowgeometry', '--shell', id]).split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
    // The window paints with software rendering, so the screen lags behind the
    // page a little: a shot is taken once two captures in a row agree.
    const capture = () => execFileSync('import', ['-window', 'root', '-crop', `${geo.WIDTH}x${geo.HEIGHT}+${geo.X}+${geo.Y}`, 'png:-'],
      { env: Object.assign({}, process.env, { DISPLAY: xvfb.display }), maxBuffer: 64 << 20 });
    const shotWindow = async (name) => {
      fs.mkdirSync(h.SHOTS, { recursive: true });
      let last = capture();
      for (let i = 0; i < 20; i++) {
        await new Promise((r) => setTimeout(r, 250));
        const next = capture();
        if (next.equals(last)) break;
        last = next;
      }
      fs.writeFileSync(path.join(h.SHOTS, `webkit-${name}.png`), last);
    };

    // The observer: same backend, chromium, window-sized; it measures and listens.
    observer = await h.openPage(browser.context, korvel.address, { size: { width: geo.WIDTH, height: geo.HEIGHT } });
    await observer.evaluate(() => {
      window.__events = [];
      ['dl:state', 'dl:done', 'dl:error'].forEach((n) => window.korvel.EventsOn(n, (p) => window.__events.push([n, p])));
    });
    const centre = async (sel) => {
      const r = await observer.evaluate((s) => { const b = document.querySelector(s).getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2]; }, sel);
      return [Math.round(geo.X + r[0]), Math.round(geo.Y + r[1])];
    };
    const click = async (sel) => { const [cx, cy] = await centre(sel); x(xvfb.display, ['mousemove', '--sync', String(cx), String(cy), 'click', '1']); };

    // Fresh profile: the welcome dialog is open in both pages.
    await h.waitFor(observer, () => document.querySelector('.kv-welcome.open'), null, 20000);
    const consent = () => observer.evaluate(() => window.korvel.App.ConsentAccepted());
    while (!(await consent())) {
      // Ticking and accepting in the window; polled until the backend has the consent.
      await click('.kv-check');
      await click('.kv-welcome-go');
      await observer.waitForTimeout(300);
    }
    await shotWindow('1-accepted');

    await click('#dl-url');
    x(xvfb.display, ['type', '--delay', '10', '  ' + imitations.info.links.rutube + '  ']);
    x(xvfb.display, ['key', 'Return']);
    await shotWindow('2-link');

    // Where the download button will be once the formats show: measure it in the observer.
    // The observer still shows the welcome dialog, which keeps its page inert;
    // loaded again after the consent, it starts on the link step.
    await observer.reload();
    await observer.waitForSelector('#kv-toolbar .kv-winctl');
    await observer.evaluate(() => {
      window.__events = [];
      ['dl:state', 'dl:done', 'dl:error'].forEach((n) => window.korvel.EventsOn(n, (p) => window.__events.push([n, p])));
    });
    await observer.fill('#dl-url', imitations.info.links.rutube);
    await observer.press('#dl-url', 'Enter');
    await h.waitFor(observer, () => document.getElementById('dl').dataset.step === 'formats', null, 90000);
    const go = await centre('#dl-go');
    // Click the button's place until the window starts a job (before that, the
    // place is empty background of the loading step).
    let shotFormats = false;
    while (!(await observer.evaluate(() => window.__events.length > 0))) {
      if (!shotFormats) { await shotWindow('3-formats'); shotFormats = true; }
      x(xvfb.display, ['mousemove', '--sync', String(go[0]), String(go[1]), 'click', '1']);
      await observer.waitForTimeout(300);
    }
    await shotWindow('4-started');
    await h.waitFor(observer, () => window.__events.some((e) => e[0] !== 'dl:state'), null, 90000);
    const end = await observer.evaluate(() => window.__events.find((e) => e[0] !== 'dl:state'));
    assert.equal(end[0], 'dl:done', JSON.stringify(end));
    assert.ok(fs.existsSync(end[1].file.filepath));
    assert.match(end[1].file.filename, /\[1080p\]\.mp4$|\.mp4$/);
    await shotWindow('5-done');
    const history = await observer.evaluate(() => window.korvel.App.ListHistory());
    assert.equal(history.length, 1);
    assert.equal(history[0].format_id, 'v1080', 'the default pick of the window: the tallest format');
  });
});
