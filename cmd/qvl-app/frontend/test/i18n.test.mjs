// The message format, the lookup, numbers and the service's sentences; and the
// sentences of js/words.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { t, tx, format, useCatalog, setLanguage, language, num, has, svcT, svcN, list, monthDay, SVC } from '../js/i18n.js';
import { setOS } from '../js/os.js';
import { rowLine, catchLabel, listKind, presetName } from '../js/words.js';
import EN from '../js/i18n/en.js';
import { installFakeDom } from './fakedom.mjs';

const doc = installFakeDom();
const quiet = (fn) => {
  const warn = console.warn;
  const said = [];
  console.warn = (...a) => said.push(a.join(' '));
  try {
    return [fn(), said];
  } finally {
    console.warn = warn;
  }
};

test('message format table', () => {
  setOS('windows');
  useCatalog('en', EN);
  const cases = [
    // plural with exact counts before the categories
    ['{n, plural, =1 {One thing.} =2 {Two things.} other {# things.}}', { n: 1 }, 'One thing.'],
    ['{n, plural, =1 {One thing.} =2 {Two things.} other {# things.}}', { n: 12 }, '12 things.'],
    ['{n, plural, =1 {One thing.} other {# things.}}', { n: 1234 }, '1,234 things.'],
    ['{n, plural, one {# byte} other {# bytes}}', { n: 0 }, '0 bytes'],
    ['{n, plural, one {# byte} other {# bytes}}', { n: 'many' }, '0 bytes'],
    ['{n, plural, one {# byte}}', { n: 5 }, ''],
    // select, with and without other
    ['QVL froze it{lat, select, yes { {latency} later} other {}}{cut, select, yes { and cut its internet} other {}}.',
      { lat: 'yes', latency: '0.2 s', cut: 'no' }, 'QVL froze it 0.2 s later.'],
    ['[{k, select, a {A} b {B}}]', { k: 'z' }, '[]'],
    ['{k, select, a {A} other {O}}', {}, 'O'],
    // nesting: "#" is the count in a plural branch, plain text inside a select within it
    ['{n, plural, one {# {k, select, x {#x} other {# no}}} other {# many}}', { n: 1, k: 'x' }, '1 #x'],
    ['{k, select, x {{n, plural, one {# one} other {# more}}} other {}}', { k: 'x', n: 3 }, '3 more'],
    ['# is # outside', {}, '# is # outside'],
    // missing and odd values
    ['a{missing}b', {}, 'ab'],
    ['{x}', { x: 3.7 }, '4'],
    ['{ x }', { x: 'sp' }, 'sp'],
    // hostile text: braces in values stay text; a lone "}" at the top is text
    ['{name} ran', { name: '{evil, select, other {x}} }{' }, '{evil, select, other {x}} }{ ran'],
    ['a } b }}', {}, 'a } b }}'],
    ['{os, select, windows {W} other {U}}', {}, 'W'],
    ['{pc}', {}, 'PC'],
  ];
  for (const [msg, values, want] of cases) assert.equal(format(msg, values), want, msg);
});

test('malformed messages fail with the message', () => {
  for (const msg of ['{', 'a {b', '{x, select, a {A}', '{x select}', '{, x}', '{x, plural, one A}', '{x, , a {A}}',
    '{x, select, {A}}', '{x, select, a {A} b}', '{x-y, select, =z {A}}', '{x, plural, = {A}}']) {
    assert.throws(() => format(msg, {}), (e) => e.message === `bad message: ${msg}`, msg);
  }
});

test('English says this machine\'s word in its own text, never in values', () => {
  useCatalog('en', { 'locked.protecting': 'QVL is protecting this PC', 'p.name': '{name} is on this PC' });
  setOS('darwin');
  assert.equal(t('locked.protecting'), 'QVL is protecting this Mac');
  assert.equal(t('p.name', { name: 'PC Cleaner' }), 'PC Cleaner is on this Mac');
  assert.equal(t('word.thisPc'), 'this Mac');
  assert.equal(format('{thisPc}!'), 'this Mac!');
  setOS('linux');
  assert.equal(t('locked.protecting'), 'QVL is protecting this computer');
  setOS('windows');
  assert.equal(t('locked.protecting'), 'QVL is protecting this PC');
});

test('lookup falls back to English, then to the key with a warning', () => {
  useCatalog('de', { 'nav.home': 'Start' });
  assert.equal(t('nav.home'), 'Start');
  assert.equal(t('nav.baits'), 'Baits');
  assert.ok(has('nav.baits'));
  assert.ok(!has('no.such'));
  const [out, said] = quiet(() => t('no.such'));
  assert.equal(out, 'no.such');
  assert.deepEqual(said, ['i18n: no message no.such']);
  useCatalog('en', EN);
});

