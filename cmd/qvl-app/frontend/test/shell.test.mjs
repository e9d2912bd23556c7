// The shell's rules: the window's scale, the text-size keys, the tour's
// leftovers, the lost-catch check and the tone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { installFakeDom } from './fakedom.mjs';

installFakeDom();
const { fitScale, nextZoom, keepLeft, lostCatch, toneOf, SCREENS } = await import('../app.js');

test('the window scales to fit, and larger text turns it into one column', () => {
  const a = fitScale(960, 600, 100);
  assert.ok(Math.abs(a.k - 2 / 3) < 1e-9);
  assert.equal(a.narrow, false);
  assert.equal(fitScale(960, 600, 125).narrow, true);
  assert.equal(fitScale(1440, 900, 100).k, 1);
  assert.equal(fitScale(4000, 2500, 100).k, 1.35);
  assert.equal(fitScale(400, 250, 100).k, 0.5);
  assert.equal(fitScale(1440, 900, 300).k, 2);
  assert.equal(fitScale(0, 900, 100), null);
});

test('text-size keys step through the sizes', () => {
  assert.equal(nextZoom(110, '+'), 125);
  assert.equal(nextZoom(110, '-'), 100);
  assert.equal(nextZoom(200, '='), 200);
  assert.equal(nextZoom(150, '_'), 125);
  assert.equal(nextZoom(175, '0'), 100);
  assert.equal(nextZoom(100, 'a'), null);
});

test('the tour keeps only what is still left, and never "updates" alone', () => {
  assert.deepEqual(keepLeft(['phone', 'updates'], ['phone', 'updates']), ['phone', 'updates']);
  assert.deepEqual(keepLeft(['phone', 'updates'], ['updates']), []);
  assert.deepEqual(keepLeft(['phone', 'updates'], ['phone']), ['phone']);
  assert.deepEqual(keepLeft([], ['phone']), []);
});

test('the lost-catch check takes only rows newer than the start that were never shown', () => {
  const started = Date.parse('2026-01-01T10:00:00Z');
  const rows = [
    { id: 'old', time: '2026-01-01T09:59:00Z' },
    { id: 'seen', time: '2026-01-01T10:00:03Z' },
    { id: 'new', time: '2026-01-01T10:00:02Z' },
  ];
  assert.equal(lostCatch(rows, new Set(['seen']), started), 'new');
  assert.equal(lostCatch(rows, new Set(['seen', 'new']), started), '');
  assert.equal(lostCatch(undefined, new Set(), started), '');
});

test('tones and screens', () => {
  assert.deepEqual([toneOf('protected'), toneOf('frozen'), toneOf('isolated'), toneOf('attention'), toneOf('stopped'), toneOf('odd')],
    ['ok', 'ice', 'ice', 'warn', 'bad', 'warn']);
  assert.deepEqual(SCREENS, ['home', 'caught', 'report', 'history', 'baits', 'catalog', 'trusted', 'settings']);
});
