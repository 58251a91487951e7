// The page in a real browser, as the launcher serves it: the staged page
// (ui/site.cmake) from a loopback origin under the launcher's exact content
// security policy, with the shell's own injected interface (shell/bridge.js)
// whose channel is swapped for a backend of the test's choice:
//   - MockBackend: scripted answers, recorded calls;
//   - CommandHostBackend: the real backend, the `command_host` executable.
// Debian's chromium through playwright-core; never a downloaded browser.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = process.env.BM_BUILD_DIR || path.join(ROOT, 'build');
const ARTIFACTS = path.join(BUILD, 'artifacts');
const IMAGE_HOST = 'https://img.kookapp.cn';
// The launcher's policy, as the shell sends it with every file: the text the
// launcher's build embeds, with the image host put in.
const CSP = fs
  .readFileSync(path.join(ROOT, 'ui', 'content-security-policy.txt'), 'utf8')
  .trim()
  .replace('@IMAGE_HOST@', IMAGE_HOST);
const BRIDGE = fs.readFileSync(path.join(ROOT, 'shell', 'bridge.js'), 'utf8');
// A 2 x 2 opaque PNG, served as a picture of the chat platform's image host.
const AVATAR_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==',
  'base64',
);

// How long a wait may take for what is bound to happen: a backend or server
// starting or ending, an answer, an event, the page showing a change. A
// machine busy with other work gives the browser and the backend a small
// share of its cores and stretches each step several times; the deadline
// only bounds a wait that fails. Pages take it as their default timeout.
const LOADED_DEADLINE_MS = 30000;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.webp': 'image/webp',
  '.otf': 'font/otf',
};

let stagedSite = null;

// The page exactly as the build embeds it, staged once per test process.
function stageSite() {
  if (stagedSite) return stagedSite;
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'bm-page-'));
  const r = spawnSync('cmake', [`-DUI_DIR=${path.join(ROOT, 'ui')}`, `-DOUT_DIR=${out}`, '-P', path.join(ROOT, 'ui', 'site.cmake')], {
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`staging the page failed: ${r.stderr || r.error}`);
  process.on('exit', () => fs.rmSync(out, { recursive: true, force: true }));
  stagedSite = out;
  return out;
}

// Serves the staged page on 127.0.0.1 with the policy on every answer.
async function startServer(dir) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname).replace(/^\/+/, '');
    const file = path.join(dir, rel);
    const inside = file.startsWith(dir + path.sep);
    if (!inside || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
      'Content-Security-Policy': CSP,
      'Cache-Control': 'no-store',
    });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((ok) => server.close(ok)) };
}

let browserPromise = null;

function browser() {
  browserPromise ??= chromium.launch({
    executablePath: process.env.BM_CHROMIUM || '/usr/bin/chromium',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // Nothing leaves the machine: every name but the loopback one fails.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    ],
  });
  return browserPromise;
}

async function closeBrowser() {
  if (!browserPromise) return;
  const b = await browserPromise;
  browserPromise = null;
  await b.close();
}

// ---- backends ------------------------------------------------------------------

// Scripted answers: `on(cmd, fn)` where fn(args) returns the reply (or a
// promise of it) and a thrown string or Error is the failure text. A command
// without a script fails as the shell's "Command {} not found".
class MockBackend {
  constructor(scripts = {}) {
    this.scripts = new Map(Object.entries({ restore_session: () => null, ...scripts }));
    this.calls = [];
    this.windowOps = [];
  }
  on(cmd, fn) {
    this.scripts.set(cmd, fn);
    return this;
  }
  async invoke(cmd, args) {
    this.calls.push({ cmd, args });
    const fn = this.scripts.get(cmd);
    if (!fn) throw `Command ${cmd} not found`;
    return fn(args);
  }
  async windowOp(kind) {
    this.windowOps.push(kind);
    return null;
  }
  attach() {}
  async close() {}
}

