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
    tint: new THREE.MeshStandardMaterial({ color: accent.clone().lerp(white, 0.35), roughness: 0.35, metalness: 0.05 }),
    crystal: new THREE.MeshPhysicalMaterial({ color: accent.clone().lerp(white, 0.2), emissive: accent, emissiveIntensity: 0.3, roughness: 0.05, metalness: 0.1, flatShading: true, clearcoat: 1 }),
    bright: new THREE.MeshStandardMaterial({ color: accent.clone().lerp(white, 0.6), emissive: accent.clone().lerp(white, 0.4), emissiveIntensity: 0.5, roughness: 0.3 }),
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

// Names a piece of a model (the tests look the pieces up by name).
function part(obj, name) {
  obj.name = name;
  return obj;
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
    const pts = shape.getPoints(12).map((p) => new THREE.Vector3(p.x, p.y, 0));
    const edge = new THREE.Mesh(new THREE.TubeGeometry(new THREE.CatmullRomCurve3(pts, true, "catmullrom", 0), 96, 0.07, 8, true), mat.faint);
    group.add(part(edge, "outline"));
    return group;
  }
  const face = new THREE.Mesh(new THREE.ExtrudeGeometry(shape, { depth: 0.18, bevelEnabled: true, bevelSize: 0.05, bevelThickness: 0.05, bevelSegments: 2 }), mat.glass);
  group.add(part(face, "face"));
  const core = part(new THREE.Mesh(new THREE.SphereGeometry(0.22, 16, 12), mat.glow), "core");
  core.position.z = 0.3;
  group.add(core);
  if (level >= 2) {
    const back = new THREE.Mesh(new THREE.ExtrudeGeometry(shape, { depth: 0.1, bevelEnabled: false }), mat.steel);
    back.scale.setScalar(1.08);
    back.position.z = -0.12;
    group.add(part(back, "back"));
    const bar = new THREE.BoxGeometry(0.1, 1.1, 0.08);
    const v = new THREE.Mesh(bar, mat.rod); v.position.z = 0.32;
    const hbar = new THREE.Mesh(bar, mat.rod); hbar.rotation.z = Math.PI / 2; hbar.scale.y = 0.9; hbar.position.set(0, 0.15, 0.32);
    group.add(part(v, "cross"), part(hbar, "cross"));
    const rim = new THREE.Mesh(new THREE.TubeGeometry(new THREE.CatmullRomCurve3(shape.getPoints(12).map((p) => new THREE.Vector3(p.x, p.y, 0.24)), true, "catmullrom", 0), 96, 0.045, 8, true), mat.glow);
    group.add(part(rim, "rim"));
  }
  return group;
}

