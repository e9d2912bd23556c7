// A tiny stand-in for the browser's document, enough for the page's pure
// modules under node: elements, text nodes, attributes, classes, data, style,
// events and simple selectors (tag, #id, .class, [attr], [attr="v"], joined,
// and descendant lists separated by blanks).
class Node {
  constructor(doc) {
    this.ownerDocument = doc;
    this.parentNode = null;
    this.childNodes = [];
  }
  get isConnected() {
    let n = this;
    while (n.parentNode) n = n.parentNode;
    return n === this.ownerDocument;
  }
  appendChild(c) {
    if (c.nodeType === 11) {
      for (const x of [...c.childNodes]) this.appendChild(x);
      return c;
    }
    if (c.parentNode) c.parentNode.removeChild(c);
    c.parentNode = this;
    this.childNodes.push(c);
    return c;
  }
  insertBefore(c, ref) {
    if (!ref) return this.appendChild(c);
    if (c.parentNode) c.parentNode.removeChild(c);
    c.parentNode = this;
    this.childNodes.splice(this.childNodes.indexOf(ref), 0, c);
    return c;
  }
  removeChild(c) {
    const i = this.childNodes.indexOf(c);
    if (i >= 0) this.childNodes.splice(i, 1);
    c.parentNode = null;
    return c;
  }
  append(...xs) {
    for (const x of xs) this.appendChild(typeof x === 'object' ? x : this.ownerDocument.createTextNode(String(x)));
  }
  prepend(...xs) {
    const first = this.childNodes[0];
    for (const x of xs) this.insertBefore(typeof x === 'object' ? x : this.ownerDocument.createTextNode(String(x)), first);
  }
  replaceChildren(...xs) {
    for (const c of [...this.childNodes]) this.removeChild(c);
    this.append(...xs);
  }
  remove() {
    if (this.parentNode) this.parentNode.removeChild(this);
  }
  get firstChild() {
    return this.childNodes[0] || null;
  }
  get lastChild() {
    return this.childNodes[this.childNodes.length - 1] || null;
  }
  contains(n) {
    for (; n; n = n.parentNode) if (n === this) return true;
    return false;
  }
  get textContent() {
    return this.childNodes.map((c) => c.textContent).join('');
  }
  set textContent(v) {
    for (const c of [...this.childNodes]) this.removeChild(c);
    if (v !== '' && v != null) this.appendChild(this.ownerDocument.createTextNode(String(v)));
  }
}

class Text extends Node {
  constructor(doc, data) {
    super(doc);
    this.nodeType = 3;
    this.data = data;
  }
  get textContent() {
    return this.data;
  }
  set textContent(v) {
    this.data = String(v);
  }
}

class Fragment extends Node {
  constructor(doc) {
    super(doc);
    this.nodeType = 11;
  }
}

class EventTarget_ extends Node {
  constructor(doc) {
    super(doc);
    this.listeners = {};
  }
  addEventListener(type, fn, opts) {
    const capture = opts === true || !!(opts && opts.capture);
    (this.listeners[type] ||= []).push({ fn, capture });
  }
  removeEventListener(type, fn) {
    this.listeners[type] = (this.listeners[type] || []).filter((l) => l.fn !== fn);
  }
  dispatchEvent(ev) {
    ev.target ||= this;
    const path = [];
    for (let n = this; n; n = n.parentNode) path.push(n);
    if (this.ownerDocument && this.ownerDocument.defaultView && path[path.length - 1] === this.ownerDocument) {
      path.push(this.ownerDocument.defaultView);
    }
    const run = (n, capture) => {
      for (const l of [...((n.listeners && n.listeners[ev.type]) || [])]) {
        if (l.capture !== capture && n !== this) continue;
        ev.currentTarget = n;
        l.fn.call(n, ev);
        if (ev._stopNow) return;
      }
    };
    for (const n of [...path].reverse()) {
      if (n === this) break;
      run(n, true);
      if (ev._stop) return !ev.defaultPrevented;
    }
    run(this, false);
    if (ev.bubbles !== false) {
      for (const n of path.slice(1)) {
        if (ev._stop) break;
        run(n, false);
      }
    }
    return !ev.defaultPrevented;
  }
}

function parseSelector(sel) {
  return sel.trim().split(/\s+/).map((part) => {
    const m = { tag: '', id: '', classes: [], attrs: [] };
    const re = /([a-zA-Z][\w-]*)|#([\w-]+)|\.([\w-]+)|\[([\w-]+)(?:="([^"]*)")?\]/g;
    let x;
    while ((x = re.exec(part))) {
      if (x[1]) m.tag = x[1].toUpperCase();
      else if (x[2]) m.id = x[2];
      else if (x[3]) m.classes.push(x[3]);
      else m.attrs.push([x[4], x[5]]);
    }
    return m;
  });
}

