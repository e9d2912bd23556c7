// History: twelve weeks as an ice tray (one cell a day, a cube for every
// catch), three counts, and every alert in a list with the harmless touches
// folded into one group at the end.
import { h, fill, day, date } from '../dom.js';
import { enter } from '../ui.js';
import { t, num, monthDay, weekdayShort, monthShort } from '../i18n.js';
import { rowLine, list } from '../words.js';
import { tile, glyph } from '../icons.js';
import { iconOf, col } from './common-a.js';
import { dayText } from './touchchart.js';

export function kindOf(row) {
  if (row.outcome === 'noted') return 'quiet';
  if (!row.test && !row.notice && row.outcome !== 'trusted') return 'catch';
  if (row.test) return 'test';
  if (row.outcome === 'trusted') return 'trusted';
  return 'notice';
}

// The tray's first day: the Monday of the week 11 weeks before this one.
export function trayStart(today) {
  const d = new Date(today.getFullYear(), today.getMonth(), today.getDate());
  d.setDate(d.getDate() - ((d.getDay() + 6) % 7) - 77);
  return d;
}

// The cell's leading alert: its first catch, test, trusted, notice, else the first.
export function leading(rows) {
  for (const k of ['catch', 'test', 'trusted', 'notice']) {
    const r = rows.find((x) => kindOf(x) === k);
    if (r) return r;
  }
  return rows[0] || null;
}

const CUBE_GLYPH = { miner: 'pick', clipper: 'clipboard', system: 'warn' };
const LEGEND = { cube: 'hist.legCaught', trusted: 'hist.legTrusted', notice: 'hist.legNotice', quiet: 'hist.legQuiet' };

// The tray as 12 columns of 7 cells, with the month names of its header.
export function trayModel(items, today) {
  const start = trayStart(today);
  const todayKey = dayText(today);
  const byDay = new Map();
  for (const r of items) {
    const d = date(r.time);
    if (!d) continue;
    const k = dayText(d);
    if (!byDay.has(k)) byDay.set(k, []);
    byDay.get(k).push(r);
  }
  const cols = [];
  const months = [];
  let lastMonth = -1;
  for (let c = 0; c < 12; c++) {
    const monday = new Date(start.getFullYear(), start.getMonth(), start.getDate() + c * 7);
    if ((c === 0 || monday.getDate() <= 7) && monday.getMonth() !== lastMonth) {
      months.push({ col: c, date: monday });
      lastMonth = monday.getMonth();
    }
    const cells = [];
    for (let r = 0; r < 7; r++) {
      const d = new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() + r);
      const key = dayText(d);
      const rows = byDay.get(key) || [];
      const lead = leading(rows);
      let look = 'empty';
      if (key > todayKey) look = 'future';
      else if (rows.some((x) => ['catch', 'test'].includes(kindOf(x)))) look = 'cube';
      else if (rows.some((x) => kindOf(x) === 'trusted')) look = 'trusted';
      else if (rows.some((x) => kindOf(x) === 'notice')) look = 'notice';
      else if (rows.length) look = rows.length > 1 ? 'quiet2' : 'quiet';
      cells.push({ date: d, key, rows: look === 'future' ? [] : rows, lead: look === 'future' ? null : lead, look });
    }
    cols.push(cells);
  }
  return { cols, months };
}

