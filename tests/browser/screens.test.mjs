// The desktop page in a real browser: Debian's Chromium, headless, loads the
// page from qvl_page_server (the app's own files, headers and content policy)
// with the bound methods answered from fixture views, and goes through every
// screen in the five languages and both looks, then once more with hostile
// service texts. Each screen: no console error, no text out of its box, no
// block on another, and a screenshot in $QVL_PAGE_SHOTS.
//
// One browser and one tab serve every case; motion is reduced so that each
// screen is drawn at once and a screenshot shows what stays on screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import { Browser } from './cdp.mjs';
import { views, hostile, longMoments, MARKUP } from './fixtures.mjs';
import { pageCheck } from './pagecheck.mjs';

const LANGS = ['en', 'es', 'pt-BR', 'fr', 'de'];
const W = 1440;
const H = 900;
const shots = process.env.QVL_PAGE_SHOTS || path.join(os.tmpdir(), 'qvl-page-shots');

let server;
let origin;
let browser;
let page;
let scriptId = '';

function startServer() {
  const bin = process.env.QVL_PAGE_SERVER;
  if (!bin || !fs.existsSync(bin)) throw new Error('QVL_PAGE_SERVER must name the built qvl_page_server');
  const child = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve({ child, port: Number(out.slice(0, nl)) });
    });
    child.on('exit', (code) => reject(new Error(`qvl_page_server ended (${code})`)));
  });
}

before(async () => {
  fs.rmSync(shots, { recursive: true, force: true });
  fs.mkdirSync(shots, { recursive: true });
  const s = await startServer();
  server = s.child;
  origin = `http://127.0.0.1:${s.port}`;
  browser = await Browser.launch({ width: W, height: H });
  page = await browser.page();
  for (const d of ['Runtime.enable', 'Log.enable', 'Page.enable']) await page.send(d);
  await page.send('Emulation.setDeviceMetricsOverride', { width: W, height: H, deviceScaleFactor: 1, mobile: false });
});

after(async () => {
  if (browser) await browser.close();
  if (server) {
    server.stdin.end();
    server.kill();
  }
});

// ---- the native side, answered from fixtures

function apiScript(f) {
  return `(() => {
  const F = ${JSON.stringify(f)};
  // Most cases run as on a machine without WebGL: drawing the scene and the
  // 3D icons on the CPU is what takes a browser's time, and the page's flat
  // look is checked the same way.
  if (!F.webgl) {
    const get = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
      return /webgl/i.test(String(kind)) ? null : get.call(this, kind, ...rest);
    };
  }
  const calls = [];
  const answer = (v) => new Promise((r) => setTimeout(() => r(JSON.parse(JSON.stringify(v))), 0));
  const view = (name) => () => answer(F[name]);
  const api = {
    Info: () => answer(F.info),
    Snapshot: view('snapshot'), History: view('history'), Baits: view('baits'), Settings: view('settings'),
    Catalog: view('catalog'), Trusted: view('trusted'), Locked: view('locked'),
    Alert: (id) => (id === F.alert.id ? answer(F.alert) : Promise.reject(new Error('no such alert'))),
    Pending: () => answer(''),
    Progress: () => answer({ running: false, events: [] }),
    Act: (kind, id, arg) => { calls.push(['Act', kind, id, arg]); return answer({ ok: true, message: '', details: null }); },
    SetPrefs: (theme, lang, zoom) => { calls.push(['SetPrefs', theme, lang, zoom]); return answer({ saved: true, lang: F.info.lang }); },
    SetupLeft: (left) => { calls.push(['SetupLeft', left]); return answer(true); },
    WelcomeDone: () => { calls.push(['WelcomeDone']); return answer(true); },
    WhatsNewSeen: (ids) => { calls.push(['WhatsNewSeen', ids]); return answer(true); },
    OpenElevated: () => answer(F.info.service || ''),
    Copy: () => answer(true),
    SelftestDone: () => answer(true),
  };
  Object.defineProperty(globalThis, '__qvlCalls', { value: calls });
  Object.defineProperty(globalThis, 'API', { value: Object.freeze(api), enumerable: true });
})();`;
}

