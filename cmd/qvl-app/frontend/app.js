// The page's entry module: asks the native side who it is, chooses the full or
// the locked mode, builds the frame, creates the screens and the scene, keeps
// every shown view fresh with a one-second loop and owns navigation. Screens
// reach the shell, the scene and the native side only through the context
// `app` handed to each of them.
import { bridge, win, visible } from './js/bridge.js';
import { h, fill, $, $$, clamp, sleep, date } from './js/dom.js';
import { toast, said, useArt } from './js/ui.js';
import { setOS } from './js/os.js';
import { setTheme, isLight, onTheme } from './js/theme.js';
import { t, tx, has, svcT, setLanguage, language } from './js/i18n.js';

window.__qvlStarted = true;

// ---- fixed tables

export const SCREENS = ['home', 'caught', 'report', 'history', 'baits', 'catalog', 'trusted', 'settings'];
// the screens that read a view of their own, and the bridge call that reads it
const LOADERS = { history: 'history', baits: 'baits', settings: 'settings', catalog: 'catalog', trusted: 'trusted' };
const TONES = { protected: 'ok', frozen: 'ice', isolated: 'ice', attention: 'warn', stopped: 'bad' };
export const ZOOMS = [100, 125, 150, 175, 200];
const RAIL_ICONS = { home: 'home', history: 'history', baits: 'hook', trusted: 'shield', settings: 'sliders' };
const MODULES = {
  home: ['./js/screens/home.js', 'createHome'],
  caught: ['./js/screens/caught.js', 'createCaught'],
  report: ['./js/screens/report.js', 'createReport'],
  history: ['./js/screens/history.js', 'createHistory'],
  baits: ['./js/screens/baits.js', 'createBaits'],
  settings: ['./js/screens/settings.js', 'createSettings'],
  catalog: ['./js/screens/catalog.js', 'createCatalog'],
  trusted: ['./js/screens/trusted.js', 'createTrusted'],
  welcome: ['./js/screens/welcome.js', 'createWelcome'],
  whatsnew: ['./js/screens/whatsnew.js', 'createWhatsNew'],
};
const COL = { green: '#6ee7a0', ice: '#a6dbff', red: '#ff5545', dim: '#8d978f' };

// ---- pure rules (tested under node)

export function toneOf(state) {
  return TONES[state] || 'warn';
}

// The window's scale: the page is drawn at 1440 by 900 and scaled to fit;
// larger text makes it one column instead of shrinking it.
export function fitScale(W, H, zoom) {
  if (!W || !H) return null;
  const z = clamp((Number(zoom) || 100) / 100, 1, 2);
  const k = clamp(Math.min(W / 1440, H / 900), 0.5, 1.35) * z;
  const w = W / k;
  const hh = H / k;
  return { k, w, h: hh, narrow: w < 1240 || hh < 760 };
}

// The text size after a key: "+"/"=" up, "-"/"_" down, "0" back to the first
// step; a stored size that is not a step counts as 100. Null for other keys.
export function nextZoom(current, key) {
  let i = ZOOMS.indexOf(Number(current));
  if (i < 0) i = 0;
  if (key === '+' || key === '=') return ZOOMS[Math.min(i + 1, ZOOMS.length - 1)];
  if (key === '-' || key === '_') return ZOOMS[Math.max(i - 1, 0)];
  if (key === '0') return ZOOMS[0];
  return null;
}

// What is left for the tour to ask after the person set some of it up.
export function keepLeft(old, left) {
  const keep = (old || []).filter((w) => (left || []).includes(w));
  return keep.length === 1 && keep[0] === 'updates' ? [] : keep;
}

// The first waiting row that was never shown and came after the start: a catch
// whose open request never reached the app.
export function lostCatch(waiting, presented, started) {
  for (const r of waiting || []) {
    if (!r || !r.id || presented.has(r.id)) continue;
    const d = date(r.time);
    if (d && d.getTime() > started) return r.id;
  }
  return '';
}

// ---- the page state

const S = {
  info: null,
  snap: null,
  screen: '',
  alert: null,
  alertId: '',
  testing: false,
  presented: new Set(),
  sceneCatch: '',
  holdHome: false,
  started: 0,
  welcomeOwed: false,
  newsOwed: false,
  prefs: { theme: 'system', lang: 'system', zoom: 100 },
  prefsSaved: true,
  phoneOn: false,
};