export function createHistory(app) {
  const el = document.getElementById('history') || h('section#history.screen', { 'aria-label': t('nav.history') });
  let view = null;
  let last = '';
  let selected = '';
  let userPicked = false;
  let groupOpen = false;

  function chip(row) {
    if (row.test) return h('span.chip', { data: { tone: 'ice' } }, t('hist.test'));
    const tones = { frozen: 'ice', 'cut-off': 'ice', killed: 'ink', trusted: 'green', resumed: 'ink', stopped: 'ink', alerted: 'amber', answered: 'ink' };
    const tone = tones[row.outcome];
    if (!tone) return null;
    return h('span.chip', { data: { tone } }, row.outcome === 'resumed' ? t('hist.letGo') : t('outcome.' + row.outcome));
  }

  function rowButton(row, i, indent) {
    const ic = iconOf(row.icon);
    const b = h('button.hist-row', {
      type: 'button', class: (row.id === selected ? 'sel ' : '') + (indent ? 'indent' : ''), data: { id: row.id },
      on: { click: () => app.openAlert(row.id) },
    }, tile(ic.name, ic.color, 'sm'), h('b', row.program || row.title || ''), h('span.line', rowLine(row)),
    h('span.day', day(row.time)), chip(row));
    enter(b, 'up', 0.47 + Math.min(i, 10) * 0.04);
    return b;
  }

  function draw() {
    const items = Array.isArray(view?.items) ? view.items : [];
    const counts = view?.counts || {};
    const today = new Date();
    if (!userPicked) {
      const first = items.find((r) => r.outcome === 'frozen' || r.outcome === 'cut-off');
      selected = first ? first.id : '';
    }
    const tm = trayModel(items, today);
    const head = h('header.blk.hist-head', h('h1', { tabindex: '-1' }, t('nav.history')),
      h('p', t(items.length ? 'hist.sub' : 'hist.subEmpty')));
    enter(head, 'up', 0.1);

    let cube = 0;
    const weekdays = [0, 2, 4, 6].map((r) => ({ r, name: weekdayShort(tm.cols[0][r].date) }));
    const tray = h('div.tray', { role: 'grid' },
      h('div.tray-months', tm.months.map((m) => h('span', { style: { 'grid-column': String(m.col + 1) } }, monthShort(m.date)))),
      h('div.tray-days', weekdays.map((w) => h('span', { style: { 'grid-row': String(w.r + 1) } }, w.name))),
      h('div.tray-cells', tm.cols.map((cells) => h('div.tray-col', cells.map((c) => {
        let inner = null;
        if (c.look === 'cube') {
          const test = c.lead && kindOf(c.lead) === 'test';
          inner = h('span.cube', { class: test ? 'test' : '', style: { '--n': String(cube++) } },
            glyph(CUBE_GLYPH[c.lead?.icon] || 'snow'));
        } else if (c.look !== 'empty' && c.look !== 'future') inner = h('span.dot', { data: { look: c.look } });
        const sel = c.rows.some((r) => r.id === selected);
        if (!c.rows.length) return h('span.cell', { data: { look: c.look } }, inner);
        return h('button.cell', {
          type: 'button', class: sel ? 'sel' : '', data: { look: c.look }, title: monthDay(c.date, false),
          'aria-label': t('hist.cell', { day: day(c.date), n: c.rows.length }),
          on: { click: () => pick(c.lead) },
        }, inner);
      })))),
      h('div.tray-legend', ['cube', 'trusted', 'notice', 'quiet'].map((look) =>
        h('span.leg', { data: { look } }, h('i', { 'aria-hidden': 'true' }), t(LEGEND[look])))));
    const trayPanel = h('div.blk.panel.hist-tray', tray);
    enter(trayPanel, 'up', 0.25);

    const countEl = h('div.hist-counts',
      h('div.panel.count-panel.ice', h('span.cube.big', { 'aria-hidden': 'true' }), h('b', num(counts.caught || 0)), h('span', t('hist.caught'))),
      h('div.panel.count-panel', h('b', num(counts.trusted || 0)), h('span', t('hist.trusted'))),
      h('div.panel.count-panel', h('b', num(counts.quiet || 0)), h('span', t('hist.quiet'))));
    enter(countEl, 'up', 0.35);

    const loud = items.filter((r) => kindOf(r) !== 'quiet');
    const quiet = items.filter((r) => kindOf(r) === 'quiet');
    const listEl = h('div.hist-list', loud.map((r, i) => rowButton(r, i, false)));
    if (quiet.length) {
      const names = [...new Set(quiet.map((r) => r.program).filter(Boolean))].slice(0, 2);
      const group = h('button.hist-group', {
        type: 'button', 'aria-expanded': groupOpen ? 'true' : 'false',
        on: { click: () => { groupOpen = !groupOpen; draw(); } },
      }, tile('eye', col('green'), 'sm'), h('b', t('hist.harmless', { n: quiet.length })),
      h('span.line', names.length ? t('hist.signedLike', { names: list(names) }) : t('hist.nothingToDo')));
      listEl.append(group);
      if (groupOpen) quiet.forEach((r, i) => listEl.append(rowButton(r, loud.length + i, true)));
    }
    if (!items.length) listEl.append(h('p.muted', t('hist.none')));
    fill(el, head, trayPanel, h('div.blk.hist-side', countEl, h('div.panel.hist-listp', listEl)));
  }

  function pick(row) {
    if (!row) return;
    userPicked = true;
    if (kindOf(row) === 'quiet') groupOpen = true;
    select(row.id);
  }

  function select(id) {
    selected = id || '';
    userPicked = true;
    draw();
    const r = [...el.querySelectorAll('.hist-row')].find((b) => b.dataset.id === selected);
    if (r && typeof r.scrollIntoView === 'function') r.scrollIntoView({ block: 'nearest' });
  }

  function update(v) {
    if (!v) return;
    const key = JSON.stringify(v) + '|' + dayText(new Date());
    if (key === last) return;
    last = key;
    view = v;
    draw();
  }

  return { el, update, select };
}
