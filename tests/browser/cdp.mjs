// A small client of Chromium's DevTools protocol over the debugging pipe
// (file descriptors 3 and 4 of the browser, messages ended by a NUL byte): no
// socket, no port, and nothing to download.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export function findChromium() {
  for (const p of [process.env.QVL_CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser']) {
    if (p && fs.existsSync(p)) return p;
  }
  throw new Error('Chromium is missing: run scripts/deps (Debian package chromium)');
}

export class Browser {
  constructor(child, profile) {
    this.child = child;
    this.profile = profile;
    this.nextId = 1;
    this.waiting = new Map();
    this.listeners = [];
    this.closed = false;
    this.stderr = '';
    let buf = Buffer.alloc(0);
    child.stdio[4].on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      for (let end = buf.indexOf(0); end >= 0; end = buf.indexOf(0)) {
        const msg = JSON.parse(buf.subarray(0, end).toString('utf8'));
        buf = buf.subarray(end + 1);
        this.dispatch(msg);
      }
    });
    child.stderr.on('data', (d) => {
      this.stderr = (this.stderr + d.toString()).slice(-8000);
    });
    child.on('exit', (code, sig) => {
      this.closed = true;
      for (const { reject } of this.waiting.values()) reject(new Error(`chromium ended (${code ?? sig})\n${this.stderr}`));
      this.waiting.clear();
    });
  }

  static async launch({ width = 1440, height = 900, args = [] } = {}) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qvl-chromium-'));
    const flags = [
      '--headless',
      '--remote-debugging-pipe',
      `--user-data-dir=${profile}`,
      '--no-first-run',
      '--no-default-browser-check',
      '--disable-extensions',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-dev-shm-usage',
      '--mute-audio',
      '--force-device-scale-factor=1',
      `--window-size=${width},${height}`,
      // WebGL drawn on the CPU, as on a machine without a GPU; the page
      // itself is composited in software, which is far quicker there
      '--use-angle=swiftshader',
      '--enable-unsafe-swiftshader',
      '--disable-gpu-compositing',
      ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
      ...args,
      'about:blank',
    ];
    const child = spawn(findChromium(), flags, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
    const b = new Browser(child, profile);
    await b.send('Browser.getVersion');
    return b;
  }

  dispatch(msg) {
    if (msg.id !== undefined) {
      const w = this.waiting.get(msg.id);
      if (!w) return;
      this.waiting.delete(msg.id);
      if (msg.error) w.reject(new Error(`${w.method}: ${msg.error.message}${msg.error.data ? ' ' + msg.error.data : ''}`));
      else w.resolve(msg.result);
      return;
    }
    for (const f of this.listeners) f(msg);
  }

  send(method, params = {}, sessionId) {
    if (this.closed) return Promise.reject(new Error('chromium is not running'));
    const id = this.nextId++;
    const msg = { id, method, params };
    if (sessionId) msg.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject, method });
      this.child.stdio[3].write(JSON.stringify(msg) + '\0');
    });
  }

  on(f) {
    this.listeners.push(f);
  }

  // A page of its own: a session attached to a new tab.
  async page() {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    return new Page(this, sessionId);
  }

  async close() {
    if (!this.closed) {
      const gone = new Promise((r) => this.child.once('exit', r));
      this.send('Browser.close').catch(() => {});
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 3000);
      await gone;
      clearTimeout(timer);
    }
    fs.rmSync(this.profile, { recursive: true, force: true });
  }
}

export class Page {
  constructor(browser, sessionId) {
    this.b = browser;
    this.sid = sessionId;
    this.events = [];
    this.waiters = [];
    browser.on((msg) => {
      if (msg.sessionId !== this.sid) return;
      this.events.push(msg);
      for (const w of [...this.waiters]) {
        if (w.method === msg.method && w.pred(msg.params)) {
          this.waiters.splice(this.waiters.indexOf(w), 1);
          w.resolve(msg.params);
        }
      }
    });
  }

  send(method, params = {}) {
    return this.b.send(method, params, this.sid);
  }

  next(method, pred = () => true, ms = 15000) {
    return new Promise((resolve, reject) => {
      const w = { method, pred, resolve };
      this.waiters.push(w);
      setTimeout(() => {
        const i = this.waiters.indexOf(w);
        if (i >= 0) {
          this.waiters.splice(i, 1);
          reject(new Error(`no ${method} within ${ms} ms`));
        }
      }, ms).unref();
    });
  }

  // Runs an expression in the page (awaiting a promise it gives) and answers
  // its value; an exception in the page is an error here.
  async eval(expression, ms = 15000) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true, timeout: ms });
    if (r.exceptionDetails) {
      const d = r.exceptionDetails;
      throw new Error(`in the page: ${(d.exception && d.exception.description) || d.text}`);
    }
    return r.result.value;
  }

  // Waits until the expression is truthy in the page.
  async until(expression, what, ms = 20000) {
    const ok = await this.eval(
      `(async () => { const end = Date.now() + ${ms}; for (;;) { try { if (${expression}) return true; } catch {} ` +
        `if (Date.now() > end) return false; await new Promise((r) => setTimeout(r, 25)); } })()`,
      ms + 5000,
    );
    if (!ok) throw new Error(`timed out waiting for ${what || expression}`);
  }

  // A picture of the viewport, scaled down: encoding the picture is most of
  // the time a screenshot takes, and it grows with the pixels.
  async screenshot(file, scale = 0.75) {
    const { cssLayoutViewport: v } = await this.send('Page.getLayoutMetrics');
    const clip = { x: 0, y: 0, width: v.clientWidth, height: v.clientHeight, scale };
    const { data } = await this.send('Page.captureScreenshot', { format: 'png', optimizeForSpeed: true, clip });
    fs.writeFileSync(file, Buffer.from(data, 'base64'));
  }
}
