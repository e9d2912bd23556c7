// Safe building, the bridge's scrubbing and failure answers, the page's words
// for sizes and times, and the shared controls.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { installFakeDom, makeEvent } from './fakedom.mjs';

const doc = installFakeDom();
const { h, s, fill, bytes, ago, offset, span, count, baseName, clock } = await import('../js/dom.js');
const { bridge, visible, scrub, cutLong } = await import('../js/bridge.js');
const ui = await import('../js/ui.js');
const { useCatalog } = await import('../js/i18n.js');
const EN = (await import('../js/i18n/en.js')).default;

const flush = () => new Promise((r) => setImmediate(r));

test('text with markup stays text, and only listed attributes can be set', () => {
  const hostile = '<img src=x onerror=alert(1)>';
  const el = h('div.row#r1', { role: 'note', 'aria-label': hostile, data: { id: hostile, none: '' }, vars: { '--c': '#fff', nope: '' } }, hostile, [0, ['x', null, false, ''], h('b', 'bold')]);
  assert.equal(el.tagName, 'DIV');
  assert.equal(el.id, 'r1');
  assert.ok(el.classList.contains('row'));
  assert.equal(el.childNodes[0].nodeType, 3);
  assert.equal(el.childNodes[0].textContent, hostile);
  assert.equal(el.textContent, hostile + '0xbold');
  assert.equal(el.getAttribute('aria-label'), hostile);
  assert.equal(el.dataset.id, hostile);
  assert.equal(el.hasAttribute('data-none'), false);
  assert.equal(el.style.getPropertyValue('--c'), '#fff');
  assert.equal(h('span', 'just a child').textContent, 'just a child');
  assert.equal(h('button', { disabled: true, hidden: false }).getAttribute('disabled'), '');
  assert.equal(h('button', { hidden: false }).hasAttribute('hidden'), false);

  for (const bad of ['onclick', 'src', 'href', 'style-text', 'innerHTML', 'srcdoc', 'formaction']) {
    assert.throws(() => h('a', { [bad]: 'x' }), { message: `h(): attribute not allowed: ${bad}` });
  }
  for (const spec of ['div p', '<img>', 'div.a b', '#', '1div', 'di[v]']) {
    assert.throws(() => h(spec), { message: `h(): bad spec ${spec}` });
  }
  assert.throws(() => h(null), /h\(\): bad spec/);
  for (const bad of ['onload', 'OnClick', 'href', 'xlink:href', 'style', 'Style']) {
    assert.throws(() => s('svg', { [bad]: 'x' }), { message: `s(): attribute not allowed: ${bad}` });
  }
  const svg = s('svg', { viewBox: '0 0 24 24' }, s('path', { d: 'M0 0' }));
  assert.equal(svg.namespaceURI, 'http://www.w3.org/2000/svg');
  fill(el, 'new');
  assert.equal(el.textContent, 'new');
});

test('invisible characters are marked down to 40 levels', () => {
  assert.equal(visible('photo\u202Egpj.exe'), 'photo‹U+202E›gpj.exe');
  assert.equal(visible('a\tb\nc\rd\u200Be\uFEFF\u0000'), 'a\tb\nc‹U+000D›d‹U+200B›e‹U+FEFF›‹U+0000›');
  let deep = { s: '\u202E' };
  for (let i = 0; i < 40; i++) deep = { k: deep };
  // the innermost record is 40 levels below the answer: its text is still marked
  let out = scrub(deep);
  for (let i = 0; i < 40; i++) out = out.k;
  assert.equal(out.s, '‹U+202E›');
  // one level deeper, the record is kept as it is
  out = scrub({ k: deep });
  for (let i = 0; i < 41; i++) out = out.k;
  assert.equal(out.s, '\u202E');
  assert.deepEqual(scrub(['\u2066', 3, null, true]), ['‹U+2066›', 3, null, true]);
  assert.deepEqual(scrub({ '\u202E': 'x' }), { '\u202E': 'x' });
});

