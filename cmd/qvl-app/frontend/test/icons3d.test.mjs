// The 3D icons' models: each named model builds from three.js geometry alone
// (no renderer needed), has the pieces that make it what it is, and comes out
// centred at the common size so that every icon sits in its plate alike.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as THREE from 'three';
import { buildIcon, buildVirus, MODEL_NAMES } from '../js/icons3d.js';

// Each model with the pieces it must show.
const PARTS = {
  hook: ['eye', 'shank', 'bend', 'point', 'barb', 'bead'],
  clipboard: ['board', 'sheet', 'line', 'clip', 'catch'],
  pick: ['head', 'tip', 'haft', 'band', 'crystal'],
  snow: ['arm', 'core'],
  wallet: ['case', 'flap', 'stud'],
  vault: ['body', 'door', 'dial', 'hub', 'spoke', 'foot'],
  key: ['bow', 'shaft', 'tooth'],
  globe: ['sphere', 'meridian', 'equator'],
  chrome: ['sweep', 'ring', 'core'],
  firefox: ['globe', 'tail', 'tip', 'ear'],
  telegram: ['badge', 'wing', 'crease'],
  doc: ['sheet', 'line'],
  zip: ['sheet', 'tooth', 'pull', 'slot'],
  server: ['unit', 'led', 'slot'],
  git: ['commit', 'node', 'trunk', 'branch'],
  shield: ['face', 'core'],
  bell: ['cup', 'clapper'],
  cloud: ['puff', 'base', 'core'],
  phone: ['case', 'screen', 'badge'],
  cookie: ['biscuit', 'chip', 'crumb'],
  tape: ['shell', 'label', 'window', 'reel', 'hub', 'bridge'],
  lock: ['body', 'shackle', 'keyhole'],
  virus: [],
};

const names = (obj) => {
  const out = new Map();
  obj.traverse((o) => { if (o.name) out.set(o.name, (out.get(o.name) || 0) + 1); });
  return out;
};

test('the 23 named icons each have a model of their own with its pieces', () => {
  assert.deepEqual([...MODEL_NAMES].sort(), Object.keys(PARTS).sort());
  for (const name of MODEL_NAMES) {
    const obj = buildIcon(name, '#6ee7a0');
    const have = names(obj);
    for (const p of PARTS[name]) assert.ok(have.has(p), `${name} has no ${p}`);
    let meshes = 0;
    obj.traverse((o) => {
      if (!o.isMesh) return;
      meshes++;
      const pos = o.geometry.getAttribute('position');
      assert.ok(pos && pos.count > 0, `${name}: an empty piece`);
      for (const v of pos.array) assert.ok(Number.isFinite(v), `${name}: a piece with a bad vertex`);
    });
    assert.ok(meshes >= 2, `${name} is more than one shape`);
  }
  // counted pieces: two wings, two reels, three commits, six snowflake arms
  const count = (name, p) => names(buildIcon(name, '#a6dbff')).get(p);
  assert.equal(count('telegram', 'wing'), 2);
  assert.equal(count('tape', 'reel'), 2);
  assert.equal(count('git', 'commit'), 3);
  assert.equal(count('snow', 'arm'), 6);
  assert.equal(count('chrome', 'sweep'), 3);
});

test('every model is centred and scaled to the same optical size', () => {
  for (const name of MODEL_NAMES) {
    for (const level of name === 'shield' ? [0, 1, 2] : [1]) {
      const obj = buildIcon(name, '#ffcf66', level);
      obj.updateMatrixWorld(true);
      const box = new THREE.Box3().setFromObject(obj);
      const size = box.getSize(new THREE.Vector3());
      const centre = box.getCenter(new THREE.Vector3());
      assert.ok(Math.abs(Math.max(size.x, size.y) - 1.66) < 1e-6, `${name}/${level}: ${size.x} × ${size.y}`);
      assert.ok(Math.abs(centre.x) < 1e-6 && Math.abs(centre.y - 0.04) < 1e-6, `${name}/${level} off centre`);
    }
  }
});

test('the shield grows with its level, and the virus carries 24 spikes', () => {
  const pieces = (level) => names(buildIcon('shield', '#6ee7a0', level));
  assert.ok(pieces(0).has('outline') && !pieces(0).has('face'));
  assert.ok(pieces(1).has('face') && pieces(1).has('core') && !pieces(1).has('back'));
  for (const p of ['back', 'face', 'rim', 'core', 'cross']) assert.ok(pieces(2).has(p), `level 2 has no ${p}`);
  const virus = buildVirus(1.12, 2.3, 2);
  assert.equal(virus.userData.spikes.length, 24);
  const tip = virus.userData.spikes[0].children[1];
  assert.ok(Math.abs(tip.position.y - 0.27 * 1.12) < 1e-9);
});
