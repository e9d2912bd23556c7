// The only way the page makes elements, and its words for numbers, sizes,
// times and dates. Any text may come from a caught program (a file name, a
// command line, an address), so nothing here parses markup: elements are made
// one by one, text goes in as text nodes, and only a fixed list of attributes
// can be set. Nothing can set a style text, an event-handler attribute or a URL.
import { t, num, monthDay, monthShort } from './i18n.js';

const ATTRS = new Set([
  'id', 'role', 'tabindex', 'title', 'type', 'disabled', 'hidden', 'for', 'lang', 'dir', 'placeholder',
  'autocomplete', 'spellcheck', 'maxlength', 'inputmode', 'min', 'max', 'step',
]);
const SVG_NS = 'http://www.w3.org/2000/svg';
const SPEC = /^([A-Za-z][A-Za-z0-9]*)?((?:[.#][\w-]+)*)$/;

function isRecord(v) {
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return false;
  const p = Object.getPrototypeOf(v);
  return p === Object.prototype || p === null;
}

function isNode(v) {
  return v != null && typeof v === 'object' && typeof v.nodeType === 'number';
}

function addChildren(el, kids) {
  for (const c of kids) {
    if (c === null || c === undefined || c === false || c === '') continue;
    if (Array.isArray(c)) addChildren(el, c);
    else if (isNode(c)) el.appendChild(c);
    else el.appendChild(document.createTextNode(String(c)));
  }
}

function attrValue(el, name, v) {
  if (v === null || v === undefined || v === false) return;
  el.setAttribute(name, v === true ? '' : String(v));
}

function cssName(k) {
  return k.startsWith('--') || k.includes('-') ? k : k.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase());
}

export function allowedAttr(name) {
  return ATTRS.has(name) || name.startsWith('aria-');
}

function setProps(el, props, who) {
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') {
      if (v) for (const c of String(v).split(/\s+/)) if (c) el.classList.add(c);
    } else if (k === 'text') {
      if (v !== null && v !== undefined && v !== false) el.textContent = String(v);
    } else if (k === 'on') {
      for (const [ev, fn] of Object.entries(v || {})) if (typeof fn === 'function') el.addEventListener(ev, fn);
    } else if (k === 'vars' || k === 'style') {
      for (const [p, x] of Object.entries(v || {})) {
        if (x === null || x === undefined || x === '' || x === false) continue;
        el.style.setProperty(cssName(p), String(x));
      }
    } else if (k === 'data') {
      for (const [p, x] of Object.entries(v || {})) {
        if (x === null || x === undefined || x === '' || x === false) continue;
        el.dataset[p] = String(x);
      }
    } else if (allowedAttr(k)) {
      attrValue(el, k, v);
    } else {
      throw new Error(`${who}(): attribute not allowed: ${k}`);
    }
  }
}