test('plural categories and numbers follow the language', () => {
  useCatalog('fr', { 'size.bytes': '{n, plural, one {# octet} other {# octets}}' });
  assert.equal(t('size.bytes', { n: 0 }), '0 octet');
  assert.equal(t('size.bytes', { n: 1 }), '1 octet');
  assert.equal(t('size.bytes', { n: 2 }), '2 octets');
  useCatalog('de', {});
  assert.equal(num(1234), '1.234');
  assert.equal(num(1.25, 1), '1,3');
  useCatalog('en', EN);
  assert.equal(num(1234), '1,234');
  assert.equal(num('x'), '0');
  assert.equal(num(2, 2, 1), '2.0');
  assert.equal(t('size.bytes', { n: 1 }), '1 byte');
  assert.equal(t('size.bytes', { n: 0 }), '0 bytes');
  assert.equal(list(['a', 'b', 'c']), 'a, b and c');
  assert.equal(monthDay(new Date(2025, 10, 19)), 'Nov 19');
  assert.equal(monthDay(new Date(2025, 10, 19), true), 'Nov 19, 2025');
});

test('the service\'s sentences: exact matches only, the machine word tried as PC', () => {
  setOS('darwin');
  const de = {
    'word.thisPc': '{os, select, darwin {diesen Mac} other {diesen PC}}',
    [SVC + "The QVL service isn't running."]: 'Der QVL-Dienst läuft nicht.',
    [SVC + 'Isolated this PC from the network']: '{thisPc} vom Netz getrennt',
  };
  useCatalog('de', de);
  assert.equal(svcT("The QVL service isn't running."), 'Der QVL-Dienst läuft nicht.');
  assert.equal(svcT('2 baits are not in place.'), '2 baits are not in place.');
  assert.equal(svcT('Isolated this Mac from the network'), 'diesen Mac vom Netz getrennt');
  assert.equal(svcT(42), 42);
  const n = svcN('2 baits are not in place.');
  assert.equal(n.tagName, 'SPAN');
  assert.equal(n.getAttribute('lang'), 'en');
  assert.equal(n.textContent, '2 baits are not in place.');
  assert.equal(svcN('42 %'), '42 %');
  useCatalog('en', EN);
  assert.equal(svcT('Isolated this Mac from the network'), 'Isolated this Mac from the network');
  assert.equal(svcN('anything'), 'anything');
  setOS('windows');
});

test('tx keeps elements given as values', () => {
  useCatalog('en', EN);
  const b = doc.createElement('b');
  b.textContent = '0:00';
  const parts = tx('held.for', { time: b });
  assert.equal(parts.length, 2);
  assert.equal(parts[0], 'Held in ice for ');
  assert.equal(parts[1], b);
  assert.equal(t('held.for', { time: b }), 'Held in ice for 0:00');
});

test('setLanguage loads a catalog, and anything unknown means English', async () => {
  await setLanguage('de');
  assert.equal(language(), 'de');
  assert.equal(doc.documentElement.lang, 'de');
  await setLanguage('xx');
  assert.equal(language(), 'en');
  await setLanguage('en');
  assert.equal(language(), 'en');
});

test('words: alert rows, catch labels, list kinds and level names', () => {
  useCatalog('en', EN);
  const rows = [
    [{ test: true, category: 'test' }, 'The safe test. Everything worked.'],
    [{ category: 'stealer', access: 'read', bait: 'Chrome passwords', tier: 'warn', outcome: 'frozen' }, 'Opened the Chrome passwords bait.'],
    [{ category: 'stealer', access: 'delete', tier: 'critical', outcome: 'frozen' }, 'Stealer. Deleted a bait.'],
    [{ category: 'stealer', access: 'write', bait: 'SSH key', tier: 'critical' }, 'Stealer. Changed the SSH key bait.'],
    [{ category: 'stealer', outcome: 'trusted' }, 'Yours.'],
    [{ category: 'bait', outcome: 'noted', bait: 'x' }, t('row.noted')],
    [{ category: 'tamper', line: 'Someone <b>touched</b> the settings.' }, 'Someone <b>touched</b> the settings.'],
    [null, ''],
  ];
  for (const [row, want] of rows) assert.equal(rowLine(row), want, JSON.stringify(row));

  useCatalog('de', {
    'catch.miner': 'Versteckter Miner',
    'catch.frozen': '{what} eingefroren',
    'catch.cutoff': '{what} abgeschnitten',
    'ns.kind.ads': 'Werbung',
    [SVC + 'Trackers']: 'Tracker',
    [SVC + 'Frozen']: 'Eingefroren',
  });
  assert.equal(catchLabel('Hidden miner frozen'), 'Versteckter Miner eingefroren');
  assert.equal(catchLabel('setup.exe cut off'), 'setup.exe abgeschnitten');
  assert.equal(catchLabel('Frozen'), 'Eingefroren');
  assert.equal(catchLabel(' frozen'), ' frozen');
  assert.equal(listKind('ads', 'Ads'), 'Werbung');
  assert.equal(listKind('trackers', 'Trackers'), 'tracker');
  assert.equal(listKind('', 'Malware'), 'malware');
  useCatalog('en', EN);
  assert.equal(presetName({ id: 'strict', name: 'Strict!' }), 'Strict');
  assert.equal(presetName({ id: 'weird', name: 'Weird' }), 'Weird');
});

