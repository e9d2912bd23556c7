// A tiny fake document for the screens-b tests: enough of elements, text
// nodes, classes, data, attributes, events and selectors for the page's own
// builders to run under node. Text nodes stay text: nothing here parses markup.
class Node {
  constructor() { this.parentNode = null; this.childNodes = []; }
  get isConnected() { let n = this; while (n.parentNode) n = n.parentNode; return n === doc.body || n === doc; }
  get textContent() { return this.childNodes.map((c) => c.textContent).join(""); }
  set textContent(v) { this.replaceChildren(); if (v !== "" && v != null) this.append(new Text(String(v))); }
  append(...ns) { for (const n of ns) { const x = typeof n === "string" ? new Text(n) : n; x.remove?.(); x.parentNode = this; this.childNodes.push(x); } }
  appendChild(n) { this.append(n); return n; }
  prepend(...ns) { const old = this.childNodes; this.childNodes = []; this.append(...ns); for (const o of old) this.childNodes.push(o); }
  replaceChildren(...ns) { for (const c of this.childNodes) c.parentNode = null; this.childNodes = []; this.append(...ns); }
  remove() { if (this.parentNode) { const p = this.parentNode; p.childNodes = p.childNodes.filter((c) => c !== this); this.parentNode = null; } }
  contains(n) { for (; n; n = n.parentNode) if (n === this) return true; return false; }
}
class Text extends Node {
  constructor(v) { super(); this.nodeType = 3; this.data = v; }
  get textContent() { return this.data; }
}
class Element extends Node {
  constructor(tag) {
    super();
    this.nodeType = 1; this.tagName = tag.toUpperCase(); this.attributes = new Map(); this.listeners = {};
    this.dataset = {}; this.style = { setProperty() {} }; this.value = ""; this.disabled = false; this.hidden = false;
    const cls = new Set(); this._cls = cls;
    this.classList = { add: (...c) => c.forEach((x) => { if (/\s/.test(x) || !x) throw new Error("bad class " + x); cls.add(x); }),
      remove: (...c) => c.forEach((x) => cls.delete(x)), contains: (x) => cls.has(x),
      toggle: (x, on) => { if (on ?? !cls.has(x)) cls.add(x); else cls.delete(x); } };
  }
  get children() { return this.childNodes.filter((c) => c.nodeType === 1); }
  get className() { return [...this._cls].join(" "); }
  get id() { return this.attributes.get("id") || ""; }
  set id(v) { this.attributes.set("id", v); }
  setAttribute(k, v) { if (/^on/i.test(k)) throw new Error("event attribute " + k); this.attributes.set(k, String(v)); if (k === "class") String(v).split(/\s+/).filter(Boolean).forEach((c) => this._cls.add(c)); if (k === "hidden") this.hidden = true; if (k === "disabled") this.disabled = true; }
  getAttribute(k) { return k === "hidden" ? (this.hidden ? "" : null) : this.attributes.has(k) ? this.attributes.get(k) : null; }
  removeAttribute(k) { this.attributes.delete(k); if (k === "hidden") this.hidden = false; }
  hasAttribute(k) { return this.getAttribute(k) !== null; }
  toggleAttribute(k, on) { if (on) this.setAttribute(k, ""); else this.removeAttribute(k); }
  addEventListener(e, f) { (this.listeners[e] ||= []).push(f); }
  removeEventListener(e, f) { this.listeners[e] = (this.listeners[e] || []).filter((x) => x !== f); }
  dispatchEvent(ev) { ev.target ||= this; for (let n = this; n; n = n.parentNode) for (const f of n.listeners?.[ev.type] || []) f.call(n, ev); return true; }
  click() { if (!this.disabled) this.dispatchEvent({ type: "click", preventDefault() {}, stopPropagation() {} }); }
  focus() { doc.activeElement = this; }
  blur() { if (doc.activeElement === this) doc.activeElement = doc.body; }
  scrollIntoView() {}
  getBoundingClientRect() { return { width: 100, height: 20, left: 0, top: 0, right: 100, bottom: 20 }; }
  matches(sel) { return sel.split(",").some((one) => matchOne(this, one.trim())); }
  closest(sel) { for (let n = this; n && n.nodeType === 1; n = n.parentNode) if (n.matches(sel)) return n; return null; }
  querySelectorAll(sel) { const out = []; const walk = (n) => { for (const c of n.children) { if (c.matches(sel)) out.push(c); walk(c); } }; walk(this); return out; }
  querySelector(sel) { return this.querySelectorAll(sel)[0] || null; }
  getContext() { return null; }
}
function matchOne(el, sel) {
  const m = /^([a-z0-9]*)((?:[.#][\w-]+)*)((?:\[[^\]]+\])*)$/i.exec(sel);
  if (!m) return false;
  if (m[1] && el.tagName !== m[1].toUpperCase()) return false;
  for (const p of m[2].match(/[.#][\w-]+/g) || []) if (p[0] === "." ? !el._cls.has(p.slice(1)) : el.id !== p.slice(1)) return false;
  for (const a of m[3].match(/\[[^\]]+\]/g) || []) {
    const [, k, v] = /^\[([\w-]+)(?:="?([^"\]]*)"?)?\]$/.exec(a) || [];
    if (v === undefined ? !el.hasAttribute(k) : el.getAttribute(k) !== v) return false;
  }
  return true;
}
const doc = {
  createElement: (tag) => new Element(tag),
  createElementNS: (ns, tag) => new Element(tag),
  createTextNode: (v) => new Text(v),
  getElementById: () => null,
  querySelector: (s) => doc.body.querySelector(s),
  querySelectorAll: (s) => doc.body.querySelectorAll(s),
  documentElement: new Element("html"),
  activeElement: null,
  addEventListener() {},
  removeEventListener() {},
};
doc.body = new Element("body");
doc.activeElement = doc.body;

export function install() {
  globalThis.document = doc;
  globalThis.Node = Node;
  globalThis.Element = Element;
  globalThis.requestAnimationFrame = (f) => setTimeout(() => f(Date.now()), 0);
  return doc;
}
// Every element below root (root included) as a flat list.
export function all(root) { const out = [root]; for (const c of root.children) out.push(...all(c)); return out; }
// The text of every button below root.
export const buttons = (root) => all(root).filter((e) => e.tagName === "BUTTON");
export const byText = (root, text) => all(root).find((e) => e.tagName === "BUTTON" && e.textContent.includes(text));
install();