test('the bridge: fixed answers when the native side fails or is missing', async () => {
  delete globalThis.API;
  assert.deepEqual(await bridge.act('kill', 'a'), { ok: false, message: 'QVL is not connected (Act)' });
  await assert.rejects(bridge.snapshot(), { message: 'QVL is not connected (Snapshot)' });
  assert.equal(await bridge.copy('x'), false);
  assert.equal(await bridge.pending(), '');
  assert.deepEqual(await bridge.progress(), { running: false, events: [] });
  assert.deepEqual(await bridge.setPrefs('dark', 'fr', 125), { saved: false, lang: '' });
  assert.equal(await bridge.openElevated(), 'QVL is not connected (OpenElevated)');

  const calls = [];
  globalThis.API = {
    Act: async (...a) => (calls.push(a), undefined),
    Snapshot: async () => ({ protection: { headline: 'x\u202Ey' } }),
    Alert: async (id) => JSON.stringify({ id, title: '\u200B' }),
    SetPrefs: async (...a) => (calls.push(a), { saved: true }),
    Pending: async () => 42,
    Copy: () => {
      throw new Error('boom');
    },
    SetupLeft: async (l) => (calls.push(l), true),
  };
  assert.deepEqual(await bridge.act('kill'), { ok: false, message: 'QVL gave no answer.' });
  assert.deepEqual(calls.shift(), ['kill', '', '']);
  assert.equal((await bridge.snapshot()).protection.headline, 'x‹U+202E›y');
  assert.deepEqual(await bridge.alert('a-1'), { id: 'a-1', title: '‹U+200B›' });
  assert.deepEqual(await bridge.setPrefs('dark', 'fr', 'big'), { saved: true, lang: 'en' });
  assert.deepEqual(calls.shift(), ['dark', 'fr', 100]);
  assert.equal(await bridge.pending(), '');
  assert.equal(await bridge.copy('x'), false);
  assert.equal(await bridge.setupLeft('phone'), true);
  assert.deepEqual(calls.shift(), []);
  globalThis.API.Act = async () => ({ ok: true, message: 'done\u202E', details: { n: 1 }, extra: 'x' });
  assert.deepEqual(await bridge.act('kill', 'a', 'b'), { ok: true, message: 'done‹U+202E›', details: { n: 1 } });
  globalThis.API.Act = async () => {
    throw 'service down';
  };
  assert.deepEqual(await bridge.act('kill'), { ok: false, message: 'service down' });
  delete globalThis.API;
});

test('sizes, offsets, spans, counts and ago in English', () => {
  useCatalog('en', EN);
  const sizes = [[999, '999 bytes'], [1, '1 byte'], [0, '0 bytes'], [1000, '1 KB'], [1536, '1.5 KB'],
    [10.5 * 1024, '10.5 KB'], [10.04 * 1024, '10 KB'], [1023.9 * 1024, '1 MB'], [150 * 1024, '150 KB'], [3 * 1024 ** 4, '3 TB']];
  for (const [n, want] of sizes) assert.equal(bytes(n), want, String(n));
  const offsets = [[0, '0'], [994, '+0.99 s'], [995, '+1 s'], [120, '+0.12 s'], [-1800, '−1.8 s'], [180000, '+3 min'], [7200000, '+2 h']];
  for (const [n, want] of offsets) assert.equal(offset(n), want, String(n));
  assert.equal(span(1500), '1.5 s');
  assert.equal(span(12400), '12 s');
  assert.equal(span(1000, true), '1 second');
  assert.equal(span(120000, true), '2 minutes');
  assert.equal(count(50000), '0:50');
  assert.equal(count(727000), '12:07');
  assert.equal(count(3753000), '1:02:33');
  assert.equal(count(-5), '0:00');
  assert.equal(baseName('C:\\Users\\x\\evil.exe'), 'evil.exe');
  assert.equal(baseName('/opt/a/'), 'a');
  assert.equal(clock(new Date(2025, 0, 2, 3, 4, 5, 678), true), '03:04:05.6');
  const back = (s) => new Date(Date.now() - s * 1000);
  const agos = [[49, 'just now'], [59 * 60 + 50, '60 min ago'], [61, '1 min ago'], [36 * 3600, '2 days ago'],
    [29.4 * 86400, '29 days ago'], [20 * 3600, '20 h ago'], [86400, 'yesterday']];
  for (const [sec, want] of agos) assert.equal(ago(back(sec)), want, String(sec));
  assert.notEqual(ago(back(30 * 86400)), '30 days ago');
  assert.equal(ago(''), '');
  assert.equal(ago('not a date'), '');
});

