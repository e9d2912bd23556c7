// The tripwire web behind every screen: decoys are gems on a radial web of
// tripwires; a caught program is a red virus that crawls the web, touches a
// decoy and is shut in a small ice cube while an ice wave turns the web blue.
// The camera has a pose of its own for each screen. Drawn only as needed.
import * as THREE from "three";
import { RoundedBoxGeometry } from "three/addons/geometries/RoundedBoxGeometry.js";
import { EffectComposer } from "three/addons/postprocessing/EffectComposer.js";
import { RenderPass } from "three/addons/postprocessing/RenderPass.js";
import { UnrealBloomPass } from "three/addons/postprocessing/UnrealBloomPass.js";
import { OutputPass } from "three/addons/postprocessing/OutputPass.js";
import { h } from "./dom.js";
import { t, svcT } from "./i18n.js";
import { tile, baitColor, tickIcons, handStep } from "./icons.js";
import { buildVirus, roomScene } from "./icons3d.js";

export const MAX_BAITS = 30;
export const HOME_TAGS = 6;
const SLOTS = [
  [118, 3.4], [52, 3.4], [190, 3.4], [262, 3.4], [334, 3.4],
  [222, 5.6], [20, 5.6], [152, 5.6], [300, 5.6], [84, 5.6],
  [356, 7.0], [190, 7.0], [122, 7.0], [262, 7.0],
  [48, 7.4], [226, 7.4], [312, 7.4], [160, 8.6], [20, 8.8], [88, 8.8],
  [244, 8.8], [286, 8.8], [334, 8.8], [204, 8.8], [64, 9.6],
  [138, 9.6], [180, 9.8], [270, 9.9], [0, 9.9], [110, 10],
];
const GEM_Y = 0.72;
const CUBE_Y = 0.9;
const STAGE = [1352, 856];
const PALETTE = {
  dark: { bg: 0x090b0a, green: 0x6ee7a0, ice: 0xa6dbff, red: 0xff5545, amber: 0xffcf66, white: 0xffffff, pulse: 0xcffff0, frost: 0xeaf6ff, mote: 0xe8f6ff, shell: 0x9fd6ff },
  light: { bg: 0xe4e9e4, green: 0x1f9a5b, ice: 0x2f80c8, red: 0xe0402c, amber: 0xd08a10, white: 0x0d4f8a, pulse: 0x16804a, frost: 0x8fbfe6, mote: 0x5a9bd2, shell: 0x4e9bdc },
};

// ---- pure pieces -----------------------------------------------------------

export function slotPos(i) {
  const [a, d] = SLOTS[i] || SLOTS[0];
  const r = (a * Math.PI) / 180;
  return { x: Math.cos(r) * d, z: Math.sin(r) * d, angle: a, dist: d };
}

export const smootherstep = (k) => { k = Math.min(1, Math.max(0, k)); return k * k * k * (k * (k * 6 - 15) + 10); };

// Moves go in scuttles: scuttle, pause, scuttle.
export function scuttle(from, to, k, s) {
  k = Math.min(1, Math.max(0, k));
  if (k >= 1) return to;
  const ks = k * s;
  const whole = Math.floor(ks);
  return from + ((to - from) * (whole + smootherstep(Math.min((ks - whole) * 1.5, 1)))) / s;
}

// The lift of the web's surface at (x, z) at wave time w.
export function lift(x, z, w) {
  const r = Math.hypot(x, z);
  return 0.13 * Math.sin(1.15 * r - 1.1 * w) * Math.min(r / 2.5, 1) + 0.07 * Math.sin(0.55 * x + 0.6 * w) * Math.cos(0.45 * z - 0.5 * w);
}

// The crawl's control points: from the web's edge straight in at the
// decoy's angle + 26° to a ring, round that ring back to the decoy's angle,
// inward, up, onto the gem.
export function crawlPoints(angleDeg, r) {
  const pts = [];
  const at = (a, d, y = 0) => { const q = (a * Math.PI) / 180; pts.push([Math.cos(q) * d, y, Math.sin(q) * d]); };
  const ring = Math.max(r + 1.4, Math.min(r + 2.2, 9.4));
  const a0 = angleDeg + 26;
  for (let d = Math.max(11, ring + 0.6); d > ring; d -= 0.6) at(a0, d);
  for (let a = a0; a > angleDeg; a -= 3) at(a, ring);
  for (let d = ring; d > r + 0.5; d -= 0.5) at(angleDeg, d);
  at(angleDeg, r + 0.5);
  at(angleDeg, r + 0.25, 0.45);
  at(angleDeg, r, GEM_Y);
  return pts;
}

const POSES = {
  home: { cam: [0, 10.2, 18], target: [0, 0.3, 0], off: [-196, -20], web: 1 },
  baits: { cam: [0, 15.6, 18.4], target: [0, 0, 0], off: [-186, -26], web: 1 },
  history: { cam: [0, 5.5, 17], target: [0, 0, 0], off: [300, 240], web: 0.3 },
  settings: { cam: [0, 5.5, 17], target: [0, 0, 0], off: [-100, 470], web: 0.2 },
  trusted: { cam: [0, 6.5, 18], target: [0, 0, 0], off: [-330, 300], web: 0.28 },
  catalog: { cam: [0, 13, 21], target: [0, 0, 0], off: [0, 520], web: 0.3 },
  welcome: { cam: [-2.2, 8.6, 17.5], target: [0, 0.3, 0], off: [300, 40], web: 1 },
};

// The camera's pose for a screen; Caught and Report look at the cube's place.
export function poseFor(screen, cp = { x: 0, z: 0 }) {
  if (screen === "caught") return { cam: [cp.x - 2.6, 5.4, cp.z + 9.4], target: [cp.x, 0.75, cp.z], off: [236, -70], web: 0.3 };
  if (screen === "report") return { cam: [cp.x - 3.2, 5.6, cp.z + 11.6], target: [cp.x, 0.75, cp.z], off: [452, -266], web: 0.24 };
  return POSES[screen] || POSES.home;
}

// A label's scale by its depth.
export const labelScale = (depth, onBaits) => Math.min(1.05, Math.max(0.78, 1.12 - 9 * (depth - 0.97))) * (onBaits ? 0.94 : 1);

