// The welcome tour: steps over the bait web the first time the app opens
// after installation, and again from Settings › Upkeep. Setup asks nothing
// and leaves the extras off; the tour asks, with the recommended choice
// already made, so accepting is one click a step.
import { h, fill, sleep } from "../dom.js";
import { button, toast, said, words, field, toggle } from "../ui.js";
import { t, tx, num, language, longDay, svcT } from "../i18n.js";
import { list, listKind, listShort, listWarn, listSays, listCaveat } from "../words.js";
import { tile, glyph, COLORS } from "../icons.js";
import { kindIcon } from "./virozurav.js";
import { checks, NTFY } from "./settings.js";
import { overlayRoot, cardKeys, inertAround } from "./common-b.js";

const STEPS = ["web", "phone", "traps", "shield", "updates", "test"];
const ALPHABET = "abcdefghijkmnpqrstuvwxyz23456789"; // a to z without l and o, 2 to 9

// randomTopic (): "qvl-" and 14 characters from the secure random source.
export function randomTopic(rand = (n) => crypto.getRandomValues(new Uint8Array(n))) {
  return "qvl-" + Array.from(rand(14), (b) => ALPHABET[b % 32]).join("");
}

// tourPlan (left, settings view) → {steps, owed, setup}: in setup mode only
// the steps for what is owed and can be done here; what is owed but has no
// step here is dropped from what is owed.
export function tourPlan(left, sv) {
  sv = sv || {};
  const owed = new Set(Array.isArray(left) ? left : []);
  const setup = owed.size > 0;
  const traps = ["clipboard", "miners"].filter((x) => sv[x]?.supported);
  const shieldOk = !!sv.virozurav?.supported;
  const updatable = !!sv.update?.updatable;
  if (!setup) return { setup, owed, steps: STEPS.filter((s) => s !== "shield" || shieldOk) };
  for (const x of ["clipboard", "miners"]) if (owed.has(x) && !sv[x]?.supported) owed.delete(x);
  const steps = ["web"];
  if (owed.has("phone")) steps.push("phone");
  if (traps.some((x) => owed.has(x))) steps.push("traps");
  if (owed.has("virozurav") && shieldOk) steps.push("shield"); else owed.delete("virozurav");
  if (owed.has("updates") && updatable) steps.push("updates"); else owed.delete("updates");
  for (const x of [...owed]) if (!["phone", "clipboard", "miners", "virozurav", "updates"].includes(x)) owed.delete(x);
  steps.push("test");
  return { setup, owed, steps };
}

// The picture beside each step (decorative, hidden from screen readers).
// The phone step shows a phone as ntfy would light it up on a catch: the
// catch itself, then the program cut off from the internet.
export function tourPicture(name) {
  if (name === "phone") {
    const day = String(longDay(new Date(2026, 10, 27, 14, 2)));
    const notice = (title, text) => h("div.notice", h("p.app", "NTFY", " · ", t("pf.now")), h("b", title), text ? h("p", text) : null);
    return h("div.pf-phone.wl-phone", h("div.phone", h("p.time", "14:02"), h("p.date", day.charAt(0).toUpperCase() + day.slice(1)),
      notice(t("push.froze"), t("push.frozeText", { program: "NitroGen-Free.exe", bait: svcT("Discord login") })),
      notice(t("wl.cutOff"))));
  }
  if (name === "traps") return h("div.wl-row", tile("clipboard", COLORS.amber, "xl", { live: true }), tile("pick", COLORS.amber, "xl", { live: true }));
  const [icon, color] = { web: ["hook", COLORS.green], shield: ["virozurav", COLORS.green], updates: ["update", COLORS.green] }[name] || ["snow", COLORS.ice];
  return tile(icon, color, "xl", { live: true });
}

