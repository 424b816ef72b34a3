// Starting the real programs for the end-to-end tests: the service imitations
// and "korvel --serve" in a sandbox folder of its own.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const h = require('./harness');

const KORVEL_BIN = process.env.KORVEL_BIN || path.resolve(__dirname, '../../../build/src/main/korvel');
const IMITATIONS_BIN = process.env.KORVEL_IMITATIONS || path.resolve(__dirname, '../../../build/tests/imitations/korvel_imitations');

function executable(p) {
  try { fs.accessSync(p, fs.constants.X_OK); return fs.statSync(p).isFile(); } catch (e) { return false; }
}

// Why the real-backend tests cannot run here, or '' when they can.
function missing({ imitations = true } = {}) {
  if (!executable(KORVEL_BIN)) return `korvel is not built (${KORVEL_BIN}); set KORVEL_BIN`;
  if (imitations && !executable(IMITATIONS_BIN)) return `korvel_imitations is not built (${IMITATIONS_BIN}); set KORVEL_IMITATIONS`;
  if (!executable('/usr/bin/ffmpeg') && !process.env.PATH.split(':').some((d) => executable(path.join(d, 'ffmpeg')))) return 'ffmpeg is not installed';
  return '';
}

// Resolves with the first stdout line that `match` accepts.
function firstLine(child, match, what, timeoutMs = 60000) {
  return new Promise((resolve, reject) => {
    let buf = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`${what}: no answer within ${timeoutMs} ms; stderr: ${err}`)), timeoutMs);
    child.stderr.on('data', (d) => { err = (err + d).slice(-4000); });
    child.stdout.on('data', (d) => {
      buf += d;
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        const got = match(line);
        if (got) { clearTimeout(timer); resolve(got); return; }
      }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`${what} exited with ${code}; stderr: ${err}`)); });
  });
}

function waitExit(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); }, ms);
    child.once('exit', () => { clearTimeout(timer); resolve(); });
  });
}

