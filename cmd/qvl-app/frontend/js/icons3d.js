// The offscreen 3D icon renderer: small objects of steel, glass and a glowing
// accent, drawn by one three.js renderer into ordinary 2D canvases, each
// centred and scaled to the same optical size. Names without a model of their
// own are their flat glyph bent into glossy rods.
import * as THREE from "three";
import { RoomEnvironment } from "three/addons/environments/RoomEnvironment.js";
import { SVGLoader } from "three/addons/loaders/SVGLoader.js";
import { glyphSource } from "./glyphs.js";

const RES = 224;
const POSE = new THREE.Euler(0.14, -0.36, 0);
const SIZE = 1.66;

// buildVirus (size, glow, detail): the caught program — a dark red glowing
// body with 24 spikes on a golden-angle spiral. The scene uses it too.
export function buildVirus(size = 2, glow = 1.5, detail = 1) {
  const group = new THREE.Group();
  const body = new THREE.Mesh(
    new THREE.IcosahedronGeometry(0.3 * size, detail),
    new THREE.MeshStandardMaterial({ color: 0x5a0a06, emissive: 0xb01808, emissiveIntensity: 0.6 * glow, roughness: 0.45, metalness: 0.2 }),
  );
  group.add(body);
  const tipMat = new THREE.MeshBasicMaterial({ color: new THREE.Color(0xff4530).multiplyScalar(glow) });
  const stalkMat = new THREE.MeshStandardMaterial({ color: 0x7a1008, emissive: 0x8a1006, emissiveIntensity: 0.5, roughness: 0.5 });
  const stalkGeo = new THREE.CylinderGeometry(0.012 * size, 0.035 * size, 0.2 * size, 6);
  stalkGeo.translate(0, 0.1 * size, 0);
  const tipGeo = new THREE.SphereGeometry(0.04 * size, 8, 6);
  const spikes = [];
  const n = 24;
  for (let i = 0; i < n; i++) {
    const y = 1 - (2 * (i + 0.5)) / n;
    const r = Math.sqrt(1 - y * y);
    const a = i * 2.39996;
    const dir = new THREE.Vector3(Math.cos(a) * r, y, Math.sin(a) * r);
    const spike = new THREE.Group();
    const stalk = new THREE.Mesh(stalkGeo, stalkMat);
    stalk.position.y = 0.07 * size;
    const tip = new THREE.Mesh(tipGeo, tipMat);
    tip.position.y = 0.27 * size;
    spike.add(stalk, tip);
    spike.quaternion.setFromUnitVectors(new THREE.Vector3(0, 1, 0), dir);
    group.add(spike);
    spikes.push(spike);
  }
  group.userData.spikes = spikes;
  return group;
}

function materials(hex) {
  const base = new THREE.Color(hex);
  const hsl = {};
  base.getHSL(hsl);
  const accent = new THREE.Color().setHSL(hsl.h, Math.min(1, hsl.s + 0.2), Math.max(0, hsl.l - 0.16));
  const white = new THREE.Color(0xffffff);
  return {
    rod: new THREE.MeshPhysicalMaterial({ color: accent, emissive: accent, emissiveIntensity: 0.75, roughness: 0.22, metalness: 0.1, clearcoat: 1 }),
    glass: new THREE.MeshPhysicalMaterial({ color: accent.clone().lerp(white, 0.35), emissive: accent, emissiveIntensity: 0.38, roughness: 0.1, transparent: true, opacity: 0.72 }),
    deep: new THREE.MeshStandardMaterial({ color: accent.clone().multiplyScalar(0.28), roughness: 0.5 }),
    glow: new THREE.MeshBasicMaterial({ color: accent.clone().lerp(white, 0.25).multiplyScalar(1.9) }),
    faint: new THREE.MeshStandardMaterial({ color: accent, transparent: true, opacity: 0.55, roughness: 0.4 }),
    steel: new THREE.MeshStandardMaterial({ color: 0x9aa3a0, metalness: 0.85, roughness: 0.3 }),
    dark: new THREE.MeshStandardMaterial({ color: 0x1a1f1c, metalness: 0.4, roughness: 0.35 }),
    paper: new THREE.MeshStandardMaterial({ color: 0xe9eee9, roughness: 0.7 }),
  };
}

const svgLoader = new SVGLoader();

