// The page's theme: dark or light, by the person's choice or the system's, and
// the colours that code paints (icons, glows, charts), which the light theme
// draws deeper so that they keep their contrast on a light background.
const LIGHT = {
  '#6ee7a0': '#23955a', // green
  '#a6dbff': '#3882c4', // ice
  '#ffcf66': '#b8790a', // amber
  '#ff5545': '#e2402c', // red
  '#eef1ec': '#5c6962', // ink
  '#8fe3d2': '#1b8c79', // teal
  '#8d978f': '#a7b0aa', // dim
  '#b9ffd6': '#36c27c', // bright green (the strict level)
  '#ff8fb1': '#df4f7c', // pink
  '#57c487': '#1f8a52', // mid green
};

let pref = 'system';
let system = ''; // the system's theme as the native side reported it; empty for none
let light = false;
let applied = false;
const listeners = [];

function media() {
  return typeof globalThis.matchMedia === 'function' ? globalThis.matchMedia('(prefers-color-scheme: light)') : null;
}

function wantLight() {
  if (pref === 'light') return true;
  if (pref === 'dark') return false;
  if (system === 'light' || system === 'dark') return system === 'light';
  const m = media();
  return !!(m && m.matches);
}

function apply() {
  const next = wantLight();
  const changed = !applied || next !== light;
  light = next;
  applied = true;
  if (globalThis.document && document.documentElement) document.documentElement.dataset.theme = light ? 'light' : 'dark';
  if (!changed) return;
  if (globalThis.document && document.querySelectorAll) {
    for (const el of document.querySelectorAll('[data-tc]')) repaint(el);
  }
  for (const f of listeners) {
    try {
      f(light);
    } catch (e) {
      console.warn('theme:', e);
    }
  }
}

export function setTheme(p, systemTheme) {
  pref = p === 'light' || p === 'dark' ? p : 'system';
  if (systemTheme !== undefined) system = systemTheme === 'light' || systemTheme === 'dark' ? systemTheme : '';
  apply();
}

export const isLight = () => light;
export const themePref = () => pref;

export function shade(colour) {
  if (!light || typeof colour !== 'string') return colour;
  return LIGHT[colour.toLowerCase()] || colour;
}

function repaint(el) {
  const tc = el.dataset.tc || '';
  const i = tc.lastIndexOf('|');
  if (i <= 0) return;
  el.style.setProperty(tc.slice(0, i), shade(tc.slice(i + 1)));
}

export function paint(el, property, colour) {
  el.dataset.tc = `${property}|${colour}`;
  el.style.setProperty(property, shade(colour));
  return el;
}

export function onTheme(f) {
  if (typeof f === 'function') listeners.push(f);
}

// The first frame already matches the system; a change of the system's scheme
// is followed at once while the choice is "system" and the native side
// reported none.
apply();
const m = media();
if (m && typeof m.addEventListener === 'function') {
  m.addEventListener('change', () => {
    if (pref === 'system' && !system) apply();
  });
}
