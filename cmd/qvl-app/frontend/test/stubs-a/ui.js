// Stand-in for the shared controls, for the screens' tests while the real
// module is not in the tree: the same names, the plainest working forms.
import { h } from './dom.js';
import { t, language } from '../../js/i18n.js';

export const toasts = [];
export function toast(text, kind = 'ok') {
  toasts.push({ text: Array.isArray(text) ? text.map((x) => (typeof x === 'object' ? x.textContent : x)).join('') : text, kind });
}
export function words(r, ok, bad) {
  if (language() === 'en' || !r.message) return r.message || (r.ok ? ok : bad);
  return r.ok ? ok : [bad, ' (', h('span', { lang: 'en' }, r.message), ')'];
}
export function said(r, ok, bad) {
  toast(words(r, ok, bad), r.ok ? 'ok' : 'bad');
  return !!r.ok;
}
export function action(b, fn) {
  b.addEventListener('click', async () => {
    if (b.disabled) return;
    b.disabled = true;
    try { await fn(b); } finally { b.disabled = false; }
  });
  return b;
}
export const spinner = () => h('span.spinner', { 'aria-hidden': 'true' });
export function button(label, { cls, sub, onClick, title, icon } = {}) {
  const b = h('button.btn', { type: 'button', class: cls, title, data: { icon } }, h('span.lbl', label), sub ? h('small', sub) : null);
  return onClick ? action(b, onClick) : b;
}
export function enter(el, kind, delay = 0) {
  el.dataset.enter = kind;
  el.dataset.delay = String(delay);
  return el;
}
export function knob({ onChange } = {}) {
  const el = h('div.knob', { role: 'slider' });
  return { el, set: (id) => { el.dataset.level = id; }, pick: (id) => onChange && onChange(id) };
}
export function tick(on, label, onChange) {
  const el = h('button.tick', { type: 'button', role: 'checkbox', 'aria-checked': on ? 'true' : 'false', 'aria-label': label });
  el.addEventListener('click', () => {
    on = !on;
    el.setAttribute('aria-checked', on ? 'true' : 'false');
    if (onChange) onChange(on);
  });
  el.set = (v) => { on = !!v; el.setAttribute('aria-checked', on ? 'true' : 'false'); };
  return el;
}
export const dialogs = [];
export function dialog(title, body) {
  const d = { title, body, close() {} };
  dialogs.push(d);
  return d;
}
export const answers = [];
export function confirmDialog(title, text, opts) {
  dialogs.push({ title, text, opts });
  return Promise.resolve(answers.length ? answers.shift() : true);
}
export function copyButton(bridge, getText, label = t('ui.copy')) {
  return button(label, { onClick: () => bridge.copy(getText()) });
}