const screens = {};
let scene = null;
let gfx = { tier: 'none', still: false, mod: null };
let presenter = null;
let presentMod = null;
let iconsMod = null;
let tourLeft = [];
let newsItems = [];
let prefsKnown = false;
let ticks = 0;
let tickBusy = false;
let enterTimer = null;
const frameFns = [];

const errText = (e) => (typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e));

function callScreen(name, method, ...args) {
  const s = screens[name];
  if (!s || typeof s[method] !== 'function') return undefined;
  try {
    return s[method](...args);
  } catch (e) {
    console.warn(`${name}.${method}:`, e);
    return undefined;
  }
}

function sceneCall(method, ...args) {
  if (!scene || typeof scene[method] !== 'function') return undefined;
  try {
    return scene[method](...args);
  } catch (e) {
    console.warn(`scene.${method}:`, e);
    return undefined;
  }
}

// ---- frame pieces

function setNotice(text) {
  const n = $('#notice');
  if (!n) return;
  n.textContent = text || '';
  n.hidden = !text;
}

function announce(words) {
  const el = $('#announce');
  if (!el) return;
  el.textContent = '';
  setTimeout(() => fill(el, words), 60);
}

function translateFrame() {
  for (const el of $$('[data-i18n]')) el.textContent = t(el.dataset.i18n);
  for (const el of $$('[data-i18n-aria]')) el.setAttribute('aria-label', t(el.dataset.i18nAria));
  const words = $('#held .words');
  if (words) fill(words, tx('held.for', { time: h('b#heldT', '0:00') }));
}

// A rail word longer than its button (German's "Einstellungen") is set a
// little smaller and tighter instead of sticking out of the button.
function fitRail() {
  for (const s of $$('#rail button[data-nav] > span:last-child')) {
    s.classList.remove('long');
    if (s.scrollWidth > s.parentElement.clientWidth) s.classList.add('long');
  }
}

function fit() {
  const f = fitScale(window.innerWidth, window.innerHeight, S.prefs.zoom);
  if (!f) return;
  const frame = $('#window');
  document.body.classList.toggle('narrow', f.narrow);
  frame.style.width = `${f.w}px`;
  frame.style.height = `${f.h}px`;
  frame.style.transform = f.k === 1 ? '' : `scale(${f.k})`;
  document.documentElement.style.setProperty('--k', String(f.k));
  sceneCall('resize', f.w - 88, f.h - 44, f.k);
}

function applyZoom() {
  fit();
  sceneCall('invalidate');
}

function paint() {
  const lit = S.screen === 'caught' || S.screen === 'report' ? 'home' : S.screen === 'catalog' ? 'baits' : S.screen;
  const icy = document.body.classList.contains('icy');
  for (const b of $$('#rail button[data-nav]')) {
    const on = b.dataset.nav === lit;
    if (on) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
    const ico = $('.ico > *', b);
    if (ico && iconsMod && typeof iconsMod.setIcon === 'function') {
      iconsMod.setIcon(ico, { color: on ? (icy ? COL.ice : COL.green) : COL.dim });
    }
  }
  const p = S.snap && S.snap.protection;
  if (p) {
    const key = `state.${p.state}`;
    $('#tbState').textContent = has(key) ? t(key) : svcT(p.headline || '');
    document.body.dataset.tone = toneOf(p.state);
  }
}

function sceneWords() {
  const snap = S.snap || {};
  const frozen = Array.isArray(snap.frozen) ? snap.frozen : [];
  const baits = snap.baits || {};
  const el = $('#sceneSum');
  if (!el) return;
  el.textContent = t('a11y.scene', {
    n: Number(baits.total) || 0,
    healthy: Number(baits.healthy) || 0,
    frozen: frozen.length ? 'yes' : 'no',
    program: (frozen[0] && frozen[0].program) || t('scene.aProgram'),
  });
}

// ---- reading views

async function refresh() {
  let snap;
  try {
    snap = await bridge.snapshot();
  } catch (e) {
    setNotice(t('frame.cantRead', { why: errText(e) }));
    return false;
  }
  S.snap = snap;
  setNotice('');
  sceneCall('setBaits', (snap && snap.baits && snap.baits.tags) || []);
  sceneWords();
  if (!S.holdHome) {
    callScreen('home', 'update', snap, false);
    paint();
  }
  syncCatch();
  return true;
}