function fixture({ lang, mode = 'full', bad = false, news = false, welcome = false, alert = true, webgl = false, long = false }) {
  const v = long ? longMoments(views()) : views();
  const f = bad ? hostile(v) : v;
  f.alert.id = v.alert.id;
  f.info = {
    mode, elevated: mode === 'full', version: 'v0.12.3', os: 'darwin', lang,
    prefs: { theme: 'system', lang, zoom: 100 },
    selftest: false, probe: false, welcome, tour: ['phone', 'virozurav', 'updates'],
    whatsNew: news ? f.whatsNew : [],
    ...(alert ? { alert: v.alert.id } : {}),
    ...(mode !== 'full' ? { service: bad ? f.alert.summary : 'connect to the service: no such file or directory' } : {}),
  };
  if (mode !== 'full') f.info.tour = [];
  f.webgl = webgl;
  return f;
}

async function load(f) {
  if (scriptId) await page.send('Page.removeScriptToEvaluateOnNewDocument', { identifier: scriptId });
  ({ identifier: scriptId } = await page.send('Page.addScriptToEvaluateOnNewDocument', { source: apiScript(f) }));
  page.events.length = 0;
  await scheme('dark', false);
  const loaded = page.next('Page.loadEventFired', () => true, 30000);
  await page.send('Page.navigate', { url: `${origin}/index.html` });
  await loaded;
  await page.until(`document.body.dataset.mode === '${f.info.mode === 'full' ? 'full' : 'locked'}'`, 'the start');
  await page.until('document.fonts.status === "loaded"', 'the fonts');
}

// Console errors, uncaught exceptions and refused loads since the last call.
function pageErrors() {
  const out = [];
  for (const e of page.events.splice(0)) {
    const p = e.params || {};
    if (e.method === 'Runtime.exceptionThrown') out.push('exception: ' + (p.exceptionDetails.exception?.description || p.exceptionDetails.text));
    if (e.method === 'Runtime.consoleAPICalled' && (p.type === 'error' || p.type === 'assert'))
      out.push('console.error: ' + p.args.map((a) => a.value ?? a.description ?? '').join(' '));
    // the browser's own request for a tab icon is not the page's
    if (e.method === 'Log.entryAdded' && /\/favicon\.ico$/.test(p.entry.url || '')) continue;
    if (e.method === 'Log.entryAdded' && p.entry.level === 'error') out.push(`${p.entry.source}: ${p.entry.text}${p.entry.url ? ' ' + p.entry.url : ''}`);
  }
  return out;
}

const settle = () => page.eval('new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 30))))');

// The system's look, as the web view reports it; the page follows it live.
async function scheme(value, wait = true) {
  await page.send('Emulation.setEmulatedMedia', {
    features: [{ name: 'prefers-reduced-motion', value: 'reduce' }, { name: 'prefers-color-scheme', value }],
  });
  if (wait) await page.until(`document.documentElement.dataset.theme === '${value}'`, `the ${value} look`, 10000);
}

// Checks the screen as it is in the dark look and keeps its picture, then
// turns the system light and keeps that picture too (with `shots` false only
// the checks run). `again`, when given, is a check of the screen's own
// geometry that runs once more in the light look. Answers the problems.
let shotsOn = true;
let lightToo = true;
let lightShots = true;
async function look(name, extra = [], again = null) {
  const t0 = Date.now();
  await settle();
  if (shotsOn) await page.screenshot(path.join(shots, `${name}-dark.png`));
  const problems = await page.eval(`(${pageCheck.toString()})()`);
  if (lightToo) {
    await scheme('light');
    if ((shotsOn && lightShots) || again) await settle();
    if (shotsOn && lightShots) await page.screenshot(path.join(shots, `${name}-light.png`), 0.5);
    if (again) problems.push(...(await again()).map((p) => 'in the light look: ' + p));
    await scheme('dark');
  }
  const errs = pageErrors();
  const qvlErrors = await page.eval('(window.__qvlErrors || []).splice(0)');
  if (process.env.QVL_BROWSER_TIMES) console.log(`${name}: ${Date.now() - t0} ms`);
  return [...problems, ...errs, ...qvlErrors.map((e) => 'page error: ' + e), ...extra].map((p) => `${name}: ${p}`);
}

// A step that went wrong: the picture of where it stopped and what the page said.
async function stopped(tag, err) {
  let state = '';
  try {
    await page.screenshot(path.join(shots, `${tag}-FAILED.png`));
    state = await page.eval('JSON.stringify({ ...document.body.dataset, gfx: document.documentElement.dataset.gfx, errors: window.__qvlErrors })');
  } catch (e) {
    state = String(e);
  }
  err.message += `\n  page: ${state}\n  ${pageErrors().join('\n  ')}`;
  return err;
}

