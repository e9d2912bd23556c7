// Home, Caught, the catch presentation and History, drawn from views into a
// fake document: which sentence, which buttons, and that hostile program
// names stay text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScreens, fakeApp, text, tick } from './screens-a-env.mjs';

const S = await loadScreens();
const HOSTILE = '<img src=x onerror=alert(1)>\u202Egpj.exe';

function snap(over = {}) {
  return {
    protection: { state: 'protected', headline: 'Protected', problems: [] },
    baits: { total: 5, healthy: 5, tags: [] },
    quietDays: 3,
    preset: { id: 'balanced', name: 'Balanced', says: '' },
    traps: {
      baits: 5, instant: true, recorder: true,
      clipboard: { supported: false, on: false }, miners: { supported: false, on: false },
      virozurav: { supported: true, on: true, filtering: true, blockedToday: 0, byCategory: [] },
    },
    update: { available: false },
    waiting: [],
    recentQuiet: [],
    absent: ['touchChart'],
    ...over,
  };
}

const row = (id, over = {}) => ({ id, time: new Date().toISOString(), outcome: 'frozen', icon: 'stealer', program: 'thief' + id, category: 'stealer', tier: 'critical', bait: 'Chrome passwords', access: 'read', ...over });

test('home: the traps shown on a machine without the clipboard bait and miner trap', () => {
  assert.deepEqual(S.home.pills(snap()).map((p) => p.id), ['baits', 'instant', 'recorder']);
  const both = snap({ traps: { ...snap().traps, clipboard: { supported: true, on: false }, miners: { supported: true, on: true } } });
  assert.deepEqual(S.home.pills(both).map((p) => p.id), ['baits', 'clipboard', 'miners']);
});

test('home: waiting alerts show two and the rest as a count; capsule and setup note hide', () => {
  const app = fakeApp({ tourLeft: ['phone'] });
  const home = S.home.createHome(app);
  home.update(snap({ waiting: [row('a'), row('b', { outcome: 'alerted' }), row('c')] }));
  const tiles = home.el.querySelectorAll('.wait-tile');
  assert.equal(tiles.length, 2);
  assert.match(text(tiles[0]), /Held in ice, waiting for your answer\./);
  assert.match(text(tiles[1]), /Stealer\. Opened the Chrome passwords bait\./);
  assert.match(text(home.el), /and 1 more in History/);
  assert.equal(home.el.querySelector('.capsule'), null);
  assert.equal(home.el.querySelector('.setup'), null);
  tiles[0].querySelector('button').click();
  assert.deepEqual(app.calls.find((c) => c[0] === 'openAlert'), ['openAlert', 'a']);
});

test('home: what setup left is one sentence, joined the language way, with the plural verb', () => {
  const s = snap();
  s.traps.virozurav = { supported: true, on: false };
  const app = fakeApp({ tourLeft: ['phone', 'virozurav'] });
  const home = S.home.createHome(app);
  home.update(s);
  const note = home.el.querySelector('.setup');
  assert.match(text(note), /Finish setting up Phone alerts and VirOzurav are still off\./);
  note.querySelector('button').click();
  assert.ok(app.calls.some((c) => c[0] === 'openWelcome'));
  assert.deepEqual(S.home.setupItems(s, ['virozurav'], false), { items: ['setup.virozurav'], singular: true });
  assert.equal(S.home.setupItems(s, ['phone'], true), null);
});

test('home: quiet days, the last catch today, and nothing for a day without any catch', () => {
  const app = fakeApp();
  const cases = [[{ quietDays: 3 }, /Quiet for 3 days\./], [{ quietDays: 0, lastCatch: new Date().toISOString() }, /Last catch: today\./]];
  for (const [over, re] of cases) {
    const home = S.home.createHome(app);
    home.update(snap(over));
    assert.match(text(home.el.querySelector('.home-line')), re);
  }
  const home = S.home.createHome(app);
  home.update(snap({ quietDays: 0 }));
  assert.equal(text(home.el.querySelector('.home-line')), '5 baits armed.');
});