async function readAlert(id) {
  try {
    return await bridge.alert(id);
  } catch {
    return null;
  }
}

async function refreshAlert(id = S.alertId) {
  if (!id) return null;
  const a = await readAlert(id);
  if (!a || id !== S.alertId) return null;
  S.alert = a;
  callScreen('caught', 'update', a);
  callScreen('report', 'update', a);
  syncCatch();
  return a;
}

function notePhone(view) {
  const on = !!(view && view.phone && view.phone.on);
  if (on === S.phoneOn) return;
  S.phoneOn = on;
  if (tourLeft.includes('phone')) {
    callScreen('home', 'update', S.snap, true);
    callScreen('settings', 'tourChanged');
  }
}

async function reload(name, quiet = false) {
  const call = LOADERS[name];
  if (!call) return;
  try {
    const v = await bridge[call]();
    if (name === 'settings') notePhone(v);
    callScreen(name, 'update', v);
  } catch (e) {
    if (!quiet) toast(errText(e), 'bad');
    return;
  }
  if (!quiet) await refresh();
}

// ---- catches and the safe test (the presenter is its own module)

function present(id) {
  return presenter ? presenter.present(id) : undefined;
}
function syncCatch() {
  if (presenter) presenter.syncCatch();
}

function fallbackPresenter() {
  return {
    async present(id) {
      if (!id || S.presented.has(id)) return;
      S.presented.add(id);
      if (!S.testing) await go('caught', { id });
    },
    syncCatch() {},
    async runTest() {},
    phoneToast() {},
  };
}

// ---- navigation

// Entrances play only while a screen carries the entering mark; the marks go
// 4.2 s after the last entrance, so that parts redrawn later do not replay it.
function markEntering(section) {
  section.classList.add('enter');
  clearTimeout(enterTimer);
  enterTimer = setTimeout(() => {
    for (const s of $$('.screen.enter')) s.classList.remove('enter');
  }, 4200);
}

function playEntrance(section) {
  section.classList.remove('enter');
  void section.offsetWidth; // restart the animations
  markEntering(section);
}

function focusHeading(section) {
  const head = $('h1, h2', section);
  if (!head) return;
  if (!head.hasAttribute('tabindex')) head.setAttribute('tabindex', '-1');
  try {
    head.focus({ preventScroll: true });
  } catch {
    head.focus();
  }
}

function openOwed() {
  if (S.screen === 'caught' || S.screen === 'report') return;
  if (S.snap && Array.isArray(S.snap.waiting) && S.snap.waiting.length) return;
  if (S.welcomeOwed) openWelcome();
  else if (S.newsOwed) {
    S.newsOwed = false;
    showNews();
  }
}

async function go(name, p = {}) {
  if (!SCREENS.includes(name)) name = 'home';
  if (name === 'caught' || name === 'report') {
    const id = p.id || S.alertId;
    if (!id) name = 'home';
    else if (id !== S.alertId || !S.alert) {
      callScreen('caught', 'reset');
      callScreen('report', 'reset');
      S.alertId = id;
      S.alert = null;
      const a = await readAlert(id);
      if (S.alertId !== id) return; // another alert was asked for meanwhile
      if (!a) {
        toast(t('frame.cantOpenAlert'), 'bad');
        S.alertId = '';
        if (S.screen && S.screen !== 'caught' && S.screen !== 'report') return;
        name = 'home';
      } else {
        S.alert = a;
        callScreen('caught', 'update', a);
        callScreen('report', 'update', a);
      }
    }
  }
  const fresh = S.screen !== name;
  S.screen = name;
  document.body.dataset.screen = name;
  let section = null;
  for (const sec of $$('#stage section.screen')) {
    const on = sec.id === name;
    sec.classList.toggle('on', on);
    sec.toggleAttribute('inert', !on);
    if (on) {
      section = sec;
      sec.classList.toggle('hold', !!p.hold);
    } else {
      sec.classList.remove('hold');
    }
  }
  if (section && (fresh || p.replay) && !p.hold) playEntrance(section);
  if ((S.welcomeOwed || S.newsOwed) && name !== 'caught' && name !== 'report') {
    const waiting = S.snap && Array.isArray(S.snap.waiting) ? S.snap.waiting.length : 0;
    if (!waiting) setTimeout(openOwed, 900);
  }
  if (!p.keepScene) syncCatch();
  sceneCall('go', name, { d: p.d });
  if (name === 'report') callScreen('report', 'enterScreen');
  if (name === 'baits' && p.bait) callScreen('baits', 'select', p.bait);
  if (name === 'settings' && p.tab) callScreen('settings', 'tab', p.tab);
  paint();
  if (section && fresh && !p.quiet && !p.hold) focusHeading(section);
  const reads = [];
  if (LOADERS[name] && (name !== 'catalog' || fresh)) reads.push(reload(name, true));
  if (name === 'home' || name === 'baits') reads.push(refresh());
  await Promise.all(reads);
}

