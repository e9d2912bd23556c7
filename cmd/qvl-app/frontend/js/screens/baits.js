// Baits: every planted decoy is a tag on the web behind the screen; picking
// one shows how it is doing, what touched it and, for decoys with text, the
// fake content inside. From here decoys are replanted, removed and renamed.
import { h, s, fill, ago, day, dayKind, bytes, cap } from "../dom.js";
import { button, toast, said, words, confirmDialog, dialog, enter } from "../ui.js";
import { t, tx, num, svcT, language } from "../i18n.js";
import { tile, glyph, COLORS, baitColor } from "../icons.js";
import { screenRoot, viewGate } from "./common-b.js";

export const MAX_BAITS = 30;
const OK_OUTCOMES = new Set(["noted", "trusted"]);

// Which decoy is selected: the wanted one while it exists; else the first one
// ever touched; else the first.
export function pickSelection(items, wanted) {
  if (!items.length) return "";
  if (wanted && items.some((b) => b.id === wanted)) return wanted;
  const touched = items.find((b) => (b.touchedBy || []).length);
  return (touched || items[0]).id;
}

// The screen's model from a Baits view: what the web holds, the chips beyond
// it, the counts and the selected decoy.
export function baitsModel(view, wanted = "") {
  const items = Array.isArray(view?.items) ? view.items : [];
  const total = items.length;
  const healthy = items.filter((b) => b.health === "ok").length;
  return {
    items,
    web: items.slice(0, MAX_BAITS),
    chips: items.slice(MAX_BAITS),
    total,
    healthy,
    sick: total - healthy,
    selected: pickSelection(items, wanted),
  };
}

// How a decoy is doing: Armed, Missing or Needs a look.
export function healthWord(b) {
  if (b.health === "ok") return { key: "bait.armed", tone: "ok" };
  if (b.health === "missing") return { key: "bait.missing", tone: "bad" };
  return { key: "state.attention", tone: "warn" };
}

// The second line of the replant question: whether a touch of it was a catch.
export const replantKey2 = (b) =>
  (b.touchedBy || []).some((x) => !OK_OUTCOMES.has(x.outcome)) ? "bait.replant2caught" : "bait.replant2";

const KIND_KEYS = { decoy: "bait.kind.decoy", file: "bait.kind.file", canary: "bait.kind.canary" };
export const kindKey = (b) => (b.custom ? "bait.own" : KIND_KEYS[b.kind] || KIND_KEYS.file);

function whenWords(time) {
  const kind = dayKind(time);
  return t("bait.when", { kind, date: kind === "date" ? day(time) : "" });
}