// A glyph bent into rods: every stroke becomes a tube with balls at its ends
// and at sharp corners; a tiny stroke becomes a sphere.
function glyphRods(name, mat) {
  const group = new THREE.Group();
  const data = svgLoader.parse(glyphSource(name));
  const map = (v) => new THREE.Vector3((v.x - 12) / 12 * 1.14, -(v.y - 12) / 12 * 1.14, 0);
  const ball = new THREE.SphereGeometry(0.092, 12, 8);
  for (const path of data.paths) {
    for (const sub of path.subPaths) {
      const pts = sub.getPoints(8).map(map);
      if (pts.length < 2) continue;
      const box = new THREE.Box3().setFromPoints(pts);
      const span = box.getSize(new THREE.Vector3());
      if (Math.max(span.x, span.y) < 0.3) {
        const dot = new THREE.Mesh(new THREE.SphereGeometry(0.13, 12, 8), mat.rod);
        box.getCenter(dot.position);
        group.add(dot);
        continue;
      }
      const closed = sub.autoClose || pts[0].distanceTo(pts[pts.length - 1]) < 1e-3;
      const curve = new THREE.CatmullRomCurve3(pts, closed, "catmullrom", 0);
      group.add(new THREE.Mesh(new THREE.TubeGeometry(curve, Math.max(8, pts.length * 2), 0.092, 8, closed), mat.rod));
      const corners = closed ? [] : [pts[0], pts[pts.length - 1]];
      for (let i = 1; i < pts.length - 1; i++) {
        const a = pts[i].clone().sub(pts[i - 1]).normalize();
        const b = pts[i + 1].clone().sub(pts[i]).normalize();
        if (a.dot(b) < 0.9) corners.push(pts[i]);
      }
      for (const c of corners) { const m = new THREE.Mesh(ball, mat.rod); m.position.copy(c); group.add(m); }
    }
  }
  return group;
}

function shieldShape() {
  const s = new THREE.Shape();
  s.moveTo(0, 1);
  s.lineTo(0.8, 0.72);
  s.lineTo(0.8, 0.1);
  s.quadraticCurveTo(0.75, -0.7, 0, -1);
  s.quadraticCurveTo(-0.75, -0.7, -0.8, 0.1);
  s.lineTo(-0.8, 0.72);
  s.closePath();
  return s;
}

function shield(level, mat) {
  const group = new THREE.Group();
  const shape = shieldShape();
  if (level <= 0) {
    const edge = glyphRods("shield", mat);
    edge.traverse((o) => { if (o.isMesh) o.material = mat.faint; });
    return edge;
  }
  const face = new THREE.Mesh(new THREE.ExtrudeGeometry(shape, { depth: 0.18, bevelEnabled: true, bevelSize: 0.05, bevelThickness: 0.05, bevelSegments: 2 }), mat.glass);
  group.add(face);
  const core = new THREE.Mesh(new THREE.SphereGeometry(0.22, 16, 12), mat.glow);
  core.position.z = 0.3;
  group.add(core);
  if (level >= 2) {
    const back = new THREE.Mesh(new THREE.ExtrudeGeometry(shape, { depth: 0.1, bevelEnabled: false }), mat.steel);
    back.scale.setScalar(1.08);
    back.position.z = -0.12;
    group.add(back);
    const bar = new THREE.BoxGeometry(0.1, 1.1, 0.08);
    const v = new THREE.Mesh(bar, mat.rod); v.position.z = 0.32;
    const hbar = new THREE.Mesh(bar, mat.rod); hbar.rotation.z = Math.PI / 2; hbar.scale.y = 0.9; hbar.position.set(0, 0.15, 0.32);
    group.add(v, hbar);
  }
  return group;
}

function snow(mat) {
  const group = glyphRods("snow", mat);
  const core = new THREE.Mesh(new THREE.OctahedronGeometry(0.22), mat.glass);
  group.add(core);
  return group;
}

// A few objects of their own; every other name is its glyph in rods.
function slab(w, h, d, r, mat) {
  const shape = new THREE.Shape();
  shape.moveTo(-w / 2 + r, -h / 2);
  shape.lineTo(w / 2 - r, -h / 2);
  shape.quadraticCurveTo(w / 2, -h / 2, w / 2, -h / 2 + r);
  shape.lineTo(w / 2, h / 2 - r);
  shape.quadraticCurveTo(w / 2, h / 2, w / 2 - r, h / 2);
  shape.lineTo(-w / 2 + r, h / 2);
  shape.quadraticCurveTo(-w / 2, h / 2, -w / 2, h / 2 - r);
  shape.lineTo(-w / 2, -h / 2 + r);
  shape.quadraticCurveTo(-w / 2, -h / 2, -w / 2 + r, -h / 2);
  const g = new THREE.ExtrudeGeometry(shape, { depth: d, bevelEnabled: true, bevelSize: 0.03, bevelThickness: 0.03, bevelSegments: 2 });
  g.translate(0, 0, -d / 2);
  return new THREE.Mesh(g, mat);
}

function doc(mat) {
  const g = new THREE.Group();
  g.add(slab(1.2, 1.55, 0.12, 0.08, mat.paper));
  for (let i = 0; i < 4; i++) {
    const line = slab(i === 3 ? 0.5 : 0.8, 0.08, 0.05, 0.03, mat.rod);
    line.position.set(i === 3 ? -0.15 : 0, 0.35 - i * 0.25, 0.1);
    g.add(line);
  }
  return g;
}

