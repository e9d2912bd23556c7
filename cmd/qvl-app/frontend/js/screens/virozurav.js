// The VirOzurav tab of Settings: the DNS filter's switch, today's blocks as a
// ring by kind and a pause; the block lists behind an expander; what was
// blocked lately, each with "Unblock"; and the sites the user unblocked.
// Every site name here came from a lookup some program made: text only.
import { h, s, fill, ago, date, clock, cap } from "../dom.js";
import { button, toast, said, words, field, toggle } from "../ui.js";
import { t, tx, num } from "../i18n.js";
import { listLabel, listSays, listCaveat, listShort } from "../words.js";
import { tile, glyph, COLORS } from "../icons.js";
import { viewGate } from "./common-b.js";

export const KIND = {
  malware: { icon: "virus", color: COLORS.red },
  ads: { icon: "megaphone", color: COLORS.amber },
  telemetry: { icon: "radar", color: COLORS.teal },
  adult: { icon: "heart", color: "#ff8fb1" },
  gambling: { icon: "dice", color: COLORS.amber },
  social: { icon: "social", color: COLORS.ice },
  piracy: { icon: "skull", color: COLORS.ink },
  bypass: { icon: "route", color: COLORS.ice },
};
export const kindIcon = (id) => KIND[id] || { icon: "virozurav", color: COLORS.green };

const LABEL = "(?!-)[a-z0-9_-]{1,63}(?<!-)";
const SITE_RE = new RegExp(`^(https?://)?(\\*\\.)?(${LABEL}\\.)+[a-z][a-z0-9-]*\\.?(:[0-9]+)?([/?#].*)?$`, "i");

// checkSite (typed text) → the page's words for what is wrong, or "".
export function checkSite(text) {
  const v = String(text ?? "").trim();
  if (!v) return t("ns.typeSite");
  return SITE_RE.test(v) ? "" : t("ns.notSite");
}

// The ring of today's blocks: one arc per list that blocked something,
// largest first, each its share of the circle (at least 4 thousandths) less
// a gap of 6 thousandths, one after another.
export function blockArcs(lists, total) {
  const rows = (lists || []).filter((l) => (Number(l.blockedToday) || 0) > 0)
    .sort((a, b) => b.blockedToday - a.blockedToday);
  const sum = Number(total) || rows.reduce((n, l) => n + l.blockedToday, 0);
  let at = 0;
  return rows.map((l) => {
    const share = Math.max(0.004, l.blockedToday / sum);
    const arc = { id: l.id, start: at, length: Math.max(0, share - 0.006), color: kindIcon(l.id).color, count: l.blockedToday };
    at += share;
    return arc;
  });
}

// What "Unblock" sends for a recent entry: the listed name that matched, else the name looked up.
export const unblockName = (entry) => entry.listed || entry.name || "";

const hm = (d) => clock(d).slice(0, 5);

