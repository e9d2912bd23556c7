// Baits, Add a bait and Trusted: the screen models, the page's path and
// pattern checks, and hostile names staying text.
import { test } from "node:test";
import assert from "node:assert/strict";
import { all, byText } from "./screens-b-dom.mjs";
import { t } from "../js/i18n.js";
import { setOS, ex } from "../js/os.js";

setOS("darwin");
import { baitsModel, replantKey2, createBaits } from "../js/screens/baits.js";
import { filePathProblem, sortItems, tabsOf } from "../js/screens/catalog.js";
import { patternProblem, nextTicks, learnUntil, createTrusted } from "../js/screens/trusted.js";

const bait = (i, extra = {}) => ({ id: "b" + i, label: "Bait " + i, icon: "doc", health: "ok", ...extra });

test("a view of 34 decoys puts 30 on the web and 4 in chips; the selection follows the rules", () => {
  const items = Array.from({ length: 34 }, (_, i) => bait(i));
  items[5].touchedBy = [{ alertId: "a", program: "x", outcome: "frozen" }];
  items[2].health = "missing";
  const m = baitsModel({ items });
  assert.equal(m.web.length, 30);
  assert.deepEqual(m.chips.map((b) => b.id), ["b30", "b31", "b32", "b33"]);
  assert.equal(m.selected, "b5", "first touched decoy");
  assert.equal(m.sick, 1);
  assert.equal(baitsModel({ items }, "b32").selected, "b32", "a chip can be selected");
  assert.equal(baitsModel({ items }, "gone").selected, "b5");
  assert.equal(baitsModel({ items: [bait(1), bait(2)] }).selected, "b1");
  assert.equal(baitsModel({}).selected, "");
});

test("replanting a decoy touched only by trusted or noted programs asks the plain second line", () => {
  assert.equal(replantKey2({ touchedBy: [{ outcome: "trusted" }, { outcome: "noted" }] }), "bait.replant2");
  assert.equal(replantKey2({ touchedBy: [{ outcome: "trusted" }, { outcome: "killed" }] }), "bait.replant2caught");
  assert.equal(replantKey2({}), "bait.replant2");
});

test("the page's file path check", () => {
  const cases = [
    ["", "path.typeFile"],
    ["~/Desktop/a.txt", "path.withSlash"],
    ["/usr/local/secret.txt", "path.notSystemUnix"],
    ["/Library/x.txt", "path.notSystemUnix"],
    ["/lib64/x.txt", "path.notSystemUnix"],
    ["/Users/you/./a.txt", "path.noDotsUnix"],
    ["/Users/you//a.txt", "path.noDotsUnix"],
    ["/Users/you/*.txt", "path.noWildUnix"],
    ["/Users/you/a\u0007.txt", "path.noWildUnix"],
    ["/Users/you/docs/", "path.endName"],
    ["/" + "a".repeat(1024), "path.tooLong"],
  ];
  for (const [path, key] of cases) {
    const want = key === "path.withSlash" ? t(key, { example: ex.baitFile })
      : key === "path.tooLong" ? t(key, { max: 1024 }) : t(key);
    assert.equal(filePathProblem(path), want, path);
  }
  assert.equal(filePathProblem("/Users/you/Desktop/bank logins.txt"), "");
});

test("the page's program pattern check", () => {
  assert.equal(patternProblem("/opt/**/sync*"), "");
  assert.equal(patternProblem("**/Backup"), "");
  assert.equal(patternProblem("/opt/**"), t("pat.name"));
  assert.equal(patternProblem("/opt/ab*"), t("pat.name"));
  assert.equal(patternProblem("/opt/*sync"), t("pat.name"));
  assert.equal(patternProblem("opt/sync"), t("pat.fullUnix"));
  assert.equal(patternProblem("/opt/\"sync\""), t("pat.noQuotesUnix"));
  assert.equal(patternProblem("/opt/../sync"), t("path.noDots"));
  assert.equal(patternProblem("  "), t("pat.type"));
});

test("the catalog's order and tabs", () => {
  const items = [
    { id: "p", planted: true, available: true, category: "Files" },
    { id: "n", available: false, category: "Apps" },
    { id: "a", available: true, category: "Files" },
    { id: "r", available: true, recommended: true, category: "Wallets" },
    { id: "last", planted: true, available: true, category: "Files" },
  ];
  assert.deepEqual(sortItems(items, "last").map((x) => x.id), ["last", "r", "a", "p", "n"]);
  assert.deepEqual(tabsOf({ items, categories: ["Files", "Apps", "Wallets"] }).map((x) => [x.id, x.count]),
    [["All", 5], ["Files", 3], ["Apps", 1], ["Wallets", 1], ["Custom", null]]);
});

test("suggestion ticks reset only when the list of IDs changes", () => {
  const s1 = [{ id: "x", recommended: true }, { id: "y" }];
  let st = nextTicks(s1, null, new Set());
  assert.deepEqual([...st.ticks], ["x"]);
  st.ticks.add("y");
  st.ticks.delete("x");
  const again = nextTicks(s1, st.ids, st.ticks);
  assert.deepEqual([...again.ticks], ["y"], "a reload of the same list keeps the user's ticks");
  const fresh = nextTicks([...s1, { id: "z", recommended: true }], again.ids, again.ticks);
  assert.deepEqual([...fresh.ticks].sort(), ["x", "z"]);
});

test("learning until later today and until a past day", () => {
  const now = new Date(2026, 10, 27, 10, 0, 0);
  assert.equal(learnUntil(new Date(2026, 10, 27, 18, 5), now).values.kind, "today");
  const stale = learnUntil(new Date(2026, 10, 26, 18, 5), now);
  assert.equal(stale.values.kind, "other");
  assert.equal(stale.values.time, "18:05");
  assert.equal(learnUntil("", now).key, "tr.learnFor");
});

const fakeApp = (acts = []) => ({
  bridge: { act: async (kind, id, arg) => { acts.push([kind, id, arg]); return { ok: true, message: "", details: {} }; } },
  go() {}, openAlert() {}, reload() {}, refresh() {}, replay() {}, selectBait() {},
});

const HOSTILE = "<img src=x onerror=alert(1)>\u202Eexe.jpg";

test("hostile names stay text on Baits and Trusted", () => {
  const baits = createBaits(fakeApp());
  baits.update({ items: [bait(1, { label: HOSTILE, description: HOSTILE, touchedBy: [{ alertId: "a1", program: HOSTILE, outcome: "frozen", time: new Date().toISOString() }] })] });
  const tr = createTrusted(fakeApp());
  tr.update({ rules: [{ id: "r1", path: "/opt/" + HOSTILE, note: HOSTILE }], suggestions: [{ id: "s1", program: HOSTILE, path: HOSTILE, recommended: true }], learning: {} });
  for (const root of [baits.el, tr.el]) {
    assert.ok(!all(root).some((e) => e.tagName === "IMG"), "no element made from a name");
    assert.ok(root.textContent.includes(HOSTILE), "the name shows as it is");
  }
});

test("Trust these sends the ticked suggestion IDs joined by a comma", async () => {
  const acts = [];
  const tr = createTrusted(fakeApp(acts));
  tr.update({ rules: [], learning: {}, suggestions: [{ id: "s1", program: "a", recommended: true }, { id: "s2", program: "b", recommended: true }, { id: "s3", program: "c" }] });
  byText(tr.el, t("tr.trustN", { n: 2 })).click();
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(acts, [["learn-trust", "", "s1,s2"]]);
});