// The real backend: `command_host LAUNCHER_JSON DATA_DIR` speaking JSON lines.
// Its events reach the page as the shell's events do.
class CommandHostBackend {
  static executable() {
    return process.env.BM_COMMAND_HOST || path.join(BUILD, 'tests', 'command_host');
  }
  static available() {
    return fs.existsSync(CommandHostBackend.executable());
  }
  // `env`: more environment for the backend process (search roots, the fake
  // game's script...; values may name folders inside `this.dir`, given as a
  // function of it).
  constructor({ server = 'http://127.0.0.1:9', env = {} } = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bm-host-'));
    this.env = typeof env === 'function' ? env(this.dir) : env;
    fs.writeFileSync(path.join(this.dir, 'launcher.json'), JSON.stringify({ server }));
    fs.mkdirSync(path.join(this.dir, 'data'));
    fs.mkdirSync(path.join(this.dir, 'runtime'), { mode: 0o700 });
    this.calls = [];
    this.windowOps = [];
    this.opened = [];
    this.exits = [];
    this.pending = new Map();
    this.nextId = 1;
    this.page = null;
    this.stderr = '';
  }
  async start(deadlineMs = LOADED_DEADLINE_MS) {
    const env = {
      ...process.env,
      XDG_DATA_HOME: path.join(this.dir, 'data'),
      // The user registry (the fingerprint's second copy) stays in the test's folder too.
      XDG_CONFIG_HOME: path.join(this.dir, 'config'),
      XDG_RUNTIME_DIR: path.join(this.dir, 'runtime'),
      ...this.env,
    };
    this.proc = spawn(CommandHostBackend.executable(), [path.join(this.dir, 'launcher.json'), path.join(this.dir, 'data')], {
      env,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.proc.stderr.on('data', (d) => {
      this.stderr += d;
    });
    const ready = new Promise((ok, fail) => {
      const timer = setTimeout(() => fail(new Error(`command_host not ready: ${this.stderr}`)), deadlineMs);
      this.proc.once('exit', (code) => fail(new Error(`command_host ended (${code}): ${this.stderr}`)));
      this.onReady = () => {
        clearTimeout(timer);
        ok();
      };
    });
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => this.onLine(line));
    await ready;
    return this;
  }
  onLine(line) {
    let m;
    try {
      m = JSON.parse(line);
    } catch {
      return;
    }
    if (m.ready === true) return this.onReady && this.onReady();
    if (typeof m.id === 'number' && this.pending.has(m.id)) {
      const { ok, fail } = this.pending.get(m.id);
      this.pending.delete(m.id);
      return m.ok ? ok(m.value) : fail(String(m.error));
    }
    if (typeof m.event === 'string') {
      if (this.page) emit(this.page, m.event, m.payload).catch(() => {});
      return;
    }
    if ('opened' in m) this.opened.push(m.opened);
    if ('exit' in m || 'restart' in m) this.exits.push(m);
  }
  send(msg) {
    this.proc.stdin.write(JSON.stringify(msg) + '\n');
  }
  invoke(cmd, args) {
    this.calls.push({ cmd, args });
    const id = this.nextId++;
    return new Promise((ok, fail) => {
      this.pending.set(id, { ok, fail });
      this.send({ id, cmd, args });
    });
  }
  // What the folder picker answers next, and what the clipboard holds.
  pick(folder) {
    this.send({ pick: folder });
  }
  clipboard(text) {
    this.send({ clipboard: text });
  }
  async windowOp(kind) {
    this.windowOps.push(kind);
    return null;
  }
  attach(page) {
    this.page = page;
  }
  async close() {
    if (this.proc && this.proc.exitCode === null) {
      const ended = new Promise((ok) => this.proc.once('exit', ok));
      this.proc.stdin.end();
      const timer = setTimeout(() => this.proc.kill('SIGKILL'), LOADED_DEADLINE_MS);
      await ended;
      clearTimeout(timer);
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// ---- the page ------------------------------------------------------------------

// Waits until `cond()` holds, or the deadline passes; answers whether it held.
async function until(cond, deadlineMs = LOADED_DEADLINE_MS) {
  for (const end = Date.now() + deadlineMs; !cond(); ) {
    if (Date.now() >= end) return false;
    await new Promise((ok) => setTimeout(ok, 20));
  }
  return true;
}

// Sends an event to the page the way the shell does: the payload as an
// argument, never as script text.
function emit(page, name, payload) {
  return page.evaluate(([n, p]) => window.__bmShellEmit(n, p), [name, JSON.stringify(payload)]);
}

// Opens the page over `backend`. Options: `clock` (the fake clock, installed
// before the page's script runs and paused once the page shows a view),
// `motion`, `beforeLoad(page)`. The page is shown with the system's
// reduced-motion preference unless `motion` asks for the animations: the
// endless backdrop animation has headless chromium repaint the whole window
// every frame, which on a two-core machine starved the tests of CPU. The
// tests of the animations themselves ask for them.
async function openPage(backend, options = {}) {
  const b = await browser();
  const server = await startServer(stageSite());
  const context = await b.newContext({
    viewport: { width: 1000, height: 640 },
    deviceScaleFactor: 1,
    reducedMotion: options.motion ? 'no-preference' : 'reduce',
    locale: 'zh-CN',
    timezoneId: 'Asia/Shanghai',
  });
  // Pictures of the chat platform's host come from here; nothing else but
  // the page's own origin is answered.
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(server.origin + '/')) return route.continue();
    if (url.startsWith(IMAGE_HOST + '/')) return route.fulfill({ status: 200, contentType: 'image/png', body: AVATAR_PNG });
    return route.abort('blockedbyclient');
  });
  const page = await context.newPage();
  page.setDefaultTimeout(LOADED_DEADLINE_MS);
  const violations = [];
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  await page.exposeBinding('__bmHarnessPost', async (_source, text) => {
    const msg = JSON.parse(text);
    try {
      if (msg.kind === 'invoke') {
        const value = await backend.invoke(msg.cmd, JSON.parse(msg.args));
        return JSON.stringify({ ok: value === undefined ? null : value });
      }
      return JSON.stringify({ ok: await backend.windowOp(msg.kind) });
    } catch (e) {
      return JSON.stringify({ err: e instanceof Error ? e.message : String(e) });
    }
  });
  await page.exposeBinding('__bmHarnessViolation', (_source, v) => violations.push(v));
  // The harness's stand-in for the shell's message channel, then the shell's
  // own interface, unchanged.
  await page.addInitScript(() => {
    window.webkit = { messageHandlers: { bm: { postMessage: (text) => window.__bmHarnessPost(text) } } };
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__bmHarnessViolation({ directive: e.effectiveDirective, blocked: e.blockedURI }),
    );
  });
  await page.addInitScript({ content: BRIDGE });
  const clockStart = new Date('2026-11-15T12:00:00+08:00');
  if (options.clock) await page.clock.install({ time: clockStart });
  if (options.beforeLoad) await options.beforeLoad(page);
  backend.attach(page);
  await page.goto(server.origin + '/index.html');
  await page.waitForFunction(() => document.body.classList.contains('v-login') || document.body.classList.contains('v-main'));
  // From here on the page's time moves only when the test moves it.
  if (options.clock) await page.clock.pauseAt(new Date(clockStart.getTime() + 3600 * 1000));
  return {
    page,
    backend,
    violations,
    errors,
    emit: (name, payload) => emit(page, name, payload),
    screenshot: async (name) => {
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      const file = path.join(ARTIFACTS, name);
      await page.screenshot({ path: file });
      return file;
    },
    close: async () => {
      await context.close();
      await server.close();
      await backend.close();
    },
  };
}