// Six arms of glossy rod, each with two branches near its tip, round a
// glass crystal.
function snow(mat) {
  const group = new THREE.Group();
  const armGeo = new THREE.CylinderGeometry(0.075, 0.075, 1, 10);
  armGeo.translate(0, 0.5, 0);
  const branchGeo = new THREE.CylinderGeometry(0.06, 0.06, 0.34, 8);
  branchGeo.translate(0, 0.17, 0);
  const tipGeo = new THREE.SphereGeometry(0.09, 12, 8);
  for (let i = 0; i < 6; i++) {
    const arm = new THREE.Group();
    arm.add(new THREE.Mesh(armGeo, mat.rod));
    for (const side of [-1, 1]) {
      const b = new THREE.Mesh(branchGeo, mat.rod);
      b.position.y = 0.62;
      b.rotation.z = side * 0.8;
      arm.add(b);
    }
    const tip = new THREE.Mesh(tipGeo, mat.glow);
    tip.position.y = 1;
    arm.add(tip);
    arm.rotation.z = (i * Math.PI) / 3;
    group.add(part(arm, "arm"));
  }
  group.add(part(new THREE.Mesh(new THREE.OctahedronGeometry(0.26), mat.crystal), "core"));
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

function dot(r, mat) {
  return new THREE.Mesh(new THREE.SphereGeometry(r, 16, 12), mat);
}

// A tube along the given points (x, y, z triples).
function tube(points, radius, mat, closed = false) {
  const curve = new THREE.CatmullRomCurve3(points.map(([x, y, z = 0]) => new THREE.Vector3(x, y, z)), closed, "catmullrom", 0.5);
  return new THREE.Mesh(new THREE.TubeGeometry(curve, 48, radius, 10, closed), mat);
}

function doc(mat) {
  const g = new THREE.Group();
  g.add(part(slab(1.2, 1.55, 0.12, 0.08, mat.paper), "sheet"));
  for (let i = 0; i < 4; i++) {
    const line = slab(i === 3 ? 0.5 : 0.8, 0.08, 0.05, 0.03, mat.rod);
    line.position.set(i === 3 ? -0.15 : 0, 0.35 - i * 0.25, 0.1);
    g.add(part(line, "line"));
  }
  return g;
}

function lock(mat) {
  const g = new THREE.Group();
  const body = slab(1.2, 0.95, 0.4, 0.14, mat.glass);
  body.position.y = -0.3;
  const shackle = new THREE.Mesh(new THREE.TorusGeometry(0.38, 0.09, 12, 32, Math.PI), mat.steel);
  shackle.position.y = 0.17;
  const legs = [-0.38, 0.38].map((x) => { const m = new THREE.Mesh(new THREE.CylinderGeometry(0.09, 0.09, 0.3, 12), mat.steel); m.position.set(x, 0.05, 0); return part(m, "shackle"); });
  const hole = new THREE.Mesh(new THREE.CylinderGeometry(0.1, 0.1, 0.1, 16), mat.glow);
  hole.rotation.x = Math.PI / 2;
  hole.position.set(0, -0.28, 0.22);
  g.add(part(body, "body"), part(shackle, "shackle"), ...legs, part(hole, "keyhole"));
  return g;
}

function phone(mat) {
  const g = new THREE.Group();
  g.add(part(slab(0.9, 1.7, 0.14, 0.16, mat.dark), "case"));
  const screen = slab(0.76, 1.4, 0.04, 0.1, mat.glass);
  screen.position.z = 0.1;
  const light = dot(0.07, mat.glow);
  light.position.set(0.2, 0.45, 0.14);
  g.add(part(screen, "screen"), part(light, "badge"));
  return g;
}

function globe(mat) {
  const g = new THREE.Group();
  g.add(part(new THREE.Mesh(new THREE.SphereGeometry(0.75, 32, 20), mat.glass), "sphere"));
  for (let i = 0; i < 3; i++) {
    const ring = new THREE.Mesh(new THREE.TorusGeometry(0.77, 0.035, 8, 48), mat.rod);
    ring.rotation.y = (i * Math.PI) / 3;
    g.add(part(ring, "meridian"));
  }
  const eq = new THREE.Mesh(new THREE.TorusGeometry(0.77, 0.035, 8, 48), mat.rod);
  eq.rotation.x = Math.PI / 2;
  g.add(part(eq, "equator"));
  return g;
}

function server(mat) {
  const g = new THREE.Group();
  for (let i = 0; i < 2; i++) {
    const box = slab(1.5, 0.6, 0.9, 0.1, mat.steel);
    box.position.y = i ? 0.36 : -0.36;
    const led = dot(0.07, mat.glow);
    led.position.set(-0.5, box.position.y, 0.5);
    const bar = slab(0.6, 0.08, 0.05, 0.03, mat.rod);
    bar.position.set(0.25, box.position.y, 0.48);
    g.add(part(box, "unit"), part(led, "led"), part(bar, "slot"));
  }
  return g;
}

function wallet(mat) {
  const g = new THREE.Group();
  g.add(part(slab(1.6, 1.1, 0.35, 0.16, mat.deep), "case"));
  const flap = slab(0.6, 0.42, 0.12, 0.1, mat.rod);
  flap.position.set(0.55, 0, 0.2);
  const stud = dot(0.07, mat.glow);
  stud.position.set(0.48, 0, 0.3);
  g.add(part(flap, "flap"), part(stud, "stud"));
  return g;
}

function key(mat) {
  const g = new THREE.Group();
  const bow = new THREE.Mesh(new THREE.TorusGeometry(0.32, 0.1, 12, 32), mat.rod);
  bow.position.x = -0.55;
  const shaft = new THREE.Mesh(new THREE.CylinderGeometry(0.07, 0.07, 1.1, 12), mat.steel);
  shaft.rotation.z = Math.PI / 2;
  shaft.position.x = 0.25;
  const teeth = [0.45, 0.7].map((x) => { const m = slab(0.1, 0.22, 0.1, 0.02, mat.steel); m.position.set(x, -0.15, 0); return part(m, "tooth"); });
  g.add(part(bow, "bow"), part(shaft, "shaft"), ...teeth);
  g.rotation.z = 0.5;
  return g;
}

function bell(mat) {
  const g = new THREE.Group();
  const pts = [[0, 0.75], [0.16, 0.72], [0.3, 0.6], [0.38, 0.3], [0.45, -0.1], [0.62, -0.4], [0.7, -0.5], [0, -0.5]].map(([x, y]) => new THREE.Vector2(x, y));
  g.add(part(new THREE.Mesh(new THREE.LatheGeometry(pts, 32), mat.glass), "cup"));
  const clapper = dot(0.14, mat.glow);
  clapper.position.y = -0.62;
  g.add(part(clapper, "clapper"));
  return g;
}

// The decoy's own sign: a fish hook of glossy rod hanging from a steel eye,
// its barb sharp, a glowing bead of bait on the bend.
function hook(mat) {
  const g = new THREE.Group();
  const eye = new THREE.Mesh(new THREE.TorusGeometry(0.17, 0.06, 12, 28), mat.steel);
  eye.position.y = 0.88;
  const shank = tube([[0, 0.7], [0, 0.3], [0, -0.2], [0.02, -0.42]], 0.085, mat.rod);
  const bend = new THREE.Mesh(new THREE.TorusGeometry(0.36, 0.085, 12, 40, Math.PI), mat.rod);
  bend.rotation.z = Math.PI;
  bend.position.set(-0.34, -0.42, 0);
  const point = tube([[-0.7, -0.42], [-0.7, -0.22], [-0.66, -0.02]], 0.07, mat.rod);
  const barb = new THREE.Mesh(new THREE.ConeGeometry(0.1, 0.26, 12), mat.steel);
  barb.position.set(-0.62, -0.12, 0);
  barb.rotation.z = -0.5;
  const bead = dot(0.15, mat.glow);
  bead.position.set(-0.34, -0.79, 0.04);
  g.add(part(eye, "eye"), part(shank, "shank"), part(bend, "bend"), part(point, "point"), part(barb, "barb"), part(bead, "bead"));
  return g;
}

// The clipboard bait: a deep board, a paper sheet with lines of glossy rod,
// a steel clip with a glowing catch.
function clipboard(mat) {
  const g = new THREE.Group();
  g.add(part(slab(1.3, 1.7, 0.1, 0.12, mat.deep), "board"));
  const sheet = slab(1.08, 1.36, 0.04, 0.05, mat.paper);
  sheet.position.set(0, -0.1, 0.08);
  g.add(part(sheet, "sheet"));
  for (let i = 0; i < 3; i++) {
    const line = slab(i === 2 ? 0.45 : 0.75, 0.08, 0.04, 0.03, mat.rod);
    line.position.set(i === 2 ? -0.15 : 0, 0.12 - i * 0.3, 0.13);
    g.add(part(line, "line"));
  }
  const clip = slab(0.6, 0.3, 0.16, 0.08, mat.steel);
  clip.position.set(0, 0.8, 0.08);
  const catchLight = slab(0.28, 0.07, 0.05, 0.03, mat.glow);
  catchLight.position.set(0, 0.8, 0.19);
  g.add(part(clip, "clip"), part(catchLight, "catch"));
  return g;
}

// The miner trap: a pickaxe with a steel head and a dark haft, and the
// flat-shaded crystal it was after.
function pick(mat) {
  const g = new THREE.Group();
  const head = new THREE.Mesh(new THREE.TorusGeometry(0.8, 0.08, 10, 40, Math.PI * 0.72), mat.steel);
  head.rotation.z = Math.PI * 0.14;
  head.position.y = -0.12;
  const tips = [Math.PI * 0.14, Math.PI * 0.86].map((a) => {
    const t = dot(0.09, mat.rod);
    t.position.set(Math.cos(a) * 0.8, Math.sin(a) * 0.8 - 0.12, 0);
    return part(t, "tip");
  });
  const haft = new THREE.Mesh(new THREE.CylinderGeometry(0.07, 0.08, 1.6, 12), mat.dark);
  haft.position.set(0.12, -0.02, 0.02);
  haft.rotation.z = 0.28;
  const band = new THREE.Mesh(new THREE.CylinderGeometry(0.1, 0.1, 0.16, 12), mat.rod);
  band.position.set(-0.02, 0.6, 0.02);
  band.rotation.z = 0.28;
  const gem = new THREE.Mesh(new THREE.OctahedronGeometry(0.26), mat.crystal);
  gem.scale.set(1, 1.4, 1);
  gem.position.set(0.62, -0.66, 0.1);
  g.add(part(head, "head"), ...tips, part(haft, "haft"), part(band, "band"), part(gem, "crystal"));
  return g;
}

// A password vault: a steel safe with a glass door, a glowing dial with
// spokes, and feet.
function vault(mat) {
  const g = new THREE.Group();
  g.add(part(slab(1.6, 1.45, 0.7, 0.14, mat.steel), "body"));
  const door = slab(1.3, 1.15, 0.1, 0.1, mat.glass);
  door.position.z = 0.4;
  const dial = new THREE.Mesh(new THREE.TorusGeometry(0.3, 0.06, 12, 36), mat.rod);
  dial.position.set(0, 0, 0.5);
  const hub = dot(0.1, mat.glow);
  hub.position.set(0, 0, 0.52);
  g.add(part(door, "door"), part(dial, "dial"), part(hub, "hub"));
  for (let i = 0; i < 4; i++) {
    const spoke = new THREE.Mesh(new THREE.CylinderGeometry(0.03, 0.03, 0.44, 8), mat.rod);
    spoke.rotation.z = (i * Math.PI) / 4;
    spoke.position.z = 0.5;
    g.add(part(spoke, "spoke"));
  }
  for (const x of [-0.55, 0.55]) {
    const foot = slab(0.22, 0.14, 0.4, 0.04, mat.dark);
    foot.position.set(x, -0.78, 0);
    g.add(part(foot, "foot"));
  }
  return g;
}

// A browser's round mark in three sweeps of the colour (bright, accent and
// deep) round a light ring and a glowing core.
function chrome(mat) {
  const g = new THREE.Group();
  const tones = [mat.rod, mat.tint, mat.deep];
  for (let i = 0; i < 3; i++) {
    const seg = new THREE.Mesh(new THREE.CylinderGeometry(0.85, 0.85, 0.2, 40, 1, false, (i * 2 * Math.PI) / 3 + Math.PI / 6, (2 * Math.PI) / 3), tones[i]);
    seg.rotation.x = Math.PI / 2;
    g.add(part(seg, "sweep"));
  }
  const ring = new THREE.Mesh(new THREE.CylinderGeometry(0.42, 0.42, 0.26, 36), mat.paper);
  ring.rotation.x = Math.PI / 2;
  const core = new THREE.Mesh(new THREE.CylinderGeometry(0.3, 0.3, 0.32, 36), mat.glow);
  core.rotation.x = Math.PI / 2;
  g.add(part(ring, "ring"), part(core, "core"));
  return g;
}

// The other browser: a glass globe with a tail of glossy rod curled round
// it, ending in a glowing tip.
function firefox(mat) {
  const g = new THREE.Group();
  g.add(part(new THREE.Mesh(new THREE.SphereGeometry(0.62, 32, 20), mat.glass), "globe"));
  const tail = new THREE.Mesh(new THREE.TorusGeometry(0.78, 0.13, 14, 48, Math.PI * 1.45), mat.rod);
  tail.rotation.z = Math.PI * 0.6;
  tail.position.z = 0.08;
  const a = Math.PI * 0.6 + Math.PI * 1.45;
  const tip = new THREE.Mesh(new THREE.ConeGeometry(0.16, 0.4, 14), mat.glow);
  tip.position.set(Math.cos(a) * 0.78, Math.sin(a) * 0.78, 0.08);
  tip.rotation.z = a;
  const ear = new THREE.Mesh(new THREE.ConeGeometry(0.14, 0.32, 10), mat.rod);
  ear.position.set(-0.42, 0.72, 0.08);
  ear.rotation.z = 0.5;
  g.add(part(tail, "tail"), part(tip, "tip"), part(ear, "ear"));
  return g;
}

// A chat app's paper plane: two folded wings of light tint over a glass
// badge, a glowing crease between them.
function telegram(mat) {
  const g = new THREE.Group();
  const badge = new THREE.Mesh(new THREE.CylinderGeometry(0.9, 0.9, 0.12, 48), mat.glass);
  badge.rotation.x = Math.PI / 2;
  badge.position.z = -0.12;
  g.add(part(badge, "badge"));
  const wing = (pts) => {
    const geo = new THREE.BufferGeometry();
    geo.setAttribute("position", new THREE.Float32BufferAttribute(pts.flat(), 3));
    geo.computeVertexNormals();
    return new THREE.Mesh(geo, mat.tint);
  };
  // nose, tail corners and the fold, a little off the badge
  const nose = [0.62, 0.42, 0.12];
  const back = [-0.66, 0.02, 0.12];
  const fold = [-0.08, -0.08, 0.3];
  const tail = [0.08, -0.6, 0.12];
  const front = wing([back, fold, nose, back, nose, fold]);
  const lower = wing([fold, tail, nose, fold, nose, tail]);
  lower.material = mat.bright;
  const crease = tube([fold, [0.27, 0.17, 0.22], nose], 0.035, mat.glow);
  g.add(part(front, "wing"), part(lower, "wing"), part(crease, "crease"));
  return g;
}

// An archive: a paper sheet with a steel zip of small teeth down its middle
// and a glowing pull.
function zip(mat) {
  const g = new THREE.Group();
  g.add(part(slab(1.25, 1.6, 0.14, 0.1, mat.paper), "sheet"));
  for (let i = 0; i < 6; i++) {
    const tooth = slab(0.2, 0.1, 0.06, 0.02, mat.steel);
    tooth.position.set(i % 2 ? 0.06 : -0.06, 0.7 - i * 0.16, 0.1);
    g.add(part(tooth, "tooth"));
  }
  const pull = slab(0.3, 0.42, 0.1, 0.08, mat.glow);
  pull.position.set(0, -0.4, 0.12);
  const slot = slab(0.14, 0.16, 0.06, 0.03, mat.deep);
  slot.position.set(0, -0.44, 0.18);
  g.add(part(pull, "pull"), part(slot, "slot"));
  return g;
}

// A version history: three glowing commits joined by glossy rods, one of
// them branching off and back.
function git(mat) {
  const g = new THREE.Group();
  const spots = [[-0.45, 0.72], [-0.45, -0.72], [0.55, 0.2]];
  for (const [x, y] of spots) {
    const ring = new THREE.Mesh(new THREE.TorusGeometry(0.2, 0.07, 12, 28), mat.rod);
    ring.position.set(x, y, 0);
    const node = dot(0.12, mat.glow);
    node.position.set(x, y, 0);
    g.add(part(ring, "commit"), part(node, "node"));
  }
  g.add(part(tube([[-0.45, 0.5], [-0.45, 0], [-0.45, -0.5]], 0.07, mat.rod), "trunk"));
  g.add(part(tube([[0.55, -0.02], [0.5, -0.3], [0.05, -0.42], [-0.3, -0.55]], 0.07, mat.rod), "branch"));
  return g;
}

// A cloud of light puffs on a flat base, a glowing light on its front.
function cloud(mat) {
  const g = new THREE.Group();
  for (const [x, y, r] of [[-0.55, -0.12, 0.38], [-0.1, 0.15, 0.55], [0.45, 0.0, 0.44], [0.78, -0.2, 0.3]]) {
    const puff = new THREE.Mesh(new THREE.SphereGeometry(r, 28, 18), mat.tint);
    puff.position.set(x, y, 0);
    g.add(part(puff, "puff"));
  }
  const base = slab(1.7, 0.34, 0.5, 0.16, mat.tint);
  base.position.set(0.08, -0.38, 0);
  const core = dot(0.13, mat.glow);
  core.position.set(0.1, -0.3, 0.3);
  g.add(part(base, "base"), part(core, "core"));
  return g;
}

// A browser cookie: a round biscuit with a bite taken out, dark chips and a
// flat-shaded crystal crumb.
function cookie(mat) {
  const g = new THREE.Group();
  const shape = new THREE.Shape();
  shape.absarc(0, 0, 0.85, 0.9, 2 * Math.PI - 0.1, false);
  // the bite: a circle through the biscuit's rim at -0.1 and 0.9 radians, taken inward
  shape.absarc(0.875, 0.37, 0.456, -1.635, 2.435, true);
  const geo = new THREE.ExtrudeGeometry(shape, { depth: 0.22, bevelEnabled: true, bevelSize: 0.06, bevelThickness: 0.06, bevelSegments: 3, curveSegments: 32 });
  geo.translate(0, 0, -0.11);
  g.add(part(new THREE.Mesh(geo, mat.tint), "biscuit"));
  for (const [x, y] of [[-0.35, 0.3], [-0.4, -0.3], [0.15, -0.05], [0.3, -0.5], [-0.05, 0.55]]) {
    const chip = new THREE.Mesh(new THREE.DodecahedronGeometry(0.1), mat.dark);
    chip.position.set(x, y, 0.2);
    g.add(part(chip, "chip"));
  }
  const crumb = new THREE.Mesh(new THREE.OctahedronGeometry(0.12), mat.crystal);
  crumb.position.set(1.05, 0.5, 0.1);
  g.add(part(crumb, "crumb"));
  return g;
}

// A recording: a cassette with a dark shell, a light label, two glossy reels
// with glowing hubs behind a glass window.
function tape(mat) {
  const g = new THREE.Group();
  g.add(part(slab(1.9, 1.2, 0.24, 0.12, mat.dark), "shell"));
  const label = slab(1.55, 0.72, 0.04, 0.06, mat.tint);
  label.position.set(0, 0.1, 0.14);
  const pane = slab(0.95, 0.34, 0.04, 0.08, mat.glass);
  pane.position.set(0, 0.08, 0.18);
  g.add(part(label, "label"), part(pane, "window"));
  for (const x of [-0.32, 0.32]) {
    const reel = new THREE.Mesh(new THREE.TorusGeometry(0.13, 0.05, 10, 28), mat.rod);
    reel.position.set(x, 0.08, 0.22);
    const hub = dot(0.07, mat.glow);
    hub.position.set(x, 0.08, 0.22);
    g.add(part(reel, "reel"), part(hub, "hub"));
  }
  const bridge = slab(0.9, 0.18, 0.06, 0.04, mat.steel);
  bridge.position.set(0, -0.45, 0.14);
  g.add(part(bridge, "bridge"));
  return g;
}

const MODELS = {
  virus: () => buildVirus(2, 1.5, 1),
  shield: (mat, level) => shield(level, mat),
  snow,
  doc,
  lock,
  phone,
  globe,
  server,
  wallet,
  key,
  bell,
  hook,
  clipboard,
  pick,
  vault,
  chrome,
  firefox,
  telegram,
  zip,
  git,
  cloud,
  cookie,
  tape,
};

// The names with a model of their own; every other name is its glyph in rods.
export const MODEL_NAMES = Object.keys(MODELS);

// buildIcon (name, colour, level, materials) → the icon's object, turned to
// the common pose, centred and scaled to the common size; ready to draw.
export function buildIcon(name, color, level = 1, mat = materials(color)) {
  const make = MODELS[name];
  return fit(make ? make(mat, level) : glyphRods(name, mat));
}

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
      built.set(k, buildIcon(name, color, level, mats.get(color)));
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