function reveal(name) {
  const section = $(`#${name}`);
  if (!section || !section.classList.contains('hold')) return;
  section.classList.remove('hold');
  playEntrance(section);
  const now = document.activeElement;
  if (S.screen === name && (!now || now === document.body)) focusHeading(section);
}

function replay(name, selector) {
  const section = $(`#${name}`);
  if (!section) return;
  if (!selector) {
    playEntrance(section);
    return;
  }
  for (const el of $$(selector, section)) {
    for (const part of [el, ...$$('[data-a]', el)]) {
      const a = part.dataset.a;
      if (!a) continue;
      delete part.dataset.a;
      void part.offsetWidth;
      part.dataset.a = a;
    }
  }
  markEntering(section);
}

// ---- actions

function watchProgress(callback) {
  let stopped = false;
  let last = -1;
  let timer = null;
  const poll = async () => {
    if (stopped) return;
    const p = await bridge.progress();
    if (stopped) return;
    const events = p && Array.isArray(p.events) ? p.events : [];
    if (events.length !== last) {
      last = events.length;
      try {
        callback(events);
      } catch (e) {
        console.warn('progress:', e);
      }
    }
    timer = setTimeout(poll, 300);
  };
  poll();
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}

async function setPreset(id) {
  const r = await bridge.act('preset', '', id);
  said(r, t('preset.changed'), t('preset.cantChange'));
  await refresh();
  if (S.screen === 'settings') await reload('settings', true);
  return r.ok;
}

async function answer(alert, kind) {
  const a = alert || {};
  const arg = kind === 'trust' && !a.trustForGood ? 'once' : '';
  const r = await bridge.act(kind, a.id || '', arg);
  if (r.ok && scene) {
    sceneCall('melt');
    S.sceneCatch = '';
  }
  await refreshAlert(a.id);
  await refresh();
  return r;
}

function goodbye(message) {
  const bye = $('#bye');
  fill(bye, h('div.card', { role: 'alert' }, h('div.logo-big'), h('h1', t('bye.title')), h('p', message), h('p.fine', t('bye.closes'))));
  bye.hidden = false;
  document.body.classList.add('gone');
}

function openWelcome() {
  S.welcomeOwed = false;
  callScreen('welcome', 'show');
}

function showNews() {
  if (S.testing || callScreen('welcome', 'open')) return;
  if (!newsItems.length) return;
  if (callScreen('whatsnew', 'show', newsItems)) newsItems = [];
}

async function setPrefs(change) {
  const next = { ...S.prefs, ...(change || {}) };
  const r = await bridge.setPrefs(next.theme, next.lang, next.zoom);
  S.prefs = next;
  S.prefsSaved = r.saved;
  setTheme(next.theme);
  applyZoom();
  if (change && 'lang' in change && r.lang && r.lang !== language()) {
    try {
      sessionStorage.setItem('qvl.back', 'settings:display');
    } catch {
      // no session storage: the reload opens on Home
    }
    location.reload();
    return r;
  }
  callScreen('settings', 'prefsChanged');
  return r;
}

// The tour tells the service what is still left to set up; an empty list is
// an answer too (everything was set up or declined), and is sent like any
// other so that "Finish setting up" goes away.
async function setupLeft(left) {
  if (!Array.isArray(left)) return;
  await bridge.setupLeft(left);
  tourLeft = keepLeft(tourLeft, left);
  callScreen('home', 'update', S.snap, true);
  callScreen('settings', 'tourChanged');
}