test('toasts: at most three, the fourth pushes out the first', () => {
  const host = h('div#toasts');
  doc.body.appendChild(host);
  const made = ['a', 'b', 'c', 'd'].map((x) => ui.toast(x, x === 'd' ? 'bad' : 'ok'));
  assert.deepEqual(host.children.map((c) => c.textContent), ['b', 'c', 'd']);
  assert.equal(made[3].getAttribute('role'), 'alert');
  assert.equal(made[1].getAttribute('role'), 'status');
  assert.equal(ui.toast('', 'ok'), null);
  assert.equal(ui.toast([], 'ok'), null);
  host.remove();
});

test('a busy button refuses a second click and is enabled again', async () => {
  let runs = 0;
  let release;
  const b = ui.button('Go', { onClick: () => (runs++, new Promise((r) => (release = r))) });
  doc.body.appendChild(b);
  b.focus();
  b.click();
  b.dispatchEvent(makeEvent('click'));
  assert.equal(runs, 1);
  assert.equal(b.disabled, true);
  release();
  await flush();
  assert.equal(b.disabled, false);
  assert.equal(doc.activeElement, b);
  b.remove();
});

test('dialogs keep Tab inside and stop Escape there', async () => {
  doc.body.appendChild(h('div#overlay'));
  let pageSawKey = false;
  doc.addEventListener('keydown', () => (pageSawKey = true));
  const d = ui.dialog('Title', h('p', 'body'));
  const x = d.box.querySelector('button');
  assert.equal(doc.activeElement, x);
  const tab = makeEvent('keydown', { key: 'Tab' });
  doc.activeElement.dispatchEvent(tab);
  assert.ok(tab.defaultPrevented);
  assert.equal(doc.activeElement, x);
  pageSawKey = false;
  doc.activeElement.dispatchEvent(makeEvent('keydown', { key: 'Escape' }));
  assert.equal(pageSawKey, false);
  assert.equal(d.box.isConnected, false);

  // a confirm whose action fails stays open with the failure's words
  useCatalog('en', EN);
  let answer = { ok: false };
  const p = ui.confirmDialog('Sure?', 'Really.', { doIt: async () => answer });
  const [no, yes] = doc.querySelectorAll('.dbtns button');
  yes.click();
  await flush();
  const err = doc.querySelector('.derr');
  assert.equal(err.hidden, false);
  assert.equal(err.textContent, 'That didn’t work.');
  answer = { ok: false, message: 'already on' };
  yes.click();
  await flush();
  assert.equal(err.textContent, 'already on');
  assert.equal(no.disabled, false);
  answer = { ok: true, message: 'done' };
  yes.click();
  assert.deepEqual(await p, { ok: true, message: 'done' });
  assert.equal(doc.querySelector('.dialog'), null);
});

test('the knob settles on the nearest detent and ignores drags while it changes', async () => {
  assert.equal(ui.detentOf(61), 2);
  assert.equal(ui.detentOf(59), 1);
  assert.equal(ui.detentOf(-61), 0);
  let release;
  const asked = [];
  const k = ui.knob({ onChange: (id) => (asked.push(id), new Promise((r) => (release = r))) });
  const dial = k.el.querySelector('.kDial');
  k.set('balanced');
  const key = (name) => dial.dispatchEvent(makeEvent('keydown', { key: name }));
  key('End');
  assert.deepEqual(asked, ['strict']);
  dial.dispatchEvent(makeEvent('pointerdown', { button: 0, clientX: 0, clientY: 50 }));
  dial.dispatchEvent(makeEvent('pointerup', { clientX: 0, clientY: 50 }));
  assert.deepEqual(asked, ['strict']);
  release(false);
  await flush();
  assert.equal(k.el.dataset.level, 'balanced');
  k.set('custom-thing');
  assert.equal(k.el.dataset.level, 'custom');
  key('ArrowUp');
  assert.deepEqual(asked, ['strict', 'strict']);
  release(true);
  await flush();
  assert.equal(k.el.dataset.level, 'strict');
  assert.equal(dial.getAttribute('aria-valuetext'), 'Strict');
});