async function run(tag, f) {
  try {
    return await f();
  } catch (e) {
    throw await stopped(tag, e);
  }
}

const click = (sel, what) =>
  page.eval(`(() => { const el = ${sel}; if (!el) throw new Error(${JSON.stringify('nothing to click: ' + (what || sel))}); el.click(); return true; })()`);
const onScreen = (name) => page.until(`document.body.dataset.screen === "${name}" && document.querySelector("#${name}.on")`, `screen ${name}`, 30000);
const railTo = async (name) => {
  await click(`document.querySelector('#rail [data-nav="${name}"]')`);
  await onScreen(name);
};
// Every screen of the full mode, in the order a person would meet them.
async function fullScreens(tag, f, words = []) {
  const out = [];
  const inEnglish = async () => (words.length ? englishDecoyWords(words) : []);
  const t0 = Date.now();
  await load(f);
  await onScreen('caught');
  if (process.env.QVL_BROWSER_TIMES) console.log(`${tag}: started in ${Date.now() - t0} ms`);
  await page.until('document.querySelector("#caught h1")', 'Caught drawn');
  out.push(...(await look(`${tag}-caught`, await inEnglish())));

  await click(`document.querySelector('#caught .caught-links .linkbtn')`, 'the full report');
  await onScreen('report');
  out.push(...(await look(`${tag}-report`)));

  await railTo('home');
  await page.until('document.querySelector("#home .home-status")', 'Home drawn');
  out.push(...(await look(`${tag}-home`, await inEnglish())));

  await railTo('history');
  await page.until('document.querySelector("#history .cell")', 'the calendar');
  out.push(...(await look(`${tag}-history`, await historyGeometry())));

  await railTo('baits');
  await page.until('document.querySelector("#baits .bait-detail, #baits .panel")', 'Baits drawn');
  out.push(...(await look(`${tag}-baits`, await inEnglish())));

  await click(`document.querySelector('#baits .btn.sm, #baits .btn.primary')`, 'Add a bait');
  await onScreen('catalog');
  await page.until('document.querySelector("#catalog .card")', 'the catalog');
  out.push(...(await look(`${tag}-catalog`, await inEnglish())));

  await railTo('trusted');
  await page.until('document.querySelector("#trusted .rule, #trusted .empty")', 'Trusted drawn');
  out.push(...(await look(`${tag}-trusted`, await inEnglish())));

  await railTo('settings');
  await page.until('document.querySelector("#settings .tab")', 'the tabs');
  const tabs = await page.eval('[...document.querySelectorAll("#settings .tab")].map((t) => t.id.slice(4))');
  for (const id of tabs) {
    await click(`document.querySelector('#tab-${id}')`);
    await page.until(`!document.querySelector('#pane-${id}').hidden`, `the ${id} tab`);
    out.push(...(await look(`${tag}-settings-${id}`, await tabsFit())));
  }

  await click(`document.querySelector('#tab-upkeep')`);
  await click(`document.querySelector('#pane-upkeep .up-tour .btn')`, 'the tour');
  await page.until('!document.querySelector("#welcome").hidden', 'the welcome tour');
  out.push(...(await look(`${tag}-welcome`)));
  return out;
}

// The decoy names and kind labels of the views, as the service sends them
// (in English): in another language none may be shown as it came, alone or
// inside a sentence. Paths are left out: they hold the decoys' file names.
// A word the language writes as English does ("Apps") is left out.
async function decoyWords(f, lang) {
  const { default: cat } = await import(`../../cmd/qvl-app/frontend/js/i18n/${lang}.js`);
  const words = new Set();
  for (const tg of f.snapshot.baits.tags) if (!/\.pdf$/.test(tg.label)) words.add(tg.label);
  for (const it of f.catalog.items) for (const w of [it.label, it.name, it.category]) if (w) words.add(w);
  return [...words].filter((w) => cat['svc:' + w] !== w && cat['cat.' + w] !== w);
}
async function englishDecoyWords(words) {
  return page.eval(`(() => {
    const words = ${JSON.stringify(words)};
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || el.closest('code, .mono, script, style, #diag') || !el.checkVisibility()) continue;
      for (const w of words) if (n.data.includes(w)) out.push('decoy word shown in English: "' + w + '" in "' + n.data.trim().slice(0, 80) + '"');
    }
    return [...new Set(out)];
  })()`);
}

