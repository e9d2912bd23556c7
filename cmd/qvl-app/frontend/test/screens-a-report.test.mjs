// The full report and its undo panel, drawn from alert views into a fake
// document.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScreens, fakeApp, text, tick } from './screens-a-env.mjs';

const S = await loadScreens();

const base = (over = {}) => ({
  id: 'A-7', time: '2026-12-16T10:00:00Z', outcome: 'frozen', status: 'open', category: 'stealer', tier: 'critical',
  frozenNow: true, program: { name: 'grabber', path: '/tmp/grabber', signed: false, signature: 'None. Nobody vouches for this file.' },
  baits: [{ id: 'b1', label: 'Chrome passwords', access: 'read' }], did: [], buttons: ['kill'], reasons: [], checklist: [],
  ...over,
});

test('report: the timeline keeps the start, the bait and the bad moments first', () => {
  const ev = (kind, off, bad = false) => ({ kind, offsetMs: off, bad, label: kind + off });
  const tl = [ev('start', -900), ev('read', -800), ev('read', -700, true), ev('send', -600), ev('read', -500, true),
    ev('read', -400), ev('read', -300), ev('bait', 0), ev('frozen', 50)];
  const m = S.report.pickMoments(tl);
  assert.deepEqual(m.moments.map((e) => e.label), ['start-900', 'read-800', 'read-700', 'read-500', 'bait0']);
  assert.equal(m.dropped, 3);
  assert.equal(m.freeze.kind, 'frozen');
  assert.equal(S.report.pickMoments(tl.slice(0, 4)).dropped, 0);
});

test('report: steps split into a title and a line', () => {
  const { splitStep } = S.report;
  assert.deepEqual(splitStep('Change passwords: sign out of every browser session'), { title: 'Change passwords', line: 'Sign out of every browser session' });
  assert.deepEqual(splitStep('Open Chrome settings, then remove saved cards'), { title: 'Open Chrome settings', line: 'Then remove saved cards' });
  assert.deepEqual(splitStep('Report it: https://example.test/abuse'), { title: 'Report it', line: 'https://example.test/abuse' });
  const long = 'x'.repeat(70);
  assert.deepEqual(splitStep(long), { title: '', line: long[0].toUpperCase() + long.slice(1) });
  assert.deepEqual(splitStep('y'.repeat(40)), { title: 'y'.repeat(40), line: '' });
  assert.equal(S.report.stepIcon('Sign out of Discord everywhere').name, 'discord');
  assert.equal(S.report.stepIcon('Take this PC offline').color, 'red');
});

test('report: where it was sending, leads only, and a rate-limited takedown', () => {
  const urls = base({ report: { pending: false, addresses: [{ kind: 'url', value: 'https://a.test', where: 'memory', shareable: true }] } });
  const m = S.report.sendingModel(urls);
  assert.equal(m.title, 'Addresses found in it');
  assert.equal(m.hint, 'Leads, not proof it sent there');
  const hook = { kind: 'discord-webhook', value: 'https://discord.test/api/webhooks/1/x', n: 2, action: 'shutdown', where: 'file' };
  const mixed = S.report.sendingModel(base({ report: { pending: false, addresses: [urls.report.addresses[0], hook] } }));
  assert.equal(mixed.title, 'Where it was sending');
  assert.equal(mixed.rows[0].addr, hook);
  const ahead = new Date(Date.now() + 60000).toISOString();
  assert.deepEqual(S.report.takedownButton({ ...hook, takedown: { state: 'rate-limited', retryAt: ahead } }, true), { key: 'td.again', disabled: true });
  assert.deepEqual(S.report.takedownButton(hook, true), { key: 'td.shutBig', disabled: false });
  assert.equal(S.report.takedownButton({ ...hook, takedown: { state: 'deleted' } }, true), null);
  const app = fakeApp();
  const r = S.report.createReport(app);
  r.update(base({ report: { pending: false, timeline: [], addresses: [{ ...hook, takedown: { state: 'rate-limited', retryAt: ahead } }] } }));
  const btn = [...r.el.querySelectorAll('.rp-sending button')].find((b) => /Try again/.test(text(b)));
  assert.ok(btn && btn.disabled);
  assert.match(text(r.el.querySelector('.rp-sending')), /Discord asked to wait/);
});

test('report: ribbon widths and the order of sends', () => {
  const { ribbonWidth, sortSends } = S.report;
  assert.equal(ribbonWidth({ after: true, bytes: 1000000 }), 24);
  assert.ok(Math.abs(ribbonWidth({ after: true, bytes: 100 }) - 8.8) < 1e-9);
  assert.equal(ribbonWidth({ after: false, bytes: 1e9 }), 5);
  assert.deepEqual(sortSends([{ to: 'a', bytes: 9 }, { to: 'b', after: true, bytes: 1 }, { to: 'c', after: true, bytes: 5 }]).map((x) => x.to), ['c', 'b', 'a']);
});

test('report: a signer ending in a full stop gets one, and hostile strings stay text', () => {
  assert.equal(S.caught.signedBy('Evil Corp.'), 'Signed by Evil Corp.');
  const hostile = '<script>alert(1)</script>';
  const r = S.report.createReport(fakeApp());
  r.update(base({
    program: { name: hostile, path: '/tmp/' + hostile, signed: true, signer: 'Evil Corp.', signature: 'Signed by Evil Corp..', commandLine: '"/tmp/x" --run', sha256: 'ab'.repeat(32) },
    report: { pending: false, tone: 'bad', headline: hostile, steps: ['Kill it: now'], stepsUrgent: true, timeline: [{ kind: 'bait', offsetMs: 0 }], sections: [{ title: 'what', lines: [hostile] }] },
  }));
  assert.ok(text(r.el).includes('What ' + hostile + ' did'));
  assert.equal(r.el.querySelectorAll('script').length, 0);
  assert.match(text(r.el), /One thing to do now\./);
  assert.match(text(r.el.querySelector('.rp-program')), /abab abab/);
});

