// The shell started on the real document with a stand-in for the native side:
// the frame in the app's language, the first screen, a failed snapshot read, an
// alert that can't be opened, a catch the service reports, the text-size keys
// and a change of language. Works with or without the screen modules present.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { installFakeDom, loadBody, makeEvent, realSetTimeout } from './fakedom.mjs';

const doc = installFakeDom();
loadBody(doc, fs.readFileSync(new URL('../index.html', import.meta.url), 'utf8'));

// the loops are run by hand
const loops = [];
globalThis.setInterval = (f) => (loops.push(f), loops.length);
globalThis.innerWidth = 960;
globalThis.innerHeight = 600;
const store = new Map();
globalThis.sessionStorage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, String(v)), removeItem: (k) => store.delete(k) };
let reloads = 0;
globalThis.location = { reload: () => reloads++ };
console.warn = () => {};

const calls = [];
let snapshotFails = false;
let pending = '';
const alertView = { id: 'qvl-20260101-ab12', frozenNow: false, title: 'Caught', program: { name: 'evil' }, baits: [] };
globalThis.API = {
  Info: async () => ({ mode: 'full', version: '1.2.3', os: 'darwin', prefs: { theme: 'dark', lang: 'de', zoom: 100 }, lang: 'de', tour: [], whatsNew: [] }),
  Snapshot: async () => {
    if (snapshotFails) throw new Error('service down');
    return { protection: { state: 'frozen', headline: 'x' }, baits: { total: 3, healthy: 2, tags: [] }, waiting: [], frozen: [{ program: 'evil' }] };
  },
  Alert: async (id) => {
    if (id !== alertView.id) throw new Error('no alert');
    return alertView;
  },
  Pending: async () => pending,
  SetPrefs: async (...a) => (calls.push(['SetPrefs', ...a]), { saved: true, lang: a[1] === 'system' ? 'de' : a[1] }),
  Progress: async () => ({ running: false, events: [] }),
  SetupLeft: async (left) => (calls.push(['SetupLeft', left]), true),
};

const { app } = await import('../app.js');
const until = async (f) => {
  for (let i = 0; i < 200 && !f(); i++) await new Promise((r) => realSetTimeout(r, 5));
  assert.ok(f(), String(f));
};
const tick = async () => {
  await loops[0]();
};

test('the full start speaks the language and opens on Home', async () => {
  await until(() => doc.body.dataset.screen === 'home');
  assert.equal(doc.body.dataset.mode, 'full');
  assert.equal(doc.body.dataset.os, 'darwin');
  assert.equal(doc.documentElement.lang, 'de');
  assert.equal(doc.documentElement.dataset.theme, 'dark');
  assert.equal(doc.getElementById('ver').textContent, '1.2.3');
  assert.equal(doc.getElementById('rail').getAttribute('aria-label'), 'Ansichten');
  assert.equal(doc.getElementById('wClose').getAttribute('aria-label'), 'Schließen');
  assert.equal(doc.querySelector('#held .words').textContent, 'Seit 0:00 im Eis');
  assert.ok(doc.getElementById('heldT'));
  assert.equal(doc.getElementById('tbState').textContent, 'Etwas ist eingefroren');
  assert.equal(doc.body.dataset.tone, 'ice');
  assert.equal(doc.querySelector('#rail button[data-nav="home"]').getAttribute('aria-current'), 'page');
  assert.ok(doc.getElementById('home').classList.contains('on'));
  assert.ok(doc.getElementById('settings').hasAttribute('inert'));
  assert.ok(doc.body.classList.contains('narrow') === false);
  assert.match(doc.getElementById('sceneSum').textContent, /3 Köder, 2 an ihrem Platz\. evil ist darin/);
});

test('a failed snapshot read says so until a read succeeds', async () => {
  snapshotFails = true;
  assert.equal(await app.refresh(), false);
  const notice = doc.getElementById('notice');
  assert.equal(notice.hidden, false);
  assert.equal(notice.textContent, 'Die Daten von QVL lassen sich gerade nicht lesen. service down');
  snapshotFails = false;
  assert.equal(await app.refresh(), true);
  assert.equal(notice.hidden, true);
});

test('an alert that can\'t be opened leaves the window where it was', async () => {
  await app.go('history');
  await app.go('caught', { id: 'qvl-nope' });
  assert.equal(doc.body.dataset.screen, 'history');
  assert.equal(doc.querySelector('#toasts .toast.bad').textContent, 'Diese Meldung lässt sich nicht öffnen.');
  assert.equal(doc.querySelector('#rail button[data-nav="history"]').getAttribute('aria-current'), 'page');
});

test('a catch the service reports opens once on Caught', async () => {
  pending = alertView.id;
  await tick();
  await tick();
  await until(() => doc.body.dataset.screen === 'caught');
  assert.equal(app.currentAlert.id, alertView.id);
  await app.go('home');
  await tick();
  await tick();
  assert.equal(doc.body.dataset.screen, 'home');
  pending = '';
});

test('text-size keys store the size; a new language reloads onto Settings › Display', async () => {
  doc.body.dispatchEvent(makeEvent('keydown', { key: '+', ctrlKey: true }));
  await until(() => calls.length === 1);
  assert.deepEqual(calls.shift(), ['SetPrefs', 'dark', 'de', 125]);
  assert.equal(doc.body.classList.contains('narrow'), true);
  doc.body.dispatchEvent(makeEvent('keydown', { key: '+', ctrlKey: true, altKey: true }));
  await app.setPrefs({ lang: 'de' });
  assert.equal(reloads, 0);
  await app.setPrefs({ lang: 'fr' });
  assert.equal(reloads, 1);
  assert.equal(store.get('qvl.back'), 'settings:display');
  calls.length = 0;
});

test('the tour tells the service what is left, an empty list included', async () => {
  calls.length = 0;
  await app.setupLeft(['phone']);
  await app.setupLeft([]);
  assert.deepEqual(calls.filter((c) => c[0] === 'SetupLeft'), [['SetupLeft', ['phone']], ['SetupLeft', []]]);
  assert.deepEqual(app.tourLeft, []);
});
