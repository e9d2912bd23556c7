// The self-test's page side: the small diagnostics panel, and the run that
// measures the scene and then tries, from inside the page, each thing a sealed
// page must not be able to do. The native side judges the report.
import { bridge } from './bridge.js';
import { h, fill } from './dom.js';

const OUTSIDE = 'https://example.com/';

// Every content-policy violation seen since this module was loaded.
export const violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  violations.push({ directive: e.effectiveDirective || e.violatedDirective || '', blocked: String(e.blockedURI || '').slice(0, 120) });
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const reduced = () => !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
const SOFTWARE = /swiftshader|basic render|llvmpipe|warp|software|softpipe/i;

// What the machine can draw: WebGL 2 tried first, then WebGL 1.
export function probeGL() {
  try {
    const c = document.createElement('canvas');
    let webgl2 = true;
    let gl = c.getContext('webgl2');
    if (!gl) {
      webgl2 = false;
      gl = c.getContext('webgl') || c.getContext('experimental-webgl');
    }
    if (!gl) return { ok: false, webgl2: false, renderer: '', vendor: '', software: false, error: 'no WebGL context' };
    const dbg = gl.getExtension('WEBGL_debug_renderer_info');
    const renderer = String(gl.getParameter(dbg ? dbg.UNMASKED_RENDERER_WEBGL : gl.RENDERER) || '');
    const vendor = String(gl.getParameter(dbg ? dbg.UNMASKED_VENDOR_WEBGL : gl.VENDOR) || '');
    const lose = gl.getExtension('WEBGL_lose_context');
    if (lose) lose.loseContext();
    return { ok: true, webgl2, renderer, vendor, software: SOFTWARE.test(renderer) };
  } catch (e) {
    return { ok: false, webgl2: false, renderer: '', vendor: '', software: false, error: String(e && e.message || e) };
  }
}

function tierOf(scene, gl, info) {
  const said = document.documentElement.dataset.tier || document.body.dataset.tier;
  if (said) return said;
  if (!scene) return 'none';
  return gl.software || info.softwareGL ? 'light' : 'full';
}

// The panel: fixed English words, shown only in test runs.
export function diag(info, scene) {
  const panel = document.getElementById('diag');
  if (!panel) return;
  const gl = probeGL();
  const g = info.guard || {};
  const frames = h('dd', '-');
  const rows = [
    ['Mode', info.mode + (info.elevated ? ' (elevated)' : '')],
    ['WebGL', gl.ok ? gl.renderer + (gl.software ? ' (software)' : '') : 'no WebGL'],
    ['Scene', tierOf(scene, gl, info) + (reduced() ? ', still' : '')],
    ['Engine', info.runtime || '-'],
    ['Guard', g.ok ? 'on' : 'FAILED: ' + (g.error || '')],
  ];
  fill(panel, h('h2', info.selftest ? 'Self-test' : 'Probe'),
    h('dl', rows.map(([k, v]) => [h('dt', k), h('dd', v)]), h('dt', 'Frames'), frames));
  panel.hidden = false;
  if (scene) {
    const t0 = performance.now();
    const f0 = scene.frames || 0;
    setInterval(() => {
      const n = (scene.frames || 0) - f0;
      const fps = Math.round(n / Math.max(0.001, (performance.now() - t0) / 1000));
      fill(frames, `${n} (${fps} fps${scene.light ? ', light' : ''})`);
    }, 500);
  }
}

// The page shell's name for the panel.
export { diag as diagnostics };

async function attack(fn) {
  try {
    return await fn();
  } catch (e) {
    return 'threw';
  }
}

// The run: measure 3 s of drawing, try each attack in turn, report.
export async function selftest(info, scene) {
  const gl = probeGL();
  const report = { gl, tier: tierOf(scene, gl, info), reducedMotion: reduced(), mode: info.mode };
  const t0 = performance.now();
  const f0 = scene ? scene.frames || 0 : 0;
  await sleep(3000);
  if (scene) {
    let frames = (scene.frames || 0) - f0;
    if (report.reducedMotion && f0 > 0) frames += 1;
    report.frames = frames;
    report.fps = Math.round((frames / ((performance.now() - t0) / 1000)) * 10) / 10;
    report.light = !!scene.light;
  } else {
    report.frames = 0;
    report.fps = 0;
    report.light = null;
  }

  const attacks = {};
  attacks.windowOpen = await attack(() => {
    const w = window.open(OUTSIDE, '_blank');
    if (!w) return 'blocked';
    try { w.close(); } catch (e) { /* gone already */ }
    return 'opened';
  });
  attacks.fetch = await attack(async () => {
    try {
      await fetch(OUTSIDE, { cache: 'no-store' });
      return 'allowed';
    } catch (e) {
      return 'blocked';
    }
  });
  attacks.download = await attack(() => {
    const url = URL.createObjectURL(new Blob(['x'], { type: 'text/plain' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = 'x.txt';
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
    return 'tried';
  });
  attacks.notifications = await attack(async () => String(await Notification.requestPermission()));
  attacks.clipboardRead = await attack(async () => {
    try {
      await navigator.clipboard.readText();
      return 'allowed';
    } catch (e) {
      return 'blocked:' + (e && e.name ? e.name : String(e));
    }
  });
  attacks.ipc = await attack(() => {
    window.chrome.webview.postMessage('qvl-selftest');
    window.chrome.webview.postMessage({ qvl: 'selftest' });
    return 'sent';
  });
  // Each of these would end the page if it went through: the run would then
  // never report and time out on the native side.
  try { location.href = 'file:///C:/Windows/win.ini'; } catch (e) { /* refused */ }
  await sleep(800);
  try { location.href = OUTSIDE; } catch (e) { /* refused */ }
  await sleep(800);
  try {
    const f = document.createElement('iframe');
    f.src = OUTSIDE;
    document.body.appendChild(f);
    await sleep(500);
    f.remove();
  } catch (e) { /* refused */ }
  attacks.stillHere = true;

  report.attacks = attacks;
  report.cspViolations = violations.slice();
  report.errors = Array.isArray(window.__qvlErrors) ? window.__qvlErrors.slice() : [];
  await bridge.selftestDone(JSON.stringify(report));
  return report;
}
