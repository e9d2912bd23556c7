// Settings: everything the command line's switches and `qvl configure` do,
// one thing at a time, in tabs. Every change is an act the service runs as a
// `qvl` command; the screen then reloads its view. The Phone alerts tab is
// the one place where the page handles secrets: what is typed there goes only
// into "phone-set", is never shown or put back, and is cleared once sent.
import { h, fill, ago, date, clock, day, cap } from "../dom.js";
import { button, toast, said, words, confirmDialog, field, toggle, segmented, tick, knob, enter, spinner } from "../ui.js";
import { t, tx, num, svcT, svcN, language, LANGS, NATIVE, longDay } from "../i18n.js";
import { list, presetName, presetCard } from "../words.js";
import { ex, host } from "../os.js";
import { tile, glyph, COLORS } from "../icons.js";
import { createShield } from "./virozurav.js";
import { ringSvg } from "./baits.js";
import { screenRoot, viewGate } from "./common-b.js";

export const NTFY = "https://ntfy.sh";
const TABS = [
  ["protection", "shield"], ["traps", "hook"], ["virozurav", "virozurav"], ["undo", "history"],
  ["phone", "phone"], ["updates", "update"], ["upkeep", "wrench"], ["display", "eye"],
];
const ACTIONS = {
  freeze: ["snow", "ice"], "block-program": ["netoff", "red"], kill: ["x", "red"],
  isolate: ["pc", "red"], "disable-adapters": ["power", "amber"],
};
const DOES = { alert: ["bell", "amber"], freeze: ["snow", "ice"], cut: ["netoff", "red"], offline: ["pc", "red"] };
const SECRET_FIELDS = ["token", "webhook", "appToken", "userKey", "pass", "topic"];

// ---- the page's quick checks (the service checks again) -------------------

