// What this machine can draw, decided once at start: graphics tier "full",
// "light" or "none", and whether the person asked for reduced motion. The
// document carries both (data-gfx, data-still) for the style sheet.

// Renderer names of software rasterisers: drawing with them is slow, so the
// scene leaves out its costly parts.
const SOFTWARE = ["swiftshader", "basic render", "llvmpipe", "warp", "software", "softpipe"];

// decideTier ({webgl, renderer, softwareGL}) → the tier. `webgl` is whether
// any context could be made; `renderer` the (unmasked) renderer name when the
// browser offers one; `softwareGL` the native side's word that it draws
// without a GPU (WebKit names every renderer alike, so the page can't tell).
export function decideTier({ webgl = false, renderer = "", softwareGL = false } = {}) {
  if (!webgl) return "none";
  const name = String(renderer || "").toLowerCase();
  if (softwareGL || SOFTWARE.some((w) => name.includes(w))) return "light";
  return "full";
}

export const gfx = { tier: "none", still: false, renderer: "", decided: false };

function probe() {
  if (typeof document === "undefined") return { webgl: false, renderer: "" };
  const canvas = document.createElement("canvas");
  let gl = null;
  for (const kind of ["webgl2", "webgl"]) {
    try { gl = canvas.getContext(kind); } catch { gl = null; }
    if (gl) break;
  }
  if (!gl) return { webgl: false, renderer: "" };
  let renderer = "";
  try {
    const ext = gl.getExtension("WEBGL_debug_renderer_info");
    renderer = String(gl.getParameter(ext ? ext.UNMASKED_RENDERER_WEBGL : gl.RENDERER) || "");
  } catch { renderer = ""; }
  try { gl.getExtension("WEBGL_lose_context")?.loseContext(); } catch { /* nothing to free */ }
  return { webgl: true, renderer };
}

function reducedMotion() {
  try { return !!globalThis.matchMedia?.("(prefers-reduced-motion: reduce)").matches; } catch { return false; }
}

function publish() {
  if (typeof document === "undefined") return;
  const root = document.documentElement;
  root.dataset.gfx = gfx.tier;
  if (gfx.still) root.dataset.still = ""; else delete root.dataset.still;
}

// detect (): probes once and keeps the answer.
export function detect() {
  if (!gfx.decided) {
    const p = probe();
    gfx.renderer = p.renderer;
    gfx.tier = decideTier(p);
    gfx.still = reducedMotion();
    gfx.decided = true;
    publish();
  }
  return gfx;
}

// softwareGL (): the native side says it draws without a GPU: full becomes light.
export function softwareGL() {
  detect();
  if (gfx.tier === "full") gfx.tier = "light";
  publish();
}

// noScene (): the scene could not be made: the page goes on without one.
export function noScene() {
  detect();
  gfx.tier = "none";
  publish();
}

export const tier = () => detect().tier;
export const still = () => detect().still;