function matchOne(el, m) {
  if (el.nodeType !== 1) return false;
  if (m.tag && el.tagName !== m.tag) return false;
  if (m.id && el.getAttribute('id') !== m.id) return false;
  for (const c of m.classes) if (!el.classList.contains(c)) return false;
  for (const [a, v] of m.attrs) {
    if (!el.hasAttribute(a)) return false;
    if (v !== undefined && el.getAttribute(a) !== v) return false;
  }
  return true;
}

function matches(el, chain) {
  if (!matchOne(el, chain[chain.length - 1])) return false;
  let i = chain.length - 2;
  for (let p = el.parentNode; p && i >= 0; p = p.parentNode) if (matchOne(p, chain[i])) i--;
  return i < 0;
}

function camelToData(k) {
  return 'data-' + k.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase());
}

class Element extends EventTarget_ {
  constructor(doc, tag, ns) {
    super(doc);
    this.nodeType = 1;
    this.namespaceURI = ns || 'http://www.w3.org/1999/xhtml';
    this.tagName = ns ? tag : tag.toUpperCase();
    this.attrs = new Map();
    const self = this;
    this.classList = {
      get _list() {
        return (self.getAttribute('class') || '').split(/\s+/).filter(Boolean);
      },
      add(...cs) {
        const l = this._list;
        for (const c of cs) if (!l.includes(c)) l.push(c);
        self.setAttribute('class', l.join(' '));
      },
      remove(...cs) {
        self.setAttribute('class', this._list.filter((c) => !cs.includes(c)).join(' '));
      },
      contains(c) {
        return this._list.includes(c);
      },
      toggle(c, on) {
        const want = on === undefined ? !this.contains(c) : !!on;
        if (want) this.add(c);
        else this.remove(c);
        return want;
      },
    };
    this.dataset = new Proxy({}, {
      get: (_, k) => (typeof k === 'string' ? self.getAttribute(camelToData(k)) ?? undefined : undefined),
      set: (_, k, v) => {
        self.setAttribute(camelToData(k), String(v));
        return true;
      },
      deleteProperty: (_, k) => {
        self.removeAttribute(camelToData(k));
        return true;
      },
      has: (_, k) => self.hasAttribute(camelToData(k)),
    });
    const props = {};
    this.style = new Proxy(props, {
      get: (o, k) => {
        if (k === 'setProperty') return (p, v) => { o[p] = String(v); };
        if (k === 'getPropertyValue') return (p) => o[p] ?? '';
        if (k === 'removeProperty') return (p) => { delete o[p]; };
        return o[k] ?? '';
      },
      set: (o, k, v) => {
        o[k] = String(v);
        return true;
      },
    });
  }
  setAttribute(k, v) {
    this.attrs.set(k, String(v));
  }
  getAttribute(k) {
    return this.attrs.has(k) ? this.attrs.get(k) : null;
  }
  hasAttribute(k) {
    return this.attrs.has(k);
  }
  removeAttribute(k) {
    this.attrs.delete(k);
  }
  toggleAttribute(k, on) {
    const want = on === undefined ? !this.hasAttribute(k) : !!on;
    if (want) this.setAttribute(k, '');
    else this.removeAttribute(k);
    return want;
  }
  get id() {
    return this.getAttribute('id') || '';
  }
  set id(v) {
    this.setAttribute('id', v);
  }
  get className() {
    return this.getAttribute('class') || '';
  }
  set className(v) {
    this.setAttribute('class', v);
  }
  get hidden() {
    return this.hasAttribute('hidden');
  }
  set hidden(v) {
    this.toggleAttribute('hidden', !!v);
  }
  get disabled() {
    return this.hasAttribute('disabled');
  }
  set disabled(v) {
    this.toggleAttribute('disabled', !!v);
  }
  get children() {
    return this.childNodes.filter((c) => c.nodeType === 1);
  }
  get value() {
    return this._value ?? '';
  }
  set value(v) {
    this._value = String(v);
  }
  closest(sel) {
    const chain = parseSelector(sel);
    for (let n = this; n && n.nodeType === 1; n = n.parentNode) if (matches(n, chain)) return n;
    return null;
  }
  matches(sel) {
    return matches(this, parseSelector(sel));
  }
  querySelectorAll(sel) {
    const out = [];
    const groups = sel.split(',').map(parseSelector);
    const walk = (n) => {
      for (const c of n.childNodes) {
        if (c.nodeType === 1) {
          if (groups.some((g) => matches(c, g))) out.push(c);
          walk(c);
        }
      }
    };
    walk(this);
    return out;
  }
  querySelector(sel) {
    return this.querySelectorAll(sel)[0] || null;
  }
  focus() {
    if (this.disabled) return;
    this.ownerDocument.activeElement = this;
  }
  blur() {
    if (this.ownerDocument.activeElement === this) this.ownerDocument.activeElement = this.ownerDocument.body;
  }
  click() {
    if (this.disabled) return;
    this.dispatchEvent(makeEvent('click'));
  }
  getBoundingClientRect() {
    return { left: 0, top: 0, width: 100, height: 100, right: 100, bottom: 100, x: 0, y: 0 };
  }
  setPointerCapture() {}
  releasePointerCapture() {}
  animate() {
    return { finished: Promise.resolve(), cancel() {} };
  }
}

