// The locked start and a start that fails, each on a fresh document.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { installFakeDom, loadBody, realSetTimeout } from './fakedom.mjs';

const html = fs.readFileSync(new URL('../index.html', import.meta.url), 'utf8');
globalThis.setInterval = () => 0;
globalThis.innerWidth = 1440;
globalThis.innerHeight = 900;
console.warn = () => {};
const until = async (f) => {
  for (let i = 0; i < 200 && !f(); i++) await new Promise((r) => realSetTimeout(r, 5));
  assert.ok(f(), String(f));
};
const fresh = () => {
  const doc = installFakeDom();
  loadBody(doc, html);
  globalThis.__qvlErrors = [];
  return doc;
};

test('the locked start shows the locked view and no rail', async () => {
  const doc = fresh();
  let lockedReads = 0;
  globalThis.API = {
    Info: async () => ({ mode: 'locked', version: '1.0', os: 'darwin', prefs: {}, lang: 'en' }),
    Locked: async () => (lockedReads++, { status: 'ok' }),
  };
  await import('../app.js?locked');
  await until(() => doc.getElementById('tbState').textContent === 'Locked');
  assert.equal(doc.body.dataset.mode, 'locked');
  assert.equal(doc.body.dataset.screen, '');
  assert.equal(lockedReads, 1);
});

test('a start that fails says why, marks the page failed and tells the self-test', async () => {
  const doc = fresh();
  const reports = [];
  globalThis.API = { SelftestDone: async (r) => reports.push(JSON.parse(r)) };
  await import('../app.js?failed');
  await until(() => doc.body.dataset.mode === 'failed');
  const notice = doc.getElementById('notice');
  assert.equal(notice.hidden, false);
  assert.equal(notice.textContent, 'QVL could not start this window. QVL is not connected (Info)');
  await until(() => reports.length === 1);
  assert.match(reports[0].error, /QVL is not connected \(Info\)/);
  assert.match(globalThis.__qvlErrors[0], /^start: /);
});