// History's calendar as laid out: 54 px cells in 12 columns of 7, months
// above their columns, weekdays beside their rows.
async function historyGeometry() {
  return page.eval(`(() => {
    const out = [];
    const cells = [...document.querySelectorAll('#history .cell')];
    if (cells.length !== 84) out.push('calendar has ' + cells.length + ' cells, not 84');
    const r = cells[0].getBoundingClientRect();
    if (Math.abs(r.width - 54) > 0.5 || Math.abs(r.height - 54) > 0.5) out.push('calendar cell is ' + r.width + ' by ' + r.height + ', not 54');
    const lefts = new Set(cells.map((c) => Math.round(c.getBoundingClientRect().left)));
    if (lefts.size !== 12) out.push('calendar has ' + lefts.size + ' columns');
    const months = [...document.querySelectorAll('#history .tray-months > *')].filter((m) => m.textContent.trim());
    if (!months.length) out.push('no month names over the calendar');
    const top = Math.min(...cells.map((c) => c.getBoundingClientRect().top));
    for (const m of months) {
      const mr = m.getBoundingClientRect();
      if (mr.bottom > top + 0.5) out.push('month name ' + m.textContent + ' is not above the cells');
      if (![...lefts].some((l) => Math.abs(l - mr.left) < 1)) out.push('month name ' + m.textContent + ' is not over a column');
    }
    const days = [...document.querySelectorAll('#history .tray-days > *')].filter((d) => d.textContent.trim());
    if (days.length !== 4) out.push(days.length + ' weekday names beside the calendar, not 4');
    const left = Math.min(...lefts);
    for (const d of days) if (d.getBoundingClientRect().right > left + 0.5) out.push('weekday ' + d.textContent + ' is not left of the cells');
    return out;
  })()`);
}

// The Settings tabs start after the heading and stay inside the window.
async function tabsFit() {
  return page.eval(`(() => {
    const out = [];
    const h = document.querySelector('#settings h1').getBoundingClientRect();
    const tabs = [...document.querySelectorAll('#settings .tab')].map((t) => t.getBoundingClientRect());
    const first = tabs[0];
    const want = Math.max(330, 48 + h.width + 28) + document.querySelector('#stage').getBoundingClientRect().left;
    if (Math.abs(first.left - want) > 1) out.push('the tabs start at ' + first.left + ', not ' + want);
    if (new Set(tabs.map((t) => Math.round(t.top))).size !== 1) out.push('the tabs wrap onto a second row');
    if (Math.max(...tabs.map((t) => t.right)) > innerWidth - 20 + 0.5) out.push('the tabs run out of the window');
    return out;
  })()`);
}

async function lockedScreen(tag, f) {
  await load(f);
  await page.until('document.querySelector("#locked h1")', 'the locked card');
  const extra = await page.eval(`(() => {
    const out = [];
    const logo = document.querySelector('#locked .logo');
    const r = logo && logo.getBoundingClientRect();
    if (!r || r.width < 63 || r.height < 63) out.push('the locked card shows no 64 px logo');
    else if (getComputedStyle(logo).backgroundImage === 'none') out.push('the locked card logo has no picture');
    const why = document.querySelector('#locked .error');
    if (!why || !why.textContent.trim()) out.push('the locked card does not say why the service cannot be reached');
    return out;
  })()`);
  return look(`${tag}-locked`, extra);
}

async function newsCard(tag, f) {
  await load(f);
  await onScreen('home');
  await page.until('!document.querySelector("#whatsnew").hidden', "what's new");
  return look(`${tag}-whatsnew`);
}

for (const lang of LANGS) {
  test(`every screen in ${lang}, in the dark and the light look`, async () => {
    shotsOn = true;
    lightToo = true;
    // pictures of the light look for one language: the look changes colours, not where things stand
    lightShots = lang === 'en';
    const problems = await run(lang, async () => [
      ...(await fullScreens(lang, fixture({ lang }), lang === 'en' ? [] : await decoyWords(fixture({ lang }), lang))),
      ...(await newsCard(lang, fixture({ lang, news: true, alert: false }))),
      ...(await lockedScreen(lang, fixture({ lang, mode: 'locked' }))),
    ]);
    assert.deepEqual(problems, []);
  });
}