test('report: a step tick that cannot be saved goes back and the alert is not reloaded', async () => {
  const app = fakeApp();
  app.bridge.answers.push({ ok: false, message: 'disk full' });
  const r = S.report.createReport(app);
  r.update(base({ todo: { urgent: true, done: 0, steps: [{ id: 's1', text: 'Change your passwords', done: false }] } }));
  assert.match(text(r.el.querySelector('.rp-todo')), /Do these now.*0 of 1 done/);
  const box = r.el.querySelector('.rp-todo [role="checkbox"]');
  box.click();
  await tick();
  assert.deepEqual(app.bridge.acts, [['step-done', 'A-7', 's1']]);
  assert.equal(box.getAttribute('aria-checked'), 'false');
  assert.ok(!app.calls.some((c) => c[0] === 'refreshAlert'));
});

const undoAlert = (over = {}) => base({ undo: { supported: true, ransomware: true, on: true, copies: 2 }, ...over });
const plan = (restore, unsure = 0) => ({
  restore: Array.from({ length: restore }, (_, i) => ({ path: `/Users/you/f${i}`, why: 'changed' })),
  unsure: Array.from({ length: unsure }, (_, i) => ({ path: `/Users/you/u${i}`, why: 'maybe' })),
  new: [], counts: { restore, unsure, new: 0, kept: 0, bytes: 2048 }, copies: [{ created: '2026-12-16T08:00:00Z' }], notes: [], digest: 'd1g',
});

async function compared(p) {
  const app = fakeApp();
  app.bridge.answers.push({ ok: true, message: '', details: p });
  const r = S.report.createReport(app);
  r.update(undoAlert());
  const see = [...r.el.querySelectorAll('.rp-undo button')].find((b) => /See what can be restored/.test(text(b)));
  see.click();
  await tick();
  return { app, r };
}

test('undo: nothing to restore offers no restore button', async () => {
  const { r } = await compared(plan(0));
  const panel = r.el.querySelector('.rp-undo');
  assert.match(text(panel), /Nothing needs restoring: your files match the copy from/);
  assert.ok(![...panel.querySelectorAll('button')].some((b) => /Restore these files/.test(text(b))));
});

test('undo: a long list shows 40 and says how many more and the command', async () => {
  const { r } = await compared(plan(120));
  const list = r.el.querySelector('.rp-undo .ud-list');
  assert.equal(list.querySelectorAll('li').length, 40);
  assert.match(text(list), /and 80 more\. The full list: qvl undo preview/);
});

test('undo: ticking the unsure files restores them too, asking about both counts', async () => {
  const { app, r } = await compared(plan(3, 2));
  const box = r.el.querySelector('.rp-undo [role="checkbox"]');
  box.click();
  app.bridge.answers.push({ ok: true, message: '', details: { restored: [{ path: 'a' }, { path: 'b' }], failed: [], record: '/r' } });
  const restore = [...r.el.querySelectorAll('.rp-undo button')].find((b) => /Restore these files/.test(text(b)));
  restore.click();
  await tick();
  // the real question dialog waits for its answer: say yes
  const yes = [...document.querySelectorAll('[role="dialog"] button')].pop();
  if (yes) yes.click();
  await tick();
  await tick();
  assert.deepEqual(app.bridge.acts.pop(), ['undo-restore', 'A-7', 'd1g,unsure']);
  assert.deepEqual(S.undo.restoreArg(plan(3, 2), true), { arg: 'd1g,unsure', n: 5 });
  assert.match(text(r.el.querySelector('.rp-undo')), /Restored 2 files\./);
});

test('undo: no panel when undo is not supported; ransomware stands under the head', () => {
  const r = S.report.createReport(fakeApp());
  r.update(base({ undo: { supported: false, ransomware: true } }));
  assert.equal(r.el.querySelector('.rp-undo'), null);
  r.reset();
  r.update(undoAlert());
  const body = r.el.querySelector('.report-body');
  assert.ok(body.children[1].classList.contains('rp-undo'));
  r.reset();
  r.update(undoAlert({ undo: { supported: true, ransomware: false, on: false } }));
  assert.match(text(r.el.querySelector('.rp-undo')), /Did it change your files\?.*Ransomware undo is off/);
});

test('report: in Spanish the finding is the page\'s own words and the autopsy\'s headline stays marked English', async () => {
  await S.i18n.setLanguage('es');
  try {
    const r = S.report.createReport(fakeApp());
    r.update(base({ report: { pending: false, tone: 'bad', dataLeft: 'sent', headline: 'It read your Chrome passwords.', steps: ['a', 'b', 'c'], stepsUrgent: true, timeline: [] } }));
    const head = r.el.querySelector('.rp-head');
    assert.match(text(head), /Da por hecho que se llevó tus datos: actúa ahora\. It read your Chrome passwords\./);
    assert.equal(head.querySelector('[lang="en"]') && text(head.querySelector('[lang="en"]')), 'It read your Chrome passwords.');
    assert.match(text(head), /3 cosas que hacer ahora\./);
  } finally {
    await S.i18n.setLanguage('en');
  }
});
