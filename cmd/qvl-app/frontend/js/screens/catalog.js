// Add a bait: every decoy the system knows, as a shop window by category,
// each with what it is, why it is opt-in and whether it fits here. "Add"
// plants it, "Remove" takes it away, and "Your own file" makes any file a
// decoy.
import { h, fill } from "../dom.js";
import { button, toast, words, confirmDialog, field, enter } from "../ui.js";
import { t, has, svcT } from "../i18n.js";
import { ex } from "../os.js";
import { tile, glyph, COLORS, baitColor } from "../icons.js";
import { screenRoot, viewGate } from "./common-b.js";

const CUSTOM = "Custom";
const MAX_PATH = 1024;
const TAB_ICON = {
  All: ["hook", "green"], Files: ["doc", "teal"], Browsers: ["chrome", "amber"], Wallets: ["wallet", "green"],
  Apps: ["discord", "ice"], Credentials: ["key", "ink"], Custom: ["folder", "teal"],
};
const KIND_GLYPH = { decoy: "eye", file: "hook", canary: "bird" };
const SYSTEM_TOP = new Set(["bin", "boot", "dev", "etc", "proc", "run", "sbin", "sys", "usr", "var", "opt", "snap", "srv",
  "root", "tmp", "system", "library", "applications", "private", "volumes"]);

// filePathProblem (typed path) → the page's words for what is wrong with it,
// or "" when it may be sent. The service checks again.
export function filePathProblem(path) {
  const p = String(path ?? "").trim();
  if (!p) return t("path.typeFile");
  if (p.length > MAX_PATH) return t("path.tooLong", { max: MAX_PATH });
  if (!p.startsWith("/")) return t("path.withSlash", { example: ex.baitFile });
  if (/[\u0000-\u001f\u007f*?\\]/.test(p)) return t("path.noWildUnix");
  if (p.includes("//") || p.split("/").some((e) => e === "." || e === "..")) return t("path.noDotsUnix");
  if (p.endsWith("/")) return t("path.endName");
  const first = p.split("/")[1].toLowerCase();
  if (SYSTEM_TOP.has(first) || first.startsWith("lib")) return t("path.notSystemUnix");
  return "";
}

// The grid's order: the one planted last first, then available and
// recommended, then available, then planted, then those that don't fit; the
// view's order within each group.
export function sortItems(items, plantedLast = "") {
  const rank = (it) => it.id === plantedLast ? 0
    : it.planted ? 3
      : !it.available ? 4
        : it.recommended ? 1 : 2;
  return items.map((it, i) => [rank(it), i, it]).sort((a, b) => a[0] - b[0] || a[1] - b[1]).map((x) => x[2]);
}

// The tabs: All, the view's categories, then the own-file tab.
export function tabsOf(view) {
  const items = Array.isArray(view?.items) ? view.items : [];
  const cats = (Array.isArray(view?.categories) ? view.categories : []).filter((c) => c !== CUSTOM);
  return [
    { id: "All", count: items.length },
    ...cats.map((c) => ({ id: c, count: items.filter((it) => it.category === c).length })),
    { id: CUSTOM, count: null },
  ];
}

const catName = (id) => (has("cat." + id) ? t("cat." + id) : svcT(id));