const EMAIL_RE = /^[^\s@<>()",;:]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$/;
const WEBHOOK_RE = /^https:\/\/(discord\.com|discordapp\.com|ptb\.discord\.com|canary\.discord\.com)\/api\/webhooks\/[0-9]+\/[A-Za-z0-9_-]+$/;
const B58 = "[1-9A-HJ-NP-Za-km-z]";
const WALLET_RE = new RegExp(`^(bc1[a-z0-9]{20,90}|[13]${B58}{25,34}|0x[0-9a-fA-F]{40}|T${B58}{33})$`);

export const checks = {
  email: (v) => (!v ? t("chk.email") : EMAIL_RE.test(v) ? "" : t("chk.notEmail")),
  server: (v) => (!v || /^https?:\/\/[A-Za-z0-9.-]+(:[0-9]{1,5})?\/?$/.test(v) ? "" : t("chk.server", { example: NTFY })),
  topic: (v) => (!v ? t("chk.topic") : !/^[A-Za-z0-9_-]{1,64}$/.test(v) ? t("chk.topicChars") : v.length < 12 ? t("chk.topicShort") : ""),
  webhook: (v) => (WEBHOOK_RE.test(v) ? "" : t("chk.webhook")),
  pushKey: (v) => (/^[A-Za-z0-9]{30}$/.test(v) ? "" : t("chk.pushKey")),
  host: (v) => (/^(?!-)[A-Za-z0-9-]+(?<!-)(\.(?!-)[A-Za-z0-9-]+(?<!-))+$/.test(v) ? "" : t("chk.host")),
  port: (v) => (/^[0-9]{1,5}$/.test(v) && +v >= 1 && +v <= 65535 ? "" : t("chk.port")),
  plain: (v) => (/[\r\n]/.test(v) ? t("chk.oneLine") : ""),
  wallet: (v) => (WALLET_RE.test(v) ? "" : t("chk.wallet")),
};

// ---- phone alerts: the request of "phone-set" -----------------------------

// phoneRequest (kind, values, {same, tier}) → {request} or {field, words}: the
// first failing field and its words. `values` holds what is typed (trimmed);
// `same` is whether this channel is the one saved and on, so that an empty
// secret means "keep the one you have".
export function phoneRequest(kind, v, { same = false, tier = "" } = {}) {
  const fail = (name, w) => ({ field: name, words: w });
  const req = { kind, minTier: tier || "warn" };
  if (kind === "ntfy") {
    const e1 = checks.server(v.server || "");
    if (e1) return fail("server", e1);
    if (v.topic || !same) { const e = checks.topic(v.topic || ""); if (e) return fail("topic", e); }
    req.ntfy = { server: v.server || NTFY, topic: v.topic || "", token: v.token || "" };
  } else if (kind === "discord") {
    if (!v.webhook && !same) return fail("webhook", t("pf.pasteWebhook"));
    if (v.webhook) { const e = checks.webhook(v.webhook); if (e) return fail("webhook", e); }
    req.discord = { webhookUrl: v.webhook || "" };
  } else if (kind === "pushover") {
    if (!v.appToken && !same) return fail("appToken", t("pf.pasteToken"));
    if (v.appToken) { const e = checks.pushKey(v.appToken); if (e) return fail("appToken", e); }
    if (!v.userKey && !same) return fail("userKey", t("pf.pasteKey"));
    if (v.userKey) { const e = checks.pushKey(v.userKey); if (e) return fail("userKey", e); }
    req.pushover = { appToken: v.appToken || "", userKey: v.userKey || "" };
  } else if (kind === "email") {
    for (const [name, check] of [["host", checks.host], ["port", checks.port], ["user", checks.plain]]) {
      const e = check(v[name] || "");
      if (e) return fail(name, e);
    }
    if (v.from) { const e = checks.email(v.from); if (e) return fail("from", e); }
    const e = checks.email(v.to || "");
    if (e) return fail("to", e);
    req.email = {
      host: v.host, port: Number(v.port), implicitTls: !!v.tls, username: v.user || "",
      password: v.pass || "", from: v.from || "", to: v.to || "",
    };
  } else return fail("", t("pf.pickFour"));
  return { request: req };
}

// ---- other pure pieces ----------------------------------------------------

// The update track: with n progress lines so far, the step n + 1 (at most
// Restart) is current and every step before it is done.
export function updateSteps(lines, updating) {
  const steps = ["check", "download", "verify", "install", "restart"];
  if (!updating) return steps.map((id) => ({ id, state: "" }));
  const cur = Math.min(4, lines + 1);
  return steps.map((id, i) => ({ id, state: i < cur ? "done" : i === cur ? "current" : "" }));
}

// Pressing an action in the own response: flips it in the working copy, kept
// in the view's action order.
export function flipAction(work, tierName, id, order) {
  const cur = new Set(work[tierName]);
  if (cur.has(id)) cur.delete(id); else cur.add(id);
  return { ...work, [tierName]: order.filter((x) => cur.has(x)) };
}
export const sameResponse = (a, b) => a.warn.join() === b.warn.join() && a.critical.join() === b.critical.join();

// Sizes as `qvl undo status` writes them: binary units, GB with one decimal.
export function undoSize(n) {
  n = Number(n) || 0;
  if (n >= 2 ** 30) return t("ud.gb", { v: num(n / 2 ** 30, 1, 1) });
  if (n >= 2 ** 20) return t("ud.mb", { v: num(Math.round(n / 2 ** 20)) });
  return t("ud.kb", { v: num(Math.round(n / 1024)) });
}

const hm = (d) => clock(d).slice(0, 5);

export function createSettings(app) {
  const el = screenRoot("settings", t("nav.settings"));
  const fresh = viewGate();
  let view = null;
  let current = "protection";
  let work = null;           // the unsaved own response
  let days = 7;              // the days chosen for learning mode
  let updating = false;
  let updLines = [];
  let copying = false;
  let testRunning = false;
  const doctor = { ran: false, busy: false, checks: [], fixed: [], upkeepSeen: false };

  const act = (kind, id = "", arg = "") => app.bridge.act(kind, id, arg);
  const reload = (quiet = false) => app.reload("settings", quiet);

  const heading = h("h1", { tabindex: "-1" }, t("nav.settings"));
  const tabList = h("div.tabs", { role: "tablist", "aria-label": t("nav.settings") });
  const panes = {};
  for (const [id] of TABS) panes[id] = h("div.pane", { role: "tabpanel", id: "pane-" + id, hidden: true, data: { tab: id } });
  fill(el, h("div.shead.set-head", heading, tabList), Object.values(panes));

  // A switch whose change is an act "on"/"off" with the usual toasts.
  function sw(on, nameKey, kind, { quiet = false, disabled = false } = {}) {
    const name = t(nameKey);
    const s = toggle(!!on, name, disabled ? undefined : async (v) => {
      const r = await act(kind, "", v ? "on" : "off");
      said(r, t(v ? "sw.on" : "sw.off", { name }), t("sw.cant", { name }));
      reload(quiet);
      return r.ok;
    });
    return s;
  }

  // ---- tabs ----
  function visibleTabs() {
    return TABS.filter(([id]) => (id === "virozurav" ? !!view?.virozurav?.supported : id === "undo" ? !!view?.undo?.supported : true));
  }

  function drawTabs() {
    const vis = visibleTabs();
    if (!vis.some(([id]) => id === current)) current = "protection";
    fill(tabList, vis.map(([id, icon]) => h("button.tab", {
      type: "button", role: "tab", id: "tab-" + id, "aria-controls": "pane-" + id,
      "aria-selected": id === current ? "true" : "false", tabindex: id === current ? "0" : "-1",
      on: { click: () => tab(id, true), keydown: (e) => tabKey(e, vis) },
    }, glyph(icon), t("tab." + id))));
    for (const [id] of TABS) panes[id].hidden = id !== current;
    fitTabs();
  }

  // The tabs start right after the heading, however long it is in the
  // language: at the larger of 330 and 48 + the heading's width + 28 (design
  // pixels). When they would run out of the window (20 px kept free), they
  // lose their icons, then also their padding. Measured again when the
  // screen's size changes and when a tab comes or goes.
  function fitTabs() {
    try {
      const root = globalThis.getComputedStyle?.(document.documentElement);
      const k = parseFloat(root?.getPropertyValue("--k")) || 1;
      const w = heading.getBoundingClientRect().width / k;
      tabList.style?.setProperty?.("--tabs-start", Math.max(330, 48 + w + 28) + "px");
      el.classList.remove("tight", "tighter");
      const room = () => tabList.getBoundingClientRect().right <= (globalThis.innerWidth || Infinity) - 20 * k;
      if (!room()) el.classList.add("tight");
      if (!room()) el.classList.add("tighter");
    } catch { /* no layout (tests) */ }
  }
  try {
    const ro = new ResizeObserver(fitTabs);
    ro.observe(el);
    ro.observe(heading);
  } catch { /* no observer */ }

  function tabKey(e, vis) {
    const i = vis.findIndex(([id]) => id === current);
    let j = -1;
    if (e.key === "ArrowRight") j = (i + 1) % vis.length;
    else if (e.key === "ArrowLeft") j = (i + vis.length - 1) % vis.length;
    else if (e.key === "Home") j = 0;
    else if (e.key === "End") j = vis.length - 1;
    if (j < 0) return;
    e.preventDefault();
    tab(vis[j][0], true);
    tabList.querySelector("#tab-" + vis[j][0])?.focus();
  }

  function tab(id, replay = false) {
    if (!TABS.some(([x]) => x === id)) id = "protection";
    current = id;
    if (view) drawTabs();
    if (replay) app.replay?.("settings");
    if (id === "upkeep") { drawUpkeep(); if (view && !doctor.upkeepSeen) { doctor.upkeepSeen = true; runDoctor(false); } }
    if (id === "display") drawDisplay();
  }

  // ---- Protection ----
  const kn = knob({ big: true, onChange: async (id) => !!(await app.setPreset(id)) });

  function drawProtection() {
    const v = view;
    const pane = panes.protection;
    kn.set(v.preset);
    const levels = h("div.levels", (v.presets || []).map((p) => h("button.level", {
      type: "button", "aria-pressed": p.id === v.preset ? "true" : "false", on: { click: () => kn.pick(p.id) },
    }, h("b", presetName(p)), h("span.does", (p.does || []).filter((d) => DOES[d]).map((d) => tile(DOES[d][0], COLORS[DOES[d][1]], "sm"))),
    h("span.sub", presetCard(p)))));
    const level = h("div.panel.prot-level", h("h2", t("prot.when")), kn.el, levels,
      v.preset === "custom" ? h("p.note", t("prot.customNote")) : null);
    enter(level, "up", 0.2);
    const learnEl = drawLearning(v);
    const agents = h("div.panel.row.prot-agents",
      sw(v.agents !== false, "agents.name", "agents"),
      h("div", h("b", t("agents.title")), h("p.sub", t(v.agents !== false ? "agents.on" : "agents.off"))));
    enter(agents, "up", 0.35);
    const testBtn = button(t("test.run"), { icon: "play", cls: "primary", onClick: () => app.runTest() });
    testBtn.disabled = testRunning;
    testBtn.dataset.test = "1";
    const test = h("div.panel.row.prot-test", tile("snow", COLORS.ice, "lg", { live: true }),
      h("div", h("b", t("test.run")), h("p.sub", t("prot.testText"))), testBtn);
    enter(test, "up", 0.4);
    fill(pane, level, drawOwn(v), learnEl, agents, test);
  }

  function viewResponse(v) {
    return { warn: [...(v.responses?.warn || [])], critical: [...(v.responses?.critical || [])] };
  }

  function drawOwn(v) {
    const order = (v.actions || []).map((a) => a.id).filter((id) => ACTIONS[id]);
    const says = Object.fromEntries((v.actions || []).map((a) => [a.id, a.says]));
    const base = viewResponse(v);
    const cur = work || base;
    const differs = !sameResponse(cur, base);
    const row = (tierName) => h("div.own-row",
      h("div", h("b", t("tierName." + tierName)), h("p.sub", t("tierSub." + tierName))),
      h("div.own-acts", order.map((id) => h("button.own-act", {
        type: "button", "aria-pressed": cur[tierName].includes(id) ? "true" : "false", title: says[id] ? svcT(says[id]) : "",
        on: { click: () => { work = flipAction(cur, tierName, id, order); if (sameResponse(work, base)) work = null; drawProtection(); } },
      }, tile(ACTIONS[id][0], COLORS[ACTIONS[id][1]], "sm"), t("act." + id)))));
    const sum = (ids) => (ids.length ? list(ids.map((id) => t("actLower." + id))) : t("prot.onlyTell"));
    const use = button(t("prot.use"), {
      cls: "primary", onClick: async () => {
        const r = await act("responses", "", JSON.stringify({ warn: cur.warn, critical: cur.critical }));
        said(r, t("prot.ownSet"), t("prot.cantSet"));
        if (r.ok) work = null;
        reload();
      },
    });
    use.disabled = !differs && v.preset === "custom";
    const panel = h("div.panel.prot-own", { class: v.preset === "custom" ? "lit" : "" },
      h("h2", { title: t("prot.ownHint") }, t("prot.own")), row("warn"), row("critical"),
      h("p.sub", t("prot.sum", { warn: sum(cur.warn), critical: sum(cur.critical) })),
      h("div.buttons", differs ? button(t("prot.undo"), { cls: "ghost", onClick: () => { work = null; drawProtection(); } }) : null, use));
    enter(panel, "up", 0.3);
    return panel;
  }

  function drawLearning(v) {
    if (v.learningMatters === false) {
      const p = h("div.panel.small.prot-learn", h("b", t("learn.title")), h("p.sub", t("learn.notMatters")));
      enter(p, "up", 0.3);
      return p;
    }
    const until = date(v.learningUntil);
    const on = !!v.learning;
    const left = on && until ? Math.max(0, Math.ceil((until - Date.now()) / 86400000)) : 0;
    const minus = button("−", { cls: "sm", title: t("learn.fewer"), onClick: () => { days = Math.max(1, days - 1); drawProtection(); } });
    const plus = button("+", { cls: "sm", title: t("learn.more"), onClick: () => { days = Math.min(30, days + 1); drawProtection(); } });
    minus.disabled = days <= 1;
    plus.disabled = days >= 30;
    const setDays = async (n) => {
      const r = await act("learn-days", "", String(n));
      said(r, n ? t("learn.onFor", { n }) : t("learn.offToast"), t("learn.cantChange"));
      reload();
    };
    const p = h("div.panel.prot-learn",
      h("div.row", h("h2", t("learn.title")), h("span.chip", { class: on ? "ok" : "dim" }, t(on ? "ui.on" : "ui.off"))),
      h("div.row", h("div.ring", ringSvg(Math.min(1, left / 30)), h("b.ring-n", num(left)), h("small", t(on ? "learn.daysLeft" : "learn.days", { n: left }))),
        h("p", on && until ? t("learn.onUntil", { day: day(until), time: hm(until) }) : on ? t("learn.on") : t("learn.offText"))),
      h("div.row.stepper", h("span", t(on ? "learn.learnFor" : "learn.fromToday")), minus, h("b", { "aria-live": "polite" }, num(days)), plus, h("span", t("learn.daysUnit", { n: days }))),
      h("div.buttons",
        button(t(on ? "learn.set" : "learn.start"), { cls: "primary", onClick: () => setDays(days) }),
        on ? button(t("learn.endNow"), { cls: "ghost", onClick: () => setDays(0) }) : null,
        h("button.linkbtn", { type: "button", on: { click: () => app.go("trusted") } }, t("learn.noticed"))));
    enter(p, "up", 0.3);
    return p;
  }

  // ---- Traps ----
  const canaryEmail = field(t("canary.email"), { placeholder: "you@example.com", max: 254, kind: "email", check: checks.email, onEnter: () => canaryBtn.click() });
  const canaryBtn = button(t("canary.make"), { icon: "bird", cls: "primary", onClick: makeCanary });
  const wallet = field(t("wkey.field"), { placeholder: "bc1q… / 0x… / T…", mono: true, max: 100, check: checks.wallet, onEnter: () => walletBtn.click() });
  const walletBtn = button(t("wkey.show"), { icon: "key", onClick: showKey });

  async function makeCanary() {
    if (!canaryEmail.ok()) return;
    const email = canaryEmail.value;
    const done = await confirmDialog(t("canary.ask"), [t("canary.ask1"), t("canary.ask2")],
      { yes: t("canary.makeThem"), icon: "bird", doIt: () => act("canary-on", "", JSON.stringify({ email })) });
    if (!done) return;
    canaryEmail.clear();
    toast(t("canary.made"));
    reload();
  }

  async function showKey() {
    if (!wallet.ok()) return;
    const r = await act("clipboard-key", wallet.value, "");
    if (!r.ok) { wallet.error(words(r, "", t("wkey.cant"))); return; }
    toast(t("wkey.shown"), "info");
  }

  function trapTest(kind, testingKey) {
    const lineEl = h("p.sub.trap-test");
    const b = button(t("trap.testIt"), {
      cls: "sm", onClick: async () => {
        fill(lineEl, spinner(), t(testingKey));
        const r = await act(kind);
        lineEl.setAttribute("title", r.message || "");
        fill(lineEl, r.ok ? [glyph("check", "ok"), t("trap.caughtIt")] : [glyph("warn", "warn"), words(r, "", t("test.didntFinish"))]);
        if (r.ok && r.details) app.phoneToast?.(r.details);
        reload(true);
      },
    });
    return [b, lineEl];
  }

  function trapCard(icon, color, on, nameKey, kind, textKey, extra) {
    return h("div.panel.trap", { class: on ? "" : "off" }, tile(icon, COLORS[color], "lg", { live: on }),
      h("div", h("div.row", h("b", t(nameKey)), sw(on, nameKey, kind)), h("p.sub", t(textKey)), extra));
  }

  function drawTraps() {
    const v = view;
    const cards = [
      trapCard("snow", "ice", !!v.instant, "home.pill.instant", "instant", "trap.instantText",
        button(t("trap.runTest"), { icon: "play", cls: "sm", onClick: () => app.runTest() })),
    ];
    if (v.clipboard?.supported) cards.push(trapCard("clipboard", "amber", !!v.clipboard.on, "trap.clipboard", "clipboard", "trap.clipboardText", trapTest("clipboard-test", "trap.clipTesting")));
    if (v.miners?.supported) cards.push(trapCard("pick", "amber", !!v.miners.on, "home.pill.miners", "miners", "trap.minersText", trapTest("miners-test", "trap.minerTesting")));
    cards.push(trapCard("tape", "teal", !!v.recorder, "trap.recorder", "recorder", "trap.recorderText"));
    cards.forEach((c, i) => enter(c, "up", 0.2 + i * 0.06));
    const c = v.canary || {};
    const canary = h("div.panel.canary",
      h("div.row", tile("bird", COLORS.amber, "lg", { live: !!c.on }), h("h2", t("canary.title")), h("span.chip", { class: c.on ? "ok" : "dim" }, t(c.on ? "ui.on" : "ui.off"))),
      h("p.sub", t("canary.text")),
      c.on ? [h("ul", (c.tokens || []).map((tk) => h("li", glyph(tk.kind === "web" ? "globe" : "cloud"), t(tk.kind === "web" ? "canary.web" : "canary.aws")))),
        h("p.sub", tx("canary.reports", { email: h("b", c.email || t("canary.you")) }))]
        : [canaryEmail.el, h("div.buttons", canaryBtn)]);
    enter(canary, "up", 0.36);
    const recent = h("div.panel.row", sw(!!v.cleanRecent, "recent.name", "recent"),
      h("div", h("b", t("recent.title")), h("p.sub", t("recent.text", { where: ex.recent }))));
    enter(recent, "up", 0.42);
    const wk = v.clipboard?.supported ? h("div.panel.wkey", h("h2", t("wkey.title")), h("p.sub", t("wkey.text")), wallet.el,
      h("div.buttons", walletBtn), h("p.fine", t("wkey.fine"))) : null;
    fill(panes.traps, h("div.traps", cards), canary, recent, wk);
  }

  // ---- Undo ----
  function drawUndo() {
    const u = view.undo || {};
    const pane = panes.undo;
    if (!u.supported) { fill(pane); return; }
    const copies = Number(u.copies) || 0;
    const chip = !u.on ? t("ui.off") : u.problem ? t("state.attention") : t("ud.copies", { n: copies });
    const first = !u.on ? (copies ? t("ud.offLeft", { n: copies }) : t("ud.offTurnOn"))
      : !copies ? t("ud.firstBeing")
        : [copies > 1 ? t("ud.newestOldest", { newest: ago(u.newest), oldest: ago(u.oldest) }) : t("ud.newest", { newest: ago(u.newest) }),
          u.held ? [" ", t("ud.held", { n: Number(u.held) || 0 })] : null];
    const disk = (u.disks || []).find((d) => d.total);
    const second = !disk ? null
      : disk.known && disk.max ? t("ud.diskAll", { used: undoSize(disk.used), most: undoSize(disk.max), free: undoSize(disk.free), total: undoSize(disk.total) })
        : disk.known ? t("ud.diskAllNoMax", { used: undoSize(disk.used), free: undoSize(disk.free), total: undoSize(disk.total) })
          : t("ud.diskFree", { free: undoSize(disk.free), total: undoSize(disk.total) });
    const sentence = (x) => cap(String(svcT(x)).replace(/\.?$/, "."));
    const hero = h("div.panel.ud-hero",
      h("div.row", tile("history", u.on ? COLORS.ice : COLORS.dim, "xl", { live: !!u.on }),
        h("div", h("h2", t("ud.title")), h("b.big", u.on ? num(copies) : t("ui.off"))), h("span.chip", chip)),
      h("p", first), second ? h("p.sub", second) : null);
    const body = [];
    if (u.on) {
      for (const n of u.notes || []) body.push(h("p.sub", sentence(n)));
      if (u.problem) body.push(h("p.bad", { role: "alert" }, glyph("warn"), sentence(u.problem)));
      else if (u.warn) body.push(h("p.warn", glyph("warn"), sentence(u.warn)));
      const every = segmented(t("ud.every"), [2, 4, 8, 24].map((n) => ({ id: String(n), label: n === 24 ? t("ud.onceADay") : t("ud.hours", { n }) })),
        String(u.everyHours || 4), async (id) => {
          const r = await act("undo-every", "", id);
          said(r, t("ud.chEvery"), t("ns.cantChangeIt"));
          if (!r.ok) every.set(String(u.everyHours || 4));
          reload(true);
        });
      body.push(h("div.row", h("b", t("ud.every")), every.el), h("div.row", h("b", t("ud.keep")), h("span", t("ud.macKeep"))));
      body.push(copying ? h("p.sub", spinner(), t("ud.taking")) : button(t("ud.takeNow"), {
        icon: "save", cls: "sm", onClick: async () => {
          copying = true; drawUndo();
          const r = await act("undo-now");
          copying = false;
          said(r, t("ud.taken"), t("ud.cantTake"));
          reload();
        },
      }));
    }
    const swEl = toggle(!!u.on, t("ud.switch"), async (on) => {
      if (on) {
        copying = true;
        const r = await act("undo", "", "on");
        copying = false;
        said(r, t("ud.onTaken"), t("ud.cantOn"));
        reload();
        return r.ok;
      }
      const done = await confirmDialog(t("ud.offQ"), [t("ud.off1"), t("ud.off2")], { yes: t("ud.offYes"), icon: "history", doIt: () => act("undo", "", "off") });
      if (!done) return false;
      toast(t("ud.isOff"));
      reload();
      return true;
    });
    const how = h("div.panel.ud-how", h("h2", t("ud.how")), h("ul",
      [["ud.h1", "history", "ice"], ["ud.h2", "snow", "ice"], ["ud.h3", "shield", "green"], ["ud.h4", "warn", "amber"]]
        .map(([k, i, c]) => h("li", tile(i, COLORS[c], "sm", { live: true }), t(k)))));
    enter(hero, "up", 0.2);
    enter(how, "up", 0.3);
    fill(pane, hero, h("div.panel", body, h("div.row", swEl, h("div", h("b", t("ud.switch")), h("p.sub", t(u.on ? "ud.saysMac" : "ud.usesSpace"))))), how);
  }

  // ---- Updates ----
  function drawUpdates() {
    const u = view.update || {};
    const pane = panes.updates;
    const v = u.latest || "";
    const chip = !u.updatable ? t("upd.testBuild") : u.available ? t("upd.ready", { v }) : t("upd.newest");
    const line = !u.updatable ? t("upd.testBuildText")
      : u.available ? t("upd.out", { v })
        : u.lastResult ? (u.lastCheck ? t("upd.checkedResult", { ago: ago(u.lastCheck), result: svcT(u.lastResult) }) : t("upd.notYetResult", { result: svcT(u.lastResult) }))
          : u.lastCheck ? t("upd.checked", { ago: ago(u.lastCheck) }) : t("upd.notYet");
    const hero = h("div.panel.upd-hero", h("div.row", tile("update", COLORS.green, "xl", { live: updating }),
      h("div", h("p.sub", t("upd.runs")), h("b.big", u.version || "")), h("span.chip", chip)), h("p", line));
    const parts = [hero];
    if (u.updatable) {
      parts.push(h("ol.track", updateSteps(updLines.length, updating).map((st) => h("li", { data: { state: st.state } }, t("upd.step." + st.id)))));
      if (updating) parts.push(h("p.sub", spinner(), updLines.length ? String(updLines[updLines.length - 1]) : t("upd.working")));
      else {
        parts.push(h("div.buttons",
          button(t("upd.checkNow"), { icon: "refresh", cls: "sm", onClick: async () => { const r = await act("update-check"); said(r, t("upd.checkedToast"), t("upd.cantCheck")); reload(); } }),
          u.available ? button(t("upd.install", { v }), { icon: "update", cls: "primary", onClick: install }) : null));
      }
      parts.push(h("div.row", sw(!!u.auto, "upd.autoName", "auto-update"), h("p.sub", t(u.auto ? "upd.autoOn" : "upd.autoOff"))));
      parts.push(h("div.row", toggle(!!u.beta, t("upd.beta"), async (on) => {
        const r = await act("update-channel", "", on ? "beta" : "stable");
        said(r, t(on ? "upd.betaToast" : "upd.releasesToast"), t("upd.cantChannel"));
        reload();
        return r.ok;
      }), h("b", t("upd.beta"))));
    }
    const how = h("div.panel", h("h2", t("upd.how")), h("ul", ["upd.signed", "upd.stay", "upd.pause", "upd.looks"].map((k) => h("li", glyph("check"), t(k)))));
    enter(hero, "up", 0.2);
    enter(how, "up", 0.3);
    fill(pane, h("div.panel", parts), how);
  }

  async function install() {
    updating = true;
    updLines = [];
    drawUpdates();
    const stop = app.watchProgress((events) => {
      updLines = events.filter((e) => e.event === "step").map((e) => e.text);
      if (current === "updates") drawUpdates();
    });
    const r = await act("update");
    stop();
    updating = false;
    said(r, t("upd.updated"), t("upd.didntFinish"));
    drawUpdates();
    reload();
  }

  // ---- Upkeep ----
  async function runDoctor(fix) {
    if (doctor.busy) return;
    doctor.busy = true;
    if (!fix) doctor.fixed = [];
    drawUpkeep();
    const r = await act(fix ? "doctor-fix" : "doctor");
    doctor.busy = false;
    doctor.ran = true;
    const list2 = Array.isArray(r.details?.checks) ? r.details.checks : [];
    if (list2.length) doctor.checks = list2;
    if (fix) {
      doctor.fixed = Array.isArray(r.details?.fixed) ? r.details.fixed : [];
      said(r, t("doc.done"), t("ui.didntWork"));
      app.reload("settings", true);
      app.reload("baits", true);
    } else if (!r.ok && !list2.length) toast(words(r, "", t("doc.didntFinish")), "bad");
    drawUpkeep();
  }

  function drawUpkeep() {
    if (!view) return;
    const pane = panes.upkeep;
    const bad = doctor.checks.filter((c) => c.level === "warning" || c.level === "problem").length;
    const icon = { ok: ["check", "ok"], note: ["eye", ""], warning: ["warn", "warn"], problem: ["warn", "bad"] };
    const summary = doctor.busy ? t("doc.checking", { what: ex.watching }) : !doctor.ran ? t("doc.looks", { what: ex.watching })
      : bad ? t("doc.needLook", { n: bad }) : t("doc.allRight");
    const doc = h("div.panel.doc",
      h("div.row", tile("wrench", COLORS.green, "lg", { live: doctor.busy }), h("h2", t("doc.title")),
        doctor.ran && !doctor.busy ? h("span.chip", { class: bad ? "warn" : "ok" }, t(bad ? "doc.toFix" : "doc.allGood")) : null),
      h("p", summary),
      h("div.buttons",
        button(t(doctor.ran ? "doc.again" : "doc.all"), { icon: "pulse", cls: "sm", onClick: () => runDoctor(false) }),
        bad && !doctor.busy ? button(t("doc.fix"), { icon: "wrench", cls: "primary", onClick: () => runDoctor(true) }) : null),
      doctor.fixed.length ? h("ul.fixed", doctor.fixed.map((f) => h("li", glyph("check", "ok"), svcT(String(f))))) : null,
      doctor.busy ? spinner() : h("ul.checks", doctor.checks.map((c) => {
        const [g, cls] = icon[c.level] || icon.note;
        return h("li", glyph(g, cls), h("b", svcT(c.name || "")), c.detail ? [" ", svcT(c.detail)] : null, c.fix ? h("i", " ", svcT(c.fix)) : null);
      })));
    const rel = h("div.panel", h("h2", t("rel.title")), h("p.sub", t("rel.text")), button(t("rel.button"), {
      icon: "unlock", cls: "sm", onClick: async () => {
        const done = await confirmDialog(t("rel.q"), [t("rel.q1"), t("rel.q2")], { yes: t("rel.yes"), icon: "unlock", doIt: () => act("release") });
        if (!done) return;
        toast(t("rel.done"));
        reload();
      },
    }));
    const left = (typeof app.tourLeft === "function" ? app.tourLeft() : app.tourLeft) || [];
    const tour = h("div.panel.up-tour", h("h2", t(left.length ? "tour.finish" : "tour.title")), h("p.sub", t(left.length ? "tour.leftText" : "tour.text")),
      button(t(left.length ? "tour.finish" : "tour.again"), { icon: "play", cls: "sm", onClick: () => app.openWelcome() }));
    const purge = tick(false, t("dz.purge"));
    const dz = h("div.panel.danger", h("h2", t("dz.title")), h("b", t("dz.remove")), h("p.sub", t("dz.text")),
      h("label.row", purge.el || purge, t("dz.purge")),
      button(t("dz.button"), {
        icon: "trash", cls: "kill", onClick: async () => {
          const ticked = (purge.el || purge).getAttribute("aria-checked") === "true";
          const r = await confirmDialog(t("dz.q"), [t("dz.q1"), t(ticked ? "dz.q2purge" : "dz.q2keep"), t("dz.q3")],
            { yes: t("dz.yes"), danger: true, icon: "trash", color: COLORS.red, doIt: () => act("uninstall", "", ticked ? "purge" : "") });
          if (!r) return;
          app.goodbye(language() === "en" && r.message ? r.message : t("dz.removed"));
        },
      }));
    [doc, rel, tour, dz].forEach((p, i) => enter(p, "up", 0.2 + i * 0.08));
    fill(pane, doc, rel, tour, dz);
  }

  // ---- Display ----
  function drawDisplay() {
    const pane = panes.display;
    const p = (typeof app.prefs === "function" ? app.prefs() : app.prefs) || {};
    const saved = typeof app.prefsSaved === "function" ? app.prefsSaved() : app.prefsSaved;
    const status = h("p.sub", { "aria-live": "polite" });
    const theme = segmented(t("disp.theme"), [
      { id: "system", label: t("disp.likeSystem"), icon: "pc" }, { id: "dark", label: t("disp.dark"), icon: "snow" },
      { id: "light", label: t("disp.light"), icon: "star" }], p.theme || "system", (id) => app.setPrefs({ theme: id }));
    const lang = segmented(t("disp.language"), [{ id: "system", label: t("disp.likeSystem") },
      ...LANGS.map((code) => ({ id: code, label: NATIVE[code] }))], p.lang || "system", (id) => {
      fill(status, t("disp.reloading"));
      app.setPrefs({ lang: id });
    });
    lang.buttons?.forEach((b, i) => { if (i > 0) b.setAttribute("lang", LANGS[i - 1]); });
    const size = segmented(t("disp.size"), [100, 125, 150, 175, 200].map((n) => ({ id: String(n), label: n + "%" })),
      String(p.zoom || 100), (id) => app.setPrefs({ zoom: Number(id) }));
    const panel = h("div.panel.display",
      h("h2", t("disp.theme")), h("p.sub", t("disp.themeText")), theme.el,
      h("h2", t("disp.language")), h("p.sub", t("disp.languageText")), lang.el, status,
      h("h2", t("disp.size")), h("p.sub", t("disp.sizeText", { os: host.os })), size.el,
      saved === false ? h("p.warn", glyph("warn"), t("disp.notSaved")) : null);
    enter(panel, "up", 0.2);
    fill(pane, panel);
  }

  // ---- VirOzurav ----
  const shield = createShield(app, panes.virozurav);

  // ---- Phone alerts ----
  const phone = createPhone(app, panes.phone, act, reload);

  function update(v) {
    if (!fresh(v)) return;
    view = v || {};
    drawTabs();
    drawProtection();
    drawTraps();
    if (view.virozurav?.supported) shield.update(view.virozurav);
    drawUndo();
    phone.update(view.phone || {});
    drawUpdates();
    if (current === "upkeep") { drawUpkeep(); if (!doctor.upkeepSeen) { doctor.upkeepSeen = true; runDoctor(false); } }
    drawDisplay();
  }

  return {
    el, update, tab,
    get current() { return current; },
    tourChanged: () => { if (view) drawUpkeep(); },
    prefsChanged: () => drawDisplay(),
    setTestRunning: (on) => {
      testRunning = !!on;
      for (const b of el.querySelectorAll("[data-test]")) b.disabled = testRunning;
    },
  };
}

// ---- the Phone alerts tab ---------------------------------------------------

const CHANNELS = [
  { id: "ntfy", icon: "bell", color: "green", name: "ntfy", line: "ch.ntfy" },
  { id: "discord", icon: "discord", color: "ice", name: "Discord", line: "ch.discord" },
  { id: "pushover", icon: "phone", color: "amber", name: "Pushover", line: "ch.pushover" },
  { id: "email", icon: "mail", color: "teal", name: "", line: "ch.email" },
];
const chName = (id) => (id === "email" ? t("via.emailCap") : (CHANNELS.find((c) => c.id === id) || {}).name || id);

export function createPhone(app, pane, act, reload) {
  let ph = {};
  let kind = "";         // the channel being picked
  let tier = "warn";
  let saving = false;
  const portTyped = { v: false };

  const f = {
    server: field(t("pf.server"), { value: NTFY, max: 200, check: checks.server }),
    topic: field(t("pf.topic"), { hint: t("pf.topicHint"), max: 64, mono: true, check: checks.topic }),
    token: field(t("pf.token"), { max: 200, secret: true }),
    webhook: field(t("pf.webhook"), { hint: t("pf.webhookHint"), max: 300, secret: true, check: checks.webhook }),
    appToken: field(t("pf.appToken"), { max: 30, secret: true, check: checks.pushKey }),
    userKey: field(t("pf.userKey"), { max: 30, secret: true, check: checks.pushKey }),
    host: field(t("pf.host"), { max: 253, check: checks.host }),
    port: field(t("pf.port"), { value: "587", max: 5, kind: "number", check: checks.port }),
    user: field(t("pf.user"), { max: 254, check: checks.plain }),
    pass: field(t("pf.pass"), { max: 200, secret: true }),
    from: field(t("pf.from"), { placeholder: t("pf.fromPh"), max: 254, kind: "email" }),
    to: field(t("pf.to"), { max: 254, kind: "email", check: checks.email }),
  };
  f.port.input.addEventListener("input", () => { portTyped.v = true; });
  let tls = false;
  const security = segmented(t("pf.security"), [{ id: "starttls", label: t("pf.starttls") }, { id: "tls", label: t("pf.tls") }], "starttls", (id) => {
    tls = id === "tls";
    if (!portTyped.v) f.port.value = tls ? "465" : "587";
  });

  const status = h("p.status", { role: "status" });
  const form = h("div.pf-form");
  const picture = h("div.panel.pf-phone", { "aria-hidden": "true" });
  const chooser = h("div.pf-channels", { role: "radiogroup", "aria-label": t("pf.how") });
  const tiers = segmented(t("pf.which"), [
    { id: "info", label: t("tier.info"), title: t("tier.infoTitle"), icon: "eye" },
    { id: "warn", label: t("tier.warn") }, { id: "critical", label: t("tier.critical") }], tier, pickTier);
  const weeklyRow = h("div.row.pf-weekly");
  const foot = h("div.pf-foot");
  const saveBtn = button(t("pf.save"), { icon: "phone", cls: "primary", onClick: save });

  fill(pane, h("div.pf-body",
    h("div.panel.pf-left", h("h2", { title: t("pf.pickOne") }, t("pf.how")), h("p.sub", t("pf.pickOne")), chooser, form,
      h("h3", t("pf.which")), tiers.el, weeklyRow,
      language() !== "en" ? h("p.fine", t("pf.english")) : null, foot),
    picture));

  const same = () => !!ph.on && ph.via === kind;

  async function pickTier(id) {
    const was = tier;
    tier = id;
    if (!ph.on) return;
    const r = await act("phone-tier", "", id);
    said(r, t("pf.tierChanged"), t("ns.cantChangeIt"));
    if (!r.ok) { tier = was; tiers.set(was); } else reload(true);
  }

  function drawChooser() {
    fill(chooser, CHANNELS.map((c) => h("button.pf-ch", {
      type: "button", role: "radio", "aria-checked": c.id === kind ? "true" : "false",
      on: { click: () => { kind = c.id; drawAll(); } },
    }, tile(c.icon, COLORS[c.color], "lg"), h("b", chName(c.id)), h("span.sub", t(c.line)))));
  }

  function lockNote(key, extra) {
    return h("p.note", glyph("lock"), t(key), same() ? [" ", t("pf.keepSuffix")] : null, extra);
  }

  function drawForm() {
    const s = same();
    const keep = s ? t("pf.leaveKeep") : "";
    if (kind === "ntfy") {
      f.topic.input.setAttribute("placeholder", s ? t("pf.leaveTopic") : "qvl-7hq2x9…");
      f.token.input.setAttribute("placeholder", s && ph.ntfy?.hasToken ? t("pf.leaveKeep") : t("pf.leaveNone"));
      const reveal = h("button.linkbtn", { type: "button", on: { click: async () => {
        const r = await act("phone-reveal");
        if (r.ok) toast(t("pf.topicShown"), "info"); else toast(words(r, "", t("pf.cantShow")), "bad");
      } } }, t("pf.showTopic"));
      fill(form, h("div.row", f.server.el, f.topic.el), f.token.el,
        s ? h("p.note", glyph("lock"), tx("pf.topicHidden", { show: reveal })) : null);
    } else if (kind === "discord") {
      f.webhook.input.setAttribute("placeholder", s ? keep : t("pf.webhookPh"));
      fill(form, f.webhook.el, lockNote("pf.webhookSecret"));
    } else if (kind === "pushover") {
      for (const x of [f.appToken, f.userKey]) x.input.setAttribute("placeholder", s ? keep : t("pf.thirty"));
      fill(form, h("div.row", f.appToken.el, f.userKey.el), lockNote("pf.pushoverNote"));
    } else if (kind === "email") {
      f.pass.input.setAttribute("placeholder", s && ph.email?.hasPassword ? keep : "");
      fill(form, h("div.row", f.host.el, f.port.el), security.el, h("div.row", f.user.el, f.pass.el), h("div.row", f.from.el, f.to.el));
    } else fill(form, h("p.sub", t("pf.pickFour")));
  }

  function drawWeekly() {
    const on = !!ph.on;
    const s = toggle(!!ph.weekly, t("weekly.label"), on ? async (v) => {
      const r = await act("weekly-summary", "", v ? "on" : "off");
      said(r, t(v ? "weekly.on" : "weekly.off"), t("ns.cantChangeIt"));
      reload(true);
      return r.ok;
    } : undefined);
    fill(weeklyRow, s.el || s, h("div", h("b", t("weekly.label")), h("p.sub", t(on ? "weekly.text" : "weekly.first"))));
  }

  function drawFoot() {
    saveBtn.disabled = !kind || saving;
    fill(foot, status, h("div.buttons",
      ph.on ? button(t("pf.turnOff"), { cls: "ghost", onClick: turnOff }) : null, saveBtn));
  }

  function setStatus(kindOf, text) {
    fill(status, kindOf === "busy" ? spinner() : glyph(kindOf === "ok" ? "check" : "warn", kindOf), text);
    status.setAttribute("title", typeof text === "string" ? text : "");
  }

  async function turnOff() {
    const done = await confirmDialog(t("pf.offQ"), [t("pf.offText")], { yes: t("pf.offYes"), icon: "phone", doIt: () => act("phone-off") });
    if (!done) return;
    fill(status);
    toast(t("pf.offDone"));
    reload(true);
  }

  // Every secret and the topic go as soon as they were sent, whatever the answer.
  function clearSecrets() {
    for (const name of SECRET_FIELDS) f[name].clear();
  }

  async function save() {
    const values = Object.fromEntries(Object.entries(f).map(([k, x]) => [k, x.value]));
    values.tls = tls;
    const built = phoneRequest(kind, values, { same: same(), tier });
    if (!built.request) {
      if (built.field) f[built.field].error(built.words); else setStatus("warn", built.words);
      return;
    }
    saving = true;
    drawFoot();
    setStatus("busy", t("pf.saving"));
    let r;
    try { r = await act("phone-set", "", JSON.stringify(built.request)); } finally { clearSecrets(); saving = false; }
    if (!r.ok) setStatus("bad", words(r, "", t("pf.cantSave")));
    else if (r.details?.testError) setStatus("warn", language() === "en" ? (r.message || String(r.details.testError)) : [t("pf.savedNoTest"), " (", svcN(r.message || String(r.details.testError)), ")"]);
    else setStatus("ok", r.details?.tested ? t("pf.savedTest") : (language() === "en" && r.message ? r.message : t("pf.saved")));
    if (r.ok && kind === "email") for (const k of ["host", "port", "user", "from", "to"]) f[k].dirty = false;
    drawFoot();
    reload(true);
  }

  function drawPicture() {
    const show = kind || ph.via || "ntfy";
    const app1 = show === "email" ? t("pf.mailCaps") : show.toUpperCase();
    const d = new Date(2026, 10, 27, 14, 2);
    const ld = String(longDay(d));
    const notice = (when, title, text) => h("div.notice", h("p.app", app1, " · ", when), h("b", title), h("p", text));
    let why = "";
    if (ph.on && ph.problem) why = String(svcT(ph.problem)).replace(/^alerts aren't sent: /i, "").replace(/\.?$/, ".");
    fill(picture,
      h("span.chip", { class: ph.on ? "ok" : "dim" }, ph.on ? t("pf.onBy", { via: ph.via === "email" ? t("pf.mail") : chName(ph.via) }) : t("pf.notSetUp")),
      h("div.phone", { class: ph.on ? "" : "off" }, h("p.time", "14:02"), h("p.date", ld.charAt(0).toUpperCase() + ld.slice(1)),
        notice(t("pf.now"), t("push.froze"), t("push.frozeText", { program: "NitroGen-Free.exe", bait: "Discord login" })),
        ph.on ? notice(t("pf.twoMin"), t("push.test"), t("push.testText")) : null,
        ph.on && ph.weekly ? notice(t("pf.sunday"), t("push.weekly"), t("push.weeklyText")) : null),
      why ? h("p.bad", { role: "alert" }, t("pf.notSent", { why })) : null,
      ph.on ? h("div.row", h("p.sub", ph.describe ? svcT(ph.describe) : chName(ph.via), " · ", t("pf.tierWords." + (ph.minTier || "warn"))),
        button(t("pf.sendTest"), { cls: "sm", onClick: async () => { const r = await act("phone-test"); said(r, t("pf.sent"), t("pf.cantSend")); } }))
        : h("p.sub", t("pf.nothingSent"), " ", t("pf.pickLeft")));
  }

  function drawAll() {
    drawChooser();
    drawForm();
    drawWeekly();
    drawFoot();
    drawPicture();
  }

  const focusInside = () => pane.contains(document.activeElement);

  // Filling from a new view: non-secret values only, never over what was
  // typed or the field with the focus. No secret is ever filled.
  function update(p) {
    ph = p || {};
    if (!kind || (ph.on && !focusInside())) kind = ph.on ? ph.via || "" : kind;
    tier = ph.minTier || "warn";
    tiers.set(tier);
    if (ph.on && ph.via === "ntfy" && ph.ntfy?.server) f.server.sync(ph.ntfy.server);
    if (ph.on && ph.via === "email" && ph.email) {
      const e = ph.email;
      f.host.sync(e.host || "");
      if (!portTyped.v) f.port.sync(String(e.port || ""));
      f.user.sync(e.username || "");
      f.from.sync(e.from || "");
      f.to.sync(e.to || "");
      if (!portTyped.v) { tls = !!e.implicitTls; security.set(tls ? "tls" : "starttls"); }
    }
    drawAll();
  }

  return { update, fields: f };
}