// Pictures of these are kept for English only: the checks are what differ
// between languages, and pictures are what takes a browser's time.
for (const lang of LANGS) {
  test(`hostile service texts in ${lang} are shown as text, marked and cut to the box`, async () => {
    shotsOn = lang === 'en';
    lightToo = false;
    const tag = `${lang}-hostile`;
    const problems = await run(tag, async () => [
      ...(await fullScreens(tag, fixture({ lang, bad: true }))),
      ...(await lockedScreen(tag, fixture({ lang, mode: 'locked', bad: true }))),
    ]);
    const shown = await page.eval('document.body.innerText');
    assert.ok(shown.includes(MARKUP.slice(0, 12)), 'the markup is shown as text');
    assert.ok(shown.includes('‹U+202E›'), 'the override is marked');
    assert.deepEqual(problems, []);
  });
}

// The two timelines in the wordier languages, with long moments and a
// program name of 10,000 characters: no moment on another, each inside its
// strip or its panel.
async function timelineGeometry() {
  return page.eval(`(() => {
    const out = [];
    const overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
    const check = (sel, within) => {
      const els = [...document.querySelectorAll(sel)].filter((e) => e.checkVisibility());
      const box = within && document.querySelector(within)?.getBoundingClientRect();
      els.forEach((a, i) => {
        const ra = a.getBoundingClientRect();
        for (const b of els.slice(i + 1)) if (overlap(ra, b.getBoundingClientRect())) out.push('moments overlap: ' + a.textContent.slice(0, 40) + ' / ' + b.textContent.slice(0, 40));
        if (box && (ra.left < box.left - 1 || ra.right > box.right + 1 || ra.bottom > box.bottom + 1)) out.push('a moment leaves ' + within + ': ' + a.textContent.slice(0, 40));
      });
      return els.length;
    };
    if (document.querySelector('#caught.on') && check('#caught .moment', '#caught .strip') < 3) out.push('the strip shows fewer than 3 moments');
    if (document.querySelector('#report.on') && check('#report .tl-moment, #report .tl-freeze', '#report .rp-timeline') < 4) out.push('the timeline shows fewer than 4 moments');
    return out;
  })()`);
}

for (const lang of ['fr', 'de']) {
  test(`the timelines in ${lang} keep long moments apart and inside their tracks`, async () => {
    shotsOn = true;
    lightToo = false;
    const tag = `${lang}-timelines`;
    const problems = await run(tag, async () => {
      await load(fixture({ lang, long: true }));
      await onScreen('caught');
      await page.until('document.querySelector("#caught .moment")', 'the strip');
      const out = [...(await look(`${tag}-caught`, await timelineGeometry()))];
      await click(`document.querySelector('#caught .caught-links .linkbtn')`, 'the full report');
      await onScreen('report');
      await page.until('document.querySelector("#report .tl-moment")', 'the timeline');
      out.push(...(await look(`${tag}-report`, await timelineGeometry())));
      return out;
    });
    assert.deepEqual(problems, []);
  });
}

// A program name of 10,000 characters on the report, in every language and
// both looks: it breaks inside its own column, its box lies on nothing beside
// it (the address box it sent to, first of all, and whether it is signed
// under it), and its tooltip holds the whole name that the box cuts. The
// flow's other texts and its ribbons are checked with it by flowGeometry.
async function nameGeometry() {
  return page.eval(`(() => {
    const out = [];
    const prog = document.querySelector('#report .flow-prog');
    const name = prog && prog.querySelector('b');
    if (!name || !name.checkVisibility()) return ['the report shows no program in its flow'];
    const meets = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
    const px = (n) => n.toFixed(1) + ' px';
    // The program's column is the flow's first: it ends where the ribbons begin.
    const col = prog.getBoundingClientRect();
    const mid = document.querySelector('#report .flow-mid').getBoundingClientRect();
    if (col.right > mid.left + 0.5) out.push('the program runs out of its column by ' + px(col.right - mid.left));
    // The name's own box stays in the program's column and in the flow's panel.
    const box = name.getBoundingClientRect();
    for (const [what, r] of [['its column', col], ['the flow panel', document.querySelector('#report .rp-flow').getBoundingClientRect()]]) {
      const past = Math.max(r.left - box.left, box.right - r.right, r.top - box.top, box.bottom - r.bottom);
      if (past > 0.5) out.push('the program name box leaves ' + what + ' by ' + px(past));
    }
    // What of the name shows: its lines as its box clips them.
    const range = document.createRange();
    range.selectNodeContents(name);
    const lines = [...range.getClientRects()].filter((r) => r.width > 0.5 && r.height > 0.5 && meets(r, box));
    const lh = parseFloat(getComputedStyle(name).lineHeight) || parseFloat(getComputedStyle(name).fontSize) * 1.3;
    if (box.height > 3 * lh + 1) out.push('the program name takes ' + Math.round(box.height / lh) + ' lines');
    const said = name.nextElementSibling;
    if (!said) return [...out, 'nothing under the program name says whether it is signed'];
    for (const o of [...document.querySelectorAll('#report .flow-card, #report .flow-mid, #report .well'), said]) {
      if (!o.checkVisibility()) continue;
      const r = o.getBoundingClientRect();
      const what = o.className ? o.className + ' "' + o.textContent.slice(0, 30) + '"' : '"' + o.textContent + '"';
      if (meets(box, r)) out.push('the program name box lies on ' + what + ' by ' + px(Math.min(box.right, r.right) - Math.max(box.left, r.left)) + ' x ' + px(Math.min(box.bottom, r.bottom) - Math.max(box.top, r.top)));
      else if (lines.some((l) => meets(l, r))) out.push('the program name runs over ' + what);
    }
    // Whether it is signed reads as words, not a letter a line.
    const sr = document.createRange();
    sr.selectNodeContents(said);
    const words = said.textContent.trim().split(/\s+/).length;
    if (new Set([...sr.getClientRects()].map((r) => Math.round(r.top))).size > words) out.push('"' + said.textContent + '" is broken inside a word');
    // The box cuts the name; its tooltip still holds all of it.
    if (name.title !== name.textContent) out.push('the program name tooltip holds ' + name.title.length + ' of its ' + name.textContent.length + ' characters');
    return out;
  })()`);
}