// A soft round glow, white at the centre and clear at the rim, for the
// decoys' and the core's glows (made from numbers: no canvas needed).
export function glowTexture(n = 64) {
  const data = new Uint8Array(n * n * 4);
  for (let y = 0; y < n; y++) {
    for (let x = 0; x < n; x++) {
      const d = Math.hypot(x + 0.5 - n / 2, y + 0.5 - n / 2) / (n / 2);
      const a = Math.pow(Math.max(0, 1 - d), 2.2);
      const i = (y * n + x) * 4;
      data[i] = data[i + 1] = data[i + 2] = 255;
      data[i + 3] = Math.round(255 * a);
    }
  }
  const tex = new THREE.DataTexture(data, n, n, THREE.RGBAFormat);
  tex.needsUpdate = true;
  return tex;
}

const ICE_HALF = 0.68; // half the cube's width

// The frost in the ice: flecks near its faces, drawn towards its edges and
// corners the way frost gathers, in the cube's own frame (same every time,
// from a fixed seed). Tier full has 70, tier light 36.
export function frostFlecks(count, seed = 0x5eed) {
  let st = seed >>> 0;
  const rnd = () => { st = (st + 0x6d2b79f5) >>> 0; let t = st; t = Math.imul(t ^ (t >>> 15), t | 1); t ^= t + Math.imul(t ^ (t >>> 7), t | 61); return ((t ^ (t >>> 14)) >>> 0) / 4294967296; };
  const out = new Float32Array(count * 3);
  for (let i = 0; i < count; i++) {
    const face = Math.floor(rnd() * 6);
    const axis = face % 3;
    const sign = face < 3 ? 1 : -1;
    for (let k = 0; k < 3; k++) {
      if (k === axis) {
        // just under the face
        out[i * 3 + k] = sign * (ICE_HALF - 0.03 - rnd() * 0.09);
      } else {
        // along the face, pushed out towards its edges
        const u = rnd() * 2 - 1;
        out[i * 3 + k] = Math.sign(u) * Math.pow(Math.abs(u), 0.45) * (ICE_HALF - 0.1);
      }
    }
  }
  return out;
}

// One decoy on the web: its gem, two halo rings on the web, a thin stem
// from the web up to the gem, and a glow round the gem. `glowMap` is the
// glow's texture; `additive` the dark theme's blending.
export function makeDecoy({ gemGeo, haloGeo, stemGeo, glowMap, color, ring, additive }) {
  const group = new THREE.Group();
  const gem = new THREE.Mesh(gemGeo, new THREE.MeshStandardMaterial({ color: 0, emissive: color, emissiveIntensity: 1, roughness: 0.25, metalness: 0.1 }));
  gem.material.color = gem.material.emissive;
  gem.position.y = GEM_Y;
  gem.name = "gem";
  const halo = new THREE.Mesh(haloGeo, new THREE.MeshBasicMaterial({ color: ring, transparent: true, opacity: 0.5, depthWrite: false }));
  const halo2 = new THREE.Mesh(haloGeo, halo.material.clone());
  halo.position.y = halo2.position.y = 0.02;
  halo.name = "halo";
  halo2.name = "halo2";
  const stem = new THREE.Mesh(stemGeo, new THREE.MeshBasicMaterial({ color, transparent: true, opacity: 0.45, depthWrite: false }));
  stem.name = "stem";
  const glow = new THREE.Sprite(new THREE.SpriteMaterial({ map: glowMap, color, transparent: true, opacity: 0.4, depthWrite: false,
    blending: additive ? THREE.AdditiveBlending : THREE.NormalBlending }));
  glow.position.y = GEM_Y;
  glow.scale.setScalar(DECOY_GLOW);
  glow.name = "glow";
  group.add(stem, halo, halo2, glow, gem);
  return { group, gem, halo, halo2, stem, glow };
}

const DECOY_GLOW = 1.1; // the glow's width at rest

// The stem: from the web up to the gem's lower tip.
export function stemGeometry(segments = 6) {
  const top = GEM_Y - 0.2 * 1.45;
  const g = new THREE.CylinderGeometry(0.012, 0.018, top, segments);
  g.translate(0, top / 2, 0);
  return g;
}

// ---- the scene ---------------------------------------------------------------

const WEB_VS = `
  attribute float bright;
  uniform float uW, uReveal, uFront, uSonar, uPix, uDim;
  uniform vec2 uCube;
  varying float vB; varying float vIce; varying float vFlash;
  float lift(vec2 p){ float r=length(p); return 0.13*sin(1.15*r-1.1*uW)*min(r/2.5,1.0)+0.07*sin(0.55*p.x+0.6*uW)*cos(0.45*p.y-0.5*uW); }
  void main(){
    vec2 p = position.xz; float r = length(p);
    vec3 q = vec3(p.x, lift(p), p.y);
    float fade = max(0.12, 1.0 - smoothstep(3.0, 11.0, r));
    float reveal = 1.0 - smoothstep(uReveal - 1.5, uReveal, r);
    float s = mod(r - uSonar, 15.0); float sonar = exp(-s*s*2.0);
    float d = length(p - uCube);
    vIce = uFront > 0.0 ? step(d, uFront) : 0.0;
    vFlash = uFront > 0.0 ? exp(-pow((d - uFront)*1.5, 2.0)) : 0.0;
    vB = (bright * fade + sonar * 0.25 + vFlash) * reveal * uDim;
    gl_PointSize = uPix * (1.0 + bright + sonar + vFlash);
    gl_Position = projectionMatrix * modelViewMatrix * vec4(q, 1.0);
  }`;
const WEB_FS = `
  uniform vec3 uGreen, uIce, uWhite; uniform float uPoint;
  varying float vB; varying float vIce; varying float vFlash;
  void main(){
    if (uPoint > 0.5) { vec2 c = gl_PointCoord - 0.5; if (dot(c,c) > 0.25) discard; }
    vec3 col = mix(mix(uGreen, uIce, vIce), uWhite, clamp(vFlash, 0.0, 1.0));
    gl_FragColor = vec4(col, clamp(vB, 0.0, 1.0));
  }`;

const SHELL_VS = `
  varying vec3 vN; varying vec3 vV;
  void main(){
    vec4 mv = modelViewMatrix * vec4(position, 1.0);
    vN = normalize(normalMatrix * normal); vV = normalize(-mv.xyz);
    gl_Position = projectionMatrix * mv;
  }`;
const SHELL_FS = `
  uniform vec3 uColor; uniform float uStrength;
  varying vec3 vN; varying vec3 vV;
  void main(){
    float rim = pow(1.0 - abs(dot(normalize(vN), normalize(vV))), 2.5);
    gl_FragColor = vec4(uColor, clamp(rim * uStrength, 0.0, 1.0));
  }`;