export function createWelcome(app) {
  const el = overlayRoot("welcome", t("wl.welcome"));
  let open = false;
  let plan = { setup: false, owed: new Set(), steps: STEPS };
  let asked = [];
  let step = 0;
  let sv = {};
  let snap = {};
  let staged = { clipboard: true, miners: true, shield: true, lists: new Set() };
  let sentLeft = false;
  let backTo = null;
  const topic = field(t("wl.topic"), { mono: true, max: 64, hint: t("wl.topicHint"), check: checks.topic });

  const card = h("div.wl-card");
  const picture = h("div.wl-picture", { "aria-hidden": "true" });
  fill(el, h("div.wl-inner", card, picture));

  const act = (kind, id = "", arg = "") => app.bridge.act(kind, id, arg);
  const owedNow = () => [...plan.owed];

  async function readViews() {
    const [a, b] = await Promise.allSettled([app.bridge.settings(), app.bridge.snapshot()]);
    sv = a.status === "fulfilled" && a.value ? a.value : {};
    snap = b.status === "fulfilled" && b.value ? b.value : {};
  }

  function sendLeft() {
    if (!plan.setup || sentLeft) return;
    sentLeft = true;
    app.setupLeft(owedNow());
  }

  const keys = cardKeys(el, () => open, () => close());

  async function show() {
    if (open) return;
    open = true;
    backTo = document.activeElement;
    await readViews();
    const left = (typeof app.tourLeft === "function" ? app.tourLeft() : app.tourLeft) || [];
    plan = tourPlan(left, sv);
    asked = owedNow();
    sentLeft = false;
    step = 0;
    const recommended = (sv.virozurav?.lists || []).filter((l) => l.recommended).map((l) => l.id);
    staged = { clipboard: true, miners: true, shield: true, lists: new Set(recommended.length ? recommended : ["malware", "ads"]) };
    topic.value = randomTopic();
    el.hidden = false;
    inertAround(true, "touring");
    document.addEventListener("keydown", keys, true);
    app.sceneGo?.("welcome");
    draw();
  }

  async function close(after) {
    if (!open) return;
    open = false;
    el.classList.add("leaving");
    document.removeEventListener("keydown", keys, true);
    await sleep(420);
    el.hidden = true;
    el.classList.remove("leaving");
    app.bridge.welcomeDone();
    inertAround(false, "touring");
    app.sceneGo?.("");
    topic.clear();
    if (after) after(); else if (backTo && backTo.isConnected) backTo.focus();
  }

  async function settle(name) {
    if (!plan.setup) return;
    const answered = (x) => plan.owed.delete(x);
    if (name === "phone") answered("phone");
    if (name === "updates") answered("updates");
    if (name === "traps") {
      for (const x of ["clipboard", "miners"]) {
        if (!plan.owed.has(x) || !sv[x]?.supported) continue;
        if (!staged[x]) { answered(x); continue; }
        const r = await act(x, "", "on");
        if (r.ok) answered(x); else toast(words(r, "", t("wl.cantTurnOn", { what: t("wl.trap." + x) })), "bad");
      }
    }
    if (name === "shield" && plan.owed.has("virozurav")) {
      let good = true;
      if (staged.shield) {
        for (const id of staged.lists) {
          const r = await act("virozurav-list", id, "on");
          if (!r.ok) { good = false; toast(words(r, "", t("wl.cantTurnOn", { what: listShort(id, id) })), "bad"); }
        }
      }
      if (good) answered("virozurav");
    }
    if (name === "traps" || name === "shield") {
      await readViews();
      app.reload("settings", true);
      app.refresh();
    }
  }

  async function next() {
    const name = plan.steps[step];
    await settle(name);
    if (step + 1 >= plan.steps.length) { sendLeft(); close(); return; }
    step++;
    if (plan.steps[step] === "test") sendLeft();
    draw();
  }

  function back() { if (step > 0) { step--; draw(); } }

  function nextWords(name) {
    if (step === 0) return t("wl.showMe");
    if (step === plan.steps.length - 1) return t("wl.finish");
    const supported = (x) => sv[x]?.supported;
    if (name === "traps" && ["clipboard", "miners"].some((x) => plan.owed.has(x) && supported(x) && staged[x])) return t("wl.turnOnGo");
    if (name === "shield" && plan.owed.has("virozurav") && staged.shield && staged.lists.size) return t("wl.turnOnGo");
    return t("wl.next");
  }

  function row(icon, color, title, text, control) {
    return h("div.wl-row", tile(icon, color, "", { live: true }), h("div", h("b", title), h("p.sub", text)), control);
  }

  function liveSwitch(on, name, kind, id = "") {
    const s = toggle(!!on, name, async (v) => {
      const r = await act(kind, id, v ? "on" : "off");
      if (!r.ok) toast(words(r, "", kind === "virozurav-list" ? t("ns.cantChangeIt") : t("sw.cant", { name })), "bad");
      app.reload("settings", true);
      await readViews();
      draw();
      return r.ok;
    });
    return s.el || s;
  }

  function stagedSwitch(on, name, set) {
    const s = toggle(!!on, name, async (v) => { set(v); drawButtons(); return true; });
    return s.el || s;
  }

  const pending = () => h("p.note", tx("wl.pending", { skip: h("b", t("wl.skipNow")) }));

  function stepBody(name) {
    if (name === "web") {
      const n = snap.baits?.total || 0;
      return [h("p.kicker", "Quorvel"), h("h2", { tabindex: "-1" }, t("wl.welcome")), h("p", t("wl.webText")),
        h("ul.wl-facts",
          h("li", tile("hook", COLORS.green, "", { live: true }), n ? tx("wl.planted", { n, count: h("b", num(n)) }) : [h("b", t("wl.your")), " ", t("wl.baits")]),
          h("li", tile("snow", COLORS.ice, "", { live: true }), h("b", "~0.1 s"), " ", t("wl.toFreeze")),
          h("li", tile("shield", COLORS.green, "", { live: true }), h("b", t("wl.yourCall")), " ", t("wl.killOrGo")))];
    }
    if (name === "phone") {
      const ph = sv.phone || {};
      const head = [h("p.kicker", t("wl.optional")), h("h2", { tabindex: "-1" }, t("wl.phoneTitle"))];
      if (ph.on) return [...head, h("p", t("wl.phoneOn", { via: ph.describe || ph.via || "" })), h("p.sub", t("wl.allSet"))];
      const setUp = button(t("wl.setUp"), {
        icon: "phone", cls: "primary", onClick: async () => {
          if (!topic.ok()) return;
          const r = await act("phone-set", "", JSON.stringify({ kind: "ntfy", ntfy: { server: NTFY, topic: topic.value, token: "" } }));
          if (!r.ok) { topic.error(words(r, "", t("wl.cantSetUp"))); return; }
          toast(t("wl.savedTest"));
          topic.clear();
          app.reload("settings", true);
          await readViews();
          draw();
        },
      });
      return [...head, h("p", t("wl.phoneText")), h("ol.wl-how", h("li", t("wl.step1")), h("li", t("wl.step2"))), topic.el, setUp,
        h("p.sub", t("wl.otherWays")), language() !== "en" ? h("p.fine", t("pf.english")) : null];
    }
    if (name === "traps") {
      const rows = [];
      let anyOwed = false;
      for (const [x, icon, textKey] of [["clipboard", "clipboard", "wl.clipText"], ["miners", "pick", "wl.minerText"]]) {
        if (!sv[x]?.supported || (plan.setup && !asked.includes(x))) continue;
        const owed = plan.owed.has(x);
        anyOwed ||= owed;
        rows.push(row(icon, COLORS.amber, t("wl.trap." + x), t(textKey),
          owed ? stagedSwitch(staged[x], t("wl.trap." + x), (v) => { staged[x] = v; }) : liveSwitch(sv[x].on, t("wl.trap." + x), x)));
      }
      return [h("p.kicker", t("wl.recOn")), h("h2", { tabindex: "-1" }, t("wl.moreTraps", { n: rows.length })),
        rows.length ? rows : h("p", t("wl.noTraps")), anyOwed ? pending() : null];
    }
    if (name === "shield") {
      const vz = sv.virozurav || {};
      const lists = vz.lists || [];
      const head = [h("p.kicker", t("wl.recShield")), h("h2", { tabindex: "-1" }, t("wl.nsTitle")), h("p", t("wl.nsText"))];
      if (plan.setup && plan.owed.has("virozurav")) {
        const kinds = lists.filter((l) => staged.lists.has(l.id)).map((l) => listKind(l.id, l.label));
        const line = !staged.shield ? t("wl.staysOff") : kinds.length ? t("wl.blocks", { what: list(kinds) }) : t("wl.noList");
        return [...head, row("virozurav", COLORS.green, "VirOzurav", line, stagedSwitch(staged.shield, "VirOzurav", (v) => { staged.shield = v; draw(); })),
          lists.map((l) => h("div.wl-row.small", tile(kindIcon(l.id).icon, kindIcon(l.id).color, "sm"),
            h("div", { title: [listSays(l), listCaveat(l)].filter(Boolean).join(" ") }, h("b", listShort(l.id, l.label)), listWarn(l) ? h("small", listWarn(l)) : null),
            stagedSwitch(staged.lists.has(l.id), listShort(l.id, l.label), (v) => { if (v) staged.lists.add(l.id); else staged.lists.delete(l.id); draw(); }))),
          pending()];
      }
      const onKinds = lists.filter((l) => l.on).map((l) => listKind(l.id, l.label));
      return [...head, row("virozurav", COLORS.green, "VirOzurav", vz.on ? t("wl.nsOn", { what: list(onKinds) }) : t("wl.nsOff"), liveSwitch(vz.on, "VirOzurav", "virozurav")),
        lists.map((l) => h("div.wl-row.small", tile(kindIcon(l.id).icon, kindIcon(l.id).color, "sm"), h("b", listShort(l.id, l.label)), liveSwitch(l.on, listShort(l.id, l.label), "virozurav-list", l.id)))];
    }
    if (name === "updates") {
      const u = sv.update || {};
      return [h("p.kicker", t("wl.recOn")), h("h2", { tabindex: "-1" }, t("wl.updTitle")), h("p", t("wl.updText")),
        u.updatable ? row("update", COLORS.green, t("upd.autoTitle"), u.available ? t("wl.youHaveReady", { v: u.version || "", next: u.latest || "" }) : t("wl.youHave", { v: u.version || "" }),
          liveSwitch(u.auto, t("upd.autoName"), "auto-update")) : h("p.sub", t("wl.testBuild"))];
    }
    const play = button(t("test.run"), { icon: "play", cls: "big", onClick: () => close(() => app.runTest()) });
    return [h("p.kicker", t("wl.lastStep")), h("h2", { tabindex: "-1" }, t("wl.seeIt")), h("p", t("wl.testText")), play, h("p.sub", t("wl.fiveSec"))];
  }

  const buttons = h("div.wl-buttons");
  function drawButtons() {
    const name = plan.steps[step];
    const b = button(t("wl.back"), { cls: "ghost", onClick: back });
    b.hidden = step === 0;
    fill(buttons, b, button(nextWords(name), { cls: "primary", onClick: next }));
  }

  function draw() {
    const name = plan.steps[step];
    const dots = h("ol.dots", { "aria-hidden": "true" }, plan.steps.map((_, i) => h("li", { class: i < step ? "done" : i === step ? "on" : "" })));
    const skip = h("button.linkbtn", { type: "button", on: { click: () => { sendLeft(); close(); } } }, t(plan.owed.size ? "wl.skipNow" : "wl.skipTour"));
    drawButtons();
    fill(card, h("div.row", dots, h("span.sub", t("wl.count", { i: step + 1, n: plan.steps.length })), skip),
      h("div.wl-step", { data: { step: name } }, stepBody(name)), buttons);
    fill(picture, tourPicture(name));
    card.querySelector("h2")?.focus();
  }

  return { el, show, close, get open() { return open; } };
}