// What the report's geometry checks share, run inside the page (sent as
// source text: it uses nothing from outside itself). A box can stay in place
// while its text does not (a card keeps a fixed height that its lines can
// outgrow; a clamped name still lays out the lines it hides), so a text is
// taken as drawn: its line rects, cut by every box that clips them.
function geometry() {
  const cut = (a, b) => {
    const l = Math.max(a.left, b.left), t = Math.max(a.top, b.top), r = Math.min(a.right, b.right), bo = Math.min(a.bottom, b.bottom);
    return r - l > 0.5 && bo - t > 0.5 ? { left: l, top: t, right: r, bottom: bo } : null;
  };
  const px = (n) => n.toFixed(1) + ' px';
  const quote = (el) => '"' + el.textContent.slice(0, 30) + '"';
  // how far the rects reach past the box `p` (0 when inside it)
  const past = (rects, p) => Math.max(0, ...rects.map((r) => Math.max(p.left - r.left, r.right - p.right, p.top - r.top, r.bottom - p.bottom)));
  // rects of what `el` holds, cut by `el` and each box above it up to `top`
  // that clips them
  const clipped = (rects, el, top) => {
    for (let a = el; a && a !== top.parentElement; a = a.parentElement) {
      const cs = getComputedStyle(a);
      if (cs.overflowX !== 'visible' || cs.overflowY !== 'visible') rects = rects.map((r) => cut(r, a.getBoundingClientRect())).filter(Boolean);
    }
    return rects;
  };
  // each shown text under `roots` that lies in a place (its closest
  // `placeSel`), with its line rects as drawn
  const texts = (roots, placeSel) => {
    const out = [];
    for (const root of roots) {
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const el = n.parentElement;
        const place = el.closest(placeSel);
        if (!n.data.trim() || !place || !el.checkVisibility()) continue;
        const range = document.createRange();
        range.selectNodeContents(n);
        const laid = [...range.getClientRects()].filter((r) => r.width > 0.5 && r.height > 0.5);
        out.push({ el, place, laid, rects: clipped(laid, el, root) });
      }
    }
    return out;
  };
  // a text out of its place (`where` names it), a cut text whose tooltip does
  // not hold all of it, and a text on another
  const textProblems = (list, where) => {
    const out = [];
    for (const x of list) {
      const by = past(x.rects, x.place.getBoundingClientRect());
      if (by > 0.5) out.push('the text ' + quote(x.el) + ' runs out of ' + where(x.place) + ' by ' + px(by));
      const el = x.el;
      if ((el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1) && el.title !== el.textContent)
        out.push('the text ' + quote(el) + ' is cut and its tooltip holds ' + el.title.length + ' of its ' + el.textContent.length + ' characters');
    }
    list.forEach((a, i) => {
      for (const b of list.slice(i + 1)) {
        let w = 0, h = 0;
        for (const ra of a.rects) for (const rb of b.rects) {
          const v = cut(ra, rb);
          if (v && (v.right - v.left) * (v.bottom - v.top) > w * h) [w, h] = [v.right - v.left, v.bottom - v.top];
        }
        if (w) out.push('the text ' + quote(a.el) + ' lies on ' + quote(b.el) + ' by ' + px(w) + ' x ' + px(h));
      }
    });
    return out;
  };
  return { cut, px, quote, past, clipped, texts, textProblems };
}