// h('div.panel#x', {role: 'note', text: '…'}, child, …) → an element.
export function h(spec, props, ...children) {
  const m = typeof spec === 'string' ? SPEC.exec(spec) : null;
  if (!m) throw new Error(`h(): bad spec ${spec}`);
  const el = document.createElement(m[1] || 'div');
  for (const part of m[2].match(/[.#][\w-]+/g) || []) {
    if (part[0] === '.') el.classList.add(part.slice(1));
    else el.setAttribute('id', part.slice(1));
  }
  if (isRecord(props)) setProps(el, props, 'h');
  else children.unshift(props);
  addChildren(el, children);
  return el;
}

// s('path', {d: '…'}) → an SVG element; attributes that could run script,
// load something or carry a style text are refused.
export function s(tag, attrs, ...children) {
  const el = document.createElementNS(SVG_NS, tag);
  if (isRecord(attrs)) {
    for (const [k, v] of Object.entries(attrs)) {
      const low = k.toLowerCase();
      if (low.startsWith('on') || low.includes('href') || low.includes('style')) {
        throw new Error(`s(): attribute not allowed: ${k}`);
      }
      attrValue(el, k, v);
    }
  } else {
    children.unshift(attrs);
  }
  addChildren(el, children);
  return el;
}

export function fill(el, ...children) {
  clear(el);
  addChildren(el, children);
  return el;
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

export const $ = (sel, root = document) => root.querySelector(sel) || null;
export const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));
export const clamp = (x, lo = 0, hi = 1) => Math.min(hi, Math.max(lo, x));
export const lerp = (a, b, k) => a + (b - a) * k;
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- numbers, sizes and times, in the app's language

export function date(value) {
  if (value === null || value === undefined || value === '') return null;
  const d = value instanceof Date ? new Date(value.getTime()) : new Date(value);
  return Number.isNaN(d.getTime()) ? null : d;
}

export const now = () => new Date();

const UNITS = ['KB', 'MB', 'GB', 'TB'];

export function bytes(n) {
  const x = typeof n === 'number' && Number.isFinite(n) ? n : 0;
  if (x < 1000) return t('size.bytes', { n: x });
  let v = x / 1024;
  let u = 0;
  while (v >= 999.5 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  let text;
  if (v >= 100) text = num(v, 0);
  else if (v >= 10) text = num(v, v - Math.floor(v) > 0.05 ? 1 : 0);
  else text = num(v, 1);
  return t(`size.${UNITS[u]}`, { v: text });
}

// A moment relative to the bait: "−1.8 s", "+0.12 s", "+3 min".
export function offset(ms) {
  const x = typeof ms === 'number' && Number.isFinite(ms) ? ms : 0;
  if (x === 0) return '0';
  const sign = x < 0 ? '−' : '+';
  const a = Math.abs(x);
  if (a < 995) return sign + t('time.s', { v: num(a / 1000, 2) });
  if (a < 60000) return sign + t('time.s', { v: num(a / 1000, 1) });
  if (a < 3600000) return sign + t('time.min', { v: num(Math.round(a / 60000)) });
  return sign + t('time.h', { v: num(Math.round(a / 3600000)) });
}

// How long something lasted.
export function span(ms, long = false) {
  const x = typeof ms === 'number' && Number.isFinite(ms) ? Math.abs(ms) : 0;
  let n;
  let v;
  let unit;
  if (x < 995) {
    n = Math.round(x / 10) / 100;
    v = num(x / 1000, 2);
    unit = 's';
  } else if (x < 60000) {
    const dec = x < 9950 ? 1 : 0;
    n = dec ? Math.round(x / 100) / 10 : Math.round(x / 1000);
    v = num(x / 1000, dec);
    unit = 's';
  } else if (x < 3600000) {
    n = Math.round(x / 60000);
    v = num(n);
    unit = 'min';
  } else {
    n = Math.round(x / 3600000);
    v = num(n);
    unit = 'h';
  }
  if (!long) return t(`time.${unit}`, { v });
  return t(unit === 's' ? 'time.seconds' : unit === 'min' ? 'time.minutes' : 'time.hours', { n, v });
}

export function ago(time) {
  const d = date(time);
  if (!d) return '';
  const secs = Math.max(0, (Date.now() - d.getTime()) / 1000);
  if (secs < 50) return t('ago.now');
  if (secs < 3600) return t('ago.min', { n: Math.max(1, Math.round(secs / 60)) });
  if (secs < 86400) return t('ago.h', { n: Math.round(secs / 3600) });
  const days = Math.round(secs / 86400);
  if (days === 1) return t('ago.yesterday');
  if (days < 30) return t('ago.days', { n: days });
  return day(d);
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function dayKind(time) {
  const d = date(time);
  if (!d) return '';
  const today = new Date();
  if (sameDay(d, today)) return 'today';
  const y = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameDay(d, y)) return 'yesterday';
  return 'date';
}

export function day(time) {
  const d = date(time);
  if (!d) return '';
  const k = dayKind(d);
  if (k === 'today') return t('day.today');
  if (k === 'yesterday') return t('day.yesterday');
  return monthDay(d, d.getFullYear() !== new Date().getFullYear());
}

const two = (n) => String(n).padStart(2, '0');

export function clock(time, tenths = false) {
  const d = date(time);
  if (!d) return '';
  const base = `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  return tenths ? base + t('time.decimal') + Math.floor(d.getMilliseconds() / 100) : base;
}

export function dayTime(time) {
  const d = date(time);
  if (!d) return '';
  return t('time.dayTime', { day: day(d), time: clock(d) });
}

// A running count: "0:50", "12:07", "1:02:33".
export function count(ms) {
  const x = typeof ms === 'number' && Number.isFinite(ms) ? ms : 0;
  const total = Math.max(0, Math.floor(x / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const sec = total % 60;
  return h ? `${h}:${two(m)}:${two(sec)}` : `${m}:${two(sec)}`;
}

export function cap(text) {
  const x = String(text ?? '');
  return x ? x[0].toUpperCase() + x.slice(1) : x;
}

export function baseName(path) {
  const parts = String(path ?? '').split(/[/\\]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : '';
}

export function monthName(index) {
  return monthShort(new Date(2000, index, 1));
}
