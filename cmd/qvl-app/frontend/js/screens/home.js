// Home: is this machine protected, how strictly, which traps are set and what
// touched a bait lately. Everything is drawn from the snapshot view; the model
// (homeModel) is plain data so that the sentences can be checked without a page.
import { h, fill, ago, cap, date, day } from '../dom.js';
import { button, knob, enter } from '../ui.js';
import { t, tx, num, svcT } from '../i18n.js';
import { rowLine, presetName, presetSays, listKind, list } from '../words.js';
import { tile, glyph } from '../icons.js';
import { createTouchChart } from './touchchart.js';
import { val, reducedMotion, iconOf, runCountUp, col } from './common-a.js';

const TONES = { protected: 'ok', frozen: 'ice', isolated: 'ice', attention: 'warn', stopped: 'bad' };
const STATE_KEYS = new Set(['protected', 'frozen', 'isolated', 'attention', 'stopped']);

export function toneOf(state) {
  return TONES[state] || 'warn';
}

// What the install left for the tour that is still off. Items are catalog
// keys; `singular` picks the verb of setup.stillOff.
export function setupItems(snap, tourLeft, phoneOn) {
  const left = Array.isArray(tourLeft) ? tourLeft : [];
  if (!left.length || (snap.waiting || []).length) return null;
  const traps = snap.traps || {};
  const items = [];
  if (left.includes('phone') && !phoneOn) items.push('setup.phone');
  const offTrap = (name) => left.includes(name) && traps[name]?.supported && !traps[name]?.on;
  const clip = offTrap('clipboard');
  const miners = offTrap('miners');
  if (clip && miners) items.push('setup.twoTraps');
  else if (clip) items.push('setup.clipboard');
  else if (miners) items.push('setup.miners');
  const vz = traps.virozurav;
  if (left.includes('virozurav') && vz?.supported && !vz?.on) items.push('setup.virozurav');
  if (!items.length) return null;
  const singular = items.length === 1 && items[0] !== 'setup.phone' && items[0] !== 'setup.twoTraps';
  return { items, singular };
}

// The VirOzurav capsule's state; null when it is not shown.
export function capsule(snap) {
  const vz = snap.traps?.virozurav;
  if (!vz || !vz.supported || (snap.waiting || []).length) return null;
  const state = !vz.on ? 'off' : vz.paused ? 'paused' : !vz.filtering ? 'starting' : 'on';
  const cats = (vz.byCategory || []).filter((c) => c && c.count > 0);
  return { state, blocked: state === 'on' ? vz.blockedToday || 0 : 0, cats };
}

// The trap pills, in order: baits, then the supported optional traps, then
// instant freeze and the recorder while fewer than three.
export function pills(snap) {
  const tr = snap.traps || {};
  const out = [{ id: 'baits', icon: 'hook', count: tr.baits ?? snap.baits?.total ?? 0, on: (tr.baits ?? 0) > 0 }];
  if (tr.clipboard?.supported) out.push({ id: 'clipboard', icon: 'clipboard', on: !!tr.clipboard.on });
  if (tr.miners?.supported) out.push({ id: 'miners', icon: 'pick', on: !!tr.miners.on });
  if (out.length < 3) out.push({ id: 'instant', icon: 'snow', on: !!tr.instant });
  if (out.length < 3) out.push({ id: 'recorder', icon: 'tape', on: !!tr.recorder });
  return out;
}

// Everything Home shows, as data.
export function homeModel(snap, { tourLeft = [], phoneOn = false } = {}) {
  const prot = snap.protection || {};
  const baits = snap.baits || {};
  const waiting = snap.waiting || [];
  const m = {
    tone: toneOf(prot.state),
    head: STATE_KEYS.has(prot.state) ? { key: 'state.' + prot.state } : { text: svcT(prot.headline || '') },
    baitLine: !baits.total ? { key: 'home.noBaits' }
      : baits.healthy === baits.total ? { key: 'home.armed', count: baits.total }
      : { key: 'home.inPlace', healthy: baits.healthy || 0, total: baits.total },
    quiet: null,
    problems: (prot.problems || []).slice(0, 3),
    learning: prot.learning ? (date(prot.learningUntil) ? 'until' : 'plain') : '',
    learningUntil: prot.learningUntil || '',
    update: snap.update?.available ? snap.update.latest || '' : null,
    waiting: waiting.slice(0, 2),
    moreWaiting: Math.max(0, waiting.length - 2),
    setup: setupItems(snap, tourLeft, phoneOn),
    capsule: capsule(snap),
    preset: snap.preset || {},
    pills: pills(snap),
    chart: !!snap.touches && !(snap.absent || []).includes('touchChart'),
    lately: (snap.recentQuiet || []).slice(0, 3),
  };
  if (!waiting.length) {
    if (snap.quietDays > 0) m.quiet = { key: 'home.quiet', days: snap.quietDays };
    else if (snap.quietDays === 0 && snap.lastCatch) m.quiet = { key: 'home.lastCatchToday' };
  }
  return m;
}