// Every text of the flow as it is drawn, the program's and the cards': each
// stays inside its own place (the program's column, its card, the legend),
// lies on no other text, and a text that is cut keeps all of itself in its
// tooltip. Each ribbon ends at the middle of its card.
async function flowGeometry() {
  return page.eval(`(() => {
    const { px, quote, texts, textProblems } = (${geometry})();
    const out = [];
    const flow = document.querySelector('#report .flow');
    const legend = document.querySelector('#report .rp-flow .legend');
    if (!flow || !legend) return ['the report shows no flow'];
    const shown = texts([legend, flow], '.flow-card, .flow-prog, .legend');
    if (!shown.some((x) => x.place.classList.contains('flow-card'))) out.push('the flow shows no card');
    out.push(...textProblems(shown, (place) => place.classList.contains('flow-prog') ? 'the program column'
      : place.classList.contains('legend') ? 'the legend' : 'its card ' + quote(place)));
    const svg = flow.querySelector('.flow-ribbons');
    const s = svg.getBoundingClientRect();
    const ribs = [...svg.querySelectorAll('.rib')];
    [...flow.querySelectorAll('.flow-card')].forEach((card, i) => {
      const c = card.getBoundingClientRect();
      const rib = ribs[i];
      if (!rib) return out.push('no ribbon reaches the card ' + quote(card));
      const end = rib.getPointAtLength(rib.getTotalLength());
      const y = s.top + end.y;
      if (Math.abs(s.left + end.x - c.left) > 1 || Math.abs(y - (c.top + c.bottom) / 2) > 1 || y < s.top || y > s.bottom)
        out.push('the ribbon to ' + quote(card) + ' ends ' + px(y - (c.top + c.bottom) / 2) + ' from the middle of its card' + (y < s.top || y > s.bottom ? ', outside its picture' : ''));
    });
    return out;
  })()`);
}

// The entries of the archive the program packed, as drawn: each keeps one
// row (its name one line, whatever its length, its tooltip the whole name
// when the row cuts it), its texts inside the row and on no other text or
// its icon, its tag's words shown, the sizes and the tags each in a column
// the rows share, and the row with its size bar inside the panel. `tags`
// maps each tag to the words the language shows for it.
async function packedGeometry(tags) {
  return page.eval(`(() => {
    const { px, quote, past, clipped, texts, textProblems, cut } = (${geometry})();
    const tags = ${JSON.stringify(tags)};
    const out = [];
    const panel = document.querySelector('#report .rp-files');
    const rows = panel ? [...panel.querySelectorAll('.entry')] : [];
    if (!rows.length) return ['the report shows no packed entries'];
    const p = panel.getBoundingClientRect();
    const shown = texts([panel], '.entry');
    out.push(...textProblems(shown, (row) => 'its row ' + quote(row)));
    const cells = rows.map((row) => {
      const [name, size, tag] = shown.filter((x) => x.place === row);
      if (!name || !size) { out.push('the row ' + quote(row) + ' shows no name or no size'); return null; }
      const lines = new Set(name.laid.map((r) => Math.round(r.top))).size;
      if (lines > 1) out.push('the name ' + quote(name.el) + ' takes ' + lines + ' lines');
      const lh = parseFloat(getComputedStyle(name.el).lineHeight) || parseFloat(getComputedStyle(name.el).fontSize) * 1.3;
      if (row.getBoundingClientRect().height > 2 * lh) out.push('the row ' + quote(row) + ' is ' + px(row.getBoundingClientRect().height) + ' high');
      const want = tags[row.dataset.tag] || '';
      if ((tag ? tag.el.textContent.trim() : '') !== want) out.push('the row ' + quote(row) + ' is tagged "' + (tag ? tag.el.textContent : '') + '", not "' + want + '"');
      const icon = row.querySelector('svg');
      const ir = icon && icon.getBoundingClientRect();
      if (!ir || ir.width < 1) out.push('the row ' + quote(row) + ' shows no icon');
      else for (const x of [name, size, tag].filter(Boolean))
        if (x.rects.some((r) => cut(r, ir))) out.push('the text ' + quote(x.el) + ' lies on the icon of its row');
      // the row and everything drawn in it, its size bar too, as its
      // boxes clip them
      for (const el of [row, ...row.children]) {
        const by = past(clipped([el.getBoundingClientRect()], el.parentElement, panel), p);
        if (by > 0.5) out.push((el === row ? 'the row ' : 'the ' + (el.className.baseVal ?? el.className) + ' of the row ') + quote(row) + ' runs out of the panel by ' + px(by));
        const rr = row.getBoundingClientRect();
        const off = el === row ? 0 : past(clipped([el.getBoundingClientRect()], el.parentElement, row), rr);
        if (off > 0.5) out.push('the ' + (el.className.baseVal ?? el.className) + ' of the row ' + quote(row) + ' runs out of its row by ' + px(off));
      }
      return { size: size.el.getBoundingClientRect(), tag: tag && tag.el.getBoundingClientRect() };
    }).filter(Boolean);
    for (const [what, edge] of [['size', 'right'], ['tag', 'left']]) {
      const at = cells.map((c) => c[what]).filter(Boolean).map((r) => r[edge]);
      if (Math.max(...at) - Math.min(...at) > 1) out.push('the ' + what + 's of the rows stand in no one column: their ' + edge + ' edges spread over ' + px(Math.max(...at) - Math.min(...at)));
    }
    return out;
  })()`);
}