test('home: a hostile program name stays text and a same snapshot is not drawn again', () => {
  const home = S.home.createHome(fakeApp());
  const s = snap({ waiting: [row('x', { program: HOSTILE })] });
  home.update(s);
  assert.ok(text(home.el).includes(HOSTILE));
  assert.equal(home.el.querySelectorAll('img').length, 0);
  const first = home.el.firstChild;
  home.update({ ...s, now: 'later' });
  assert.equal(home.el.firstChild, first);
  home.update(s, true);
  assert.notEqual(home.el.firstChild, first);
});

const alert = (over = {}) => ({
  id: 'A-1', time: new Date().toISOString(), outcome: 'frozen', status: 'open', category: 'stealer', frozenNow: true,
  program: { name: 'grabber', signed: false }, baits: [{ id: 'b1', label: 'Chrome passwords', access: 'read' }],
  did: [], buttons: ['kill', 'resume', 'trust'], trustForGood: false, ...over,
});

test('caught: the first sentence never says "bait" twice', () => {
  const { didKey, baitMoment } = S.caught;
  assert.equal(didKey(alert()).key, 'did.read');
  assert.equal(didKey(alert({ baits: [{ label: 'Wallet Bait', access: 'read' }] })).key, 'did.readNamed');
  assert.equal(didKey(alert({ baits: [{ label: 'x', access: 'delete' }] })).key, 'did.delete');
  assert.equal(didKey(alert({ baits: [{ label: 'x', access: 'open' }] })).key, 'did.touch');
  assert.equal(didKey(alert({ baits: [] })).key, 'did.none');
  assert.equal(baitMoment(alert({ baits: [{ label: 'SSH key bait', access: 'write' }] })), 'Changed the SSH key bait');
  assert.equal(baitMoment(alert({ baits: [] })), 'Opened the bait');
});

test('caught: headings by the alert, first match wins', () => {
  const cases = [
    [{ keptRunning: true, cutOff: true }, 'head.cutOff', 'ice'],
    [{}, 'head.frozen', 'ice'],
    [{ frozenNow: false, test: true }, 'head.test', 'ok'],
    [{ frozenNow: false, outcome: 'killed' }, 'head.killed', 'ink'],
    [{ frozenNow: false, outcome: 'alerted' }, 'head.caught', 'warn'],
    [{ frozenNow: false, outcome: 'whatever' }, 'head.caught', 'ink'],
  ];
  for (const [over, key, tone] of cases) assert.deepEqual(S.caught.headWord(alert(over)), { key, tone }, key);
});

test('caught: no buttons show the outcome chip and Back to Home, and no fine print', () => {
  const app = fakeApp();
  const c = S.caught.createCaught(app);
  c.update(alert({ frozenNow: false, outcome: 'killed', status: 'resolved', buttons: [] }));
  assert.equal(c.el.querySelectorAll('.answers').length, 0);
  assert.equal(text(c.el.querySelector('.chip')), 'Killed');
  assert.match(text(c.el.querySelector('.caught-links')), /See the full report.*Back to Home/);
  assert.equal(c.el.querySelector('.fine'), null);
});

test('caught: fine print by what is offered, and an answer runs once at a time', async () => {
  assert.equal(S.caught.finePrint(alert({ buttons: ['kill', 'trust'], trustForGood: true })), 'caught.fineTrustForGood');
  assert.equal(S.caught.finePrint(alert({ buttons: ['kill', 'trust'] })), 'caught.fineTrustOnce');
  assert.equal(S.caught.finePrint(alert({ trustForGood: true })), 'caught.fineForGood');
  let release;
  const app = fakeApp({ answer: (a, kind) => { app.calls.push(['answer', kind]); return new Promise((r) => { release = r; }); } });
  const c = S.caught.createCaught(app);
  c.update(alert());
  const [kill, resume] = c.el.querySelectorAll('.answers button');
  kill.click();
  resume.click();
  await tick();
  assert.deepEqual(app.calls.filter((x) => x[0] === 'answer'), [['answer', 'kill']]);
  assert.match(text(c.el.querySelector('.caught-result')), /Saving the evidence, then killing it/);
  release({ ok: true, message: '' });
  await tick();
  assert.match(text(c.el.querySelector('.caught-result')), /Killed\./);
});