test('an action\'s words in another language keep the service\'s English words marked', () => {
  useCatalog('es', {});
  const w = ui.words({ ok: false, message: 'already on' }, 'Hecho.', 'No se pudo.');
  assert.equal(w[0], 'No se pudo.');
  assert.equal(w[2].getAttribute('lang'), 'en');
  assert.equal(w[2].textContent, '(already on)');
  assert.equal(ui.words({ ok: true, message: 'done' }, 'Hecho.', 'No.'), 'Hecho.');
  useCatalog('en', EN);
  assert.equal(ui.words({ ok: true, message: '' }, 'Done.', 'No.'), 'Done.');
  assert.equal(ui.words({ ok: false, message: 'it broke' }, 'Done.', 'No.'), 'it broke');
});

test('fields, switches and rows of choices', async () => {
  const f = ui.field('Topic', { value: ' abc ', secret: true, check: (v) => (v.length < 5 ? 'too short' : '') });
  assert.equal(f.input.getAttribute('type'), 'password');
  assert.equal(f.input.getAttribute('autocomplete'), 'new-password');
  assert.equal(f.value, 'abc');
  assert.equal(f.ok(), false);
  assert.equal(f.el.textContent.includes('too short'), true);
  f.input.dispatchEvent(makeEvent('input'));
  assert.equal(f.dirty, true);
  f.sync('stored');
  assert.equal(f.value, 'abc');

  let next = false;
  const sw = ui.toggle(false, 'Instant freeze', async () => next);
  doc.body.appendChild(sw);
  sw.click();
  await flush();
  assert.equal(sw.getAttribute('aria-checked'), 'false');
  next = true;
  sw.click();
  await flush();
  assert.equal(sw.getAttribute('aria-checked'), 'true');
  assert.equal(ui.toggle(true, 'x').disabled, true);

  const picked = [];
  const seg = ui.segmented('Theme', [{ id: 'system', label: 'System' }, { id: 'dark', label: 'Dark' }, { id: 'light', label: 'Light' }], 'dark', (id) => picked.push(id));
  assert.deepEqual(seg.buttons.map((b) => b.getAttribute('tabindex')), ['-1', '0', '-1']);
  seg.buttons[2].dispatchEvent(makeEvent('keydown', { key: 'ArrowRight' }));
  assert.equal(seg.value, 'system');
  assert.deepEqual(picked, ['system']);
  seg.set('nothing');
  assert.deepEqual(seg.buttons.map((b) => b.getAttribute('tabindex')), ['0', '-1', '-1']);
});

test('the theme: choice over system, painted colours follow, listeners survive a failing one', async () => {
  const theme = await import('../js/theme.js');
  const el = h('span');
  doc.body.appendChild(el);
  theme.paint(el, '--c', '#6EE7A0');
  const seen = [];
  theme.onTheme(() => {
    throw new Error('listener fails');
  });
  theme.onTheme((light) => seen.push(light));
  const warn = console.warn;
  console.warn = () => {};
  try {
    theme.setTheme('system', 'light');
    assert.equal(doc.documentElement.dataset.theme, 'light');
    assert.equal(el.style.getPropertyValue('--c'), '#23955a');
    assert.equal(theme.shade('#123456'), '#123456');
    theme.setTheme('dark');
    assert.equal(theme.isLight(), false);
    assert.equal(el.style.getPropertyValue('--c'), '#6EE7A0');
    theme.setTheme('blue', '');
    assert.equal(theme.themePref(), 'system');
  } finally {
    console.warn = warn;
  }
  assert.deepEqual(seen, [true, false]);
  el.remove();
});

test('a view text longer than a path is cut, and the cut is marked', () => {
  const name = 'W'.repeat(10000);
  const out = scrub({ program: { name }, lines: ['a\n' + 'b'.repeat(9000)], short: 'x'.repeat(1024) });
  assert.equal(out.program.name.length, 1024);
  assert.ok(out.program.name.endsWith('W…'));
  assert.equal(out.lines[0].length, 8000);
  assert.equal(out.short, 'x'.repeat(1024));
  const pair = 'x'.repeat(1022) + '\u{1F600}' + 'y';
  assert.equal(cutLong(pair), 'x'.repeat(1022) + '…', 'never half a character');
  assert.equal(scrub('\u202E' + 'z'.repeat(2000)).slice(0, 8), '‹U+202E›', 'marked after the cut');
});