// ---- the context every screen gets

export const app = {
  bridge,
  go,
  openAlert: (id) => go('caught', { id }),
  runTest: () => (presenter ? presenter.runTest() : undefined),
  setPreset,
  answer,
  reload,
  refresh,
  refreshAlert,
  watchProgress,
  replay,
  goodbye,
  openWelcome,
  setPrefs,
  setupLeft,
  phoneToast: (details) => (presenter ? presenter.phoneToast(details) : undefined),
  sceneGo: (name) => sceneCall('go', name || S.screen, { force: true }),
  onFrame: (f) => {
    if (typeof f === 'function') frameFns.push(f);
  },
  setScroll: (y) => sceneCall('setScroll', y),
  selectBait: (id) => sceneCall('select', id),
  get prefs() {
    return { ...S.prefs };
  },
  get prefsSaved() {
    return S.prefsSaved;
  },
  get tourLeft() {
    return [...tourLeft];
  },
  get phoneOn() {
    return S.phoneOn;
  },
  get hasScene() {
    return !!scene;
  },
  get sceneTime() {
    if (!scene) return 0;
    return typeof scene.time === 'function' ? Number(scene.time()) || 0 : Number(scene.time) || 0;
  },
  get currentAlert() {
    return S.alert;
  },
};

// ---- start

async function importOr(path) {
  try {
    return await import(path);
  } catch (e) {
    console.warn(`could not load ${path}:`, e);
    return null;
  }
}

async function loadGfx(softwareGL) {
  const m = await importOr('./js/gfx.js');
  if (m && typeof m.detect === 'function') {
    m.detect();
    if (softwareGL && typeof m.softwareGL === 'function') m.softwareGL();
    return { mod: m, tier: m.gfx.tier, still: m.gfx.still };
  }
  const root = document.documentElement;
  let still = false;
  try {
    still = !!window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  } catch {
    still = false;
  }
  root.dataset.gfx = 'none';
  if (still) root.dataset.still = '';
  return { mod: null, tier: 'none', still };
}

function noScene() {
  scene = null;
  gfx.tier = 'none';
  if (gfx.mod && typeof gfx.mod.noScene === 'function') gfx.mod.noScene();
  else document.documentElement.dataset.gfx = 'none';
  $('#gl').hidden = true;
}

function onTagClick(id) {
  if (S.screen !== 'baits') go('baits', { bait: id });
  else callScreen('baits', 'select', id);
}

// A bait label the scene projects onto a block of the screen (Home's status
// words, a panel) is hidden while it would lie under or over it: the words
// stay readable and the label comes back when the camera moves it clear.
function keepTagsClear() {
  const tags = $$('#tags .tag');
  const sec = S.screen ? $(`#${S.screen}`) : null;
  if (!tags.length) return;
  const blocks = sec ? [...sec.children].filter((el) => el.offsetParent !== null).map((el) => el.getBoundingClientRect()) : [];
  for (const tag of tags) {
    const r = tag.getBoundingClientRect();
    const hit = blocks.some((b) => r.left < b.right && r.right > b.left && r.top < b.bottom && r.bottom > b.top);
    tag.classList.toggle('covered', hit);
  }
}

async function makeScene(info) {
  const m = await importOr('./js/scene.js');
  if (!m || typeof m.createScene !== 'function') throw new Error('no scene module');
  if (iconsMod && typeof iconsMod.icon3 === 'function') {
    fill($('#held .ico'), iconsMod.icon3('snow', COL.ice));
    fill($('#intruder .ico'), iconsMod.icon3('virus', COL.red));
    fill($('#loneTag .tile'), iconsMod.icon3('hook', COL.ice));
  }
  scene = m.createScene({
    canvas: $('#gl'),
    tier: gfx.tier,
    still: gfx.still,
    tags: $('#tags'),
    intruder: $('#intruder'),
    held: $('#held'),
    flash: $('#flash'),
    lone: $('#loneTag'),
    onTag: onTagClick,
  });
  sceneCall('onFrame', (time) => {
    try {
      keepTagsClear();
    } catch (e) {
      console.warn('tags:', e);
    }
    for (const f of frameFns) {
      try {
        f(time);
      } catch (e) {
        console.warn('frame:', e);
      }
    }
  });
  sceneCall('setTheme', isLight());
  onTheme((light) => sceneCall('setTheme', light));
  if (info.selftest || info.probe) sceneCall('setKeepAwake', true);
  fit();
}