for (const lang of LANGS) {
  test(`a very long program name, address and packed file name stay in their boxes on the report in ${lang}, in the dark and the light look`, async () => {
    shotsOn = lang === 'en';
    lightToo = true;
    lightShots = true;
    const tag = `${lang}-longname`;
    const { default: cat } = await import(`../../cmd/qvl-app/frontend/js/i18n/${lang}.js`);
    const tags = { 'real-copy': cat['files.real'], bait: cat['files.bait'], 'named-like': cat['files.namedLike'] };
    const problems = await run(tag, async () => {
      await load(fixture({ lang, long: true }));
      await onScreen('caught');
      await click(`document.querySelector('#caught .caught-links .linkbtn')`, 'the full report');
      await onScreen('report');
      await page.until('document.querySelector("#report .flow-prog")', 'the flow');
      await page.eval('document.querySelector("#report .flow").scrollIntoView({ block: "center" })');
      await settle();
      const flow = async () => [...(await nameGeometry()), ...(await flowGeometry())];
      const out = await look(`${tag}-report`, await flow(), flow);
      await page.eval('document.querySelector("#report .rp-files").scrollIntoView({ block: "center" })');
      await settle();
      const packed = () => packedGeometry(tags);
      return [...out, ...(await look(`${tag}-packed`, await packed(), packed))];
    });
    assert.deepEqual(problems, []);
  });
}

// WebGL here is drawn on the CPU (SwiftShader): the page must see that and
// take the lighter tier, and on Home the bait labels the scene puts on the web
// must not lie on the status or the panels.
test('on a machine without a GPU the scene takes its lighter tier and its labels keep off the screen\'s words', async () => {
  shotsOn = true;
  lightToo = false;
  const problems = await run('scene', async () => {
    await load(fixture({ lang: 'en', webgl: true, alert: false }));
    await onScreen('home');
    await page.until('[...document.querySelectorAll("#tags .tag")].some((t) => t.checkVisibility())', 'the bait labels', 60000);
    const tier = await page.eval('document.documentElement.dataset.gfx');
    assert.equal(tier, 'light', 'the renderer is software');
    return look('en-scene-home');
  });
  assert.deepEqual(problems, []);
});

// Larger text turns the screens into one scrolling column instead of shrinking
// them: at 125 % the design width is below 1240 and nothing may overlap.
test('at a larger text size the screens stack in one column without overlaps', async () => {
  shotsOn = true;
  lightToo = false;
  const problems = await run('en-125', async () => {
    const f = fixture({ lang: 'en', alert: false });
    f.info.prefs.zoom = 125;
    await load(f);
    await onScreen('home');
    assert.ok(await page.eval('document.body.classList.contains("narrow")'), 'one column');
    const out = [...(await look('en-125-home'))];
    for (const name of ['history', 'settings']) {
      await railTo(name);
      out.push(...(await look(`en-125-${name}`)));
    }
    return out;
  });
  assert.deepEqual(problems, []);
});