// The imitations serve until their standard input closes.
async function startImitations(args = []) {
  const child = spawn(IMITATIONS_BIN, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const info = await firstLine(child, (line) => {
    try { const j = JSON.parse(line); return j && j.connect_to ? j : null; } catch (e) { return null; }
  }, 'korvel_imitations', 180000);
  return {
    info,
    async stop() { child.stdin.end(); await waitExit(child, 10000); }
  };
}

// Starts korvel --serve with its home, configuration and download folders in a
// new temporary folder. `prepare(dirs)` may arrange that folder first;
// `opts.args` replaces the arguments, `opts.env` adds to the environment and
// `opts.pathPrefix` (a folder in the sandbox) goes first on the search path.
// `opts.dirs` (the dirs of an earlier run, stopped with keep) starts it again
// on the same data; `opts.connectTo` replaces the imitations' routing.
async function startKorvel(imitations, prepare, opts = {}) {
  let dirs = opts.dirs;
  if (!dirs) {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-e2e-'));
    dirs = { root, home: path.join(root, 'home'), config: path.join(root, 'config'), xdgDownloads: path.join(root, 'Downloads') };
    for (const d of [dirs.home, dirs.config, dirs.xdgDownloads]) fs.mkdirSync(d, { recursive: true });
    dirs.downloads = path.join(dirs.xdgDownloads, 'Korvel Downloads');
    if (prepare) prepare(dirs);
  }
  const root = dirs.root;
  const env = Object.assign({}, process.env, {
    HOME: dirs.home, XDG_CONFIG_HOME: dirs.config, XDG_DOWNLOAD_DIR: dirs.xdgDownloads, XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CACHE_HOME: path.join(root, 'cache'), KORVEL_TELEMETRY_URL: 'http://127.0.0.1:9/report'
  });
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  if (imitations) {
    env.KORVEL_CONNECT_TO = opts.connectTo || imitations.info.connect_to;
    env.KORVEL_CA_FILE = imitations.info.ca_file;
  }
  if (opts.pathPrefix) env.PATH = path.join(root, opts.pathPrefix) + ':' + env.PATH;
  Object.assign(env, opts.env || {});
  const child = spawn(KORVEL_BIN, opts.args || ['--serve'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const address = await firstLine(child, (line) => {
    const m = line.match(/https?:\/\/127\.0\.0\.1:\d+\/\S*/);
    return m ? m[0] : null;
  }, 'korvel --serve');
  return {
    address,
    origin: new URL(address).origin + '/',
    dirs,
    child,
    exited: () => waitExit(child, 20000),
    // keep: the sandbox stays for another run on the same data.
    async stop({ keep = false } = {}) {
      child.kill('SIGTERM');
      await waitExit(child, 10000);
      if (!keep) fs.rmSync(root, { recursive: true, force: true });
    }
  };
}

// The imitations (started with `imitationArgs`), "korvel --serve" routed to
// them (`prepare` and `opts` as for startKorvel) and a browser page on it, for
// one group of tests. `stop()` ends them, the page first; a start that fails
// part way ends what it had started before it throws.
async function startSession(imitationArgs = [], prepare, opts) {
  const s = {
    async stop() {
      if (s.browser) await s.browser.close();
      if (s.korvel) await s.korvel.stop();
      if (s.imitations) await s.imitations.stop();
    }
  };
  try {
    s.imitations = await startImitations(imitationArgs);
    s.links = s.imitations.info.links;
    s.korvel = await startKorvel(s.imitations, prepare, opts);
    s.browser = await h.launchBrowser();
    s.page = await h.openPage(s.browser.context, s.korvel.address);
  } catch (e) {
    await s.stop();
    throw e;
  }
  return s;
}

// A TCP relay in front of the imitations whose answers flow at `rate` bytes per
// second per connection (Infinity: at once), so a download can be caught
// half-way. TLS passes through unchanged. Returns the routing to use instead.
async function startThrottle(connectTo) {
  const net = require('node:net');
  const relay = { rate: Infinity, sockets: new Set() };
  const targets = new Map();
  const rules = [];
  for (const rule of connectTo.split(',')) {
    const parts = rule.split(':');
    const to = parts.slice(2).join(':');
    if (!targets.has(to)) {
      const [host, port] = [parts[2], Number(parts[3])];
      const server = net.createServer((down) => {
        const up = net.connect(port, host);
        relay.sockets.add(down);
        relay.sockets.add(up);
        const queue = [];
        const tick = setInterval(() => {
          let budget = relay.rate === Infinity ? Infinity : Math.max(1, Math.floor(relay.rate / 20));
          while (queue.length && budget > 0) {
            const chunk = queue[0];
            const n = Math.min(chunk.length, budget);
            down.write(chunk.subarray(0, n));
            budget -= n;
            if (n === chunk.length) queue.shift(); else queue[0] = chunk.subarray(n);
          }
          if (queue.length < 4) up.resume();
        }, 50);
        up.on('data', (d) => { queue.push(d); if (queue.length >= 4) up.pause(); });
        down.on('data', (d) => up.write(d));
        const end = () => { queue.length = 0; clearInterval(tick); up.destroy(); down.destroy(); relay.sockets.delete(up); relay.sockets.delete(down); };
        up.on('close', () => { const wait = setInterval(() => { if (!queue.length) { clearInterval(wait); end(); } }, 50); });
        down.on('close', end);
        up.on('error', end);
        down.on('error', end);
      });
      await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
      targets.set(to, server);
    }
    rules.push(`${parts[0]}:${parts[1]}:127.0.0.1:${targets.get(to).address().port}`);
  }
  relay.connectTo = rules.join(',');
  relay.close = async () => {
    for (const s of relay.sockets) s.destroy();
    await Promise.all(Array.from(targets.values()).map((s) => new Promise((r) => s.close(r))));
  };
  return relay;
}

// The media files in a download folder, sorted: the imitations offer Russian
// subtitles, which are saved beside each video and left out here.
function mediaFiles(dir) {
  let names;
  try { names = fs.readdirSync(dir); } catch (e) { return []; }
  return names.filter((name) => !name.endsWith('.srt')).sort();
}

module.exports = { KORVEL_BIN, IMITATIONS_BIN, missing, startImitations, startKorvel, startThrottle, startSession, mediaFiles };