async function fullStart(info) {
  const [mods, pm, icons] = await Promise.all([
    Promise.all(Object.entries(MODULES).map(async ([name, [path, factory]]) => [name, factory, await importOr(path)])),
    importOr('./js/screens/present.js'),
    importOr('./js/icons.js'),
  ]);
  iconsMod = icons;
  if (icons) useArt(icons);
  presentMod = pm;

  if (gfx.tier !== 'none') {
    try {
      await makeScene(info);
    } catch (e) {
      console.warn('no scene:', e);
      noScene();
    }
  } else {
    noScene();
  }

  for (const b of $$('#rail button[data-nav]')) {
    if (iconsMod && typeof iconsMod.icon3 === 'function') fill($('.ico', b), iconsMod.icon3(RAIL_ICONS[b.dataset.nav], COL.dim));
    b.addEventListener('click', () => go(b.dataset.nav));
  }

  for (const [name, factory, mod] of mods) {
    if (!mod || typeof mod[factory] !== 'function') continue;
    try {
      screens[name] = mod[factory](app);
    } catch (e) {
      console.warn(`${name} could not be made:`, e);
    }
  }
  try {
    presenter = pm.createPresenter(S, app, {
      scene: () => scene,
      reducedMotion: () => gfx.still,
      announce,
      home: () => screens.home,
      settings: () => screens.settings,
    });
  } catch (e) {
    if (pm) console.warn('no catch presentation:', e);
    presenter = fallbackPresenter();
  }

  await refresh();
  S.started = Date.now() - 5000;

  const waiting = (S.snap && Array.isArray(S.snap.waiting) ? S.snap.waiting : []).filter((r) => r && r.id);
  const startId = info.alert || (waiting[0] && waiting[0].id) || '';
  let a = null;
  if (startId) {
    S.alertId = startId;
    a = await readAlert(startId);
  }
  let onAlert = false;
  if (a) {
    onAlert = true;
    S.alert = a;
    S.presented.add(a.id || startId);
    for (const r of waiting) S.presented.add(r.id);
    callScreen('caught', 'update', a);
    callScreen('report', 'update', a);
    if (a.frozenNow && pm && typeof pm.catchSentence === 'function') announce(pm.catchSentence(a));
    if (a.frozenNow && scene && !gfx.still && pm && typeof pm.catchInfo === 'function') {
      await go('caught', { id: S.alertId, hold: true, keepScene: true });
      const ci = pm.catchInfo(a);
      S.sceneCatch = S.alertId;
      sceneCall('clearCatch');
      const played = sceneCall('playCatch', ci, { crawl: 1.1, from: 0.7 });
      const frozen = Promise.resolve(played).then(() => sceneCall('whenFrozen'));
      Promise.race([frozen, sleep(7000)]).then(
        () => reveal('caught'),
        () => reveal('caught'),
      );
    } else {
      await go('caught', { id: S.alertId });
    }
  } else {
    S.alertId = '';
    S.alert = null;
    for (const r of waiting) S.presented.add(r.id);
    let back = '';
    try {
      back = sessionStorage.getItem('qvl.back') || '';
      sessionStorage.removeItem('qvl.back');
    } catch {
      back = '';
    }
    if (back === 'settings:display') {
      info = { ...info, welcome: false };
      await go('settings', { tab: 'display' });
    } else {
      await go('home');
    }
  }

  setInterval(tick, 1000);
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) return;
    ticks = 4;
    tick();
  });

  if (tourLeft.includes('phone')) bridge.settings().then(notePhone, () => {});

  if (info.welcome) {
    if (onAlert) S.welcomeOwed = true;
    else openWelcome();
  } else if (newsItems.length) {
    if (onAlert) S.newsOwed = true;
    else setTimeout(showNews, 700);
  }
}

