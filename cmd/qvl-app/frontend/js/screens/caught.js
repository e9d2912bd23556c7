// Caught: what was caught, what QVL already did, whether real data was taken,
// and the answers to give. The sentence functions are shared with the full
// report so that both screens say the same thing about one alert.
import { h, fill, span, offset, dayTime, count, cap, baseName, bytes, now, date } from '../dom.js';
import { button, spinner, enter, words } from '../ui.js';
import { t, tx, has, svcT, svcN, language } from '../i18n.js';
import { list } from '../words.js';
import { tile, glyph } from '../icons.js';
import { iconOf } from './common-a.js';

const yes = (b) => (b ? 'yes' : 'no');
const ACCESS_VERB = { read: 'read', delete: 'delete', write: 'write' };
const OUTCOMES = ['killed', 'trusted', 'resumed', 'stopped', 'alerted', 'noted', 'answered', 'frozen', 'cut-off'];
const ANSWERS = {
  kill: { label: 'btn.kill', busy: 'btn.killBusy', sub: 'btn.recommended', cls: 'kill', icon: 'x' },
  resume: { label: 'btn.resume', busy: 'btn.resumeBusy' },
  trust: { label: 'btn.trust', busy: 'btn.trustBusy' },
  release: { label: 'btn.release', busy: 'btn.releaseBusy' },
};

const ready = (a) => !!a.report && !a.report.pending;
const firstBait = (a) => (Array.isArray(a.baits) && a.baits[0]) || null;
const namedBait = (label) => /\bbait\s*$/i.test(String(label || ''));

// The screen's one-word heading and its tone.
export function headWord(a) {
  const o = a.outcome;
  if (a.keptRunning && a.cutOff) return { key: 'head.cutOff', tone: 'ice' };
  if (a.frozenNow) return { key: 'head.frozen', tone: 'ice' };
  if (a.test) return { key: 'head.test', tone: 'ok' };
  if (a.notice) return { key: 'head.notice', tone: 'warn' };
  if (a.isolated) return { key: 'head.offline', tone: 'ice' };
  if (o === 'cut-off') return { key: 'head.cutOff', tone: 'ice' };
  if (o === 'killed') return { key: 'head.killed', tone: 'ink' };
  if (o === 'trusted') return { key: 'head.trusted', tone: 'ok' };
  if (o === 'resumed') return { key: 'head.resumed', tone: 'ink' };
  if (o === 'stopped') return { key: 'head.stopped', tone: 'ink' };
  if (o === 'noted') return { key: 'head.noted', tone: 'ok' };
  if (o === 'alerted') return { key: 'head.caught', tone: 'warn' };
  return { key: 'head.caught', tone: 'ink' };
}

// The first sentence's key and values; `name` may be a node.
export function didKey(a) {
  const b = firstBait(a);
  if (!b) return { key: 'did.none' };
  if (['swap', 'mine', 'elevate'].includes(b.access)) return { key: 'did.' + b.access, bait: svcT(b.label || '') };
  const verb = ACCESS_VERB[b.access] || 'touch';
  return { key: 'did.' + verb + (namedBait(b.label) ? 'Named' : ''), bait: svcT(b.label || '') };
}

export function didWhat(a, name) {
  if (!a.program) return a.title || '';
  const k = didKey(a);
  return tx(k.key, { name, bait: k.bait });
}

// The bait's moment on a timeline.
export function baitMoment(a, label) {
  const b = firstBait(a);
  const lab = label || b?.label || '';
  if (!lab) return t('moment.anyBait');
  const verb = ACCESS_VERB[b?.access] || 'read';
  return t('moment.' + verb + (namedBait(lab) ? 'Named' : ''), { bait: svcT(lab) });
}