function lock(mat) {
  const g = new THREE.Group();
  const body = slab(1.2, 0.95, 0.4, 0.14, mat.glass);
  body.position.y = -0.3;
  const shackle = new THREE.Mesh(new THREE.TorusGeometry(0.38, 0.09, 12, 32, Math.PI), mat.steel);
  shackle.position.y = 0.17;
  const legs = [-0.38, 0.38].map((x) => { const m = new THREE.Mesh(new THREE.CylinderGeometry(0.09, 0.09, 0.3, 12), mat.steel); m.position.set(x, 0.05, 0); return m; });
  const hole = new THREE.Mesh(new THREE.CylinderGeometry(0.1, 0.1, 0.1, 16), mat.glow);
  hole.rotation.x = Math.PI / 2;
  hole.position.set(0, -0.28, 0.22);
  g.add(body, shackle, ...legs, hole);
  return g;
}

function phone(mat) {
  const g = new THREE.Group();
  g.add(slab(0.9, 1.7, 0.14, 0.16, mat.dark));
  const screen = slab(0.76, 1.4, 0.04, 0.1, mat.glass);
  screen.position.z = 0.1;
  const dot = new THREE.Mesh(new THREE.SphereGeometry(0.07, 12, 8), mat.glow);
  dot.position.set(0.2, 0.45, 0.14);
  g.add(screen, dot);
  return g;
}

function globe(mat) {
  const g = new THREE.Group();
  g.add(new THREE.Mesh(new THREE.SphereGeometry(0.75, 32, 20), mat.glass));
  for (let i = 0; i < 3; i++) {
    const ring = new THREE.Mesh(new THREE.TorusGeometry(0.77, 0.035, 8, 48), mat.rod);
    ring.rotation.y = (i * Math.PI) / 3;
    g.add(ring);
  }
  const eq = new THREE.Mesh(new THREE.TorusGeometry(0.77, 0.035, 8, 48), mat.rod);
  eq.rotation.x = Math.PI / 2;
  g.add(eq);
  return g;
}

function server(mat) {
  const g = new THREE.Group();
  for (let i = 0; i < 2; i++) {
    const box = slab(1.5, 0.6, 0.9, 0.1, mat.steel);
    box.position.y = i ? 0.36 : -0.36;
    const led = new THREE.Mesh(new THREE.SphereGeometry(0.07, 12, 8), mat.glow);
    led.position.set(-0.5, box.position.y, 0.5);
    const bar = slab(0.6, 0.08, 0.05, 0.03, mat.rod);
    bar.position.set(0.25, box.position.y, 0.48);
    g.add(box, led, bar);
  }
  return g;
}

function wallet(mat) {
  const g = new THREE.Group();
  g.add(slab(1.6, 1.1, 0.35, 0.16, mat.deep));
  const flap = slab(0.6, 0.42, 0.12, 0.1, mat.rod);
  flap.position.set(0.55, 0, 0.2);
  const stud = new THREE.Mesh(new THREE.SphereGeometry(0.07, 12, 8), mat.glow);
  stud.position.set(0.48, 0, 0.3);
  g.add(flap, stud);
  return g;
}

function key(mat) {
  const g = new THREE.Group();
  const bow = new THREE.Mesh(new THREE.TorusGeometry(0.32, 0.1, 12, 32), mat.rod);
  bow.position.x = -0.55;
  const shaft = new THREE.Mesh(new THREE.CylinderGeometry(0.07, 0.07, 1.1, 12), mat.steel);
  shaft.rotation.z = Math.PI / 2;
  shaft.position.x = 0.25;
  const teeth = [0.45, 0.7].map((x) => { const m = slab(0.1, 0.22, 0.1, 0.02, mat.steel); m.position.set(x, -0.15, 0); return m; });
  g.add(bow, shaft, ...teeth);
  g.rotation.z = 0.5;
  return g;
}

function bell(mat) {
  const g = new THREE.Group();
  const pts = [[0, 0.75], [0.16, 0.72], [0.3, 0.6], [0.38, 0.3], [0.45, -0.1], [0.62, -0.4], [0.7, -0.5], [0, -0.5]].map(([x, y]) => new THREE.Vector2(x, y));
  g.add(new THREE.Mesh(new THREE.LatheGeometry(pts, 32), mat.glass));
  const clapper = new THREE.Mesh(new THREE.SphereGeometry(0.14, 16, 12), mat.glow);
  clapper.position.y = -0.62;
  g.add(clapper);
  return g;
}

