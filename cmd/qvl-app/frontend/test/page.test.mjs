// The document and the style sheet keep to the page's rules: one inline script
// (the import map), no inline style or event-handler attribute, nothing loaded
// from outside the page, and every word carrying its catalog key.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import en from '../js/i18n/en.js';

const html = fs.readFileSync(new URL('../index.html', import.meta.url), 'utf8');

test('the document has one inline script, the import map, and no inline style or handler', () => {
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  const inline = scripts.filter((m) => m[2].trim() !== '');
  assert.equal(inline.length, 1);
  assert.match(inline[0][1], /type="importmap"/);
  const map = JSON.parse(inline[0][2]);
  assert.deepEqual(map.imports, {
    three: './vendor/three/build/three.module.js',
    'three/addons/': './vendor/three/addons/',
  });
  assert.doesNotMatch(html, /\sstyle=/i);
  assert.doesNotMatch(html, /\son[a-z]+=/i);
  assert.doesNotMatch(html, /(?:src|href)="(?:https?:|\/\/|data:)/i);
  // boot first, then the import map, then the style sheet; the entry module last
  const order = ['src="boot.js"', 'type="importmap"', 'href="style.css"', 'src="app.js"'].map((s) => html.indexOf(s));
  assert.ok(order.every((i, k) => i > 0 && (k === 0 || i > order[k - 1])), String(order));
});

test('every word of the document has an English message', () => {
  const keys = [...html.matchAll(/data-i18n(?:-aria)?="([^"]+)"/g)].map((m) => m[1]);
  assert.ok(keys.length >= 15);
  for (const k of keys) assert.ok(typeof en[k] === 'string', `no message ${k}`);
});

test('the style sheet loads nothing from outside the page', () => {
  const css = fs.readFileSync(new URL('../style.css', import.meta.url), 'utf8');
  for (const m of css.matchAll(/url\(([^)]*)\)/g)) {
    assert.doesNotMatch(m[1], /^['"]?(?:https?:|\/\/|data:)/i, m[0]);
  }
  // the screens' own sheets: a missing one would be a page error
  for (const m of css.matchAll(/@import\s+url\("([^"]*)"\)/g)) {
    assert.match(m[1], /^css\/[\w-]+\.css$/, m[0]);
    assert.ok(fs.existsSync(new URL(`../${m[1]}`, import.meta.url)), m[1]);
  }
});
