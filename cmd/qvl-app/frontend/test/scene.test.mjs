// The scene's pieces that need no GPU: the decoys' stems and glows, the
// glow's texture and the frost in the ice.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { installFakeDom } from './fakedom.mjs';

installFakeDom();
const THREE = await import('three');
const { makeDecoy, stemGeometry, glowTexture, frostFlecks } = await import('../js/scene.js');

test('a decoy stands on a stem from the web to its gem, with a glow round the gem', () => {
  const gemGeo = new THREE.OctahedronGeometry(0.2, 0);
  gemGeo.scale(1, 1.45, 1);
  const d = makeDecoy({ gemGeo, haloGeo: new THREE.RingGeometry(0.3, 0.34, 24), stemGeo: stemGeometry(), glowMap: glowTexture(16),
    color: new THREE.Color(0x6ee7a0), ring: 0x6ee7a0, additive: true });
  for (const name of ['gem', 'halo', 'halo2', 'stem', 'glow']) assert.ok(d.group.getObjectByName(name), name);
  d.group.updateMatrixWorld(true);
  const stem = new THREE.Box3().setFromObject(d.stem);
  const gem = new THREE.Box3().setFromObject(d.gem);
  assert.ok(Math.abs(stem.min.y) < 1e-6, 'the stem starts on the web');
  assert.ok(Math.abs(stem.max.y - gem.min.y) < 1e-6, 'the stem ends at the gem');
  assert.equal(d.glow.position.y, d.gem.position.y);
  assert.equal(d.glow.material.blending, THREE.AdditiveBlending);
  // the outer halo pulses on its own: its opacity is not the inner one's
  d.halo2.material.opacity = 0.1;
  assert.equal(d.halo.material.opacity, 0.5);
  const lightTheme = makeDecoy({ gemGeo, haloGeo: new THREE.RingGeometry(0.3, 0.34, 24), stemGeo: stemGeometry(), glowMap: null,
    color: new THREE.Color(0x1f9a5b), ring: 0x1f9a5b, additive: false });
  assert.equal(lightTheme.glow.material.blending, THREE.NormalBlending);
});

test('the glow is bright in the middle and clear at the rim', () => {
  const n = 32;
  const tex = glowTexture(n);
  const a = (x, y) => tex.image.data[(y * n + x) * 4 + 3];
  assert.ok(a(n / 2, n / 2) > 200);
  assert.equal(a(0, 0), 0);
  assert.equal(a(0, n / 2), 0);
  assert.ok(a(n / 2, n / 2) > a(n / 2 + 6, n / 2) && a(n / 2 + 6, n / 2) > a(n / 2 + 12, n / 2));
});

test('frost flecks lie just under the ice\'s faces, gathered towards the edges', () => {
  for (const count of [70, 36]) {
    const p = frostFlecks(count);
    assert.equal(p.length, count * 3);
    assert.deepEqual(frostFlecks(count), p, 'the same frost every time');
    let nearEdge = 0;
    for (let i = 0; i < count; i++) {
      const xyz = [p[i * 3], p[i * 3 + 1], p[i * 3 + 2]].map(Math.abs);
      assert.ok(xyz.every((v) => v < 0.68), 'inside the cube');
      assert.ok(xyz.some((v) => v > 0.55), 'near a face');
      if (xyz.filter((v) => v > 0.4).length >= 2) nearEdge++;
    }
    assert.ok(nearEdge > count / 2, `most flecks near an edge or corner (${nearEdge} of ${count})`);
  }
});