async function tick() {
  if (document.hidden || tickBusy) return;
  tickBusy = true;
  ticks++;
  try {
    if (ticks % 2 === 0) {
      const id = await bridge.pending();
      if (id) await present(id);
    }
    if (ticks % 5 === 0 && !S.testing) {
      await refresh();
      const lost = lostCatch(S.snap && S.snap.waiting, S.presented, S.started);
      if (lost) await present(lost);
    }
    if ((S.screen === 'caught' || S.screen === 'report') && S.alertId) {
      const a = S.alert || {};
      const every = a.frozenNow || (a.report && a.report.pending) ? 3 : 10;
      if (ticks % every === 0) await refreshAlert(S.alertId);
    } else if (LOADERS[S.screen] && S.screen !== 'catalog' && ticks % 12 === 0) {
      await reload(S.screen, true);
    }
  } catch (e) {
    console.warn('tick:', e);
  } finally {
    tickBusy = false;
  }
}

async function lockedStart(info) {
  const m = await importOr('./js/screens/locked.js');
  const locked = m && typeof m.createLocked === 'function' ? m.createLocked(app) : null;
  const alertId = info.alert || '';
  const draw = (v) => {
    if (!locked) return;
    try {
      locked.update(v, alertId);
    } catch (e) {
      console.warn('locked:', e);
    }
  };
  draw(null);
  // Why the service can't be reached is said at once, not only after Open QVL
  // was pressed; Info is not scrubbed like the views, so it is marked here.
  if (locked && info.service && typeof locked.say === 'function') locked.say(visible(String(info.service)));
  const read = async () => {
    try {
      const v = await bridge.locked();
      draw(v);
      $('#tbState').textContent = t('frame.locked');
    } catch {
      draw(null);
    }
  };
  await read();
  setInterval(() => {
    if (!document.hidden) read();
  }, 5000);
}

function onKey(e) {
  if (!prefsKnown || !(e.ctrlKey || e.metaKey) || e.altKey) return;
  const mode = document.body.dataset.mode;
  if (mode !== 'full' && mode !== 'locked') return;
  const next = nextZoom(S.prefs.zoom, e.key);
  if (next === null) return;
  e.preventDefault();
  if (next !== S.prefs.zoom) setPrefs({ zoom: next });
}

async function start() {
  try {
    fit();
    window.addEventListener('resize', fit);
    for (const ev of ['dragover', 'drop']) document.addEventListener(ev, (e) => e.preventDefault());
    window.addEventListener('keydown', onKey);
    $('#wMin').addEventListener('click', () => win.minimise());
    $('#wMax').addEventListener('click', () => win.toggleMax());
    $('#wClose').addEventListener('click', () => win.quit());

    const info = (await bridge.info()) || {};
    S.info = info;
    setOS(info.os);
    const p = info.prefs || {};
    S.prefs = { theme: p.theme || 'system', lang: p.lang || 'system', zoom: Number(p.zoom) || 100 };
    prefsKnown = true;
    setTheme(S.prefs.theme, info.systemTheme || '');
    applyZoom();
    tourLeft = Array.isArray(info.tour) ? info.tour.map(String) : [];
    newsItems = Array.isArray(info.whatsNew) ? info.whatsNew : [];

    await setLanguage(info.lang || 'en');
    translateFrame();

    gfx = await loadGfx(!!info.softwareGL);
    const full = info.mode === 'full';
    document.body.dataset.mode = full ? 'full' : 'locked';
    fitRail();
    if (document.fonts && document.fonts.ready) document.fonts.ready.then(fitRail, () => {});
    $('#ver').textContent = info.version || '';
    if (full) await fullStart(info);
    else await lockedStart(info);

    if (info.selftest || info.probe) {
      const m = await import('./js/selftest.js');
      if (typeof m.diagnostics === 'function') await m.diagnostics(info, scene);
      if (info.selftest && typeof m.selftest === 'function') await m.selftest(info, scene);
    }
  } catch (err) {
    const why = errText(err);
    window.__qvlErrors?.push(`start: ${(err && err.stack) || why}`);
    setNotice(t('frame.cantStart', { why }));
    if (document.body.dataset.mode === 'loading') document.body.dataset.mode = 'failed';
    bridge.selftestDone(JSON.stringify({ error: String((err && err.stack) || why) })).catch(() => {});
  }
}

if (globalThis.document && document.getElementById('window')) start();
