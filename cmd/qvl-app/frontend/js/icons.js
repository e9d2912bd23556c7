// What the screens call for icons: 3D when the machine draws them, else the
// flat glyph. Holds the page's colour names and the icon tables for decoys
// and alerts; queues the 3D drawing a few per frame and keeps live icons
// turning. The 3D renderer (js/icons3d) is loaded on first use only.
import { h } from "./dom.js";
import { glyph, GLYPHS } from "./glyphs.js";
export { glyph, line } from "./glyphs.js";
import { gfx, detect } from "./gfx.js";
import { shade, paint, onTheme } from "./theme.js";

export const COLORS = {
  green: "#6ee7a0", ice: "#a6dbff", amber: "#ffcf66", red: "#ff5545",
  ink: "#eef1ec", teal: "#8fe3d2", dim: "#8d978f",
};

// A colour name of the palette or a colour as given ("#rrggbb").
export const colorOf = (c) => COLORS[c] || (typeof c === "string" && /^#[0-9a-f]{6}$/i.test(c) ? c : COLORS.green);

const BAIT_COLOR = {
  discord: "ice", telegram: "ice", chrome: "amber", firefox: "amber", globe: "amber",
  wallet: "green", vault: "green", key: "ink", cloud: "ink", server: "ink", git: "ink",
  doc: "teal", grid: "teal", hashi: "teal",
};
export const baitColor = (icon) => COLORS[BAIT_COLOR[icon] || "teal"];

const ALERT_ICON = {
  stealer: ["virus", "red"], miner: ["pick", "amber"], clipper: ["clipboard", "amber"],
  trusted: ["shield", "green"], quiet: ["eye", "green"], test: ["snow", "ice"],
};
export function alertIcon(word) {
  const [name, color] = ALERT_ICON[word] || ["warn", "amber"];
  return { name, color: COLORS[color] };
}

const RES = 224;
const state = {
  renderer: null,      // the 3D renderer once loaded
  loading: null,       // its promise
  failed: false,       // 3D icons are not drawn on this machine
  queue: [],           // icon records waiting to be drawn
  pumping: false,
  handStepped: false,  // frames are stepped by hand (self-test): draw at once
  made: 0,
  lastLive: 0,
};
const icons = new Set(); // every 3D icon record made and not forgotten

const normName = (name) => (name === "virus" || GLYPHS[name] ? name : "doc");

function flat(name, extra) {
  return glyph(normName(name), extra);
}

// The renderer is loaded once; until then icons wait. A failed load turns
// every waiting and every later icon into a flat glyph.
function load() {
  if (state.renderer || state.failed) return;
  if (!state.loading) {
    state.loading = import("./icons3d.js")
      .then((m) => { state.renderer = m.makeIcons(); pump(); })
      .catch((e) => { console.warn("3D icons unavailable:", e); fail(); });
  }
}

function fail() {
  state.failed = true;
  for (const rec of [...icons]) toFlat(rec);
  state.queue = [];
}

function toFlat(rec) {
  icons.delete(rec);
  const g = flat(rec.name);
  rec.el.replaceChildren(g);
  rec.el.classList.add("flat");
}

function drawOne(rec, t = 0) {
  try {
    state.renderer.draw(rec.canvas, rec.name, shade(rec.color), { t, live: rec.live, level: rec.level });
    rec.el.classList.add("drawn");
  } catch (e) {
    console.warn("3D icon failed:", e);
    fail();
  }
}

function raf(f) {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(f); else setTimeout(f, 16);
}

const clock = () => (globalThis.performance ? performance.now() : Date.now());

// Draws the queue for up to 8 ms a frame: one drawing can stall a machine
// without a GPU, and a screen has twenty icons.
function pump() {
  if (!state.renderer || state.pumping || !state.queue.length) return;
  if (state.handStepped) { while (state.queue.length && !state.failed) drawOne(state.queue.shift()); return; }
  state.pumping = true;
  raf(function step() {
    const start = clock();
    while (state.queue.length && !state.failed && clock() - start < 8) drawOne(state.queue.shift());
    if (state.queue.length && !state.failed) raf(step); else state.pumping = false;
  });
}

function enqueue(rec) {
  if (!state.queue.includes(rec)) state.queue.push(rec);
  load();
  pump();
}

function sweep() {
  const now = clock();
  for (const rec of icons) {
    if (rec.el.isConnected) { rec.gone = 0; continue; }
    if (!rec.gone) rec.gone = now;
    else if (now - rec.gone > 5000) icons.delete(rec);
  }
}

// icon3 (name, colour, {live, level}) → a 3D icon element; flat when 3D
// icons failed or the machine draws no scene.
export function icon3(name, color = COLORS.green, { live = false, level = 1, cls = "" } = {}) {
  name = normName(name);
  if (name === "virus") color = COLORS.red;
  color = colorOf(color);
  const tier = detect().tier;
  if (state.failed || tier === "none") {
    const g = flat(name, cls);
    return g;
  }
  const canvas = h("canvas", { "aria-hidden": "true" });
  canvas.width = RES;
  canvas.height = RES;
  const el = h("span.icon3" + (cls ? "." + cls.split(/\s+/).join(".") : ""), { "aria-hidden": "true" }, canvas);
  const rec = { el, canvas, name, color, level, live: live && tier === "full" && !gfx.still, gone: 0, ticks: 0 };
  el.qvlIcon = rec;
  icons.add(rec);
  if (++state.made % 128 === 0) sweep();
  enqueue(rec);
  return el;
}

// setIcon (element, {name, color, level}): changes a 3D icon in place.
export function setIcon(el, { name, color, level } = {}) {
  const rec = el && el.qvlIcon;
  if (!rec) {
    if (el && name) el.replaceChildren(...flat(name).childNodes);
    return;
  }
  if (name) rec.name = normName(name);
  if (color) rec.color = rec.name === "virus" ? COLORS.red : colorOf(color);
  if (level !== undefined) rec.level = level;
  if (state.failed) { toFlat(rec); return; }
  enqueue(rec);
}

// tile (name, colour, size class, options) → the recessed plate holding a 3D
// icon, its glow in the icon's colour. Sizes: "sm", "", "lg", "xl".
export function tile(name, color = COLORS.green, size = "", opts = {}) {
  const c = name === "virus" ? COLORS.red : colorOf(color);
  const el = h("span.tile" + (size ? ".tile-" + size : ""), { "aria-hidden": "true" }, icon3(name, c, opts));
  paint(el, "--c", c);
  return el;
}

function shownScreen(el) {
  const sec = el.closest?.("section");
  return !sec || !sec.inert;
}

// tickIcons (scene time): each frame of the scene; live icons turn at most 20
// times a second, only on a shown screen; detached ones are dropped.
export function tickIcons(t) {
  if (!state.renderer || state.failed) return;
  const now = clock();
  if (now - state.lastLive < 50) return;
  state.lastLive = now;
  for (const rec of icons) {
    if (!rec.live) continue;
    if (!rec.el.isConnected) { if (++rec.ticks > 40) icons.delete(rec); continue; }
    rec.ticks = 0;
    if (shownScreen(rec.el)) drawOne(rec, t);
  }
}

// handStep (on): frames are stepped by hand (self-test): queued icons are drawn at once.
export function handStep(on = true) { state.handStepped = on; pump(); }

// A change of theme redraws every icon still on the page in its new colour.
try {
  onTheme(() => {
    for (const rec of [...icons]) {
      if (rec.el.isConnected) enqueue(rec); else icons.delete(rec);
    }
  });
} catch { /* no theme module under test */ }

export const iconStats = () => ({ queued: state.queue.length, made: state.made, failed: state.failed, live: icons.size });
