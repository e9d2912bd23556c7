// What is checked on every screen, run inside the page (the function is sent
// as source text, so it uses nothing from outside itself). It answers a list
// of problems, each naming the element and its text:
// - text outside its own box, or cut off by a box that does not mark the cut
//   with an ellipsis (scrolling boxes may hold more than they show);
// - a block of the screen (panel, heading, bait label, held label) lying on
//   another, and a text lying on another text;
// - a button whose label wraps onto a second line;
// - an element made from markup in the data (images, frames, inline scripts,
//   event-handler attributes), a handler that ran, and bidirectional or
//   escape characters shown unmarked.
export function pageCheck() {
  const problems = [];
  const name = (el) => {
    let s = el.tagName.toLowerCase();
    if (el.id) s += '#' + el.id;
    for (const c of [...el.classList].slice(0, 3)) s += '.' + c;
    const text = (el.textContent || '').replace(/\s+/g, ' ').trim();
    return text ? `${s} "${text.length > 48 ? text.slice(0, 48) + '…' : text}"` : s;
  };
  const say = (what, ...els) => {
    const line = `${what}: ${els.map(name).join(' / ')}`;
    if (!problems.includes(line)) problems.push(line);
  };
  const shown = (el) => el.checkVisibility({ opacityProperty: true, visibilityProperty: true });
  const style = (el) => getComputedStyle(el);
  const clips = (cs) => cs.overflowX !== 'visible' || cs.overflowY !== 'visible';
  const scrolls = (cs) => /auto|scroll/.test(cs.overflowX + cs.overflowY);
  // a cut marked with an ellipsis: at the end of one line, or of the last
  // line a clamped box shows
  const cut = (el) => {
    const cs = style(el);
    return cs.textOverflow === 'ellipsis' && cs.overflowX !== 'visible';
  };
  const clamped = (el) => {
    const cs = style(el);
    return cs.webkitLineClamp !== 'none' && cs.overflowY !== 'visible';
  };
  const inter = (a, b) => {
    const l = Math.max(a.left, b.left);
    const t = Math.max(a.top, b.top);
    const r = Math.min(a.right, b.right);
    const bo = Math.min(a.bottom, b.bottom);
    return r > l && bo > t ? { left: l, top: t, right: r, bottom: bo, width: r - l, height: bo - t } : null;
  };
  const boxOf = (el) => {
    for (let e = el; e && e !== document.body; e = e.parentElement) {
      const d = style(e).display;
      if (d !== 'inline' && d !== 'contents') return e;
    }
    return document.body;
  };

  // ---- text
  const texts = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.data.trim()) continue;
    const el = n.parentElement;
    if (!el || el.closest('.sr, #announce, script, style, #diag') || !shown(el)) continue;
    if (/[\u202A-\u202E\u2066-\u2069\u200E\u200F\u001B\u0007]/.test(n.data)) say('a control character shown unmarked', el);
    const range = document.createRange();
    range.selectNodeContents(n);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0.5 && r.height > 0.5);
    if (!rects.length) continue;
    const fs = parseFloat(style(el).fontSize) || 15;
    const box = boxOf(el);
    const b = box.getBoundingClientRect();
    const slackY = Math.max(2, fs * 0.3);
    let seen = rects;
    for (const r of rects) {
      const outX = r.left < b.left - 1.5 || r.right > b.right + 1.5;
      const outY = r.top < b.top - slackY || r.bottom > b.bottom + slackY;
      if ((outX && !cut(box)) || (outY && !clamped(box))) say('text overflows its box', el);
    }
    // Up the tree: a box that clips without an ellipsis cuts the text off
    // unmarked; a scrolling one may hold more than it shows.
    for (let a = box; a && a !== document.documentElement; a = a.parentElement) {
      const cs = style(a);
      if (!clips(cs)) continue;
      const ar = a.getBoundingClientRect();
      if (scrolls(cs)) {
        seen = seen.map((r) => inter(r, ar)).filter(Boolean);
        break;
      }
      for (const r of seen) {
        const v = inter(r, ar);
        const outX = r.left < ar.left - 1.5 || r.right > ar.right + 1.5;
        const outY = r.top < ar.top - slackY || r.bottom > ar.bottom + slackY;
        if (v && ((outX && !cut(a) && !cut(box)) || (outY && !clamped(a) && !clamped(box)))) say('text cut off', el);
        if (!v && a.id !== 'stage' && a.id !== 'window' && !clamped(a) && !clamped(box)) say('text outside its box', el);
      }
      seen = seen.map((r) => inter(r, ar)).filter(Boolean);
    }
    // a control's words stay inside the control
    const ctl = el.closest('button, .btn, .chip, .tab, .tag');
    if (ctl && ctl !== box) {
      const cr = ctl.getBoundingClientRect();
      if (seen.some((r) => r.left < cr.left - 1.5 || r.right > cr.right + 1.5) && !cut(box)) say('text sticks out of its control', el);
    }
    if (seen.length) texts.push({ el, rects: seen, fs });
  }

  // ---- a text on another text
  for (let i = 0; i < texts.length; i++) {
    for (let j = i + 1; j < texts.length; j++) {
      const A = texts[i];
      const B = texts[j];
      if (A.el === B.el || A.el.contains(B.el) || B.el.contains(A.el)) continue;
      let hit = false;
      for (const ra of A.rects) {
        for (const rb of B.rects) {
          const v = inter(ra, rb);
          if (v && v.width > 1.5 && v.height > Math.min(A.fs, B.fs) * 0.3) hit = true;
        }
      }
      if (hit) say('texts overlap', A.el, B.el);
    }
  }

  // ---- a block on another block
  const blocks = [];
  const add = (sel) => {
    for (const el of document.querySelectorAll(sel)) if (shown(el) && !blocks.includes(el)) blocks.push(el);
  };
  const touring = document.body.classList.contains('touring') || document.body.classList.contains('whatsnew');
  if (!touring) {
    add('#stage > section.screen.on > *');
    add('#stage > section.screen.on > .column > *');
    add('#tags .tag, #held, #intruder, #notice, #testCard');
  }
  add('#welcome > * > *, #whatsnew > * > *, #locked > * > *, #overlay .dialog');
  for (let i = 0; i < blocks.length; i++) {
    for (let j = i + 1; j < blocks.length; j++) {
      const a = blocks[i];
      const b = blocks[j];
      if (a.contains(b) || b.contains(a)) continue;
      const v = inter(a.getBoundingClientRect(), b.getBoundingClientRect());
      if (v && v.width > 2 && v.height > 2) say('blocks overlap', a, b);
    }
  }

  // ---- a button's label stays on one line (a button may hold two labels
  // on two lines by design, but no one label wraps)
  for (const x of texts) {
    if (!x.el.closest('.btn') || x.rects.length < 2) continue;
    const ys = x.rects.map((r) => (r.top + r.bottom) / 2);
    if (Math.max(...ys) - Math.min(...ys) > x.fs * 0.6) say('button label wraps', x.el.closest('.btn'));
  }

  // ---- nothing from the data became markup
  for (const el of document.querySelectorAll('img, iframe, object, embed, frame, link:not([rel=stylesheet]), script')) {
    if (el.tagName === 'SCRIPT' && (el.src || el.type === 'importmap')) continue;
    say('an element made from markup', el);
  }
  for (const el of document.querySelectorAll('*')) {
    for (const at of el.getAttributeNames()) if (at.startsWith('on')) say(`an event-handler attribute ${at}`, el);
  }
  if (window.__pwned) problems.push('a handler from the data ran');
  return problems;
}
