// Trusted: the rules of programs left alone, the programs seen at the decoys
// that could be trusted in one go, learning mode at a glance, and a rule of
// the user's own.
import { h, fill, ago, date, day, dayKind, baseName, clock } from "../dom.js";
import { button, toast, words, confirmDialog, dialog, field, toggle, tick, enter } from "../ui.js";
import { t, tx, num, svcT } from "../i18n.js";
import { list } from "../words.js";
import { ex } from "../os.js";
import { tile, glyph, COLORS } from "../icons.js";
import { screenRoot, viewGate } from "./common-b.js";

// patternProblem (typed program pattern) → the page's words, or "".
export function patternProblem(text) {
  const p = String(text ?? "").trim();
  if (!p) return t("pat.type");
  if (!p.startsWith("/") && !p.startsWith("**/")) return t("pat.fullUnix");
  if (/[\u0000-\u001f\u007f"\\]/.test(p)) return t("pat.noQuotesUnix");
  const parts = p.split("/");
  if (parts.some((e) => e === "." || e === "..")) return t("path.noDots");
  const last = parts[parts.length - 1];
  if (!last || last.startsWith("*") || last.replace(/[*?[\]]/g, "").length < 3) return t("pat.name");
  return "";
}

const oneLine = (v) => (/[\r\n]/.test(v) ? t("tr.oneLine") : "");
const oneLineNoQuotes = (v) => (/[\r\n"]/.test(v) ? t("tr.oneLineNoQuotes") : "");

// Which suggestions start ticked: the recommended ones, set again only when
// the list of suggestion IDs changes; the user's ticks stay otherwise.
export function nextTicks(suggestions, prevIds, prevTicks) {
  const ids = suggestions.map((x) => x.id).join("\n");
  if (ids === prevIds) return { ids, ticks: new Set([...prevTicks].filter((id) => suggestions.some((x) => x.id === id))) };
  return { ids, ticks: new Set(suggestions.filter((x) => x.recommended).map((x) => x.id)) };
}

// The learning card's line: until later today, until another day, or for a while.
export function learnUntil(until, now = new Date()) {
  const d = date(until);
  if (!d) return { key: "tr.learnFor" };
  const hm = clock(d).slice(0, 5);
  const sameDay = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  if (sameDay && d >= now) return { key: "tr.learnUntil", values: { kind: "today", time: hm, day: "" } };
  return { key: "tr.learnUntil", values: { kind: "other", time: hm, day: day(d) } };
}

export function createTrusted(app) {
  const el = screenRoot("trusted", t("nav.trusted"));
  const fresh = viewGate();
  let view = null;
  let tickIds = null;
  let ticked = new Set();

  const head = h("div.shead.tr-head");
  const rules = h("div.panel.tr-rules");
  const learn = h("div.panel.tr-learn");
  const sugg = h("div.panel.tr-sugg");
  fill(el, head, h("div.tr-body", rules, h("div.tr-side", learn, sugg)));

  const act = (kind, id, arg) => app.bridge.act(kind, id || "", arg || "");

  function drawHead() {
    const n = (view.rules || []).length;
    fill(head,
      h("div.row", h("h1", { tabindex: "-1" }, t("nav.trusted")),
        button(t("tr.addRule"), { icon: "plus", cls: "sm", onClick: addRule })),
      h("p.lead", n ? t("tr.count", { count: n }) : t("tr.none"), view.builtin ? [" ", svcT(view.builtin)] : null));
    enter(head, "up", 0.1);
  }

  function ruleRow(r) {
    const name = baseName(r.path || "") || r.path || "";
    const baits = (r.baits || []).map((b) => svcT(b.label || b.id || "")).filter(Boolean);
    return h("li.rule",
      r.tricks ? tile("warn", COLORS.amber, "sm", { live: true }) : tile("shield", COLORS.green, "sm", { live: true }),
      h("div.words",
        h("b", name), h("code.mono", r.path || ""),
        h("div.chips",
          r.signer ? h("span.chip", t("tr.signedBy", { signer: r.signer }))
            : r.sha256 ? h("span.chip", t("tr.exactFile"))
              : h("span.chip.warn", glyph("warn"), t("tr.anyFile")),
          h("span.chip", baits.length ? t("tr.only", { baits: baits.join(", ") }) : t("tr.everyBait")),
          r.tricks ? h("span.chip.warn", t("tr.evenHiding")) : null),
        r.note ? h("p.sub", "“", r.note, "”") : null),
      button(t("tr.takeBack"), { cls: "sm ghost", onClick: () => takeBack(r, name) }));
  }

  async function takeBack(r, name) {
    const done = await confirmDialog(t("tr.takeBackQ", { name: name || t("tr.it") }),
      [t("tr.takeBack1"), h("code.mono", r.path || "")],
      { yes: t("tr.takeItBack"), icon: "shield", doIt: () => act("ignore-remove", r.id) });
    if (!done) return;
    toast(t("tr.takenBack"));
    app.reload("trusted");
  }

  function drawRules() {
    const rs = view.rules || [];
    fill(rules,
      h("h2", { title: t("tr.mayTouch") }, t("tr.leftAlone")),
      rs.length ? h("ul.rules", rs.map(ruleRow))
        : h("div.empty", tile("shield", COLORS.dim, "lg"), h("p", h("b", t("tr.nothing"))), h("p.sub", t("tr.nothingSub"))));
    enter(rules, "up", 0.25);
  }

  function drawLearn() {
    const l = view.learning || {};
    learn.hidden = !l.on && !l.matters;
    if (learn.hidden) return;
    const line = l.on ? learnUntil(l.until) : null;
    fill(learn,
      tile("eye", l.on ? COLORS.ice : COLORS.dim, "", { live: !!l.on }),
      h("div.words",
        h("b", t(l.on ? "tr.learnOn" : "tr.learnOff")),
        h("p.sub", l.on ? t(line.key, line.values) : t("tr.learnOffSub"))),
      h("button.linkbtn", { type: "button", on: { click: () => app.go("settings", { tab: "protection" }) } },
        t(l.on ? "tr.change" : "tr.turnOn")));
    enter(learn, "up", 0.3);
  }

  function suggRow(x) {
    const box = tick(ticked.has(x.id), t("tr.trustOne", { program: x.program || "" }), (on) => {
      if (on) ticked.add(x.id); else ticked.delete(x.id);
      drawSuggFoot();
    });
    const baits = (x.baits || []).map((b) => svcT(b.label || b.id || "")).filter(Boolean);
    return h("li.sugg", box.el || box,
      h("div.words", h("b", x.program || ""), h("code.mono", x.path || ""),
        x.signer ? h("p.sub", t("tr.signedBy", { signer: x.signer })) : h("p.bad", glyph("warn"), t("tr.unsigned")),
        h("p.sub", t("tr.touched", { baits: baits.length ? baits.join(", ") : t("tr.aBait"), n: Number(x.count) || 0, ago: ago(x.last) }))));
  }

  const suggFoot = h("div.foot");
  function drawSuggFoot() {
    const n = ticked.size;
    const btn = button(t("tr.trustN", { n }), { icon: "shield", cls: "primary", onClick: trustTicked });
    btn.disabled = n === 0;
    fill(suggFoot, h("p.sub", n ? t("tr.willLeave", { n }) : t("tr.noneTicked")), btn);
  }

  async function trustTicked() {
    const ids = (view.suggestions || []).map((x) => x.id).filter((id) => ticked.has(id));
    if (!ids.length) return;
    const r = await act("learn-trust", "", ids.join(","));
    if (!r.ok) { toast(words(r, "", t("tr.cantTrust")), "bad"); return; }
    toast(t("tr.trusted", { n: ids.length }));
    app.reload("trusted");
  }

  function drawSugg() {
    const ss = view.suggestions || [];
    const nt = nextTicks(ss, tickIds, ticked);
    tickIds = nt.ids;
    ticked = nt.ticks;
    if (!ss.length) {
      fill(sugg, h("h2", t("tr.seen")), h("div.empty", tile("eye", COLORS.dim, "lg"), h("p", h("b", t("tr.noSugg"))), h("p.sub", t("tr.noSuggSub"))));
    } else {
      drawSuggFoot();
      fill(sugg, h("h2", t("tr.seen")), h("p.sub", t("tr.tick")), h("ul.suggs", ss.map(suggRow)), suggFoot);
    }
    enter(sugg, "up", 0.4);
  }

  function addRule() {
    const path = field(t("tr.theProgram"), { placeholder: ex.program, hint: ex.programHint, mono: true, max: 400, check: patternProblem });
    const signer = field(t("tr.signer"), { placeholder: "Backup Corp", max: 200, check: oneLineNoQuotes });
    const note = field(t("tr.note"), { placeholder: t("tr.notePh"), max: 200, check: oneLine });
    const sure = h("p.warn", { hidden: true }, glyph("warn"), h("b", t("tr.sure")), " ", t("tr.sureText"));
    const hiding = toggle(false, t("tr.hiding"), async (on) => { sure.hidden = !on; return true; });
    const err = h("p.error", { role: "alert", hidden: true });
    let box = null;
    const go = button(t("tr.trustIt"), {
      icon: "shield", cls: "primary", onClick: async () => {
        err.hidden = true;
        for (const f of [path, signer, note]) if (!f.ok()) return;
        const arg = JSON.stringify({ path: path.value, signer: signer.value, note: note.value, allowTricks: !sure.hidden });
        const r = await act("ignore-add", "", arg);
        if (!r.ok) { fill(err, words(r, "", t("tr.didntTake"))); err.hidden = false; return; }
        box.close();
        toast(t("tr.leftAloneNow"));
        app.reload("trusted");
      },
    });
    const body = h("div.rule-dlg", h("p.note", t("tr.dlgNote")), path.el, signer.el, note.el,
      h("div.row", hiding.el || hiding, h("p.sub", t("tr.hidingSub"))), sure, err,
      h("div.buttons", button(t("tr.cancel"), { cls: "ghost", onClick: () => box.close() }), go));
    box = dialog(t("tr.dlgTitle"), body, { wide: true });
    path.input.focus();
  }

  function update(v) {
    if (!fresh(v)) return;
    view = v || {};
    drawHead();
    drawRules();
    drawLearn();
    drawSugg();
  }

  return { el, update, addRule };
}