export function eventLabel(a, ev) {
  switch (ev.kind) {
    case 'start':
      return t('event.start');
    case 'read':
      if (ev.who && ev.what && has('event.read.' + ev.what)) return t('event.read.' + ev.what, { who: ev.who });
      break;
    case 'send':
      if (ev.bytes) {
        return t('event.send', { amount: bytes(ev.bytes), host: ev.host || ev.detail || t('event.otherHosts') });
      }
      break;
    case 'bait':
      return baitMoment(a, ev.bait);
    case 'frozen':
      if (ev.what && has('event.' + ev.what)) return t('event.' + ev.what);
      break;
    default:
  }
  return svcT(ev.label || '');
}

export function sigWords(p) {
  if (!p) return '';
  if (p.signed && p.signer) return t('sig.by', { signer: p.signer });
  if (p.signed) return t('sig.signed');
  if (p.signature) return svcT(p.signature);
  return '';
}

export function signedBy(signer) {
  return t('caught.signedBy', { signer: String(signer || '').replace(/\.+$/, '') });
}

export function gist(report) {
  if (!report) return '';
  if (report.dataLeft === 'nothing') return t('gist.nothingLeft');
  if (report.dataLeft === 'cannot-tell') return t('gist.cannotTell');
  return t(['good', 'bad', 'warn'].includes(report.tone) ? 'gist.' + report.tone : 'gist.info');
}

// The second sentence, as a list of texts and nodes.
export function secondLine(a) {
  const out = [];
  const ice = (text) => h('span.ice', text);
  const lat = a.latencyMs > 0;
  if (a.keptRunning) {
    const inj = a.injectors || [];
    out.push(tx('caught.kept', {
      browser: a.browser || a.program?.name || '', cut: yes(a.cutOff), n: inj.length, injectors: list(inj),
    }));
    if ((a.injectorStarters || []).length) out.push(' ', tx('caught.keptStarters', { names: list(a.injectorStarters) }));
    if ((a.otherAccess || []).length) out.push(' ', tx('caught.otherAccess', { what: a.otherAccess.join('; ') }));
  } else if (a.onScreen) {
    const where = ['downloads', 'desktop', 'temp'].includes(a.startedWhere) ? a.startedWhere : 'other';
    out.push(tx('caught.onScreen', {
      starter: h('b', a.startedBy || ''), where, folder: a.startedWhere || '',
    }));
  } else if (a.frozenNow) {
    out.push(tx('caught.froze', {
      lat: yes(lat), latency: lat ? ice(span(a.latencyMs)) : '', cut: yes(a.cutOff), iso: yes(a.isolated),
    }));
  } else if (a.test) {
    out.push(tx('caught.test', { lat: yes(lat), latency: lat ? ice(span(a.latencyMs)) : '' }));
  } else {
    const did = (a.did || []).filter((d) => d && d.ok && d.words).map((d) => svcT(d.words));
    if (did.length) out.push(t('caught.abaDid', { what: did.join(t('caught.didJoin')) }));
    else if (a.outcome === 'noted') out.push(t('caught.noted'));
    else if (a.outcome === 'alerted') out.push(t(a.notice ? 'caught.notice' : 'caught.alerted'));
    if (a.status === 'resolved' && a.note && !['killed', 'test'].includes(String(a.note).toLowerCase())) {
      out.push(out.length ? ' ' : '', t('caught.note', { note: cap(svcT(a.note)) }));
    }
  }
  if (!a.frozenNow) out.push(' ', t('caught.when', { when: dayTime(a.time) }));
  return out;
}

// The program's icon word, after the alert's kind and outcome.
export function alertIconWord(a) {
  if (a.test) return 'test';
  if (a.outcome === 'trusted') return 'trusted';
  if (a.outcome === 'noted') return 'quiet';
  if (a.category === 'miner' || a.category === 'clipper') return a.category;
  return a.program ? 'stealer' : 'system';
}

