// Shared pieces of the browser tests: Debian's chromium through playwright-core,
// a static server for the page with the mock runtime, screenshots and waits.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const FRONTEND = path.join(ROOT, 'frontend');
const MOCK = path.join(__dirname, '..', 'mock-runtime.js');
const SHOTS = path.join(__dirname, '..', 'screenshots');
const CHROMIUM = process.env.KORVEL_CHROMIUM || '/usr/bin/chromium';

const SIZES = [
  { name: 'full', width: 1180, height: 820 },
  { name: 'min', width: 900, height: 640 }
];

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml', '.png': 'image/png', '.jpg': 'image/jpeg', '.woff2': 'font/woff2', '.txt': 'text/plain; charset=utf-8'
};

// Serves frontend/ at "/" and the mock as korvel-runtime.js; loopback only, random port.
async function startStaticServer() {
  const server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://127.0.0.1');
    let file;
    if (u.pathname === '/korvel-runtime.js') file = MOCK;
    else if (u.pathname.startsWith('/media')) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('404 page not found\n');
      return;
    } else {
      const rel = decodeURIComponent(u.pathname === '/' ? '/index.html' : u.pathname);
      file = path.join(FRONTEND, path.normalize(rel));
      if (!file.startsWith(FRONTEND)) { res.writeHead(403); res.end(); return; }
    }
    fs.readFile(file, (err, data) => {
      if (err) { res.writeHead(404); res.end('not found'); return; }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
      res.end(data);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

// One browser per test file, with a new empty profile folder.
async function launchBrowser() {
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-chromium-'));
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: SIZES[0].width, height: SIZES[0].height },
    locale: 'ru-RU',
    timezoneId: 'Europe/Moscow'
  });
  // Test traffic stays on this machine: anything else (a service's preview
  // image, say) is refused before it leaves.
  await context.route((url) => !/^(127\.0\.0\.1|localhost)$/.test(url.hostname) && /^https?:$/.test(url.protocol), (route) => route.abort());
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(userDir, { recursive: true, force: true });
    }
  };
}

// Opens the page; `init` is handed to the mock before the page's scripts run.
// Every request that leaves 127.0.0.1 is recorded in page.outside.
async function openPage(context, url, { init, size } = {}) {
  const page = await context.newPage();
  const vp = size || SIZES[0];
  await page.setViewportSize({ width: vp.width, height: vp.height });
  page.outside = [];
  page.errors = [];
  page.on('request', (r) => {
    const u = r.url();
    if (!/^(https?:\/\/127\.0\.0\.1[:/]|data:|blob:|about:)/.test(u)) page.outside.push(u);
  });
  page.on('pageerror', (e) => page.errors.push(String(e)));
  if (init !== undefined) await page.addInitScript((v) => { window.__kvMockInit = v; }, init);
  await page.goto(url);
  await page.waitForSelector('#kv-toolbar .kv-winctl');
  await page.evaluate(() => document.fonts.ready);
  return page;
}

async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  const vp = page.viewportSize();
  await page.evaluate(() => document.fonts.ready);
  // Let fades and slides settle (endless ones such as the spinner excepted).
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.playState === 'running' && a.effect && a.effect.getComputedTiming().iterations !== Infinity)
    .map((a) => a.finished.catch(() => null))));
  await page.screenshot({ path: path.join(SHOTS, `${vp.width}x${vp.height}-${name}.png`) });
}

// Polls fn(arg) in the page until it answers truthy. Polled from here rather
// than with waitForFunction: the real server's content policy forbids eval.
// fn must answer a value that survives serialisation (a function does not).
async function waitFor(page, fn, arg, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await page.evaluate(fn, arg)) return;
    if (Date.now() > end) throw new Error(`waitFor: timed out after ${timeout} ms: ${fn}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const step = (page) => page.getAttribute('#dl', 'data-step');
const text = (page, sel) => page.textContent(sel).then((t) => (t || '').trim());

// Elements that must lie wholly inside the window and below the header.
async function layoutFaults(page, selectors) {
  return page.evaluate((sels) => {
    const faults = [];
    const vw = window.innerWidth, vh = window.innerHeight;
    const header = document.querySelector('header').getBoundingClientRect();
    for (const sel of sels) {
      for (const el of document.querySelectorAll(sel)) {
        if (!el.offsetParent && getComputedStyle(el).position !== 'fixed') continue;
        const r = el.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) continue;
        // Inside a view that scrolls, lying below its fold is fine: it scrolls into sight.
        let scroller = el.parentElement;
        while (scroller && !/(auto|scroll)/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
        const below = scroller && scroller !== document.body && scroller !== document.documentElement ? false : r.bottom > vh + 0.5;
        if (r.left < -0.5 || r.right > vw + 0.5 || below) faults.push(`${sel} outside the window: ${JSON.stringify(r)}`);
        if (sel !== 'header' && !el.closest('header') && r.top < header.bottom - 0.5) faults.push(`${sel} under the header: ${r.top} < ${header.bottom}`);
        if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== 'hidden' && !/ellipsis/.test(getComputedStyle(el).textOverflow)) faults.push(`${sel} overflows sideways`);
      }
    }
    return faults;
  }, selectors);
}

module.exports = { ROOT, FRONTEND, SHOTS, SIZES, startStaticServer, launchBrowser, openPage, shot, waitFor, step, text, layoutFaults };
