// The page's only road to the native side. Each bound method of the window's
// API object is wrapped in a function that always returns a promise, marks
// invisible characters in every text that came from the service, and has a
// fixed answer on failure, so that an action never makes the page fail.

// Code units that could rearrange the words around them (bidirectional
// overrides, zero-width characters, controls) are shown as ‹U+XXXX›; tab and
// line feed stay.
const INVISIBLE = /[\u0000-\u0008\u000B-\u001F\u007F-\u009F\u061C\u200B-\u200F\u2028-\u202E\u2060-\u2069\uFEFF]/g;
const MAX_DEPTH = 40;

export function visible(text) {
  return String(text).replace(INVISIBLE, (c) => `‹U+${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}›`);
}

// A caught program chooses its own name, path and command line. No one text
// of a view grows past what a path can hold (a text of several lines, such as
// a decoy's contents, past 8,000 characters): longer ones are cut, and the
// cut is marked with an ellipsis. The screens cut further to their boxes.
const MAX_LINE = 1024;
const MAX_TEXT = 8000;

export function cutLong(text) {
  const max = text.includes('\n') ? MAX_TEXT : MAX_LINE;
  if (text.length <= max) return text;
  let end = max - 1;
  const c = text.charCodeAt(end - 1);
  if (c >= 0xd800 && c <= 0xdbff) end--; // never half a character
  return text.slice(0, end) + '…';
}

function isRecord(v) {
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return false;
  const p = Object.getPrototypeOf(v);
  return p === Object.prototype || p === null;
}

// Texts are marked at any depth the walk reaches; lists and records more than
// 40 levels below the answer are kept as they are.
export function scrub(v, level = 0) {
  if (typeof v === 'string') return visible(cutLong(v));
  if (Array.isArray(v)) return level > MAX_DEPTH ? v : v.map((x) => scrub(x, level + 1));
  if (isRecord(v)) {
    if (level > MAX_DEPTH) return v;
    const out = {};
    for (const k of Object.keys(v)) out[k] = scrub(v[k], level + 1);
    return out;
  }
  return v;
}

function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// Calls one bound method; fails when the API object or the method is missing.
function call(name, ...args) {
  return new Promise((resolve, reject) => {
    const api = globalThis.API;
    const fn = api && api[name];
    if (typeof fn !== 'function') {
      reject(new Error(`QVL is not connected (${name})`));
      return;
    }
    Promise.resolve()
      .then(() => fn.apply(api, args))
      .then(resolve, (e) => reject(e instanceof Error ? e : new Error(errText(e))));
  });
}

// Records may arrive as JSON text (the service's views pass through untouched).
function decoded(v) {
  if (typeof v === 'string') {
    const s = v.trimStart();
    if (s.startsWith('{') || s.startsWith('[')) return JSON.parse(v);
  }
  return v;
}

const view = (name, ...args) => call(name, ...args).then((v) => scrub(decoded(v)));
const flag = (name, ...args) => call(name, ...args).then((v) => v === true, () => false);
const texts = (xs) => (Array.isArray(xs) ? xs.map(String) : []);

export const bridge = {
  info: () => call('Info').then(decoded),
  snapshot: () => view('Snapshot'),
  history: () => view('History'),
  baits: () => view('Baits'),
  settings: () => view('Settings'),
  locked: () => view('Locked'),
  catalog: () => view('Catalog'),
  trusted: () => view('Trusted'),
  alert: (id) => view('Alert', String(id ?? '')),
  welcomeDone: () => flag('WelcomeDone'),
  setupLeft: (left) => flag('SetupLeft', texts(left)),
  whatsNewSeen: (ids) => flag('WhatsNewSeen', texts(ids)),
  act: (kind, id = '', arg = '') =>
    call('Act', String(kind ?? ''), String(id ?? ''), String(arg ?? '')).then(
      (v) => {
        const r = scrub(decoded(v));
        if (!isRecord(r)) return { ok: false, message: 'QVL gave no answer.' };
        return { ok: r.ok === true, message: typeof r.message === 'string' ? r.message : '', details: r.details };
      },
      (e) => ({ ok: false, message: visible(errText(e)) }),
    ),
  progress: () =>
    view('Progress').then(
      (v) => v,
      () => ({ running: false, events: [] }),
    ),
  openElevated: () =>
    call('OpenElevated').then(
      (v) => (typeof v === 'string' ? visible(v) : ''),
      (e) => visible(errText(e)),
    ),
  copy: (text) => flag('Copy', String(text ?? '')),
  setPrefs: (theme, lang, zoom) =>
    call('SetPrefs', String(theme ?? ''), String(lang ?? ''), typeof zoom === 'number' && Number.isFinite(zoom) ? zoom : 100).then(
      (v) => {
        const r = decoded(v) || {};
        return { saved: r.saved === true, lang: typeof r.lang === 'string' && r.lang ? r.lang : 'en' };
      },
      () => ({ saved: false, lang: '' }),
    ),
  pending: () =>
    call('Pending').then(
      (v) => (typeof v === 'string' ? v : ''),
      () => '',
    ),
  selftestDone: (report) => call('SelftestDone', report),
  probe: (kind) => call('Probe', kind).then(decoded),
  probeConfirm: () => call('ProbeConfirm').then(decoded),
};

// The window's own operations, offered by the window shell as qvlWindow; each
// does nothing when the shell does not offer it.
function winOp(name) {
  return () => {
    const w = globalThis.qvlWindow;
    if (w && typeof w[name] === 'function') {
      try {
        w[name]();
      } catch (e) {
        console.warn(`window ${name}:`, e);
      }
    }
  };
}
export const win = { minimise: winOp('minimise'), toggleMax: winOp('toggleMax'), quit: winOp('quit') };
