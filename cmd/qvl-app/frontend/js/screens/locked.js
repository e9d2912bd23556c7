// The locked view: what anyone may see when the app runs without
// administrator rights, with one button that asks for an administrator's
// password to open the app properly. Flat glyphs only: the locked view never
// loads the 3D renderer.
import { h, fill } from "../dom.js";
import { t, svcT } from "../i18n.js";
import { glyph } from "../glyphs.js";

// lockedModel (view or none, alert ID) → the title's and line's keys and the facts.
export function lockedModel(view, alertId = "") {
  const v = view || null;
  const frozen = !!v?.somethingFrozen;
  const waiting = frozen || (v ? (Number(v.openAlerts) || 0) > 0 : !!alertId);
  const told = !!alertId && !waiting;
  const state = v?.state || "";
  const title = frozen ? "state.frozen" : waiting ? "locked.caught" : told ? "locked.notice"
    : state === "stopped" || state === "attention" ? "state." + state : "locked.protecting";
  const line = waiting ? "locked.decide" : told ? "locked.seeIt" : v?.isolated ? "locked.isolated" : "locked.onlyAdmin";
  const facts = v ? [
    { key: "locked.baitsInPlace", values: { healthy: Number(v.baitsHealthy) || 0, n: Number(v.baits) || 0 }, ok: (Number(v.baitsHealthy) || 0) === (Number(v.baits) || 0) },
    ...(Array.isArray(v.health) ? v.health.slice(0, 3) : []).map((x) => ({ text: x.name || "", ok: !!x.ok })),
  ] : [];
  return { frozen, title, line, facts };
}

export function createLocked(app) {
  const el = document.getElementById("locked") || h("div#locked");
  const card = h("div.panel.lockcard");
  const err = h("p.error", { role: "alert" });
  const btn = h("button.btn.primary#openQvl", { type: "button" }, glyph("shield"), t("locked.open"));
  btn.addEventListener("click", async () => {
    if (btn.disabled) return;
    btn.disabled = true;
    const why = await app.bridge.openElevated();
    btn.disabled = false;
    fill(err, why || "");
  });

  function update(view, alertId = "") {
    const m = lockedModel(view, alertId);
    fill(card,
      h("div.mark", h("span.logo", { "aria-hidden": "true" }), m.frozen ? h("span.cube", { "aria-hidden": "true" }) : null),
      h("h1", t(m.title)), h("p", t(m.line)), btn, err,
      m.facts.length ? h("ul.facts", m.facts.map((f) => h("li", { class: f.ok ? "ok" : "warn" },
        glyph(f.ok ? "check" : "warn"), h("span", f.key ? t(f.key, f.values) : svcT(f.text))))) : null);
  }

  // say (words): the hint line under the button, such as why the service
  // can't be reached, shown before anyone presses Open QVL.
  function say(words) {
    fill(err, words ? svcT(String(words)) : "");
  }

  fill(el, card);
  return { el, update, say };
}