export function makeEvent(type, props = {}) {
  return {
    type,
    bubbles: true,
    defaultPrevented: false,
    preventDefault() {
      this.defaultPrevented = true;
    },
    stopPropagation() {
      this._stop = true;
    },
    stopImmediatePropagation() {
      this._stop = true;
      this._stopNow = true;
    },
    ...props,
  };
}

class Document extends EventTarget_ {
  constructor() {
    super(null);
    this.ownerDocument = this;
    this.nodeType = 9;
    this.documentElement = this.createElement('html');
    this.appendChild(this.documentElement);
    this.head = this.createElement('head');
    this.body = this.createElement('body');
    this.documentElement.append(this.head, this.body);
    this.activeElement = this.body;
    this.visibilityState = 'visible';
    this.hidden = false;
  }
  createElement(tag) {
    return new Element(this, tag);
  }
  createElementNS(ns, tag) {
    return new Element(this, tag, ns);
  }
  createTextNode(s) {
    return new Text(this, String(s));
  }
  createDocumentFragment() {
    return new Fragment(this);
  }
  getElementById(id) {
    return this.documentElement.querySelector('#' + id);
  }
  querySelector(sel) {
    return this.documentElement.querySelector(sel);
  }
  querySelectorAll(sel) {
    return this.documentElement.querySelectorAll(sel);
  }
}

export const realSetTimeout = globalThis.setTimeout;

// Puts a fresh document (and a window with its listeners) in place of the
// browser's; returns the document. The page's own timers (toasts fading, marks
// going) never keep a test program alive.
export function installFakeDom() {
  globalThis.setTimeout = (f, ms, ...a) => {
    const id = realSetTimeout(f, ms, ...a);
    id.unref?.();
    return id;
  };
  const doc = new Document();
  const win = new EventTarget_(doc);
  doc.defaultView = win;
  globalThis.document = doc;
  globalThis.window = globalThis;
  globalThis.addEventListener ||= (...a) => win.addEventListener(...a);
  globalThis.removeEventListener ||= (...a) => win.removeEventListener(...a);
  globalThis.matchMedia ||= () => ({ matches: false, addEventListener() {}, removeEventListener() {} });
  globalThis.Node = Node;
  globalThis.Element = Element;
  return doc;
}

// Builds the body of the page's own static document (index.html) into the fake
// document: tags, attributes and text, nothing more. Only for tests; the page
// itself never parses markup.
const VOID = new Set(['meta', 'link', 'br', 'img', 'input', 'hr']);
export function loadBody(doc, html) {
  const body = /<body([^>]*)>([\s\S]*)<\/body>/.exec(html);
  for (const m of body[1].matchAll(/([\w-]+)="([^"]*)"/g)) doc.body.setAttribute(m[1], m[2]);
  const stack = [doc.body];
  const re = /<!--[\s\S]*?-->|<\/([\w-]+)\s*>|<([\w-]+)((?:\s+[\w-]+(?:="[^"]*")?)*)\s*(\/?)>|([^<]+)/g;
  for (const m of body[2].matchAll(re)) {
    const top = stack[stack.length - 1];
    if (m[1]) {
      stack.pop();
    } else if (m[2]) {
      if (m[2] === 'script') continue;
      const svg = m[2] === 'svg' || top.namespaceURI === 'http://www.w3.org/2000/svg';
      const el = svg ? doc.createElementNS('http://www.w3.org/2000/svg', m[2]) : doc.createElement(m[2]);
      for (const a of m[3].matchAll(/([\w-]+)(?:="([^"]*)")?/g)) el.setAttribute(a[1], a[2] ?? '');
      top.appendChild(el);
      if (!m[4] && !VOID.has(m[2])) stack.push(el);
    } else if (m[5] && m[5].trim()) {
      top.appendChild(doc.createTextNode(m[5]));
    }
  }
  doc.body.childNodes.filter((n) => n.nodeType === 3).forEach((n) => n.remove());
}
