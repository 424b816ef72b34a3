// The session of the real "korvel --serve" against a second server on another
// port of 127.0.0.1, as any local program could run one. Browsers send a
// host's cookies to all its ports, so that server gets the session cookie;
// the test shows that the cookie alone opens nothing, that the page cannot be
// made to load images from that server, and that a page served there cannot
// act on ours, while our own page keeps working.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const h = require('./lib/harness');
const real = require('./lib/real');

const why = real.missing({ imitations: false });

// The other local server: records what reaches it and serves one page that
// tries to use ours.
async function startListener(ourOrigin) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push({ url: req.url, cookie: req.headers.cookie || '' });
    if (req.url === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><title>other</title><script>
        window.__tries = Promise.all([
          fetch(${JSON.stringify(ourOrigin + 'api/call/AcceptConsent')}, { method: 'POST', mode: 'no-cors', credentials: 'include', body: '[]' }).then(() => 'sent', (e) => 'failed: ' + e),
          fetch(${JSON.stringify(ourOrigin + 'api/window/quit')}, { method: 'POST', mode: 'no-cors', credentials: 'include', body: '[]' }).then(() => 'sent', (e) => 'failed: ' + e),
        ]);
      </script>`);
      return;
    }
    res.writeHead(200, { 'Content-Type': 'image/gif' });
    res.end(Buffer.from('R0lGODlhAQABAAAAACw=', 'base64'));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { seen, origin: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

async function get(url, headers, method = 'GET', body) {
  const r = await fetch(url, { method, headers, body, redirect: 'manual' });
  const stream = r.headers.get('content-type') === 'text/event-stream';
  const text = stream ? '' : await r.text();
  if (stream) await r.body.cancel();
  return { status: r.status, text, type: r.headers.get('content-type') };
}

describe('real backend: a leaked session cookie', { skip: why ? `skipped: ${why}` : false }, () => {
  let korvel, browser, page, listener, sample;
  before(async () => {
    korvel = await real.startKorvel(null);
    listener = await startListener(korvel.origin);
    browser = await h.launchBrowser();
    page = await h.openPage(browser.context, korvel.address);
    sample = path.join(korvel.dirs.root, 'private.txt');
    fs.writeFileSync(sample, 'private words');
  });
  after(async () => {
    if (browser) await browser.close();
    if (listener) await listener.close();
    if (korvel) await korvel.stop();
  });

  test('the sign-in address used again shows in Russian how to get back to Korvel', async () => {
    for (const size of h.SIZES) {
      const again = await browser.context.newPage();
      await again.setViewportSize({ width: size.width, height: size.height });
      const r = await again.goto(korvel.address);
      assert.equal(r.status(), 403);
      assert.equal(await again.textContent('h1'), 'Этот адрес Korvel уже использован');
      assert.match(await again.textContent('main'), /korvel --browser/);
      await again.screenshot({ path: path.join(h.SHOTS, `${size.width}x${size.height}-used-address.png`) });
      await again.close();
    }
  });

  test('our page works: calls answer and the event stream opens with the token', async () => {
    assert.equal(await page.evaluate(() => window.korvel.App.ConsentAccepted()), false);
    assert.equal(await page.evaluate((p) => window.korvel.App.FileExists(p), sample), true);
  });

  test('the content policy: the page runs from its own files; inline script and style put into it do not apply', async () => {
    const policy = await page.evaluate(() => fetch('/').then((r) => r.headers.get('content-security-policy')));
    assert.match(policy, /script-src 'self';/);
    assert.match(policy, /style-src 'self';/);
    assert.doesNotMatch(policy, /unsafe-inline|unsafe-eval/);
    // The modules ran: they built the toolbar and the downloads button.
    assert.equal(await page.evaluate(() => !!document.getElementById('kv-dls-btn')), true);
    const got = await page.evaluate(() => new Promise((resolve) => {
      const refused = [];
      document.addEventListener('securitypolicyviolation', (e) => refused.push(e.effectiveDirective));
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(script);
      const style = document.createElement('style');
      style.textContent = 'body { --kv-injected: 7; }';
      document.head.appendChild(style);
      const box = document.createElement('div');
      box.innerHTML = '<img src="images/favicon.png" onload="window.__handlerRan = true"><p style="color: rgb(1, 2, 3)">x</p>';
      document.body.appendChild(box);
      setTimeout(() => resolve({
        script: window.__inlineRan === true,
        handler: window.__handlerRan === true,
        style: getComputedStyle(document.body).getPropertyValue('--kv-injected') !== '',
        attr: getComputedStyle(box.querySelector('p')).color === 'rgb(1, 2, 3)',
        refused: Array.from(new Set(refused)).sort()
      }), 500);
    }));
    assert.deepEqual(got, { script: false, handler: false, style: false, attr: false,
      refused: ['script-src-attr', 'script-src-elem', 'style-src-attr', 'style-src-elem'] });
  });

  test('the page cannot be made to load an image from another local port', async () => {
    const result = await page.evaluate((src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('blocked');
      img.src = src;
    }), listener.origin + 'thumb.gif');
    assert.equal(result, 'blocked');
    assert.deepEqual(listener.seen.filter((s) => s.url === '/thumb.gif'), [], 'the request never left the page');
  });

  test('a page on another port gets the cookie, and with it nothing', async () => {
    const other = await browser.context.newPage();
    await other.goto(listener.origin);
    assert.deepEqual(await other.evaluate(() => window.__tries), ['sent', 'sent']);
    await other.close();
    const leaked = listener.seen.find((s) => /korvel_\d+=/.test(s.cookie));
    assert.ok(leaked, 'the browser sent our cookie to the other port: ' + JSON.stringify(listener.seen));

    // Its page's requests did nothing: no consent, and the server still runs.
    assert.equal(await page.evaluate(() => window.korvel.App.ConsentAccepted()), false);

    // Whoever holds the cookie can fetch the public page and script, but no
    // call, no event stream, no window operation and no local file.
    const cookie = { Cookie: leaked.cookie };
    const base = korvel.origin;
    const token = await page.evaluate(() => localStorage.getItem('korvel_session'));
    assert.match(token, /^[0-9a-f]{64}$/);
    const script = await get(base + 'korvel-runtime.js', cookie);
    assert.equal(script.status, 200);
    assert.ok(!script.text.includes(token), 'the script carries no token');
    const index = await get(base, cookie);
    assert.ok(!index.text.includes(token), 'the page carries no token');
    for (const [what, url, method, body] of [
      ['call', base + 'api/call/FileExists', 'POST', JSON.stringify([sample])],
      ['consent', base + 'api/call/AcceptConsent', 'POST', '[]'],
      ['events', base + 'api/events', 'GET'],
      ['window', base + 'api/window/quit', 'POST', '[]'],
      ['file', base + 'media?path=' + encodeURIComponent(sample), 'GET'],
    ]) {
      const r = await get(url, cookie, method, body);
      assert.equal(r.status, 403, what);
      assert.ok(!r.text.includes('private words'), what);
    }
    // With the token as well (only our page has it), the same requests work.
    const events = await get(base + 'api/events', Object.assign({ 'X-Korvel-Token': token }, cookie));
    assert.equal(events.status, 200);
    assert.equal(events.type, 'text/event-stream');
    const call = await get(base + 'api/call/FileExists', Object.assign({ 'X-Korvel-Token': token }, cookie), 'POST', JSON.stringify([sample]));
    assert.equal(call.text, 'true');
    assert.equal(await page.evaluate(() => window.korvel.App.ConsentAccepted()), false);
  });
});