export function payloadLine(pl) {
  if (!pl) return '';
  if (pl.kind === 'code') return t('caught.payloadCode');
  const name = pl.kind === 'url' ? pl.path || '' : baseName(pl.path || '');
  const told = pl.kind === 'file' || pl.kind === 'url';
  const first = t(told ? 'caught.payloadOpen' : 'caught.payloadRan', { name });
  if (pl.note) return first + ' ' + svcT(pl.note);
  const sig = sigWords(pl);
  return sig ? first + ' ' + t('caught.payloadSig', { sig }) : first;
}

// The verdict box's state: null when it is hidden.
export function verdict(a, english = language() === 'en') {
  const r = a.report;
  if (r && r.pending) return { tone: 'wait', spin: true, bold: t('caught.looking'), line: t('caught.lookingSub') };
  if (r) {
    const icon = r.tone === 'good' ? 'check' : r.tone === 'bad' ? 'warn' : 'ask';
    if (english) {
      const sum = Array.isArray(r.summary) ? r.summary : r.summary ? [r.summary] : [];
      const lastLine = sum.length ? sum[sum.length - 1] : '';
      const head = r.headline || '';
      return { tone: r.tone || 'info', icon, bold: head, line: lastLine && (head + lastLine).length < 210 ? lastLine : '' };
    }
    return { tone: r.tone || 'info', icon, bold: gist(r), line: svcN(r.headline || ''), lineEn: true };
  }
  if (a.test) return { tone: 'good', icon: 'check', bold: t('caught.testOk'), line: t('caught.testOkSub') };
  if (a.summary) {
    const s = String(a.summary);
    return {
      tone: a.notice ? 'warn' : 'info', icon: 'ask',
      bold: t(a.notice ? 'caught.whatItMeans' : 'caught.why'), line: /[.!?]$/.test(s) ? s : s + '.',
    };
  }
  return null;
}

// The moment strip along the screen's foot, as data; null when empty.
export function stripModel(a) {
  const tl = ready(a) && Array.isArray(a.report.timeline) ? a.report.timeline : [];
  let bait = tl.find((e) => e.kind === 'bait');
  if (!bait && firstBait(a)) bait = { kind: 'bait', offsetMs: 0, made: true };
  let freeze = tl.find((e) => e.kind === 'frozen');
  if (!freeze && (a.frozenNow || (a.did || []).some((d) => d && d.action === 'freeze' && d.ok))) {
    const known = a.latencyMs > 0;
    freeze = {
      kind: 'frozen', made: true, offsetMs: known ? a.latencyMs : 0, noTime: !known,
      what: a.keptRunning ? (a.cutOff ? 'keptCut' : 'kept') : 'frozen',
    };
  }
  const start = tl.find((e) => e.kind === 'start');
  const acts = tl.filter((e) => e.kind === 'read' || e.kind === 'send');
  const picked = [...acts.filter((e) => e.bad), ...acts.filter((e) => !e.bad)].slice(0, 2)
    .sort((x, y) => (x.offsetMs || 0) - (y.offsetMs || 0));
  const before = bait ? [...picked, bait] : picked;
  if (!before.length && !freeze) return null;
  const split = freeze ? 68 : 100;
  const gap = before.length ? Math.min(23, (split - 8) / before.length) : 0;
  // Each moment keeps to its own share of the strip, so that a long one (in
  // a wordy language) wraps or is cut before it reaches the next.
  const moments = before.map((e, i) => ({ ev: e, left: 6 + i * gap, width: gap - 1.5 }));
  let free = null;
  if (start && freeze && !freeze.noTime) free = { key: 'strip.ranFree', ms: (freeze.offsetMs || 0) - (start.offsetMs || 0) };
  else if (a.latencyMs > 0) free = { key: 'strip.stoppedAfter', ms: a.latencyMs };
  let after = [];
  if (freeze) {
    if (a.frozenNow) {
      after = ['strip.held'];
      if (a.cutOff) after.push('strip.cut');
      if (a.isolated) after.push('strip.offline');
    } else {
      after = [a.outcome === 'killed' ? 'strip.thenKilled' : a.outcome === 'trusted' ? 'strip.thenTrusted'
        : a.outcome === 'resumed' ? 'strip.thenOnce' : a.test ? 'strip.thenTest' : 'strip.noLonger'];
    }
  }
  return { moments, freeze, split, freezeWidth: Math.min(22, 98 - split), free, after, more: acts.length - picked.length };
}

