// Stand-in for the page's element builder and time words, for the screens'
// tests while the real module is not in the tree: same names, plain forms.
import { t, num } from '../../js/i18n.js';

function add(el, kids) {
  for (const c of kids) {
    if (c == null || c === false || c === '') continue;
    if (Array.isArray(c)) add(el, c);
    else if (typeof c === 'object') el.appendChild(c);
    else el.appendChild(document.createTextNode(String(c)));
  }
}
function props(el, p) {
  for (const [k, v] of Object.entries(p || {})) {
    if (v == null || v === false) continue;
    if (k === 'class') for (const c of String(v).split(/\s+/).filter(Boolean)) el.classList.add(c);
    else if (k === 'text') el.textContent = String(v);
    else if (k === 'on') for (const [e, f] of Object.entries(v)) el.addEventListener(e, f);
    else if (k === 'style' || k === 'vars') for (const [n, x] of Object.entries(v)) { if (x !== '' && x != null) el.style.setProperty(n, String(x)); }
    else if (k === 'data') for (const [n, x] of Object.entries(v)) { if (x !== '' && x != null) el.dataset[n] = String(x); }
    else if (/^on|href|style/i.test(k)) throw new Error('h(): attribute not allowed: ' + k);
    else el.setAttribute(k, v === true ? '' : String(v));
  }
}
const isProps = (x) => x && typeof x === 'object' && !Array.isArray(x) && !(x.nodeType > 0);
export function h(spec, p, ...kids) {
  const m = /^([a-z][a-z0-9]*)?((?:[.#][\w-]+)*)$/i.exec(spec || '');
  if (!m) throw new Error('h(): bad spec ' + spec);
  const el = document.createElement(m[1] || 'div');
  for (const part of m[2].match(/[.#][\w-]+/g) || []) {
    if (part[0] === '.') el.classList.add(part.slice(1));
    else el.id = part.slice(1);
  }
  if (isProps(p)) props(el, p);
  else kids.unshift(p);
  add(el, kids);
  return el;
}
export function s(tag, attrs, ...kids) {
  const el = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (/^on|href|style/i.test(k)) throw new Error('s(): attribute not allowed: ' + k);
    if (v != null && v !== false) el.setAttribute(k, String(v));
  }
  add(el, kids);
  return el;
}
export function fill(el, ...kids) {
  el.replaceChildren();
  add(el, kids);
  return el;
}
export const clear = (el) => fill(el);
export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => [...root.querySelectorAll(sel)];
export const clamp = (x, lo = 0, hi = 1) => Math.min(hi, Math.max(lo, x));
export const lerp = (a, b, k) => a + (b - a) * k;
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export function date(v) {
  if (!v) return null;
  const d = v instanceof Date ? v : new Date(v);
  return Number.isNaN(d.getTime()) ? null : d;
}
export const now = () => new Date();
export function bytes(n) {
  if (n < 1000) return t('size.bytes', { n });
  let v = n / 1024;
  let u = 0;
  while (v >= 999.5 && u < 3) { v /= 1024; u++; }
  return t('size.' + ['KB', 'MB', 'GB', 'TB'][u], { v: num(v, v < 10 ? 1 : 0) });
}
function secs(ms) {
  const a = Math.abs(ms);
  if (a < 995) return t('time.s', { v: num(a / 1000, 2) });
  if (a < 60000) return t('time.s', { v: num(a / 1000, a < 9950 ? 1 : 0) });
  if (a < 3600000) return t('time.min', { v: num(a / 60000) });
  return t('time.h', { v: num(a / 3600000) });
}
export const offset = (ms) => (!ms ? '0' : (ms < 0 ? '\u2212' : '+') + secs(ms));
export const span = (ms) => secs(ms);
export function ago(v) {
  const d = date(v);
  if (!d) return '';
  const s = Math.max(0, (Date.now() - d) / 1000);
  if (s < 50) return t('ago.now');
  if (s < 3600) return t('ago.min', { n: Math.max(1, Math.round(s / 60)) });
  return t('ago.h', { n: Math.round(s / 3600) });
}
const two = (n) => String(n).padStart(2, '0');
export function day(v) {
  const d = date(v);
  if (!d) return '';
  return d.toDateString() === new Date().toDateString() ? t('day.today') : `${d.getMonth() + 1}/${d.getDate()}`;
}
export function dayKind(v) {
  return date(v) ? 'date' : '';
}
export function clock(v) {
  const d = date(v);
  return d ? `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}` : '';
}
export const dayTime = (v) => t('time.dayTime', { day: day(v), time: clock(v) });
export function count(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  return s >= 3600 ? `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}` : `${Math.floor(s / 60)}:${two(s % 60)}`;
}
export const cap = (x) => { const s = String(x ?? ''); return s ? s[0].toUpperCase() + s.slice(1) : s; };
export const baseName = (p) => String(p || '').split(/[/\\]/).filter(Boolean).pop() || '';
