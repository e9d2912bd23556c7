// Small helpers shared by the screens of baits, catalog, trusted, settings,
// VirOzurav, the welcome tour and what's new.
import { h } from "../dom.js";

// A screen's section: the document's own when it has one, else a new one.
export function screenRoot(id, label) {
  const el = document.getElementById(id) || h("section.screen", { id });
  if (!el.getAttribute("aria-label")) el.setAttribute("aria-label", label);
  return el;
}

// A card over the window (the tour, what's new): hidden, modal, named.
export function overlayRoot(id, label) {
  const el = document.getElementById(id) || h("div", { id });
  el.classList.add(id);
  el.hidden = true;
  el.setAttribute("role", "dialog");
  el.setAttribute("aria-modal", "true");
  el.setAttribute("aria-label", label);
  return el;
}

// viewGate () → fresh (view): true when the view differs (as text) from the
// last one it was given, so that screens redraw only when their view changed.
export function viewGate() {
  let last;
  return (v) => {
    const text = JSON.stringify(v ?? null);
    if (text === last) return false;
    last = text;
    return true;
  };
}

// The keys of a card over the window: Escape closes; Tab stays among its
// enabled, shown controls.
export function cardKeys(el, isOpen, close) {
  return (e) => {
    if (!isOpen()) return;
    if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); close(); return; }
    if (e.key !== "Tab") return;
    const f = [...el.querySelectorAll("button, input")].filter((x) => !x.disabled && !x.hidden);
    if (!f.length) return;
    const i = f.indexOf(document.activeElement);
    if (e.shiftKey && i <= 0) { e.preventDefault(); f[f.length - 1].focus(); } else if (!e.shiftKey && i === f.length - 1) { e.preventDefault(); f[0].focus(); }
  };
}

// Makes the rail and the stage inert (or live again) under a card, with the body's mark.
export function inertAround(on, mark) {
  for (const id of ["rail", "stage"]) { const x = document.getElementById(id); if (x) x.inert = on; }
  document.body?.classList?.toggle(mark, on);
}