test('caught: the moment strip picks the bad reads, then the bait, and counts the rest', () => {
  const reads = [1, 2, 3, 4, 5].map((k) => ({ kind: 'read', offsetMs: -k * 100, bad: k === 2 || k === 4, label: 'r' + k }));
  const a = alert({ report: { pending: false, timeline: [{ kind: 'start', offsetMs: -900 }, ...reads, { kind: 'bait', offsetMs: 0, bait: 'Chrome passwords' }, { kind: 'frozen', offsetMs: 40, what: 'frozen' }] } });
  const m = S.caught.stripModel(a);
  assert.deepEqual(m.moments.map((x) => x.ev.label || x.ev.kind), ['r4', 'r2', 'bait']);
  assert.equal(m.more, 3);
  assert.equal(m.split, 68);
  assert.deepEqual(m.moments.map((x) => x.left), [6, 26, 46]);
  // each keeps to its share: none reaches the next, the last none the freeze
  m.moments.forEach((x, i) => assert.ok(x.left + x.width < (m.moments[i + 1]?.left ?? m.split), `moment ${i}`));
  assert.ok(m.split + m.freezeWidth <= 98);
  assert.equal(m.free.key, 'strip.ranFree');
});

test('caught: a frozen alert without a latency or freeze event gets a made freeze without a time', () => {
  const m = S.caught.stripModel(alert({ latencyMs: 0 }));
  assert.equal(m.freeze.made, true);
  assert.equal(m.freeze.noTime, true);
  assert.equal(m.free, null);
  const c = S.caught.createCaught(fakeApp());
  c.update(alert({ latencyMs: 0 }));
  assert.equal(text(c.el.querySelector('.moment.frozen .off')), '');
  assert.doesNotMatch(text(c.el), /Stopped after/);
});

test('caught: the verdict shows the summary line only while both fit under 210 characters', () => {
  const r = (h, last) => alert({ report: { pending: false, tone: 'bad', headline: h, summary: ['first', last] } });
  assert.equal(S.caught.verdict(r('Short.', 'Last line.'), true).line, 'Last line.');
  assert.equal(S.caught.verdict(r('x'.repeat(150), 'y'.repeat(60)), true).line, '');
  assert.equal(S.caught.verdict(alert({ report: { pending: true } }), true).tone, 'wait');
  assert.equal(S.caught.verdict(alert({ summary: 'It did a thing' }), true).line, 'It did a thing.');
  assert.equal(S.caught.verdict(alert(), true), null);
});

test('caught: hostile program names and signers stay text', () => {
  const c = S.caught.createCaught(fakeApp());
  c.update(alert({ program: { name: HOSTILE, signed: true, signer: 'Evil <b>Corp</b>.' } }));
  assert.ok(text(c.el).includes(HOSTILE + ' opened your Chrome passwords bait.'));
  assert.ok(text(c.el).includes('Signed by Evil <b>Corp</b>.'));
  assert.ok(!text(c.el).includes('Corp</b>..'));
  assert.equal(c.el.querySelectorAll('img').length + c.el.querySelectorAll('b b').length, 0);
});

test('present: a catch is presented once, and without a scene goes straight to Caught', async () => {
  const said = [];
  const app = fakeApp();
  app.bridge.alert = async (id) => alert({ id });
  const st = { presented: new Set(['old']), testing: false, screen: 'home', snap: null };
  const p = S.present.createPresenter(st, app, { scene: () => null, announce: (w) => said.push(w) });
  await p.present('old');
  await p.present('A-9');
  await p.present('A-9');
  assert.deepEqual(app.calls.filter((c) => c[0] === 'go'), [['go', 'caught', { id: 'A-9', d: 1.7 }]]);
  assert.deepEqual(said, ['QVL caught grabber and froze it. It is waiting for your answer.']);
  st.testing = true;
  await p.present('A-10');
  assert.ok(st.presented.has('A-10'));
  assert.equal(app.calls.filter((c) => c[0] === 'go').length, 1);
});