export function createShield(app, pane) {
  let v = null;
  const fresh = viewGate();
  let open = false;

  const act = async (kind, id, arg, okWords, badWords) => {
    const r = await app.bridge.act(kind, id || "", arg || "");
    said(r, okWords, badWords);
    app.reload("settings", true);
    return r;
  };

  const unblock = field(t("ns.unblockField"), { placeholder: "example.com", mono: true, max: 253, check: checkSite, onEnter: () => unblockBtn.click() });
  const unblockBtn = button(t("ns.unblock"), {
    cls: "sm", onClick: async () => {
      if (!unblock.ok()) return;
      const r = await app.bridge.act("virozurav-allow", "", unblock.value);
      if (!r.ok) { unblock.error(words(r, "", t("ns.cantUnblock"))); return; }
      unblock.clear();
      toast(t("ns.unblockedShort"));
      app.reload("settings", true);
    },
  });

  const hero = h("div.panel.ns-hero");
  const lately = h("div.panel.ns-lately");
  const lists = h("div.panel.ns-lists");
  const allowed = h("div.panel.ns-allow");
  fill(pane, hero, h("div.ns-body", lately, lists, allowed));

  function ring() {
    const arcs = blockArcs(v.lists, v.today?.blocked);
    const r = 42;
    const c = 2 * Math.PI * r;
    return h("div.ring.ns-ring", s("svg", { viewBox: "0 0 100 100", "aria-hidden": "true" },
      s("circle", { cx: 50, cy: 50, r, class: "rt" }),
      arcs.map((a) => s("circle", {
        cx: 50, cy: 50, r, class: "arc", stroke: a.color,
        "stroke-dasharray": (a.length * c).toFixed(2) + " " + c.toFixed(2),
        "stroke-dashoffset": (-a.start * c).toFixed(2), transform: "rotate(-90 50 50)",
      }))), h("b.ring-n", num(v.today?.blocked || 0)), h("small", t("ns.blockedToday")));
  }

  function drawHero() {
    const paused = date(v.pausedUntil);
    const chip = !v.on ? t("ui.off") : paused ? t("ns.pausedUntil", { time: hm(paused) }) : v.filtering ? t("ns.onFiltering") : t("ns.starting");
    const swEl = toggle(!!v.on, t("ns.name"), async (on) => (await act("virozurav", "", on ? "on" : "off", t(on ? "ns.onToast" : "ns.offToast"), t("ns.cantChange"))).ok);
    const arcs = blockArcs(v.lists, v.today?.blocked);
    const byId = Object.fromEntries((v.lists || []).map((l) => [l.id, l]));
    const legend = arcs.length ? h("ul.legend", arcs.slice(0, 4).map((a) => h("li", h("span.dot", { vars: { "--c": a.color } }), listShort(a.id, byId[a.id]?.label), " ", h("b", num(a.count)))))
      : h("p.sub", t(v.on ? "ns.nothingYet" : "ns.nothingOff"));
    const pause = !v.on ? null : paused
      ? h("div.row", glyph("snow"), t("ns.pausedText", { time: hm(paused) }),
        button(t("ns.resume"), { cls: "sm", onClick: () => act("virozurav-pause", "", "off", t("ns.blockingAgain"), t("ns.cantPause")) }))
      : h("div.row", h("span", t("ns.pauseFor")), [["15", "ns.p15"], ["60", "ns.p60"], ["240", "ns.p240"]].map(([m, k]) =>
        button(t(k), { cls: "sm", onClick: () => act("virozurav-pause", "", m, t("ns.pausedToast"), t("ns.cantPause")) })));
    fill(hero,
      h("div.row", tile("virozurav", COLORS.green, "xl", { live: !!v.on }), h("div", h("h2", t("ns.name")), h("span.chip", chip)), swEl.el || swEl),
      h("p.sub", t("ns.heroText")),
      v.on && !v.filtering && !paused && v.problem ? h("p.warn", glyph("warn"), cap(String(v.problem).replace(/\.?$/, "."))) : null,
      h("div.row", ring(), h("div", legend,
        v.on && v.today?.answered ? h("p.sub", t("ns.answered", { n: v.today.answered, ms: Math.round(v.today.avgMs || 0) })) : null)),
      pause);
  }

  function listSwitch(l) {
    return toggle(!!l.on, listLabel(l), async (on) =>
      (await act("virozurav-list", l.id, on ? "on" : "off", t(on ? "ns.listOn" : "ns.listOff", { label: listLabel(l) }), t("ns.cantChangeIt"))).ok);
  }

  function drawLists() {
    const ls = v.lists || [];
    const on = ls.filter((l) => l.on).length;
    const headBtn = h("button.ns-head", { type: "button", "aria-expanded": open ? "true" : "false", on: { click: () => { open = !open; drawLists(); } } },
      h("b", t("ns.whatToBlock")), " ",
      v.names ? t("ns.listsOnSites", { on, n: ls.length, sites: num(v.names) }) : t("ns.listsOn", { on, n: ls.length }),
      h("span.linkbtn", t(open ? "ns.done" : "ns.choose")), glyph(open ? "up" : "down"));
    if (!open) {
      fill(lists, headBtn,
        h("div.pucks", ls.map((l) => h("button.puck", {
          type: "button", title: listSays(l), "aria-pressed": l.on ? "true" : "false", on: { click: () => { open = true; drawLists(); } },
        }, tile(kindIcon(l.id).icon, kindIcon(l.id).color, "sm", { live: !!l.on && !!v.on }), h("b", listShort(l.id, l.label)),
        h("span.sub", l.blockedToday ? t("ns.today", { n: l.blockedToday }) : t(l.on ? "ui.on" : "ui.off"))))),
        h("p.fine", tx("ns.listsBy", { who: h("b", "Pellwin") })),
        ls.some((l) => l.on && l.problem) ? h("p.warn", glyph("warn"), t("ns.listStale")) : null);
      return;
    }
    fill(lists, headBtn,
      h("ul.ns-list", ls.map((l) => h("li", tile(kindIcon(l.id).icon, kindIcon(l.id).color, "sm"),
        h("div.words", h("b", listLabel(l)), l.recommended ? h("span.chip", t("ns.recommended")) : null,
          h("p.sub", listSays(l)), listCaveat(l) ? h("p.warn", glyph("warn"), listCaveat(l)) : null,
          h("p.sub", l.on && l.problem ? h("span.bad", String(l.problem))
            : l.names ? (l.updated ? t("ns.sitesUpdated", { n: l.names, ago: ago(l.updated) }) : t("ns.sites", { n: l.names }))
              : t(l.on ? "ns.downloading" : "ns.downloadedWhen"))),
        listSwitch(l)))),
      h("p.fine", t("ns.every", { project: t("ns.pellwin") })),
      button(t("ns.updateNow"), { icon: "refresh", cls: "sm", onClick: () => act("virozurav-update", "", "", t("ns.upToDate"), t("ns.cantUpdate")) }));
  }

  function drawLately() {
    const rec = (v.recent || []).slice(0, 7);
    const byId = Object.fromEntries((v.lists || []).map((l) => [l.id, l]));
    fill(lately,
      h("div.row", h("h2", t("ns.lately")), rec.length ? h("button.linkbtn", { type: "button", on: { click: () => act("virozurav-forget", "", "", t("ns.cleared"), t("ns.cantClear")) } }, t("ns.clear")) : null),
      rec.length ? h("ul", rec.map((e) => h("li",
        tile(kindIcon(e.category).icon, kindIcon(e.category).color, "sm"),
        h("div.words", h("b", { title: String(e.name || "") }, String(e.name || "")),
          h("p.sub", [byId[e.category] ? listLabel(byId[e.category]) : String(e.category || ""),
            e.count > 1 ? t("ns.times", { n: e.count }) : "", ago(e.time)].filter(Boolean).join(" · "))),
        button(t("ns.unblock"), {
          cls: "sm", title: t("ns.unblockTitle", { name: unblockName(e) }),
          onClick: () => act("virozurav-allow", "", unblockName(e), t("ns.unblocked", { name: unblockName(e) }), t("ns.cantUnblock")),
        }))))
        : h("div.empty", tile("virozurav", COLORS.dim, "sm"), h("p.sub", t(v.on ? "ns.nothingLately" : "ns.turnOnToSee"))));
  }

  function drawAllowed() {
    const al = v.allow || [];
    fill(allowed,
      h("div.row", h("h2", t("ns.youUnblocked")), v.maxAllow ? h("span.sub", t("ns.ofMax", { n: al.length, max: v.maxAllow })) : null),
      h("div.row", unblock.el, unblockBtn),
      al.length ? h("ul.chips", al.map((name) => h("li.chip", String(name), h("button.x", {
        type: "button", "aria-label": t("ns.blockAgain", { name }), title: t("ns.blockAgainTitle"),
        on: { click: () => act("virozurav-unallow", "", name, t("ns.upToLists", { name }), t("ns.cantChangeIt")) },
      }, glyph("x"))))) : h("p.sub", t("ns.unblockNote")),
      h("p.note", glyph("lock"), t("ns.doh")));
  }

  function update(rec) {
    if (!fresh(rec)) return;
    v = rec || {};
    pane.classList.toggle("off", !v.on);
    drawHero();
    drawLately();
    drawLists();
    drawAllowed();
  }

  return { update };
}
