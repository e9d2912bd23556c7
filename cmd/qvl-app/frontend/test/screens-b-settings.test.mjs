// Settings, its Phone alerts tab and VirOzurav: the page's quick checks, the
// phone request (secrets never put back into the page), the update track,
// the own response, and the shield's ring and site check.
import { test } from "node:test";
import assert from "node:assert/strict";
import { all, byText } from "./screens-b-dom.mjs";
import { t } from "../js/i18n.js";
import { checks, phoneRequest, updateSteps, flipAction, sameResponse, createSettings, NTFY } from "../js/screens/settings.js";
import { checkSite, blockArcs, unblockName } from "../js/screens/virozurav.js";

test("the page's quick checks", () => {
  const cases = [
    ["email", "me@example.com", ""], ["email", "", "chk.email"], ["email", "me@localhost", "chk.notEmail"], ["email", "a b@x.io", "chk.notEmail"],
    ["server", "", ""], ["server", "https://ntfy.example.org:8443/", ""], ["server", "ftp://x", "chk.server"], ["server", "https://x/y", "chk.server"],
    ["topic", "qvl-abcdefghij", ""], ["topic", "abcdefghijk", "chk.topicShort"], ["topic", "qvl.abcdefghijk", "chk.topicChars"], ["topic", "", "chk.topic"],
    ["webhook", "https://discord.com/api/webhooks/123/abc_DEF-9", ""], ["webhook", "https://canary.discord.com/api/webhooks/1/x", ""],
    ["webhook", "https://evil.com/api/webhooks/1/x", "chk.webhook"], ["webhook", "https://discord.com/api/webhooks/1/x?y", "chk.webhook"],
    ["pushKey", "a".repeat(30), ""], ["pushKey", "a".repeat(29), "chk.pushKey"],
    ["host", "smtp.example.com", ""], ["host", "localhost", "chk.host"], ["host", "-a.example.com", "chk.host"],
    ["port", "587", ""], ["port", "0", "chk.port"], ["port", "65536", "chk.port"],
    ["plain", "me", ""], ["plain", "me\nyou", "chk.oneLine"],
    ["wallet", "bc1q" + "a".repeat(38), ""], ["wallet", "0x" + "ab".repeat(20), ""], ["wallet", "T" + "A".repeat(33), ""],
    ["wallet", "1" + "A".repeat(25), ""], ["wallet", "1" + "0".repeat(25), "chk.wallet"], ["wallet", "0x123", "chk.wallet"],
  ];
  for (const [name, value, key] of cases) {
    const want = key === "chk.server" ? t(key, { example: NTFY }) : key ? t(key) : "";
    assert.equal(checks[name](value), want, name + " " + JSON.stringify(value));
  }
});

test("the phone request: only the chosen channel, secrets kept when empty and the same channel", () => {
  const ntfy = phoneRequest("ntfy", { server: "", topic: "qvl-abcdefghijkl", token: "" }, { tier: "" });
  assert.deepEqual(ntfy.request, { kind: "ntfy", minTier: "warn", ntfy: { server: NTFY, topic: "qvl-abcdefghijkl", token: "" } });
  assert.equal(phoneRequest("ntfy", { topic: "short" }).field, "topic");
  assert.ok(phoneRequest("ntfy", { topic: "" }, { same: true }).request, "a saved topic is kept when the field is empty");
  assert.equal(phoneRequest("discord", { webhook: "" }).words, t("pf.pasteWebhook"));
  assert.deepEqual(phoneRequest("discord", { webhook: "" }, { same: true }).request.discord, { webhookUrl: "" });
  assert.equal(phoneRequest("pushover", { appToken: "a".repeat(30), userKey: "" }).field, "userKey");
  const mail = phoneRequest("email", { host: "smtp.example.com", port: "465", tls: true, user: "me", pass: "pw", from: "", to: "me@example.com" }, { tier: "critical" });
  assert.deepEqual(mail.request, { kind: "email", minTier: "critical",
    email: { host: "smtp.example.com", port: 465, implicitTls: true, username: "me", password: "pw", from: "", to: "me@example.com" } });
  assert.equal(phoneRequest("email", { host: "smtp.example.com", port: "25", user: "me", from: "nope", to: "me@example.com" }).field, "from");
  assert.equal(phoneRequest("", {}).words, t("pf.pickFour"));
});

