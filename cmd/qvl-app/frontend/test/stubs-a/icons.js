// Stand-in for the icons module: flat elements that name their icon.
export const COLORS = { green: '#6ee7a0', ice: '#a6dbff', amber: '#ffcf66', red: '#ff5545', ink: '#eef1ec', teal: '#8fe3d2', dim: '#8d978f' };
const ALERT = { stealer: ['virus', 'red'], miner: ['pick', 'amber'], clipper: ['clipboard', 'amber'], trusted: ['shield', 'green'], quiet: ['eye', 'green'], test: ['snow', 'ice'] };
export function alertIcon(word) {
  const [name, c] = ALERT[word] || ['warn', 'amber'];
  return { name, color: COLORS[c] };
}
export function glyph(name) {
  const e = document.createElement('span');
  e.setAttribute('aria-hidden', 'true');
  e.dataset.glyph = name;
  return e;
}
export function tile(name, color) {
  const e = document.createElement('span');
  e.dataset.icon = name;
  e.dataset.color = color || '';
  return e;
}
export const icon3 = tile;