// createScene ({canvas, tier, still, handStepped, onTag, tags, intruder,
// held, flash, lone}); the positional form (canvas, tier, still, overlays,
// onTag, handStepped) is taken too.
export function createScene(...args) {
  const opts = args[0] && typeof args[0].getContext === "function"
    ? { canvas: args[0], tier: args[1], still: args[2], ...(args[3] || {}), onTag: args[4], handStepped: args[5] }
    : args[0] || {};
  const { canvas, tier = "full", still = false, handStepped = false } = opts;
  const onTag = typeof opts.onTag === "function" ? opts.onTag : () => {};
  if (handStepped) handStep(true);
  const els = { tags: opts.tags, intruder: opts.intruder, held: opts.held, flash: opts.flash, lone: opts.lone };
  const light = tier !== "full";
  const renderer = new THREE.WebGLRenderer({ canvas, antialias: !light, alpha: false, powerPreference: "high-performance" });
  renderer.toneMapping = THREE.ACESFilmicToneMapping;
  renderer.toneMappingExposure = 1.1;
  const scene = roomScene(renderer);
  const camera = new THREE.PerspectiveCamera(34, 16 / 10, 0.1, 120);
  let pal = PALETTE.dark;
  let lightTheme = false;
  scene.background = new THREE.Color(pal.bg);

  let composer = null;
  let bloom = null;
  function makeComposer() {
    const target = new THREE.WebGLRenderTarget(1, 1, { type: THREE.HalfFloatType, samples: 4 });
    composer = new EffectComposer(renderer, target);
    composer.addPass(new RenderPass(scene, camera));
    bloom = new UnrealBloomPass(new THREE.Vector2(1, 1), 0.42, 0.55, 0.32);
    composer.addPass(bloom);
    composer.addPass(new OutputPass());
  }
  if (!light) makeComposer();

  // -- the web
  const webUniforms = {
    uW: { value: 0 }, uReveal: { value: 21 }, uFront: { value: 0 }, uSonar: { value: 0 }, uPix: { value: 2.2 }, uDim: { value: 1 },
    uCube: { value: new THREE.Vector2() }, uGreen: { value: new THREE.Color(pal.green) }, uIce: { value: new THREE.Color(pal.ice) },
    uWhite: { value: new THREE.Color(pal.white) }, uPoint: { value: 0 },
  };
  const webMat = (points) => new THREE.ShaderMaterial({
    vertexShader: WEB_VS, fragmentShader: WEB_FS, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending,
    uniforms: { ...webUniforms, uPoint: { value: points ? 1 : 0 } },
  });
  {
    const pos = [];
    const bright = [];
    const ptPos = [];
    const ptBright = [];
    const segs = light ? 6 : 14;
    for (let s = 0; s < 30; s++) {
      const a = (s / 30) * Math.PI * 2;
      for (let i = 0; i < segs; i++) {
        const r0 = (11.6 * i) / segs;
        const r1 = (11.6 * (i + 1)) / segs;
        pos.push(Math.cos(a) * r0, 0, Math.sin(a) * r0, Math.cos(a) * r1, 0, Math.sin(a) * r1);
        bright.push(0.18, 0.18);
      }
    }
    for (let k = 0; k < 13; k++) {
      const r = 1.2 + 0.8 * k;
      const b = k % 3 === 2 ? 0.55 : 0.12;
      for (let s = 0; s < 30; s++) {
        const a0 = (s / 30) * Math.PI * 2;
        const a1 = ((s + 1) / 30) * Math.PI * 2;
        const am = (a0 + a1) / 2;
        const rm = r * 0.972;
        pos.push(Math.cos(a0) * r, 0, Math.sin(a0) * r, Math.cos(am) * rm, 0, Math.sin(am) * rm);
        pos.push(Math.cos(am) * rm, 0, Math.sin(am) * rm, Math.cos(a1) * r, 0, Math.sin(a1) * r);
        bright.push(b, b, b, b);
        ptPos.push(Math.cos(a0) * r, 0, Math.sin(a0) * r);
        ptBright.push(k % 3 === 2 ? 0.9 : 0.25);
      }
    }
    const g = new THREE.BufferGeometry();
    g.setAttribute("position", new THREE.Float32BufferAttribute(pos, 3));
    g.setAttribute("bright", new THREE.Float32BufferAttribute(bright, 1));
    scene.add(new THREE.LineSegments(g, webMat(false)));
    const gp = new THREE.BufferGeometry();
    gp.setAttribute("position", new THREE.Float32BufferAttribute(ptPos, 3));
    gp.setAttribute("bright", new THREE.Float32BufferAttribute(ptBright, 1));
    scene.add(new THREE.Points(gp, webMat(true)));
  }

  // -- the core
  const core = new THREE.Group();
  const orbMat = new THREE.MeshPhysicalMaterial({ color: pal.green, emissive: pal.green, emissiveIntensity: 0.35, roughness: 0.2, transparent: true, opacity: 0.85, clearcoat: 1 });
  const orb = new THREE.Mesh(new THREE.SphereGeometry(0.62, light ? 20 : 40, light ? 14 : 28), orbMat);
  orb.position.y = 1.15;
  const ringMat = new THREE.MeshBasicMaterial({ color: pal.green, transparent: true, opacity: 0.7 });
  const rings = [1, 1.28, 1.5].map((r, i) => {
    const m = new THREE.Mesh(new THREE.TorusGeometry(r, 0.015, 6, light ? 48 : 96, i === 2 ? Math.PI * 1.4 : Math.PI * 2), ringMat);
    m.position.y = 1.15;
    m.rotation.x = Math.PI / 2 + 0.3 * (i - 1);
    return m;
  });
  const stem = new THREE.Mesh(new THREE.CylinderGeometry(0.02, 0.02, 1.15, 6), ringMat);
  stem.position.y = 0.575;
  const glowMap = glowTexture(light ? 32 : 64);
  const coreGlow = new THREE.Sprite(new THREE.SpriteMaterial({ map: glowMap, color: pal.green, transparent: true, opacity: 0.32, depthWrite: false, blending: THREE.AdditiveBlending }));
  coreGlow.position.y = 1.15;
  coreGlow.scale.setScalar(3.4);
  core.add(coreGlow, orb, stem, ...rings);
  core.scale.setScalar(0.001);
  scene.add(core);

  // -- decoys
  const gemGeo = new THREE.OctahedronGeometry(0.2, 0);
  gemGeo.scale(1, 1.45, 1);
  const haloGeo = new THREE.RingGeometry(0.3, 0.34, light ? 24 : 48);
  haloGeo.rotateX(-Math.PI / 2);
  const stemGeo = stemGeometry(light ? 4 : 6);
  let baits = [];             // {id, label, icon, health, slot, home, born, group, gem, halo, halo2, stem, glow, tag}
  let wires = null;
  let firstDrawn = false;

  const healthClass = (health) => (health === "missing" || health === "error" ? health : "");

  function gemColor(b) {
    if (b.health === "missing") return new THREE.Color(pal.red).multiplyScalar(0.45);
    if (b.health === "error") return new THREE.Color(pal.amber);
    return new THREE.Color(pal.green);
  }

  function makeTag(b) {
    const btn = h("button.tag", { type: "button", tabindex: "-1", data: { id: b.id },
      on: { click: () => onTag(b.id) } }, tile(b.icon, baitColor(b.icon), "sm"), h("span.tl", svcT(b.label || "")), h("span.hd", { class: healthClass(b.health) }));
    btn.hidden = true;
    els.tags?.append(btn);
    return btn;
  }

  function disposeBait(b) {
    scene.remove(b.group);
    for (const m of [b.gem, b.halo, b.halo2, b.stem, b.glow]) m.material.dispose();
    b.tag?.remove();
  }

  function buildWires() {
    if (wires) { scene.remove(wires.group); wires.group.traverse((o) => { o.geometry?.dispose(); }); }
    const group = new THREE.Group();
    const pulses = [];
    const mat = new THREE.MeshBasicMaterial({ color: pal.green, transparent: true, opacity: 0.35 });
    const pulseMat = new THREE.MeshBasicMaterial({ color: pal.pulse });
    const pulseGeo = new THREE.SphereGeometry(lightTheme ? 0.045 : 0.055, 8, 6);
    const pairs = new Set();
    const add = (a, b, up) => {
      const mid = a.clone().add(b).multiplyScalar(0.5);
      mid.y += up;
      const curve = new THREE.QuadraticBezierCurve3(a, mid, b);
      group.add(new THREE.Mesh(new THREE.TubeGeometry(curve, light ? 10 : 24, 0.012, 4, false), mat));
      const n = pulses.length;
      for (let k = 0; k < 2; k++) {
        const p = new THREE.Mesh(pulseGeo, pulseMat);
        group.add(p);
        pulses.push({ curve, p, speed: 0.16 + 0.03 * (n % 4), phase: k * 0.5 });
      }
    };
    const at = (b) => new THREE.Vector3(b.pos.x, GEM_Y, b.pos.z);
    for (const b of baits) {
      if (b.pos.dist < 4) add(new THREE.Vector3(0, 1.15, 0), at(b), 0.5);
      const near = baits.filter((o) => o !== b).map((o) => [o, Math.hypot(o.pos.x - b.pos.x, o.pos.z - b.pos.z)]).sort((x, y) => x[1] - y[1]).slice(0, 2);
      for (const [o, d] of near) {
        const key = [b.id, o.id].sort().join("\n");
        if (pairs.has(key)) continue;
        pairs.add(key);
        add(at(b), at(o), 0.35 + 0.06 * d);
      }
    }
    scene.add(group);
    wires = { group, pulses, mat };
  }

  function setBaits(tags) {
    const list = (Array.isArray(tags) ? tags : []).slice(0, MAX_BAITS);
    const sameShape = list.length === baits.length && list.every((x, i) => baits[i].id === x.id && baits[i].label === x.label && baits[i].icon === x.icon);
    if (sameShape) {
      list.forEach((x, i) => {
        baits[i].health = x.health;
        baits[i].gem.material.color.copy(gemColor(x));
        const dot = baits[i].tag?.querySelector(".hd");
        if (dot) { dot.classList.remove("missing", "error"); if (healthClass(x.health)) dot.classList.add(healthClass(x.health)); }
      });
      invalidate();
      return;
    }
    const old = new Map(baits.map((b) => [b.id, b]));
    for (const b of baits) disposeBait(b);
    baits = list.map((x, i) => {
      const pos = slotPos(i);
      const d = makeDecoy({ gemGeo, haloGeo, stemGeo, glowMap, color: gemColor(x), ring: pal.green, additive: !lightTheme });
      d.group.position.set(pos.x, 0, pos.z);
      scene.add(d.group);
      const born = firstDrawn && !old.has(x.id) ? clock : null;
      return { ...x, slot: i, pos, home: i < HOME_TAGS, born, ...d, tag: makeTag(x) };
    });
    buildWires();
    if (baits.some((b) => b.born !== null)) busy(4);
    invalidate();
  }

  // -- the catch
  const virus = buildVirus(1.12, 2.3, light ? 0 : 1);
  virus.visible = false;
  scene.add(virus);
  const redLight = new THREE.PointLight(pal.red, 6, 4);
  virus.add(redLight);
  const trailGeo = new THREE.BufferGeometry();
  trailGeo.setAttribute("position", new THREE.Float32BufferAttribute(new Float32Array(22 * 3), 3));
  const trail = new THREE.Points(trailGeo, new THREE.PointsMaterial({ color: pal.red, size: 0.08, transparent: true, opacity: 0.7, depthWrite: false, blending: THREE.AdditiveBlending }));
  trail.visible = false;
  scene.add(trail);
  const cubeMat = light
    ? new THREE.MeshStandardMaterial({ color: pal.shell, transparent: true, opacity: 0.26, roughness: 0.1 })
    : new THREE.MeshPhysicalMaterial({ color: 0xffffff, transmission: 1, ior: 1.31, thickness: 0.6, roughness: 0.08, clearcoat: 1, attenuationColor: new THREE.Color(pal.shell), attenuationDistance: 2 });
  const cube = new THREE.Mesh(new RoundedBoxGeometry(1.36, 1.36, 1.36, light ? 2 : 4, 0.13), cubeMat);
  cube.rotation.y = -0.09;
  cube.visible = false;
  scene.add(cube);
  // the shell: the ice's rim lit where the faces turn away from the eye
  const shellMat = light ? null : new THREE.ShaderMaterial({
    vertexShader: SHELL_VS, fragmentShader: SHELL_FS, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending,
    uniforms: { uColor: { value: new THREE.Color(pal.shell) }, uStrength: { value: 0.9 } },
  });
  if (shellMat) {
    const shell = new THREE.Mesh(new RoundedBoxGeometry(1.4, 1.4, 1.4, 4, 0.15), shellMat);
    shell.name = "shell";
    cube.add(shell);
  }
  const frostGeo = new THREE.BufferGeometry();
  frostGeo.setAttribute("position", new THREE.Float32BufferAttribute(frostFlecks(light ? 36 : 70), 3));
  // the flecks sit inside the ice, behind its front faces: drawn over it
  const frostMat = new THREE.PointsMaterial({ color: pal.frost, size: 0.05, transparent: true, opacity: 0.85, depthWrite: false, depthTest: false, blending: THREE.AdditiveBlending });
  const frost = new THREE.Points(frostGeo, frostMat);
  frost.renderOrder = 2;
  frost.name = "frost";
  cube.add(frost);
  const moteCount = light ? 40 : 90;
  const moteGeo = new THREE.BufferGeometry();
  moteGeo.setAttribute("position", new THREE.Float32BufferAttribute(new Float32Array(moteCount * 3), 3));
  const moteDirs = Array.from({ length: moteCount }, () => new THREE.Vector3(Math.random() - 0.5, Math.random() * 0.8, Math.random() - 0.5).normalize());
  const motes = new THREE.Points(moteGeo, new THREE.PointsMaterial({ color: pal.mote, size: 0.06, transparent: true, depthWrite: false, blending: THREE.AdditiveBlending }));
  motes.visible = false;
  scene.add(motes);

  let theCatch = null; // {baitId, label, program, cp, path, progress, move, shutAt, meltAt, bornAt, waits: []}
  const waits = [];    // {at, resolve}

  function cubePlace(baitId) {
    const b = baits.find((x) => x.id === baitId);
    const pos = b ? b.pos : slotPos(0);
    return { x: pos.x, z: pos.z, angle: pos.angle, dist: pos.dist, onWeb: !!b };
  }

  function makeCatch(info) {
    const cp = cubePlace(info?.baitId);
    const pts = crawlPoints(cp.angle, cp.dist).map(([x, y, z]) => new THREE.Vector3(x, y, z));
    return {
      baitId: info?.baitId || "", label: info?.label || "", program: info?.program || "",
      cp, path: new THREE.CatmullRomCurve3(pts, false, "centripetal"), progress: 0, move: null,
      shutAt: null, meltAt: null, bornAt: clock, trail: [],
    };
  }

  function startMove(to, d, s) {
    theCatch.move = { from: theCatch.progress, to, start: clock, d: Math.max(0.001, d), s };
    busy(d + 1);
  }

  function shut() {
    theCatch.progress = 1;
    theCatch.move = null;
    theCatch.shutAt = clock;
    bloomFlare = clock;
    if (!still) flashAt = clock;
    busy(3);
  }

  function waitUntil(at) { return new Promise((resolve) => { waits.push({ at, resolve }); invalidate(); }); }

  function showFrozen(info) {
    theCatch = makeCatch(info);
    theCatch.progress = 1;
    theCatch.shutAt = clock - 10;
    busy(0.5);
  }

  function playCatch(info, { crawl = 2.6, from = 0 } = {}) {
    theCatch = makeCatch(info);
    if (still) { theCatch.progress = 1; theCatch.shutAt = clock - 10; invalidate(); return Promise.resolve(); }
    theCatch.progress = from;
    startMove(1, crawl, Math.max(2, Math.round(6 * (1 - from))));
    theCatch.arriveAt = clock + crawl;
    return waitUntil(clock + crawl + 0.12 + 1.3);
  }

  function approach(info) {
    theCatch = makeCatch(info);
    if (still) { invalidate(); return; }
    startMove(0.66, 2.6, 4);
    busy(60);
  }

  function strike(info) {
    if (!theCatch || theCatch.shutAt !== null || !theCatch.move && theCatch.progress === 0 || still) {
      showFrozen(info || theCatch || {});
      return Promise.resolve();
    }
    if (info?.baitId && info.baitId !== theCatch.baitId) {
      const keep = theCatch.progress;
      theCatch = { ...makeCatch(info), progress: keep };
    }
    startMove(1, 0.9, 2);
    theCatch.arriveAt = clock + 0.9;
    return waitUntil(clock + 0.9 + 0.12 + 1.3);
  }

  function melt() {
    if (!theCatch || theCatch.meltAt !== null) return;
    theCatch.meltAt = clock;
    busy(2);
  }

  function clearCatch() {
    theCatch = null;
    for (const x of [virus, cube, trail, motes]) x.visible = false;
    invalidate();
  }

  function whenFrozen() {
    if (!theCatch || theCatch.shutAt !== null || !theCatch.arriveAt) return Promise.resolve();
    return waitUntil(theCatch.arriveAt + 0.12 + 0.15);
  }

  // -- camera
  let screen = "";
  let from = null;
  let to = poseFor("home");
  let moveStart = 0;
  let moveD = 0;
  let aimed = "";
  let scroll = 0;
  let introAt = null;
  let enteredAt = 0;
  let selected = "";
  const size = { w: 1352, h: 856, k: 1 };

  function currentPose() {
    if (!from) return to;
    const k = smootherstep((clock - moveStart) / moveD);
    const mix = (a, b) => a.map((v, i) => v + (b[i] - v) * k);
    return { cam: mix(from.cam, to.cam), target: mix(from.target, to.target), off: mix(from.off, to.off), web: from.web + (to.web - from.web) * k };
  }

  function cpNow() {
    if (theCatch) return theCatch.cp;
    const b = baits.find((x) => x.id === aimed) || baits[0];
    return b ? b.pos : slotPos(0);
  }

  function go(name, { force = false, d = 1.5, noIntro = false } = {}) {
    name = name || screen || "home";
    if (name === screen && !force) return;
    const first = screen === "";
    screen = name;
    enteredAt = clock;
    const next = poseFor(name, cpNow());
    if (first && (name === "home" || name === "welcome") && !noIntro && !still) {
      from = { cam: [0, 15, 25], target: next.target, off: next.off, web: next.web };
      to = next;
      moveStart = clock;
      moveD = 3.6;
      introAt = clock;
      busy(3.6 + 3.2);
    } else if (first || still) {
      from = null;
      to = next;
      if (first) introAt = clock - 100;
      invalidate();
    } else {
      from = currentPose();
      to = next;
      moveStart = clock;
      moveD = Math.max(0.001, d);
      busy(moveD + 3.2);
    }
  }

  function aim(id) {
    aimed = id || "";
    if (theCatch && theCatch.shutAt !== null) return;
    if (screen === "caught" || screen === "report") { from = currentPose(); to = poseFor(screen, cpNow()); moveStart = clock; moveD = 1.2; busy(2); }
  }

  // -- frame loop
  let clock = 0;
  let wave = 0;
  let frames = 0;
  let busyUntil = 0;
  let keepAwake = false;
  let scheduled = false;
  let lastReal = 0;
  let flashAt = null;
  let bloomFlare = null;
  let slowFrames = 0;
  let slowWindow = 0;
  let degraded = 0;
  const hooks = [];
  let focused = typeof document.hasFocus === "function" ? document.hasFocus() : true;

  function busy(s) { busyUntil = Math.max(busyUntil, clock + s); invalidate(); }
  function invalidate() {
    if (handStepped) return;
    if (still) { if (!scheduled) { scheduled = true; requestAnimationFrame(() => { scheduled = false; clock += 100; render(); }); } return; }
    if (!scheduled) { scheduled = true; lastReal = 0; requestAnimationFrame(loop); }
  }

  function wantsFrames() {
    if (document.hidden) return false;
    if (clock < busyUntil || keepAwake) return true;
    return !light && focused;
  }

  let lastDraw = 0;
  function loop(now) {
    scheduled = false;
    if (document.hidden) return;
    const isBusy = clock < busyUntil || keepAwake;
    const fps = isBusy && !light ? 60 : 30;
    if (lastReal && now - lastDraw < 1000 / fps - 2) { scheduled = true; requestAnimationFrame(loop); return; }
    const dt = lastReal ? Math.min(0.25, (now - lastReal) / 1000) : 1 / fps;
    lastReal = now;
    const started = performance.now();
    if (lastDraw && !light && degraded < 2) {
      const late = now - lastDraw > (1000 / fps) * 2.2;
      if (late) slowFrames++;
    }
    lastDraw = now;
    clock += dt;
    render();
    if (!light && degraded < 2) {
      if (performance.now() - started > 24) slowFrames++;
      if (++slowWindow >= 120) {
        if (slowFrames > 60) degrade();
        slowWindow = 0;
        slowFrames = 0;
      }
    }
    if (wantsFrames()) { scheduled = true; requestAnimationFrame(loop); }
  }

  function degrade() {
    degraded++;
    if (degraded === 1) resize(size.w, size.h, size.k, 1);
    else { composer?.dispose?.(); composer = null; }
  }

  const tmp = new THREE.Vector3();

  function render() {
    if (theCatch && theCatch.meltAt !== null && clock - theCatch.meltAt > 1.7) {
      clearCatch();
      if (screen === "caught" || screen === "report") go(screen, { force: true, d: 1 });
    }
    const frozen = !!theCatch && theCatch.shutAt !== null;
    const sinceShut = frozen ? clock - theCatch.shutAt : 0;
    const meltK = theCatch && theCatch.meltAt !== null ? Math.min(1, (clock - theCatch.meltAt) / 1.5) : 0;
    if (!frozen || meltK > 0) wave += (clock - (render.last ?? clock)) * (frozen ? meltK : 1);
    render.last = clock;

    // camera
    const pose = currentPose();
    camera.position.set(...pose.cam);
    const sway = Math.sin(0.11 * clock) * 0.16 + Math.sin(0.05 * clock) * 0.06;
    tmp.set(...pose.target);
    camera.position.sub(tmp).applyAxisAngle(new THREE.Vector3(0, 1, 0), sway).add(tmp);
    camera.position.y += Math.sin(0.17 * clock) * 0.12;
    camera.lookAt(tmp);
    const sx = size.w / STAGE[0];
    const sy = size.h / STAGE[1];
    camera.setViewOffset(size.w, size.h, -pose.off[0] * sx, -pose.off[1] * sy + (screen === "report" ? 0 : 0), size.w, size.h);
    canvas.style.transform = screen === "report" && scroll ? `translateY(${-0.55 * scroll}px)` : "";

    // web
    const intro = introAt === null ? 0 : clock - introAt;
    webUniforms.uW.value = wave;
    webUniforms.uReveal.value = Math.min(21, (intro / 2.6) * 21);
    webUniforms.uSonar.value = (clock * 1.35) % 15;
    webUniforms.uDim.value = pose.web;
    if (frozen && meltK < 1) {
      webUniforms.uFront.value = Math.min(40, 0.6 + 11 * sinceShut) * (1 - meltK);
      webUniforms.uCube.value.set(theCatch.cp.x, theCatch.cp.z);
    } else webUniforms.uFront.value = 0;

    // core
    const pop = smootherstep((intro - 0.3) / 0.5);
    const iceK = frozen ? Math.min(1, sinceShut / 1.5) * (1 - meltK) : 0;
    core.scale.setScalar(Math.max(0.001, pop * (1 + 0.03 * Math.sin(clock * 1.3)) * (1 - 0.2 * iceK)));
    core.visible = pose.web >= 0.33;
    orbMat.emissive.set(pal.green).lerp(new THREE.Color(pal.ice), iceK);
    coreGlow.material.color.copy(orbMat.emissive);
    rings.forEach((r, i) => { r.rotation.z = wave * (0.3 + 0.15 * i) * (i % 2 ? -1 : 1); });

    // decoys
    for (const b of baits) {
      const y = lift(b.pos.x, b.pos.z, wave);
      const delay = 0.9 + 0.14 * b.pos.dist + 0.05 * (b.slot % 5);
      const p = b.born !== null ? smootherstep((clock - b.born) / 0.6) : smootherstep((intro - delay) / 0.5);
      b.group.position.y = y;
      b.group.scale.setScalar(Math.max(0.001, p));
      b.gem.rotation.y = clock * 0.6 + b.slot;
      let glow = b.born !== null ? 1 + 3 * Math.max(0, 1 - (clock - b.born) / 2.4) : 1;
      const col = gemColor(b);
      const hit = theCatch && theCatch.baitId === b.id;
      if (frozen) {
        const d = Math.hypot(b.pos.x - theCatch.cp.x, b.pos.z - theCatch.cp.z);
        if (d < webUniforms.uFront.value) col.lerp(new THREE.Color(pal.ice), 0.8);
      }
      if (hit && theCatch.arriveAt !== undefined && !frozen && clock > theCatch.arriveAt - 0.1) { col.set(pal.red); glow = 3; }
      if (hit && frozen) {
        if (sinceShut < 0.125) col.set(0xffffff);
        b.gem.visible = sinceShut > 0.12 ? meltK > 0.5 : true;
      } else b.gem.visible = true;
      b.gem.material.emissive.copy(col);
      b.gem.material.emissiveIntensity = glow;
      // the glow follows the gem's colour and brightness, and goes out a
      // quarter of a second after the ice shuts on it
      b.glow.visible = !(hit && frozen && sinceShut > 0.25 && meltK <= 0.5);
      b.glow.material.color.copy(col);
      b.glow.material.opacity = Math.min(1, 0.4 * glow);
      b.glow.scale.setScalar(DECOY_GLOW * (1 + 0.18 * (glow - 1)));
      b.stem.material.color.copy(col);
      const wid = 1 + ((clock % 2) / 2) * 0.8;
      b.halo2.scale.set(wid, 1, wid);
      b.halo2.material.opacity = 0.5 * (1 - (clock % 2) / 2);
    }
    if (wires) {
      wires.mat.opacity = 0.35 * smootherstep((intro - 0.3) / 2);
      for (const w of wires.pulses) {
        const u = (wave * w.speed + w.phase) % 1;
        w.curve.getPointAt(u, w.p.position);
        w.p.visible = intro > 2;
      }
    }

    // the catch
    if (theCatch) {
      const c = theCatch;
      if (c.move) {
        const k = (clock - c.move.start) / c.move.d;
        c.progress = scuttle(c.move.from, c.move.to, k, c.move.s);
        if (k >= 1) c.move = null;
      }
      if (c.shutAt === null && c.arriveAt !== undefined && clock >= c.arriveAt + 0.12) shut();
      const at = c.path.getPointAt(Math.min(1, c.progress), tmp.clone());
      const near = c.progress;
      const grow = Math.min(1, (clock - c.bornAt) / 0.33);
      const centre = new THREE.Vector3(c.cp.x, CUBE_Y + lift(c.cp.x, c.cp.z, wave), c.cp.z);
      if (c.shutAt !== null) {
        const lock = Math.min(1, sinceShut / 0.1);
        virus.position.copy(at.lerp(centre, lock));
      } else virus.position.copy(at).setY(at.y + lift(at.x, at.z, wave) + 0.25);
      const swell = (0.62 + 0.18 * near) * (c.shutAt !== null ? 1.15 : 1);
      virus.scale.setScalar(Math.max(0.001, grow * swell * (1 - meltK)));
      virus.visible = true;
      virus.rotation.y = clock * 0.8;
      c.trail.unshift(virus.position.clone());
      c.trail.length = Math.min(c.trail.length, 22);
      const arr = trailGeo.attributes.position.array;
      for (let i = 0; i < 22; i++) { const p = c.trail[Math.min(i, c.trail.length - 1)]; arr[i * 3] = p.x; arr[i * 3 + 1] = p.y; arr[i * 3 + 2] = p.z; }
      trailGeo.attributes.position.needsUpdate = true;
      trail.visible = c.shutAt === null;
      if (c.shutAt !== null) {
        const k = Math.min(1, sinceShut / 0.2);
        const back = 1 + 2.70158 * Math.pow(k - 1, 3) + 1.70158 * Math.pow(k - 1, 2);
        cube.visible = true;
        cube.position.copy(centre);
        cube.scale.setScalar(Math.max(0.001, back * (1 - meltK)));
        const mk = Math.min(1, sinceShut / 0.9);
        motes.visible = mk < 1;
        const ma = moteGeo.attributes.position.array;
        moteDirs.forEach((d, i) => { ma[i * 3] = centre.x + d.x * mk * 1.6; ma[i * 3 + 1] = centre.y + d.y * mk * 1.6; ma[i * 3 + 2] = centre.z + d.z * mk * 1.6; });
        moteGeo.attributes.position.needsUpdate = true;
        motes.material.opacity = 1 - mk;
      } else { cube.visible = false; motes.visible = false; }
    } else { virus.visible = false; cube.visible = false; }

    if (bloom) {
      const flare = bloomFlare !== null ? Math.exp(-5 * (clock - bloomFlare)) * (lightTheme ? 0.3 : 0.7) : 0;
      bloom.strength = (lightTheme ? 0.16 : 0.42) + flare;
    }

    if (screen === "report" && scroll * 0.55 > size.h) { /* scrolled out of view: nothing to draw */ } else if (composer) composer.render(); else renderer.render(scene, camera);
    frames++;
    placeLabels(pose, frozen, sinceShut, meltK);
    placeOverlays(frozen, sinceShut, meltK);
    try { tickIcons(clock); } catch { /* icons redraw on their own */ }
    for (let i = waits.length - 1; i >= 0; i--) if (clock >= waits[i].at) { const w = waits.splice(i, 1)[0]; w.resolve(); }
    for (const f of hooks) { try { f(clock); } catch (e) { console.warn("scene frame hook:", e); } }
  }

  function project(x, y, z) {
    tmp.set(x, y, z).project(camera);
    return { x: (tmp.x * 0.5 + 0.5) * size.w, y: (-tmp.y * 0.5 + 0.5) * size.h, depth: tmp.z, inside: tmp.z < 1 && Math.abs(tmp.x) < 1.1 && Math.abs(tmp.y) < 1.1 };
  }

  function placeLabels(pose, frozen, sinceShut, meltK) {
    const sinceEnter = clock - enteredAt;
    const intro = introAt === null ? 0 : clock - introAt;
    const homeLike = screen === "home" || screen === "welcome";
    const touchGap = theCatch && theCatch.arriveAt !== undefined && !frozen && clock > theCatch.arriveAt;
    const hideHome = touchGap || (frozen && sinceShut > 0.3 && meltK === 0);
    for (const b of baits) {
      if (!b.tag) continue;
      const hit = theCatch && theCatch.baitId === b.id;
      let show = false;
      if (homeLike) show = b.home && (intro > 2.4 || sinceEnter > 0.5) && !hideHome;
      else if (screen === "baits") show = sinceEnter > 0.5;
      if (hit && frozen && (screen === "home" || (screen === "caught" && sinceShut > 1.6))) show = true;
      const p = project(b.pos.x, GEM_Y + lift(b.pos.x, b.pos.z, wave) + 0.45, b.pos.z);
      b.tag.hidden = !show || !p.inside;
      if (b.tag.hidden) continue;
      b.tag.tabIndex = screen === "baits" ? 0 : -1;
      b.tag.classList.toggle("sel", screen === "baits" && b.id === selected);
      b.tag.classList.toggle("hit", !!(hit && frozen));
      const k = labelScale(p.depth, screen === "baits");
      b.tag.style.transform = `translate(${p.x.toFixed(1)}px, ${p.y.toFixed(1)}px) translate(-50%, -100%) scale(${k.toFixed(3)})`;
      b.tag.style.zIndex = String(Math.round((1 - p.depth) * 10000));
    }
    if (els.lone) {
      const lone = theCatch && frozen && !theCatch.cp.onWeb && (screen === "home" || screen === "caught");
      els.lone.hidden = !lone;
      if (lone) {
        const p = project(theCatch.cp.x, CUBE_Y + 1, theCatch.cp.z);
        els.lone.style.transform = `translate(${p.x.toFixed(1)}px, ${p.y.toFixed(1)}px) translate(-50%, -100%)`;
        let label = els.lone.querySelector(".tl");
        if (!label) { label = h("span.tl"); els.lone.append(label); }
        const shown = svcT(theCatch.label);
        if (label.textContent !== shown) label.textContent = shown;
      }
    }
  }

  function placeOverlays(frozen, sinceShut, meltK) {
    const c = theCatch;
    if (els.intruder) {
      const show = c && !frozen && c.progress > 0;
      els.intruder.hidden = !show;
      if (show) {
        const p = project(virus.position.x, virus.position.y + 0.4, virus.position.z);
        els.intruder.style.transform = `translate(${(p.x + 18).toFixed(1)}px, ${p.y.toFixed(1)}px)`;
        const name = c.program || t("scene.aProgram");
        let label = els.intruder.querySelector(".name");
        if (!label) { label = h("span.name"); els.intruder.append(label); }
        if (label.textContent !== name) label.textContent = name;
        els.intruder.style.opacity = c.arriveAt !== undefined && clock > c.arriveAt - 0.2 ? "0" : "1";
      }
    }
    if (els.held) {
      const show = c && frozen && screen === "caught" && sinceShut > 1.6 && meltK === 0 && !els.held.classList.contains("off");
      els.held.hidden = !show;
      if (show) {
        const p = project(c.cp.x, CUBE_Y - 0.7, c.cp.z);
        els.held.style.transform = `translate(${p.x.toFixed(1)}px, ${(p.y + 34).toFixed(1)}px) translate(-50%, 0)`;
      }
    }
    if (els.flash) {
      const k = flashAt !== null ? Math.exp(-7 * (clock - flashAt)) : 0;
      els.flash.style.opacity = k > 0.01 ? k.toFixed(3) : "0";
      if (k > 0.01 && c) {
        const p = project(c.cp.x, CUBE_Y, c.cp.z);
        els.flash.style.setProperty("--x", p.x.toFixed(0) + "px");
        els.flash.style.setProperty("--y", p.y.toFixed(0) + "px");
      }
    }
    const icy = c && frozen && meltK < 0.5 && ["home", "caught", "report"].includes(screen);
    document.body.classList.toggle("icy", !!icy);
  }

  function resize(w, hgt, k = 1, cap) {
    size.w = Math.max(200, w);
    size.h = Math.max(200, hgt);
    size.k = k;
    const dpr = light ? 1 : (globalThis.devicePixelRatio || 1);
    const ratio = Math.min(cap ?? (light ? 1 : 2), dpr * k);
    renderer.setPixelRatio(ratio);
    renderer.setSize(size.w, size.h, false);
    composer?.setPixelRatio(ratio);
    composer?.setSize(size.w, size.h);
    webUniforms.uPix.value = 2.2 * ratio;
    camera.aspect = size.w / size.h;
    camera.updateProjectionMatrix();
    invalidate();
  }

  function setTheme(isLight) {
    lightTheme = !!isLight;
    pal = lightTheme ? PALETTE.light : PALETTE.dark;
    const bg = new THREE.Color(pal.bg);
    if (lightTheme && tier === "light") bg.set(0xeef2ee);
    if (lightTheme && !light) bg.multiplyScalar(1.24);
    scene.background = bg;
    renderer.toneMappingExposure = lightTheme ? 1 : 1.1;
    const blend = lightTheme ? THREE.NormalBlending : THREE.AdditiveBlending;
    scene.traverse((o) => {
      if (o.material?.uniforms?.uGreen) {
        o.material.blending = blend;
        o.material.uniforms.uGreen.value.set(pal.green);
        o.material.uniforms.uIce.value.set(pal.ice);
        o.material.uniforms.uWhite.value.set(pal.white);
        o.material.needsUpdate = true;
      }
    });
    for (const m of [trail.material, motes.material, frostMat, coreGlow.material, ...baits.map((b) => b.glow.material)]) { m.blending = blend; m.needsUpdate = true; }
    trail.material.color.set(pal.red);
    motes.material.color.set(pal.mote);
    frostMat.color.set(pal.frost);
    for (const b of baits) for (const m of [b.halo.material, b.halo2.material]) m.color.set(pal.green);
    if (shellMat) {
      shellMat.blending = blend;
      shellMat.uniforms.uColor.value.set(pal.shell);
      shellMat.uniforms.uStrength.value = lightTheme ? 0.6 : 0.9;
      shellMat.needsUpdate = true;
    }
    ringMat.color.set(pal.green);
    orbMat.color.set(pal.green);
    if (wires) { wires.mat.color.set(pal.green); for (const w of wires.pulses) { w.p.material.color.set(pal.pulse); w.p.scale.setScalar(lightTheme ? 0.2 / 0.26 : 1); } }
    if (bloom) { bloom.radius = lightTheme ? 0.4 : 0.55; bloom.threshold = lightTheme ? 0.96 : 0.32; }
    busy(0.5);
  }

  // Window events: draw again when shown or focused.
  document.addEventListener("visibilitychange", () => { if (!document.hidden) invalidate(); });
  globalThis.addEventListener?.("focus", () => { focused = true; busy(0.5); });
  globalThis.addEventListener?.("blur", () => { focused = false; });

  return {
    setBaits: (tags) => { setBaits(tags); firstDrawn = true; },
    go, aim, showFrozen, playCatch, approach, strike, melt, clearCatch, whenFrozen,
    select: (id) => { selected = id || ""; invalidate(); },
    setScroll: (y) => { scroll = Number(y) || 0; invalidate(); },
    setTheme, resize,
    setKeepAwake: (on) => { keepAwake = !!on; invalidate(); },
    onFrame: (f) => { hooks.push(f); },
    invalidate, busy,
    frame: (time) => { clock = time; render(); },
    get catching() { return !!(theCatch && theCatch.shutAt === null && (theCatch.move || theCatch.arriveAt !== undefined)); },
    get hasCatch() { return !!theCatch; },
    get catchBait() { return theCatch ? theCatch.baitId : ""; },
    get time() { return clock; },
    get frames() { return frames; },
    get light() { return light; },
  };
}
