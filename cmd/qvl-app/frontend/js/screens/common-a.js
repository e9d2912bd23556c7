// Small helpers shared by the screens of home, caught, report and history.
import { COLORS, alertIcon } from '../icons.js';

// A context member that may be a value or a getter.
export const val = (x) => (typeof x === 'function' ? x() : x);

export function reducedMotion() {
  try {
    return !!globalThis.matchMedia?.('(prefers-reduced-motion: reduce)')?.matches;
  } catch {
    return false;
  }
}

// A named colour of the page (green, ice, amber, red, ink, teal, dim) as the
// icons draw it; an unknown name is passed on as it is.
export const col = (name) => (COLORS && COLORS[name]) || name;

// The icon of an alert row's icon word as {name, color}.
export function iconOf(word) {
  const r = alertIcon(word) || {};
  if (Array.isArray(r)) return { name: r[0], color: r[1] };
  return { name: r.name || r.icon || 'warn', color: r.color || col('amber') };
}

// Counts up every element of the list from 0 to its data-to value, starting
// 1.0 s later on the scene's clock and lasting 1.3 s (ease 1 − (1 − k)³).
export function runCountUp(app, els, fmt) {
  const list = [...els];
  if (!list.length || typeof app.onFrame !== 'function') return;
  for (const e of list) e.textContent = fmt ? fmt(0) : '0';
  const start = (Number(val(app.sceneTime)) || 0) + 1.0;
  let done = false;
  app.onFrame((time) => {
    if (done) return;
    const k = Math.min(1, Math.max(0, (time - start) / 1.3));
    const ease = 1 - (1 - k) ** 3;
    for (const e of list) {
      const to = Number(e.dataset.to) || 0;
      e.textContent = fmt ? fmt(Math.round(to * ease)) : String(Math.round(to * ease));
    }
    if (k >= 1) done = true;
  });
}