test('every catalog parses, knows only English keys, and uses only English values', async () => {
  const names = (parts, out = new Set()) => {
    for (const p of parts) {
      if (typeof p !== 'object' || p.hash) continue;
      out.add(p.name);
      if (p.options) for (const b of p.options.values()) names(b, out);
    }
    return out;
  };
  const { parseMessage } = await import('../js/i18n.js');
  for (const code of ['es', 'pt-BR', 'fr', 'de']) {
    const cat = (await import(`../js/i18n/${code}.js`)).default;
    for (const [k, v] of Object.entries(cat)) {
      const mine = names(parseMessage(v));
      if (k.startsWith(SVC)) continue;
      assert.ok(Object.hasOwn(EN, k), `${code}: ${k} is not an English key`);
      const theirs = names(parseMessage(EN[k]));
      for (const n of mine) {
        assert.ok(theirs.has(n) || ['os', 'pc', 'thisPc'].includes(n), `${code}: ${k} uses {${n}}`);
      }
    }
  }
});

// The values a message names, each with its type ("" for a simple value).
function argsOf(text, { parseMessage }) {
  const out = new Map();
  const walk = (parts) => {
    for (const p of parts) {
      if (typeof p !== 'object' || p.hash) continue;
      if (!out.has(p.name) || p.type) out.set(p.name, p.type);
      if (p.options) for (const b of p.options.values()) walk(b);
    }
  };
  walk(parseMessage(text));
  return out;
}

test('every language has every English key, the same service texts, and the same values', async () => {
  const i18n = await import('../js/i18n.js');
  // a translation may say the machine its own way where English has the word in its text
  const machine = new Set(['os', 'pc', 'thisPc']);
  const svcKeys = {};
  for (const code of ['es', 'pt-BR', 'fr', 'de']) {
    const cat = (await import(`../js/i18n/${code}.js`)).default;
    const lacking = Object.keys(EN).filter((k) => !Object.hasOwn(cat, k));
    assert.deepEqual(lacking, [], `${code} lacks English keys`);
    svcKeys[code] = Object.keys(cat).filter((k) => k.startsWith(SVC)).sort();
    for (const [k, v] of Object.entries(cat)) {
      assert.equal(typeof v, 'string', `${code}: ${k}`);
      const mine = argsOf(v, i18n);
      const theirs = k.startsWith(SVC) ? new Map() : argsOf(EN[k], i18n);
      for (const [n, type] of theirs) {
        if (machine.has(n)) continue;
        assert.ok(mine.has(n), `${code}: ${k} drops {${n}}`);
        assert.equal(mine.get(n), type, `${code}: ${k} uses {${n}} as another type`);
      }
      for (const n of mine.keys()) assert.ok(theirs.has(n) || machine.has(n), `${code}: ${k} adds {${n}}`);
    }
  }
  assert.ok(svcKeys.es.length > 100, 'the service texts are translated');
  for (const code of ['pt-BR', 'fr', 'de']) assert.deepEqual(svcKeys[code], svcKeys.es, `${code} translates other service texts than es`);
});

test('the service texts render in every language, the machine said the system\'s way', async () => {
  setOS('darwin');
  const isolated = "Isolated this Mac from the network (QVL's own alerts still get out)";
  const want = { es: 'este Mac', 'pt-BR': 'este Mac', fr: 'ce Mac', de: 'diesen Mac' };
  for (const code of ['es', 'pt-BR', 'fr', 'de']) {
    await setLanguage(code);
    assert.notEqual(svcT("The QVL service isn't running."), "The QVL service isn't running.", code);
    for (const name of ['Baits', 'File auditing', 'Finder copies', 'Flight recorder', 'Freezer', 'Instant freeze', 'Miner trap',
      'Network guard', 'Network record', 'Watching baits', 'Baits waiting']) {
      assert.ok(has(SVC + name), `${code}: health check ${name}`);
    }
    const out = svcT(isolated);
    assert.notEqual(out, isolated, code);
    assert.ok(out.includes(want[code]), `${code}: ${out}`);
    // only that exact sentence: a count inside keeps it English
    assert.equal(svcT('2 baits aren\'t in place.'), '2 baits aren\'t in place.');
    // a reason that names no program or path, as the report shows it
    const disguise = "It's a copy of QVL's own program reading a bait without root: QVL never does that, so something is using it as a disguise";
    assert.notEqual(svcT(disguise), disguise, `${code}: the disguise reason`);
  }
  await setLanguage('en');
  setOS('windows');
});