// Where Home's blocks stand at the design size (the stage is 1352 by 856).
const ACTIVITY = { '--x': '48px', '--b': '28px', '--w': 'min(900px, calc(100% - 440px))' };
const counter = (n) => h('b.count', { data: { to: String(n) } }, num(n));

export function createHome(app) {
  const el = document.getElementById('home') || h('section#home.screen', { 'aria-label': t('nav.home') });
  let last = '';
  let counted = false;
  let testBtn = null;
  let testRunning = false;
  const chart = createTouchChart(app);

  const kn = knob({
    onChange: async (id) => !!(await app.setPreset(id)),
  });

  function statusBlock(m) {
    const headWords = m.head.key ? t(m.head.key) : m.head.text;
    const head = h('h1.home-head', { class: headWords.length > 20 ? 'long' : '', tabindex: '-1' },
      h('span.live-dot', { data: { tone: m.tone } }), headWords);
    const bl = m.baitLine;
    const line = h('p.home-line',
      bl.key === 'home.armed' ? tx(bl.key, { count: counter(bl.count), n: bl.count })
        : bl.key === 'home.inPlace' ? tx(bl.key, { healthy: counter(bl.healthy), total: counter(bl.total) })
        : t(bl.key),
      m.quiet ? [' ', m.quiet.days ? tx(m.quiet.key, { days: counter(m.quiet.days), n: m.quiet.days }) : t(m.quiet.key)] : null);
    const notes = h('ul.home-notes');
    for (const p of m.problems) notes.append(h('li.note.warn', glyph('warn'), h('span.nt', svcT(p))));
    if (m.learning === 'until') {
      notes.append(h('li.note', glyph('pulse'), t('home.learningUntil', { day: day(m.learningUntil) })));
    } else if (m.learning) notes.append(h('li.note', glyph('pulse'), t('home.learning')));
    if (m.setup) {
      const names = m.setup.items.map((k) => t(k));
      notes.append(h('li.note.setup', glyph('wrench'),
        h('button.linkbtn', { type: 'button', on: { click: () => app.openWelcome() } }, t('setup.finish')), ' ',
        t('setup.stillOff', { items: cap(list(names)), n: m.setup.singular ? 1 : 2 })));
    }
    if (m.update !== null) {
      notes.append(h('li.note', glyph('update'), h('button.linkbtn', {
        type: 'button', on: { click: () => app.go('settings', { tab: 'updates' }) },
      }, t('home.versionReady', { v: m.update }))));
    }
    const waits = h('div.home-waiting');
    for (const row of m.waiting) {
      const ic = iconOf(row.icon);
      waits.append(h('div.wait-tile', tile(ic.name, ic.color, undefined, { live: true }),
        h('div.wait-words', h('b', row.program || row.title || ''),
          h('p', row.outcome === 'frozen' ? t('home.heldWaiting') : rowLine(row))),
        button(t('home.decide'), { cls: 'primary', onClick: () => app.openAlert(row.id) })));
    }
    if (m.moreWaiting) {
      waits.append(h('button.linkbtn', { type: 'button', on: { click: () => app.go('history') } },
        t('home.moreWaiting', { n: m.moreWaiting })));
    }
    const box = h('div.blk.home-status', { data: { tone: m.tone }, vars: { '--x': '48px', '--y': '36px' } }, head,
      h('div.home-lineRow', line, capsuleEl(m.capsule)), notes.children.length ? notes : null,
      m.waiting.length ? waits : null);
    enter(box, 'left', 0.5);
    return box;
  }

  function capsuleEl(c) {
    if (!c) return null;
    let title;
    let sub;
    if (c.state !== 'on') {
      title = t('ns.cap.' + c.state);
      sub = t('ns.cap.' + c.state + 'Sub');
    } else {
      title = t('ns.cap.on');
      sub = c.blocked
        ? [t('ns.cap.blocked', { count: c.blocked }), c.cats.length ? ' · ' : '',
          c.cats.slice(0, 2).map((k) => t('ns.cap.kind', { n: k.count, kind: listKind(k.id, k.label) })).join(' · ')]
        : t('ns.cap.onSub');
    }
    const color = col(c.state === 'on' ? 'green' : c.state === 'off' ? 'dim' : 'amber');
    let bar = null;
    if (c.state === 'on' && c.blocked && c.cats.length) {
      bar = h('div.cap-bar', { 'aria-hidden': 'true' }, c.cats.map((k) => h('span', {
        style: { flex: String(k.count), background: kindColor(k.id) },
      })));
    }
    return h('button.capsule', {
      type: 'button', data: { state: c.state },
      on: { click: () => app.go('settings', { tab: 'virozurav' }) },
    }, tile('virozurav', color, 'sm', { live: c.state === 'on' }),
    h('span.cap-words', h('b', title), h('span', sub)), bar);
  }

  function presetPanel(m) {
    kn.set(m.preset.id || '');
    const p = h('div.blk.panel.home-preset', { vars: { '--r': '28px', '--y': '24px', '--w': '340px', '--h': '292px' } }, h('h2', t('home.level')), kn.el,
      h('p.preset-name', presetName(m.preset)), h('p.preset-says', presetSays(m.preset)));
    enter(p, 'right', 0.7);
    return p;
  }

  function trapsPanel(m) {
    const p = h('div.blk.panel.home-traps', { vars: { '--r': '28px', '--y': '330px', '--w': '340px', '--h': '236px' } }, h('h2', t('home.traps')), h('div.pills', m.pills.map((pl) =>
      h('div.pill', { class: pl.on ? '' : 'off' }, tile(pl.icon, col(pl.on ? 'green' : 'dim'), 'sm'),
        h('b', pl.id === 'baits' ? counter(pl.count) : t(pl.on ? 'ui.on' : 'ui.off')),
        h('span', t('home.pill.' + pl.id))))));
    enter(p, 'right', 0.82);
    return p;
  }

  function activityPanel(m, snap) {
    const seeAll = h('button.linkbtn', { type: 'button', on: { click: () => app.go('history') } }, t('home.seeHistory'));
    let p;
    if (m.chart) {
      chart.update(snap.touches);
      p = h('div.blk.panel.activity', { vars: ACTIVITY }, h('div.panel-head', h('h2', t('home.touches30')), chart.legend), chart.el, seeAll);
    } else if (m.lately.length) {
      p = h('div.blk.panel.activity', { vars: ACTIVITY }, h('h2', t('home.lately')), m.lately.map((row) =>
        h('button.quiet-row', { type: 'button', on: { click: () => app.openAlert(row.id) } },
          tile('eye', col('green'), 'sm'), h('b', row.program || row.title || ''),
          h('span', row.bait ? t('home.quietRow', { bait: svcT(row.bait), line: rowLine(row) }) : rowLine(row)),
          h('span.ago', ago(row.time)))), seeAll);
    } else return null;
    enter(p, 'up', 0.95);
    return p;
  }

  function testPanel() {
    // a round play button; its words are its accessible name
    testBtn = button(t('home.runTest'), { icon: 'play', cls: 'primary round', onClick: () => app.runTest() });
    testBtn.querySelector('.bl')?.classList.add('sr');
    testBtn.disabled = testRunning;
    const p = h('div.blk.panel.home-test', { vars: { '--r': '28px', '--y': '580px', '--b': '28px', '--w': '340px' } },
      h('div.test-top', tile('snow', col('ice'), undefined, { live: true }), h('h2', t('test.run'))),
      h('p', t('home.testText')), testBtn);
    enter(p, 'right', 0.95);
    return p;
  }

  function update(snap, force = false) {
    if (!snap) return;
    const tourLeft = val(app.tourLeft) || [];
    const key = JSON.stringify({ ...snap, now: undefined, tour: tourLeft, phone: !!val(app.phoneOn) });
    if (!force && key === last) return;
    last = key;
    const m = homeModel(snap, { tourLeft, phoneOn: !!val(app.phoneOn) });
    fill(el, statusBlock(m), activityPanel(m, snap), presetPanel(m), trapsPanel(m), testPanel());
    if (!counted && val(app.hasScene) && !reducedMotion()) {
      counted = true;
      runCountUp(app, el.querySelectorAll('.count'), (n) => num(n));
    }
  }

  function setTestRunning(on) {
    testRunning = !!on;
    if (testBtn) testBtn.disabled = testRunning;
  }

  return { el, update, setTestRunning };
}

// The VirOzurav screen owns the colours of its kinds of list; Home borrows
// them once that module is there, and draws teal until then.
let kindIcon = () => null;
import('./virozurav.js').then((m) => {
  if (typeof m.kindIcon === 'function') kindIcon = m.kindIcon;
}).catch(() => {});

function kindColor(id) {
  const k = kindIcon(id) || {};
  return col(k.color || (Array.isArray(k) ? k[1] : '') || 'teal');
}