test("the update track", () => {
  const states = (n) => updateSteps(n, true).map((s) => s.state).join(",");
  assert.equal(states(0), "done,current,,,");
  assert.equal(states(2), "done,done,done,current,");
  assert.equal(states(3), "done,done,done,done,current");
  assert.equal(states(9), "done,done,done,done,current");
  assert.equal(updateSteps(5, false).every((s) => s.state === ""), true);
});

test("pressing the same action twice leaves the working copy equal to the view", () => {
  const order = ["freeze", "block-program", "kill"];
  const base = { warn: ["freeze"], critical: ["freeze", "kill"] };
  const once = flipAction(base, "critical", "block-program", order);
  assert.deepEqual(once.critical, ["freeze", "block-program", "kill"], "kept in the view's action order");
  assert.ok(sameResponse(flipAction(once, "critical", "block-program", order), base));
});

test("the site check and the ring of today's blocks", () => {
  for (const ok of ["example.com", "*.ads.example.com", "https://www.example.com:8443/path?q=1", "Example.COM."]) assert.equal(checkSite(ok), "", ok);
  for (const bad of ["example", "example.123", "-a.example.com", "exa mple.com"]) assert.equal(checkSite(bad), t("ns.notSite"), bad);
  assert.equal(checkSite(""), t("ns.typeSite"));
  const arcs = blockArcs([{ id: "ads", blockedToday: 10 }, { id: "malware", blockedToday: 90 }, { id: "social", blockedToday: 0 }], 100);
  assert.deepEqual(arcs.map((a) => a.id), ["malware", "ads"]);
  assert.ok(Math.abs(arcs[0].length / arcs[1].length - 0.894 / 0.094) < 1e-9, "each arc its share less the gap");
  assert.ok(arcs[1].start > arcs[0].start + arcs[0].length, "a gap between arcs");
  assert.equal(unblockName({ name: "a.b.tracker.com", listed: "tracker.com" }), "tracker.com");
  assert.equal(unblockName({ name: "x.com" }), "x.com");
});

const settingsView = (phone) => ({
  preset: "balanced", presets: [{ id: "balanced", name: "Balanced", does: ["alert", "freeze"] }], responses: { warn: [], critical: ["freeze"] },
  actions: [{ id: "freeze", says: "" }], learning: false, learningMatters: true, agents: true, instant: true, recorder: true,
  clipboard: { supported: false }, miners: { supported: false }, canary: { on: false }, virozurav: { supported: false }, undo: { supported: false },
  update: { version: "1.0.0", updatable: false }, tray: { supported: false }, phone,
});

test("phone secrets are never filled from a view and are cleared after any save", async () => {
  const acts = [];
  let answer = { ok: false, message: "refused" };
  const app = {
    bridge: { act: async (kind, id, arg) => { acts.push([kind, id, arg]); return answer; } },
    reload() {}, replay() {}, go() {}, runTest() {}, setPreset: async () => true, watchProgress: () => () => {},
    openWelcome() {}, tourLeft: [], prefs: { theme: "system", lang: "system", zoom: 100 }, prefsSaved: true, setPrefs() {},
  };
  const st = createSettings(app);
  st.update(settingsView({ on: true, via: "discord", minTier: "warn", describe: "Discord", weekly: false }));
  st.tab("phone");
  const secrets = () => all(st.el).filter((e) => e.tagName === "INPUT" && e.getAttribute("type") === "password");
  assert.ok(secrets().length >= 1);
  assert.ok(secrets().every((e) => e.value === ""), "nothing stored comes back");
  const hook = "https://discord.com/api/webhooks/1/SECRETSECRET";
  const input = secrets()[0];
  input.value = hook;
  for (const tries of [1, 2]) {
    byText(st.el, t("pf.save")).click();
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(acts.at(-1)[0], "phone-set");
    assert.equal(JSON.parse(acts.at(-1)[2]).discord.webhookUrl, tries === 1 ? hook : "");
    assert.ok(all(st.el).filter((e) => e.tagName === "INPUT" && e.getAttribute("type") === "password").every((e) => e.value === ""), "cleared after the save");
    assert.ok(!st.el.textContent.includes("SECRETSECRET"));
    answer = { ok: true, message: "", details: { tested: true } };
  }
  assert.ok(st.el.textContent.includes(t("pf.savedTest")));
});