test('present: the safe test runs once and goes to its alert', async () => {
  let finish;
  const app = fakeApp();
  app.bridge.act = (kind) => { app.bridge.acts.push(kind); return new Promise((r) => { finish = r; }); };
  app.bridge.alert = async (id) => alert({ id, test: true });
  const st = { presented: new Set(), testing: false, screen: 'home', snap: { baits: { tags: [] } } };
  const p = S.present.createPresenter(st, app, { scene: () => null, announce: () => {} });
  const one = p.runTest();
  const two = p.runTest();
  await tick();
  assert.deepEqual(app.bridge.acts, ['test']);
  finish({ ok: true, message: '', details: { alertId: 'T-1', phone: 'off' } });
  await Promise.all([one, two]);
  assert.equal(st.testing, false);
  assert.ok(st.presented.has('T-1'));
  assert.deepEqual(app.calls.filter((c) => c[0] === 'go').pop(), ['go', 'caught', { id: 'T-1', d: 1.7 }]);
});

test('present: the test bait, the phone toast, and the catch the scene should hold', () => {
  const { testBait, phoneWords, catchInfo, wantedCatch } = S.present;
  assert.equal(testBait([{ id: 'a' }, { id: 'chrome-passwords' }]).id, 'chrome-passwords');
  assert.equal(testBait([]), null);
  assert.deepEqual(phoneWords({ phone: 'sent', phoneVia: 'discord' }), { text: 'Also sent to your phone (Discord).', kind: 'ok' });
  assert.equal(phoneWords({ phone: 'failed', phoneVia: 'ntfy', phoneError: 'timeout' }).kind, 'bad');
  assert.equal(phoneWords({}), null);
  const snapshot = { baits: { tags: [{ id: 'b7', label: 'Chrome passwords' }] } };
  assert.deepEqual(catchInfo(row('r'), snapshot), { baitId: 'b7', label: 'Chrome passwords', program: 'thiefr' });
  const st = { screen: 'home', presented: new Set(['r2']), snap: { ...snapshot, waiting: [row('r1'), row('r2')] } };
  assert.equal(wantedCatch(st).id, 'r2');
  assert.equal(wantedCatch({ ...st, screen: 'caught', alert: alert({ frozenNow: false }) }), null);
});

const hrow = (id, time, over = {}) => ({ id, time, outcome: 'frozen', icon: 'stealer', program: 'p' + id, category: 'stealer', ...over });

test('history: an empty view', () => {
  const hist = S.history.createHistory(fakeApp());
  hist.update({ counts: {}, items: [] });
  assert.match(text(hist.el), /Nothing has touched a bait yet\./);
  assert.match(text(hist.el), /No alerts yet\./);
  assert.equal(hist.el.querySelectorAll('.tray button').length, 0);
  assert.equal(hist.el.querySelectorAll('.tray .cell').length, 84);
});

test('history: a day with a trusted alert and a catch holds a cube and selects the catch', () => {
  const now = new Date();
  const at = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 9).toISOString();
  const items = [hrow('t', at, { outcome: 'trusted', icon: 'trusted' }), hrow('c', at, { outcome: 'killed' })];
  const tm = S.history.trayModel(items, now);
  const cell = tm.cols.flat().find((c) => c.rows.length);
  assert.equal(cell.look, 'cube');
  assert.equal(cell.lead.id, 'c');
  const q = [1, 2, 3].map((k) => hrow('q' + k, at, { outcome: 'noted', icon: 'quiet' }));
  const qc = S.history.trayModel(q, now).cols.flat().find((c) => c.rows.length);
  assert.equal(qc.look, 'quiet2');
  const hist = S.history.createHistory(fakeApp());
  hist.update({ counts: { quiet: 3 }, items: q });
  hist.el.querySelector('.tray button').click();
  assert.equal(hist.el.querySelector('.hist-group').getAttribute('aria-expanded'), 'true');
  assert.equal(hist.el.querySelector('.hist-row.sel').dataset.id, 'q1');
});