export function createCatalog(app) {
  const el = screenRoot("catalog", t("screen.catalog"));
  const fresh = viewGate();
  let view = null;
  let current = "All";
  let plantedLast = "";

  const head = h("div.shead.cat-head");
  const tabs = h("div.tabs", { role: "tablist", "aria-label": t("cat.kinds") });
  const grid = h("div.cat-grid");
  fill(el, head, tabs, grid);

  const own = field(t("cat.theFile"), {
    placeholder: ex.baitFile, mono: true, max: MAX_PATH, check: filePathProblem, onEnter: () => makeBtn.click(),
  });
  const makeBtn = button(t("cat.makeIt"), { icon: "hook", cls: "primary", onClick: makeOwn });

  async function makeOwn() {
    if (!own.ok()) return;
    const r = await app.bridge.act("bait-add-file", "", own.value);
    if (!r.ok) { own.error(words(r, "", t("cat.cantMake"))); return; }
    own.clear();
    toast(t("cat.isBait"));
    app.reload("baits", true);
    app.refresh();
    app.go("baits");
  }

  function reloadAll() {
    app.reload("catalog", true);
    app.reload("baits", true);
    app.refresh();
  }

  async function add(it) {
    const r = await app.bridge.act("bait-add", it.id, "");
    if (!r.ok) { toast(words(r, "", t("cat.cantPlant", { label: svcT(it.label || "") })), "bad"); return; }
    plantedLast = it.id;
    grid.scrollTop = 0;
    toast(t("cat.plantedToast", { label: svcT(it.label || "") }));
    reloadAll();
  }

  async function remove(it) {
    const done = await confirmDialog(t("bait.removeQ", { label: svcT(it.label || "") }), [t("cat.remove1")],
      { yes: t("bait.removeIt"), danger: true, icon: "trash", color: COLORS.red, doIt: () => app.bridge.act("bait-remove", it.id, "") });
    if (!done) return;
    if (plantedLast === it.id) plantedLast = "";
    toast(t("bait.removed", { label: svcT(it.label || "") }));
    reloadAll();
  }

  function chip(it) {
    if (it.planted) {
      if (it.health === "missing") return h("span.chip.bad", t("cat.plantedMissing"));
      if (it.health === "error") return h("span.chip.warn", t("cat.plantedLook"));
      return h("span.chip.ok", glyph("check"), t("cat.onWeb"));
    }
    if (!it.available) return h("span.chip.dim", t("cat.noFit"));
    if (it.recommended) return h("span.chip.star", glyph("star"), t("cat.recommended"));
    return null;
  }

  function card(it, i) {
    const kind = KIND_GLYPH[it.kind] ? it.kind : "file";
    const live = it.planted || it.id === plantedLast;
    const c = h("article.card", { class: it.available || it.planted ? "" : "nofit" },
      h("div.row", tile(it.icon, baitColor(it.icon), "xl", { live }), chip(it)),
      h("h3", svcT(it.label || "")),
      h("p", it.description ? svcT(it.description) : svcT(it.name || "")),
      h("p.sub", glyph(KIND_GLYPH[kind]), t("cat.kind." + kind), " · ", svcT(it.name || "")),
      it.caveat ? h("p.warn", glyph("warn"), svcT(it.caveat)) : null,
      it.synced ? h("p.sub", glyph("cloud"), t("cat.synced")) : null,
      !it.available && !it.planted && it.reason ? h("p.sub", h("b", t("cat.notHere")), " ", svcT(it.reason)) : null,
      h("div.buttons",
        it.planted ? button(t("bait.remove"), { icon: "trash", cls: "sm", onClick: () => remove(it) })
          : it.available ? button(t("cat.add"), { icon: "plus", cls: "sm primary", onClick: () => add(it) }) : null,
        it.id === plantedLast ? h("button.linkbtn", { type: "button", on: { click: () => app.go("baits", { bait: it.id }) } }, t("cat.seeIt")) : null));
    enter(c, "up", 0.28 + Math.min(i, 12) * 0.04);
    return c;
  }

  function ownCard(i) {
    const c = h("article.card.own",
      h("div.row", tile("folder", COLORS.teal, "xl"), h("span.chip", t("cat.yourOwn"))),
      h("h3", t("cat.ownTitle")), h("p", t("cat.ownText")), own.el, h("div.buttons", makeBtn));
    enter(c, "up", 0.28 + Math.min(i, 12) * 0.04);
    return c;
  }

  function drawHead() {
    const items = view.items || [];
    const planted = items.filter((it) => it.planted).length;
    const more = items.filter((it) => it.available && !it.planted).length;
    fill(head,
      h("button.linkbtn.back", { type: "button", on: { click: () => app.go("baits") } }, glyph("back"), t("cat.back")),
      h("h1", { tabindex: "-1" }, t("screen.catalog")),
      h("p.lead", t("cat.planted", { n: planted, total: items.length }), " ",
        more ? t("cat.fit", { n: more }) : t("cat.allFit")));
    enter(head, "up", 0.1);
  }

  function drawTabs() {
    const list = tabsOf(view);
    if (!list.some((x) => x.id === current)) current = "All";
    fill(tabs, list.map((tb) => {
      const [icon, color] = TAB_ICON[tb.id] || ["doc", "teal"];
      return h("button.tab", {
        type: "button", role: "tab", "aria-selected": tb.id === current ? "true" : "false",
        tabindex: tb.id === current ? "0" : "-1", data: { tab: tb.id },
        on: { click: () => show(tb.id), keydown: (e) => tabKey(e, list) },
      }, tile(icon, COLORS[color], "sm"), tb.id === CUSTOM ? t("cat.ownTab") : catName(tb.id),
      tb.count !== null ? h("span.count", String(tb.count)) : null);
    }));
    enter(tabs, "up", 0.2);
  }

  function tabKey(e, list) {
    if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
    e.preventDefault();
    const i = list.findIndex((x) => x.id === current);
    const next = list[(i + (e.key === "ArrowRight" ? 1 : list.length - 1)) % list.length].id;
    show(next);
    tabs.querySelector("[aria-selected=\"true\"]")?.focus();
  }

  function drawGrid() {
    const items = view.items || [];
    let cards = [];
    if (current !== CUSTOM) {
      const chosen = current === "All" ? items : items.filter((it) => it.category === current);
      cards = sortItems(chosen, plantedLast).map(card);
    }
    if (current === "All" || current === CUSTOM) cards.push(ownCard(cards.length));
    fill(grid, cards);
  }

  function show(name = "All") {
    current = name;
    if (!view) return;
    drawTabs();
    drawGrid();
    app.replay?.("catalog", ".cat-grid");
  }

  function update(v) {
    if (!fresh(v)) return;
    view = v || {};
    drawHead();
    drawTabs();
    drawGrid();
  }

  return { el, update, show, get planted() { return plantedLast; } };
}
