// The welcome tour's plan, What's new, the locked view's words, and the
// graphics tier decision.
import { test } from "node:test";
import assert from "node:assert/strict";
import { all, byText } from "./screens-b-dom.mjs";
import { t } from "../js/i18n.js";
import { tourPlan, randomTopic } from "../js/screens/welcome.js";
import { createWhatsNew, showable } from "../js/screens/whatsnew.js";
import { lockedModel, createLocked } from "../js/screens/locked.js";
import { decideTier } from "../js/gfx.js";
import { glyph, glyphSource, GLYPHS } from "../js/glyphs.js";

test("the tour's plan in setup and tour mode", () => {
  const mac = { clipboard: { supported: false }, miners: { supported: false }, virozurav: { supported: true }, update: { updatable: false } };
  const only = tourPlan(["updates"], mac);
  assert.deepEqual(only.steps, ["web", "test"], "a test build has no updates step");
  assert.deepEqual([...only.owed], [], "what has no step is no longer owed");
  const full = tourPlan(["phone", "clipboard", "virozurav", "updates"], { ...mac, clipboard: { supported: true }, update: { updatable: true } });
  assert.deepEqual(full.steps, ["web", "phone", "traps", "shield", "updates", "test"]);
  assert.deepEqual(tourPlan([], mac).steps, ["web", "phone", "traps", "shield", "updates", "test"]);
  assert.deepEqual(tourPlan([], { virozurav: { supported: false } }).steps, ["web", "phone", "traps", "updates", "test"]);
  assert.deepEqual([...tourPlan(["miners"], mac).owed], [], "an unsupported trap is dropped");
});

test("the tour's topic: qvl-, 14 characters of the 32 without l, o, 0 and 1", () => {
  const topic = randomTopic((n) => Uint8Array.from({ length: n }, (_, i) => i * 37));
  assert.match(topic, /^qvl-[a-km-np-z2-9]{14}$/);
  assert.equal(randomTopic((n) => new Uint8Array(n).fill(32 + 31)), "qvl-" + "9".repeat(14), "each byte modulo 32");
  assert.match(randomTopic(), /^qvl-[a-km-np-z2-9]{14}$/);
});

test("the locked view's words", () => {
  const base = { state: "protected", somethingFrozen: false, isolated: false, baits: 6, baitsHealthy: 6, openAlerts: 0, health: [] };
  const cases = [
    [base, "", "locked.protecting", "locked.onlyAdmin"],
    [base, "a1", "locked.notice", "locked.seeIt"],
    [{ ...base, openAlerts: 1 }, "", "locked.caught", "locked.decide"],
    [{ ...base, somethingFrozen: true }, "", "state.frozen", "locked.decide"],
    [{ ...base, state: "stopped" }, "", "state.stopped", "locked.onlyAdmin"],
    [{ ...base, isolated: true }, "", "locked.protecting", "locked.isolated"],
    [null, "a1", "locked.caught", "locked.decide"],
  ];
  for (const [v, id, title, line] of cases) assert.deepEqual([lockedModel(v, id).title, lockedModel(v, id).line], [title, line], JSON.stringify([v, id]));
  const m = lockedModel({ ...base, baitsHealthy: 5, health: [{ name: "a", ok: true }, { name: "b", ok: false }, { name: "c", ok: true }, { name: "d", ok: true }] });
  assert.equal(m.facts.length, 4, "the bait count and the first 3 health items");
  assert.equal(m.facts[0].ok, false);
});

test("the locked button shows the failure's words and never builds markup from them", async () => {
  const lk = createLocked({ bridge: { openElevated: async () => "<b>no</b> password" } });
  lk.update(null, "");
  lk.el.querySelector("#openQvl").click();
  await new Promise((r) => setTimeout(r, 0));
  assert.ok(lk.el.textContent.includes("<b>no</b> password"));
  assert.ok(!all(lk.el).some((e) => e.tagName === "B"));
});

