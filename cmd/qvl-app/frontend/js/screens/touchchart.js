// Home's "Bait touches, last 30 days": a line of each day's touches, the
// catches as ice diamonds that open their alert, and a tooltip for the day
// under the pointer. Drawn in its own units of 1000 × 150.
import { h, s, fill, clamp } from '../dom.js';
import { t, monthDay } from '../i18n.js';
import { catchLabel } from '../words.js';
import { glyph } from '../icons.js';
import { reducedMotion } from './common-a.js';

const W = 1000;
const HT = 150;
const BOTTOM = HT - 8;
const PLOT = 116;

// A calendar day written YYYY-MM-DD as a local date.
export function dayDate(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text || ''));
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : null;
}

export function dayText(d) {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

// "Today", or the short month and day, with the year when not this year.
export function dayWords(text, todayText) {
  if (text === todayText) return t('day.today');
  const d = dayDate(text);
  if (!d) return '';
  const today = dayDate(todayText);
  return monthDay(d, !today || today.getFullYear() !== d.getFullYear());
}

export const dayX = (i, n) => (n <= 1 ? W / 2 : 12 + (976 * i) / (n - 1));

// The chart as geometry and words' inputs.
export function chartModel(rec) {
  const days = Array.isArray(rec?.days) ? rec.days : [];
  const n = days.length;
  const value = (d) => (d.quiet || 0) + (d.alerts || 0);
  let first = 0;
  if (rec?.from) {
    const k = days.findIndex((d) => d.date >= rec.from);
    first = k < 0 ? n : k;
  }
  const top = Math.max(4, ...days.map(value));
  const pts = days.map((d, i) => ({ i, x: dayX(i, n), y: BOTTOM - (PLOT * value(d)) / top, v: value(d), q: d.quiet || 0, date: d.date }));
  const shown = pts.slice(first);
  let line = '';
  if (shown.length > 1) {
    line = `M${shown[0].x.toFixed(1)} ${shown[0].y.toFixed(1)}`;
    for (let k = 1; k < shown.length; k++) {
      const p = shown[k - 1];
      const q = shown[k];
      const mx = ((p.x + q.x) / 2).toFixed(1);
      line += ` C${mx} ${p.y.toFixed(1)} ${mx} ${q.y.toFixed(1)} ${q.x.toFixed(1)} ${q.y.toFixed(1)}`;
    }
  }
  const area = line ? `${line} L${shown[shown.length - 1].x.toFixed(1)} ${BOTTOM} L${shown[0].x.toFixed(1)} ${BOTTOM} Z` : '';
  const cover = first > 0 && shown.length ? Math.max(0, shown[0].x - 6) : first > 0 ? W : 0;
  const byDay = new Map();
  for (const c of Array.isArray(rec?.catches) ? rec.catches : []) {
    if (!byDay.has(c.date)) byDay.set(c.date, []);
    byDay.get(c.date).push(c);
  }
  const marks = [];
  for (const [date, list] of byDay) {
    const p = pts.find((x) => x.date === date);
    if (p) marks.push({ date, x: p.x, y: p.y, list });
  }
  const dates = [];
  if (shown.length) {
    const a = first;
    const b = n - 1;
    const add = (i) => {
      if (!dates.includes(i)) dates.push(i);
    };
    add(a);
    for (const f of [0.25, 0.5, 0.75]) {
      const i = Math.round(a + (b - a) * f);
      if (i > a + 2) add(i);
    }
    add(b);
  }
  const total = days.reduce((x, d) => x + value(d), 0);
  return {
    n, first, top, pts, line, area, cover, marks, dates, total,
    single: shown.length === 1 ? shown[0] : null,
    beforeWords: first > 4, beforeTop: total === 0,
  };
}

// The tooltip's words for day i.
export function tipWords(m, i, rec) {
  const p = m.pts[i];
  if (!p) return [];
  if (i < m.first) return [t('chart.beforeInstalled')];
  const out = (m.marks.find((x) => x.date === p.date)?.list || []).map((c) => catchLabel(c.label || ''));
  if (!p.v) out.push(t('chart.nothing'));
  else if (p.q === p.v) out.push(t('chart.allHarmless', { n: p.v }));
  else if (p.q) out.push(t('chart.someHarmless', { n: p.v, q: p.q }));
  else out.push(t('chart.touches', { n: p.v }));
  return out;
}

export function createTouchChart(app) {
  const el = h('div.touchchart', { role: 'group' });
  const legend = h('div.chart-legend', h('span.leg-quiet', t('chart.legQuiet')), h('span.leg-caught', glyph('snow'), t('chart.legCaught')));
  let last = '';
  let drawnOnce = false;

  function update(rec) {
    if (!rec) return;
    const text = JSON.stringify(rec);
    if (text === last) return;
    last = text;
    const m = chartModel(rec);
    const today = rec.days?.length ? rec.days[rec.days.length - 1].date : '';
    const words = (i) => dayWords(m.pts[i]?.date || '', today);
    el.setAttribute('aria-label', t('chart.aria', { n: rec.total || 0, q: rec.quiet || 0, c: (rec.catches || []).length }));

    const svg = s('svg', { viewBox: `0 0 ${W} ${HT}`, preserveAspectRatio: 'none', class: 'chart-svg', 'aria-hidden': 'true' },
      [0.25, 0.5, 0.75].map((f) => s('line', { x1: 0, x2: W, y1: BOTTOM - PLOT * f, y2: BOTTOM - PLOT * f, class: 'grid' })),
      m.area ? s('path', { d: m.area, class: 'area' }) : null,
      m.line ? s('path', { d: m.line, class: 'glow' }) : null,
      m.line ? s('path', { d: m.line, class: 'line' + (!drawnOnce && !reducedMotion() ? ' draw' : '') }) : null,
      m.single ? s('circle', { cx: m.single.x, cy: m.single.y, r: 5, class: 'dot' }) : null,
      m.cover ? s('rect', { x: 0, y: 0, width: m.cover, height: HT, class: 'cover' }) : null);
    drawnOnce = true;

    const hair = h('div.chart-hair', { hidden: true });
    const tip = h('div.chart-tip', { hidden: true, role: 'tooltip' });
    const showTip = (i) => {
      const p = m.pts[i];
      if (!p) return;
      const left = clamp(p.x / W, 0.08, 0.92) * 100;
      fill(tip, h('b', words(i)), tipWords(m, i, rec).map((w) => h('p', w)));
      tip.style.setProperty('left', left + '%');
      hair.style.setProperty('left', (p.x / W) * 100 + '%');
      tip.hidden = false;
      hair.hidden = false;
    };
    const hideTip = () => {
      if (el.contains(document.activeElement) && document.activeElement?.classList?.contains('diamond')) return;
      tip.hidden = true;
      hair.hidden = true;
    };
    const marks = m.marks.map((mk) => {
      const i = m.pts.findIndex((p) => p.date === mk.date);
      const what = mk.list.map((c) => catchLabel(c.label || '')).join(', ');
      const btn = h('button.diamond', {
        type: 'button', 'aria-label': t('chart.mark', { day: words(i), what }),
        style: { left: (mk.x / W) * 100 + '%', top: (mk.y / HT) * 100 + '%' },
        on: {
          click: () => app.openAlert(mk.list[mk.list.length - 1].alertId),
          focus: () => showTip(i), blur: () => { tip.hidden = true; hair.hidden = true; },
          pointerenter: () => showTip(i),
        },
      }, h('span.stem'));
      return btn;
    });
    const area = h('div.chart-area', svg, marks, hair, tip,
      m.beforeWords ? h('span.chart-before', { class: m.beforeTop ? 'top' : '', style: { width: (m.cover / W) * 100 + '%' } }, t('chart.beforeAba')) : null,
      !rec.total ? h('p.chart-none', t('chart.none30')) : null);
    area.addEventListener('pointermove', (e) => {
      const r = area.getBoundingClientRect();
      if (!r.width || !m.n) return;
      const x = ((e.clientX - r.left) / r.width) * W;
      const i = m.n === 1 ? 0 : clamp(Math.round(((x - 12) / 976) * (m.n - 1)), 0, m.n - 1);
      showTip(i);
    });
    area.addEventListener('pointerleave', hideTip);
    fill(el, area, h('div.chart-dates', m.dates.map((i) => h('span', { style: { left: (m.pts[i].x / W) * 100 + '%' } }, words(i)))));
  }

  return { el, legend, update };
}
