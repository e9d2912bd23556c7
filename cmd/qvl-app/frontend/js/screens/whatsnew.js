// What's new: a short card the first time the app opens after an update, one
// step per thing the update brought, then "done". Every item is reported
// seen as soon as it is drawn and again when the card closes.
import { h, fill, sleep } from "../dom.js";
import { button, toast, words, tick } from "../ui.js";
import { t, has } from "../i18n.js";
import { list, listKind, listLabel } from "../words.js";
import { PC } from "../os.js";
import { tile, COLORS } from "../icons.js";
import { kindIcon } from "./virozurav.js";
import { overlayRoot, cardKeys, inertAround } from "./common-b.js";

// An item's words: the catalog's under "wn." + its ID, else the item's own (English).
export function itemWords(item, part) {
  const key = "wn." + item.id + "." + part;
  if (has(key)) return t(key);
  const own = part.split(".").reduce((o, k) => (o == null ? o : o[k]), item);
  return typeof own === "string" ? PC(own) : "";
}

// The items worth showing: those with a text ID.
export const showable = (items) => (Array.isArray(items) ? items.filter((x) => x && typeof x.id === "string" && x.id) : []);

export function createWhatsNew(app) {
  const el = overlayRoot("whatsnew", t("wn.new"));
  let open = false;
  let items = [];
  let step = 0;
  let done = [];          // {item, chosen: [labels]} of each action that ran
  let backTo = null;
  const card = h("div.wn-card");
  fill(el, card);

  const seen = (ids) => app.bridge.whatsNewSeen(ids);

  const keys = cardKeys(el, () => open, () => close());

  function show(list0) {
    const got = showable(list0);
    if (!got.length || open) return false;
    items = got;
    step = 0;
    done = [];
    open = true;
    backTo = document.activeElement;
    el.hidden = false;
    inertAround(true, "whatsnew");
    document.addEventListener("keydown", keys, true);
    draw();
    return true;
  }

  async function close() {
    if (!open) return;
    open = false;
    seen(items.map((x) => x.id));
    document.removeEventListener("keydown", keys, true);
    el.classList.add("leaving");
    await sleep(380);
    el.hidden = true;
    el.classList.remove("leaving");
    inertAround(false, "whatsnew");
    if (backTo && backTo.isConnected) backTo.focus();
  }

  const go = () => { step++; draw(); };

  function itemStep(item) {
    const color = COLORS[item.color] || COLORS.green;
    const parts = [
      h("div.glow", { "aria-hidden": "true", vars: { "--c": color } }),
      tile(item.icon || "star", color, "xl", { live: true }),
      h("p.kicker", itemWords(item, "kicker") || t("wn.new")),
      h("h2", { tabindex: "-1" }, itemWords(item, "title")),
      h("p", itemWords(item, "text")),
      (item.points || []).length ? h("ul.points", item.points.map((p, i) => h("li", tile(p.icon || "check", color, "sm"),
        h("div", h("b", itemWords(item, "point." + (p.screen || i) + ".title") || p.title || ""),
          h("p.sub", itemWords(item, "point." + (p.screen || i) + ".text") || p.text || ""))))) : null,
    ];
    const note = itemWords(item, "note") ? h("p.fine", itemWords(item, "note")) : null;
    const a = item.action;
    if (a && a.kind) {
      const choices = Array.isArray(a.choices) ? a.choices : [];
      const ticked = new Set(choices.filter((c) => c.on).map((c) => c.id));
      const btn = button(itemWords(item, "action.label") || t("tr.turnOn"), {
        cls: "primary", onClick: async () => {
          const ids = choices.length ? choices.map((c) => c.id).filter((id) => ticked.has(id)) : [""];
          let ok = true;
          for (const id of ids) {
            const r = await app.bridge.act(a.kind, id, a.arg || "");
            if (!r.ok) { toast(words(r, "", t("wn.didntTurnOn")), "bad"); ok = false; break; }
          }
          app.reload("settings", true);
          app.refresh();
          if (!ok) return;
          done.push({ item, chosen: choices.filter((c) => ticked.has(c.id)).map((c) => listKind(c.id, c.label)) });
          go();
        },
      });
      btn.disabled = choices.length > 0 && ticked.size === 0;
      const rows = choices.map((c) => {
        const tk = tick(ticked.has(c.id), listLabel({ id: c.id, label: c.label }), (on) => {
          if (on) ticked.add(c.id); else ticked.delete(c.id);
          btn.disabled = choices.length > 0 && ticked.size === 0;
        });
        return h("li", tile(kindIcon(c.id).icon, kindIcon(c.id).color, "sm"), h("span", listLabel({ id: c.id, label: c.label })), tk.el || tk);
      });
      parts.push(rows.length ? h("ul.choices", rows) : null, h("div.buttons", button(t("wn.notNow"), { cls: "ghost", onClick: go }), btn), note);
    } else if (item.open && item.open.screen) {
      parts.push(note, h("div.buttons", button(t("wn.notNow"), { cls: "ghost", onClick: go }),
        button(itemWords(item, "open.label") || t("wn.show"), {
          cls: "primary", onClick: async () => { await close(); app.go(item.open.screen, { tab: item.open.tab }); },
        })));
    } else parts.push(note, h("div.buttons", button(t("wl.next"), { cls: "primary", onClick: go })));
    return parts;
  }

  function doneStep() {
    const lines = done.map(({ item, chosen }) => {
      const what = String(itemWords(item, "action.done") || "").replace(/\.$/, "");
      return h("li", chosen.length ? t("wn.doneWhat", { done: what, what: list(chosen) }) : t("wn.doneOnly", { done: what }));
    });
    return [tile("check", COLORS.green, "xl"), h("p.kicker", t("wn.allKicker")), h("h2", { tabindex: "-1" }, t("wn.upToDate")),
      lines.length ? h("ul", lines) : h("p", t("wn.nothingChanged")), h("p.fine", t("wn.cameAlong")),
      h("div.buttons", button(t("wn.done"), { cls: "primary", onClick: close }))];
  }

  function draw() {
    const n = items.length + 1;
    const item = items[step];
    if (item) seen([item.id]);
    fill(card,
      h("div.row", h("span.sub", t("wl.count", { i: step + 1, n })),
        h("button.x", { type: "button", "aria-label": t("wn.closeThis"), on: { click: close } }, "×")),
      h("div.wn-step", item ? itemStep(item) : doneStep()));
    card.querySelector("h2")?.focus();
  }

  return { el, show, close, get open() { return open; } };
}