const MODELS = {
  virus: () => buildVirus(2, 1.5, 1),
  shield: (mat, level) => shield(level, mat),
  snow: (mat) => snow(mat),
  doc: (mat) => doc(mat),
  lock: (mat) => lock(mat),
  phone: (mat) => phone(mat),
  globe: (mat) => globe(mat),
  server: (mat) => server(mat),
  wallet: (mat) => wallet(mat),
  key: (mat) => key(mat),
  bell: (mat) => bell(mat),
};

function fit(obj) {
  obj.rotation.copy(POSE);
  obj.updateMatrixWorld(true);
  const box = new THREE.Box3().setFromObject(obj);
  const size = box.getSize(new THREE.Vector3());
  const k = SIZE / Math.max(size.x, size.y, 1e-3);
  const centre = box.getCenter(new THREE.Vector3());
  const holder = new THREE.Group();
  obj.position.sub(centre);
  holder.add(obj);
  holder.scale.setScalar(k);
  holder.position.y = 0.04;
  return holder;
}

// roomScene (renderer) → a scene lit by a soft room environment, as the
// icons and the web are.
export function roomScene(renderer) {
  const scene = new THREE.Scene();
  const pmrem = new THREE.PMREMGenerator(renderer);
  scene.environment = pmrem.fromScene(new RoomEnvironment(), 0.04).texture;
  scene.environmentIntensity = 0.55;
  pmrem.dispose();
  return scene;
}

// makeIcons (): the one renderer. `draw` paints one icon into a canvas; still
// icons are drawn once per name, colour and level and copied from then on.
export function makeIcons() {
  const canvas = document.createElement("canvas");
  const renderer = new THREE.WebGLRenderer({ canvas, alpha: true, antialias: true, preserveDrawingBuffer: true });
  renderer.setPixelRatio(1);
  renderer.setSize(RES, RES, false);
  renderer.setClearColor(0x000000, 0);
  renderer.toneMapping = THREE.ACESFilmicToneMapping;
  renderer.toneMappingExposure = 0.95;
  const scene = roomScene(renderer);
  const camera = new THREE.PerspectiveCamera(24, 1, 0.1, 50);
  camera.position.set(0, 0, 5.95);
  const key = new THREE.DirectionalLight(0xffffff, 1.7);
  key.position.set(-3, 4, 5);
  const rim = new THREE.PointLight(0xffffff, 26);
  rim.position.set(2.5, -1.5, -3);
  const under = new THREE.PointLight(0xffffff, 8);
  under.position.set(0, -3, 1.5);
  scene.add(key, rim, under);
  const shadow = new THREE.Mesh(new THREE.CircleGeometry(0.9, 32), new THREE.MeshBasicMaterial({ color: 0x000000, transparent: true, opacity: 0.22 }));
  shadow.rotation.x = -Math.PI / 2;
  shadow.position.y = -0.95;
  scene.add(shadow);

  const built = new Map();  // name|colour|level → the fitted object
  const stills = new Map(); // name|colour|level → a canvas holding the still drawing
  const mats = new Map();

  function object(name, color, level) {
    const k = name + "|" + color + "|" + level;
    if (!built.has(k)) {
      if (!mats.has(color)) mats.set(color, materials(color));
      const mat = mats.get(color);
      const make = MODELS[name];
      built.set(k, fit(make ? make(mat, level) : glyphRods(name, mat)));
    }
    return built.get(k);
  }

  function render(name, color, level, t, live) {
    const obj = object(name, color, level);
    const c = new THREE.Color(color);
    rim.color.copy(c);
    under.color.copy(c).lerp(new THREE.Color(0xffffff), 0.5);
    obj.rotation.set(live ? Math.sin(0.8 * t) * 0.04 : 0, live ? Math.sin(0.6 * t) * 0.16 : 0, 0);
    const spikes = obj.children[0]?.userData?.spikes;
    if (spikes) spikes.forEach((sp, i) => sp.scale.setScalar(1 + (live ? Math.sin(3 * t + 1.7 * i) * 0.22 : 0)));
    scene.add(obj);
    renderer.render(scene, camera);
    scene.remove(obj);
  }

  function draw(target, name, color, { t = 0, live = false, level = 1 } = {}) {
    const ctx = target.getContext("2d");
    const k = name + "|" + color + "|" + level;
    if (!live && stills.has(k)) {
      ctx.clearRect(0, 0, RES, RES);
      ctx.drawImage(stills.get(k), 0, 0);
      return;
    }
    render(name, color, level, t, live);
    ctx.clearRect(0, 0, RES, RES);
    ctx.drawImage(canvas, 0, 0);
    if (!live) {
      const copy = document.createElement("canvas");
      copy.width = RES;
      copy.height = RES;
      copy.getContext("2d").drawImage(canvas, 0, 0);
      stills.set(k, copy);
    }
  }

  return { draw, has: (name) => !!MODELS[name], res: RES };
}