// The fine print under the answers; '' when "trust" is not offered.
export function finePrint(a) {
  const b = a.buttons || [];
  if (!b.includes('trust')) return '';
  const resume = b.includes('resume');
  if (a.trustForGood) return resume ? 'caught.fineForGood' : 'caught.fineTrustForGood';
  return resume ? 'caught.fineOnce' : 'caught.fineTrustOnce';
}

export function createCaught(app) {
  const el = document.getElementById('caught') || h('section#caught.screen', { 'aria-label': t('screen.caught') });
  let alert = null;
  let drawn = '';
  let working = false;
  let result = null; // { id, nodes }
  let heldTimer = 0;

  function heldBadge() {
    const held = document.getElementById('held');
    if (!held) return;
    const on = !!(alert && alert.frozenNow && date(alert.frozenSince));
    held.hidden = !on;
    held.classList.toggle('on', on);
    const tEl = document.getElementById('heldT');
    if (on && tEl) tEl.textContent = count(now() - date(alert.frozenSince));
  }

  function tickHeld() {
    if (heldTimer) return;
    heldTimer = setInterval(() => {
      if (document.body?.dataset?.screen !== 'caught' || !alert?.frozenNow) {
        clearInterval(heldTimer);
        heldTimer = 0;
        if (document.body?.dataset?.screen !== 'caught') {
          const held = document.getElementById('held');
          if (held) {
            held.hidden = true;
            held.classList.remove('on');
          }
        }
        return;
      }
      heldBadge();
    }, 500);
  }

  async function answerIt(kind) {
    if (working || !alert) return;
    working = true;
    const a = alert;
    const spec = ANSWERS[kind];
    const line = el.querySelector('.caught-result');
    if (line) fill(line, spinner(), ' ', t(spec.busy));
    let r;
    try {
      r = await app.answer(a, kind);
    } catch (e) {
      r = { ok: false, message: String(e?.message || e) };
    }
    r = r || { ok: false, message: '' };
    result = {
      id: a.id,
      nodes: [glyph(r.ok ? 'check' : 'warn'), ' ', words(r, t('btn.done.' + kind), t('ui.didntWork'))],
      ok: !!r.ok,
    };
    working = false;
    drawn = '';
    const fresh = typeof app.currentAlert === 'function' ? app.currentAlert() : app.currentAlert;
    draw(fresh && fresh.id === a.id ? fresh : a);
  }

  function draw(a) {
    alert = a;
    if (result && result.id !== a.id) result = null;
    const hw = headWord(a);
    const headText = t(hw.key);
    el.setAttribute('aria-label', t(a.notice ? 'screen.notice' : 'screen.caught'));
    const head = h('h1.caught-head', { class: headText.length > 9 ? 'long' : '', tabindex: '-1', data: { tone: hw.tone } }, headText);
    const name = a.program ? h('b.prog-name', a.program.name || '') : '';
    const lines = h('div.caught-lines', h('p.first', didWhat(a, name)), h('p.second', secondLine(a)));

    let card = null;
    if (a.program) {
      const p = a.program;
      const ic = iconOf(alertIconWord(a));
      const bits = [p.signed && p.signer ? signedBy(p.signer) : t(p.signed ? 'caught.signed' : 'caught.unsigned')];
      if (p.folder) bits.push(t('caught.ranFrom', { folder: svcT(p.folder) }));
      if (p.payload) bits.push(payloadLine(p.payload));
      card = h('div.prog-card', tile(ic.name, ic.color, undefined, { live: true }),
        h('div', h('b.prog-name', p.name || ''), h('p.prog-line', bits.join(' '))));
    }

    const v = verdict(a);
    const vbox = v ? h('div.verdict', { data: { tone: v.tone } },
      v.spin ? spinner() : glyph(v.icon),
      h('div', h('b', v.bold), v.line ? h('p', v.lineEn ? { lang: 'en' } : null, v.line) : null)) : null;

    const btns = (a.buttons || []).filter((b) => ANSWERS[b]);
    const row = btns.length ? h('div.answers', btns.map((b) => {
      const s = ANSWERS[b];
      return button(t(s.label), { cls: s.cls, icon: s.icon, sub: s.sub ? t(s.sub) : undefined, onClick: () => answerIt(b) });
    })) : null;
    const resultLine = h('p.caught-result', { role: 'status' }, result ? result.nodes : null);
    const fk = finePrint(a);
    const fine = fk ? h('p.fine', t(fk)) : null;

    const links = h('div.caught-links');
    if (!btns.length) {
      links.append(h('span.chip', { data: { outcome: a.outcome || '' } },
        t('outcome.' + (OUTCOMES.includes(a.outcome) ? a.outcome : 'answered'))));
    }
    links.append(h('button.linkbtn', { type: 'button', on: { click: () => app.go('report', { id: a.id }) } }, t('caught.seeReport')));
    if (a.undo?.supported && a.undo.ransomware && !a.undo.restored) {
      links.append(h('button.linkbtn.warn', { type: 'button', on: { click: () => app.go('report', { id: a.id }) } }, t('ud.titleRansom')));
    }
    if (!btns.length) {
      links.append(h('button.linkbtn', { type: 'button', on: { click: () => app.go('home') } }, t('caught.backHome')));
    }

    const strip = drawStrip(a);
    const parts = [[head, 0.15], [lines, 0.28], [card, 0.4], [vbox, 0.52], [row, 0.66], [fine, 0.72], [links, 0.78], [strip, 0.8]];
    for (const [p, d] of parts) if (p) enter(p, 'up', d);
    fill(el, h('div.blk.caught-body', { vars: { '--x': '48px', '--y': '36px', '--w': '700px' } }, head, lines, card, vbox, row, resultLine, fine, links), strip);
    heldBadge();
    if (a.frozenNow) tickHeld();
  }

  function drawStrip(a) {
    const m = stripModel(a);
    if (!m) return null;
    const mark = (e, left, width, cls) => h('div.moment', { class: cls + (e.bad ? ' bad' : ''), style: { left: left + '%', maxWidth: width + '%' } },
      h('span.off', e.noTime ? '' : offset(e.offsetMs || 0)), h('span.mark'), h('span.words', eventLabel(a, e)));
    return h('div.blk.strip', { data: { frozen: m.freeze ? 'yes' : 'no' }, vars: { '--x': '48px', '--r': '28px', '--b': '24px', '--h': '120px' } },
      h('div.strip-free', { style: { width: m.split + '%' } },
        m.free ? h('span.strip-over', t(m.free.key, { span: span(m.free.ms) })) : null),
      m.freeze ? h('div.strip-frozen', { style: { left: m.split + '%' } },
        h('span.strip-over', m.after.map((k) => t(k)).join(' · '))) : null,
      m.moments.map((x) => mark(x.ev, x.left, x.width, x.ev.kind)),
      m.freeze ? mark(m.freeze, m.split, m.freezeWidth, 'frozen') : null,
      m.more > 0 ? h('span.strip-more', t('strip.more', { n: m.more })) : null);
  }

  function update(a, force = false) {
    if (!a || working) return;
    const text = JSON.stringify(a);
    if (!force && text === drawn) return;
    drawn = text;
    draw(a);
  }

  function reset() {
    drawn = '';
  }

  return {
    el, update, reset,
    get alert() {
      return alert;
    },
  };
}