// The local stand-in of the project's server (`build/demo_server`, or the one
// BM_DEMO_SERVER names) on a free loopback port, for roads over the real
// backend: `new CommandHostBackend({ server: standIn.base })`. `update`
// false: no launcher update is offered (it would open its dialog first).
class StandIn {
  constructor({ update = true } = {}) {
    this.update = update;
  }
  static executable() {
    return process.env.BM_DEMO_SERVER || path.join(BUILD, 'demo_server');
  }
  static available() {
    return fs.existsSync(StandIn.executable());
  }
  async start(mode = 'normal', deadlineMs = LOADED_DEADLINE_MS) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bm-stand-in-'));
    const portFile = path.join(this.dir, 'port');
    this.stderr = '';
    const args = ['--port', '0', '--dir', this.dir, '--mode', mode, '--port-file', portFile];
    if (!this.update) args.push('--no-update');
    this.proc = spawn(StandIn.executable(), args, {
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.proc.stderr.on('data', (d) => {
      this.stderr += d;
    });
    this.ended = new Promise((ok) => this.proc.once('exit', ok));
    if (!(await until(() => fs.existsSync(portFile) || this.proc.exitCode !== null, deadlineMs)) || !fs.existsSync(portFile))
      throw new Error(`demo server did not start: ${this.stderr}`);
    this.base = `http://127.0.0.1:${fs.readFileSync(portFile, 'utf8').trim()}`;
    return this;
  }
  async stop() {
    if (this.proc.exitCode === null) this.proc.kill('SIGTERM');
    await this.ended;
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { openPage, closeBrowser, until, MockBackend, CommandHostBackend, StandIn, emit, CSP, IMAGE_HOST, ARTIFACTS, LOADED_DEADLINE_MS };