export function createBaits(app) {
  const el = screenRoot("baits", t("nav.baits"));
  const fresh = viewGate();
  let view = null;
  let selected = "";
  let wanted = "";

  const head = h("div.shead.bait-head");
  const detail = h("div.panel.bait-detail");
  const health = h("div.panel.bait-health");
  const chips = h("div.bait-chips");
  fill(el, head, h("div.bait-body", detail, health), chips);

  function select(id) {
    wanted = id || "";
    if (!view) return;
    const m = baitsModel(view, wanted);
    if (m.items.some((b) => b.id === id)) { selected = id; draw(m); }
  }

  async function act(kind, id) {
    return app.bridge.act(kind, id || "", "");
  }

  function drawHead(m) {
    fill(head,
      h("div.row", h("h1", { tabindex: "-1" }, t("nav.baits")),
        button(t("bait.add"), { icon: "plus", cls: "sm", onClick: () => app.go("catalog") })),
      h("p.lead", m.total === 0 ? t("bait.none")
        : [tx("bait.planted", { n: m.total, count: h("b", num(m.total)) }), " ",
          m.sick ? t("bait.needLook", { n: m.sick }) : t("bait.allHealthy")]));
    enter(head, "up", 0.1);
  }

  function touchLine(b) {
    const touches = b.touchedBy || [];
    if (!touches.length) return t("bait.untouched");
    const last = touches[0];
    const who = last.program
      ? h("button.linkbtn", { type: "button", on: { click: () => app.openAlert(last.alertId) } }, last.program)
      : t("bait.aProgram");
    return [t("bait.touched", { n: touches.length }), " ",
      tx(touches.length === 1 ? "bait.by" : "bait.lastBy", { who, when: whenWords(last.time) })];
  }

  function drawDetail(m) {
    const b = m.items.find((x) => x.id === m.selected);
    if (!b) {
      fill(detail, tile("hook", COLORS.dim, "xl"), h("h2", t("bait.nothingPlanted")), h("p", t("bait.plantSome")),
        button(t("bait.add"), { icon: "plus", cls: "primary", onClick: () => app.go("catalog") }));
      return;
    }
    const hw = healthWord(b);
    const checked = b.healthNote ? svcT(b.healthNote)
      : b.lastCheck ? t("bait.checked", { ago: ago(b.lastCheck) }) : t("bait.notChecked");
    const replant = button(t("bait.replant"), {
      icon: "refresh", cls: "sm",
      title: b.replant ? t("bait.replantTitle") : (b.replantWhy ? svcT(b.replantWhy) : t("bait.cantReplant")),
      onClick: () => askReplant(b),
    });
    replant.disabled = !b.replant;
    fill(detail,
      h("div.row", tile(b.icon, baitColor(b.icon), "xl", { live: true }),
        h("div", h("h2", svcT(b.label || b.name || "")), h("p.sub", b.description ? svcT(b.description) : svcT(b.name || "")))),
      h("p.state", { data: { tone: hw.tone } }, h("b", t(hw.key)), " · ", checked),
      h("ul.facts",
        h("li", glyph("pulse"), touchLine(b)),
        h("li", glyph(b.custom ? "folder" : "eye"), h("b", t(kindKey(b))), " ", t(kindKey(b) + "Line")),
        h("li", glyph("doc"), t("bait.files", { n: Number(b.files) || 0 }),
          b.createdAt ? [" · ", t("bait.plantedWhen", { when: whenWords(b.createdAt) })] : null)),
      h("div.buttons",
        b.hasText ? button(t("bait.seeInside"), { icon: "eye", cls: "sm", onClick: () => showInside(b) }) : null,
        replant,
        button(t("bait.remove"), { icon: "trash", cls: "sm", onClick: () => askRemove(b) })));
    enter(detail, "left", 0.3);
  }

  async function showInside(b) {
    const r = await act("bait-show", b.id);
    if (!r.ok) { toast(words(r, "", t("bait.cantShow")), "bad"); return; }
    const files = Array.isArray(r.details?.files) ? r.details.files : [];
    const body = h("div.inside",
      h("p.note", glyph("lock"), t("bait.insideNote")),
      files.length ? files.map((f) => h("div.file",
        h("p.row", h("b", String(f.path || "").split("/").pop()), " · ", bytes(Number(f.size) || 0)),
        f.binary ? h("p.sub", t("bait.notText")) : h("pre.well", String(f.text ?? ""))))
        : h("p", r.message || t("bait.nothing")));
    dialog(t("bait.inside", { label: svcT(b.label || b.name || "") }), body, { wide: true });
  }

  async function askReplant(b) {
    const done = await confirmDialog(t("bait.replantQ", { label: svcT(b.label || "") }),
      [t("bait.replant1"), t(replantKey2(b))],
      { yes: t("bait.replantIt"), icon: "refresh", color: COLORS.green, doIt: () => act("bait-replant", b.id) });
    if (!done) return;
    const msg = language() === "en" && done.message ? cap(done.message.replace(/\.?$/, ".")) : t("bait.replanted");
    toast(msg);
    app.reload("baits");
  }

  async function askRemove(b) {
    const own = !!b.custom;
    const done = await confirmDialog(t("bait.removeQ", { label: svcT(b.label || "") }),
      own ? [t("bait.removeOwn1"), t("bait.removeOwn2")] : [t("bait.remove1"), t("bait.remove2")],
      { yes: t("bait.removeIt"), danger: true, icon: "trash", color: COLORS.red, doIt: () => act("bait-remove", b.id) });
    if (!done) return;
    toast(t("bait.removed", { label: svcT(b.label || "") }));
    selected = "";
    wanted = "";
    app.reload("baits");
  }

  function ring(share, total) {
    return h("div.ring", ringSvg(share), h("b.ring-n", num(total)));
  }

  function drawHealth(m) {
    const v = view || {};
    const checks = (Array.isArray(v.checks) ? v.checks : []).slice(0, 4);
    const summary = m.total === 0 ? t("bait.nothingPlanted")
      : m.healthy === m.total ? t("bait.allInPlace", { n: m.total })
        : t("bait.someInPlace", { healthy: m.healthy, n: m.total });
    const svc = v.serviceRunning === false ? h("p.warn", glyph("warn"), t("bait.noService"))
      : v.lastCheck ? h("p.sub", t(m.sick ? "bait.checkRan" : "bait.checkPassed", { ago: ago(v.lastCheck) }))
        : h("p.sub", t("bait.notChecked"));
    fill(health,
      h("div.row", ring(m.total ? m.healthy / m.total : 0, m.total), h("div", h("h2", summary), svc)),
      h("ul.checks", checks.map((c) => h("li", { title: c.detail ? svcT(c.detail) : "" },
        glyph(c.ok ? "check" : "warn", c.ok ? "ok" : "warn"), svcT(c.name || "")))),
      h("div.buttons",
        button(t("bait.refresh"), { icon: "refresh", cls: "sm", onClick: () => app.reload("baits") }),
        m.total ? button(t("bait.newNames"), { icon: "tag", cls: "sm", title: t("bait.newNamesTitle"), onClick: askRename }) : null));
    enter(health, "right", 0.42);
  }

  async function askRename() {
    const done = await confirmDialog(t("bait.renameQ"), [t("bait.rename1"), t("bait.rename2")],
      { yes: t("bait.renameIt"), icon: "tag", doIt: () => act("bait-rename", "") });
    if (!done) return;
    toast(t("bait.renamed"));
    app.reload("baits");
  }

  function drawChips(m) {
    fill(chips, m.chips.map((b) => h("button.chip", {
      type: "button", "aria-pressed": b.id === m.selected ? "true" : "false",
      on: { click: () => select(b.id) },
    }, glyph(b.icon || "doc"), svcT(b.label || b.name || ""))));
    chips.hidden = !m.chips.length;
  }

  function draw(m) {
    selected = m.selected;
    drawHead(m);
    drawDetail(m);
    drawHealth(m);
    drawChips(m);
    app.selectBait?.(selected);
  }

  function update(v) {
    if (!fresh(v)) return;
    view = v || {};
    draw(baitsModel(view, wanted || selected));
  }

  return {
    el, update, select,
    get selected() { return selected; },
  };
}

// A ring filled by a share (0 … 1) of its circle.
export function ringSvg(share) {
  const r = 44;
  const c = 2 * Math.PI * r;
  return s("svg", { viewBox: "0 0 100 100", "aria-hidden": "true" },
    s("circle", { cx: 50, cy: 50, r, class: "rt" }),
    s("circle", { cx: 50, cy: 50, r, class: "fill", "stroke-dasharray": (c * Math.max(0, Math.min(1, share))).toFixed(2) + " " + c.toFixed(2), transform: "rotate(-90 50 50)" }));
}