test("What's new: one act per ticked choice, and closing on the first step reports every item seen", async () => {
  const acts = [];
  const seen = [];
  const app = { bridge: { act: async (k, id, arg) => { acts.push([k, id, arg]); return { ok: true }; }, whatsNewSeen: (ids) => seen.push(...ids) }, reload() {}, refresh() {}, go() {} };
  const wn = createWhatsNew(app);
  assert.equal(wn.show([{ id: 7 }]), false, "an item without a text ID is not shown");
  const items = [
    { id: "lists", title: "New lists", action: { kind: "virozurav-list", arg: "on", choices: [{ id: "ads", on: true }, { id: "social", on: false }] } },
    { id: "other", title: "Other" },
  ];
  assert.deepEqual(showable(items).length, 2);
  assert.equal(wn.show(items), true);
  assert.equal(wn.show(items), false, "already open");
  const turnOn = byText(wn.el, t("tr.turnOn"));
  assert.equal(turnOn.disabled, false);
  turnOn.click();
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(acts, [["virozurav-list", "ads", "on"]]);
  await wn.close();
  assert.deepEqual([...new Set(seen)].sort(), ["lists", "other"]);
  const wn2 = createWhatsNew(app);
  wn2.show(items);
  const tick = all(wn2.el).find((e) => e.getAttribute("role") === "checkbox" && e.getAttribute("aria-checked") === "true");
  tick.click();
  assert.equal(byText(wn2.el, t("tr.turnOn")).disabled, true, "unticking the only choice disables the button");
});

test("the graphics tier decision", () => {
  const cases = [
    [{ webgl: false, renderer: "NVIDIA" }, "none"],
    [{ webgl: true, renderer: "ANGLE (NVIDIA GeForce)" }, "full"],
    [{ webgl: true, renderer: "Google SwiftShader" }, "light"],
    [{ webgl: true, renderer: "llvmpipe (LLVM 15.0.7, 256 bits)" }, "light"],
    [{ webgl: true, renderer: "Microsoft Basic Render Driver" }, "light"],
    [{ webgl: true, renderer: "softpipe" }, "light"],
    [{ webgl: true, renderer: "Apple GPU", softwareGL: true }, "light"],
    [{ webgl: true, renderer: "" }, "full"],
  ];
  for (const [input, tier] of cases) assert.equal(decideTier(input), tier, JSON.stringify(input));
});

test("glyphs: the 67 names, an unknown name draws nothing, the SVG text is built from the data only", () => {
  assert.equal(Object.keys(GLYPHS).length, 67);
  assert.equal(glyph("no-such").children.length, 0);
  assert.equal(glyph("hook").getAttribute("aria-hidden"), "true");
  for (const name of Object.keys(GLYPHS)) assert.match(glyphSource(name), /^<svg [^<]*>(<(path|circle|rect)( [a-z]+="[-0-9. a-zA-Z,]*")+\/>)+<\/svg>$/, name);
});

test("the translated keys of these screens exist in English and name the same values", async () => {
  const en = (await import("../js/i18n/en.js")).default;
  const names = (msg) => new Set([...msg.matchAll(/\{\s*([\w-]+)\s*[,}]/g)].map((m) => m[1]));
  for (const lang of ["es", "pt-BR", "fr", "de"]) {
    const cat = (await import(`../js/i18n/${lang}.js`)).default;
    for (const [key, msg] of Object.entries(cat)) {
      if (!/^(locked|wl|wn|tab|disp|sw|ns|bait|cat|path|pat|tr|prot|tierName|tierSub|act|actLower|learn|agents|trap|doc|tour|dz|chk|ch|via|tier|weekly|canary|recent|wkey|pf|push|ud|upd|rel)\./.test(key)) continue;
      assert.ok(key in en, `${lang} ${key} is not an English key`);
      if (!/, *(select|plural) *,/.test(en[key])) {
        const got = names(msg);
        for (const n of names(en[key])) assert.ok(got.has(n), `${lang} ${key} lacks {${n}}`);
      }
      assert.equal([...msg].filter((c) => c === "{").length, [...msg].filter((c) => c === "}").length, `${lang} ${key} braces`);
    }
  }
});