test('history: the tray starts on the Monday eleven weeks back', () => {
  const wed = new Date(2026, 11, 16);
  const start = S.history.trayStart(wed);
  assert.equal(start.getDay(), 1);
  assert.equal(Math.round((wed - start) / 86400000), 2 + 77);
});

test('chart: days before the install are covered and the line runs over the rest', () => {
  const days = Array.from({ length: 30 }, (_, i) => ({ date: `2026-11-${String(i + 1).padStart(2, '0')}`, quiet: i % 3 === 0 ? 1 : 0, alerts: i === 28 ? 2 : 0 }));
  const m = S.chart.chartModel({ days, from: days[25].date, catches: [] });
  assert.equal(m.first, 25);
  assert.equal(m.beforeWords, true);
  assert.equal(m.top, 4);
  assert.equal((m.line.match(/C/g) || []).length, 4);
  assert.ok(m.cover > 0 && m.cover < m.pts[25].x);
  const single = S.chart.chartModel({ days, from: days[29].date, catches: [] });
  assert.ok(single.single && !single.line);
  assert.equal(S.chart.dayX(0, 1), 500);
  assert.equal(S.chart.dayWords('2026-11-30', '2026-11-30'), 'Today');
});

test('chart: a day of catches is one diamond that names them and opens the last', () => {
  const app = fakeApp();
  const chart = S.chart.createTouchChart(app);
  const days = Array.from({ length: 30 }, (_, i) => ({ date: `2026-11-${String(i + 1).padStart(2, '0')}`, quiet: 0, alerts: i === 28 ? 2 : 0 }));
  const catches = [
    { alertId: 'c1', date: '2026-11-29', label: 'Hidden miner frozen' },
    { alertId: 'c2', date: '2026-11-29', label: 'setup.exe killed' },
  ];
  chart.update({ days, catches, total: 2, quiet: 0 });
  const marks = chart.el.querySelectorAll('.diamond');
  assert.equal(marks.length, 1);
  assert.match(marks[0].getAttribute('aria-label'), /: Hidden miner frozen, setup\.exe killed\. Open it\.$/);
  marks[0].click();
  assert.deepEqual(app.calls.find((c) => c[0] === 'openAlert'), ['openAlert', 'c2']);
  assert.match(chart.el.getAttribute('aria-label'), /2 touches, 0 harmless, 2 catches/);
});

test('history: rows say their outcome, harmless touches fold into one group', () => {
  const at = new Date().toISOString();
  const items = [hrow('k', at, { outcome: 'killed', program: HOSTILE }), hrow('r', at, { outcome: 'resumed' }),
    hrow('q1', at, { outcome: 'noted', icon: 'quiet', program: 'Dropbox' }), hrow('q2', at, { outcome: 'noted', icon: 'quiet', program: 'Dropbox' })];
  const hist = S.history.createHistory(fakeApp());
  hist.update({ counts: { caught: 1, quiet: 2 }, items });
  const rows = hist.el.querySelectorAll('.hist-row');
  assert.equal(rows.length, 2);
  assert.ok(text(rows[0]).includes(HOSTILE));
  assert.equal(hist.el.querySelectorAll('img').length, 0);
  assert.deepEqual([...hist.el.querySelectorAll('.hist-row .chip')].map(text), ['Killed', 'Let go']);
  const group = hist.el.querySelector('.hist-group');
  assert.match(text(group), /2 harmless touches ?Signed apps like Dropbox\. Nothing to do\./);
  group.click();
  assert.equal(hist.el.querySelectorAll('.hist-row.indent').length, 2);
});
