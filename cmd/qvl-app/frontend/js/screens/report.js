// Full report: the whole story of one alert. Where QVL does not know
// something the panel says so or is left out; nothing is guessed. The
// autopsy writes English: other languages look its sentences up and show
// the rest as English, under the page's own headings.
import { h, s, fill, span, offset, clock, dayTime, cap, baseName, bytes, date, clamp } from '../dom.js';
import { button, spinner, enter, words, said, toast, dialog, copyButton, confirmDialog, tick } from '../ui.js';
import { t, svcT, svcN, language } from '../i18n.js';
import { tile, glyph } from '../icons.js';
import { didWhat, eventLabel, gist, signedBy, sigWords } from './caught.js';
import { createUndoPanel } from './undo.js';
import { reducedMotion, col } from './common-a.js';

const ready = (a) => !!a.report && !a.report.pending;
const english = () => language() === 'en';
const arr = (x) => (Array.isArray(x) ? x : []);

// What each tag of a packed file's entry says, its badge's colour and its icon.
const ENTRY_TAGS = {
  'real-copy': { key: 'files.real', tone: 'red', icon: 'warn' },
  bait: { key: 'files.bait', tone: '', icon: 'hook' },
  'named-like': { key: 'files.namedLike', tone: 'amber', icon: 'doc' },
};

// The timeline's moments: at most 5 beside a freeze, 6 without; when there
// are more, the start, the bait and the bad ones are kept first.
export function pickMoments(timeline) {
  const tl = arr(timeline);
  const freeze = tl.find((e) => e.kind === 'frozen') || null;
  const others = tl.filter((e) => e !== freeze);
  const max = freeze ? 5 : 6;
  if (others.length <= max) return { moments: others, freeze, dropped: 0 };
  const keep = new Set();
  for (const e of others) if (keep.size < max && (e.kind === 'start' || e.kind === 'bait' || e.bad)) keep.add(e);
  for (const e of others) if (keep.size < max) keep.add(e);
  return { moments: others.filter((e) => keep.has(e)), freeze, dropped: others.length - max };
}

// A step as a bold title and a line.
export function splitStep(text) {
  const str = String(text || '');
  let title = '';
  let line = '';
  const c = str.indexOf(': ');
  const then = str.indexOf(', then ');
  if (c >= 0 && c < 64) {
    title = str.slice(0, c);
    line = str.slice(c + 2);
  } else if (then >= 0 && then < 64) {
    title = str.slice(0, then);
    line = 'Then ' + str.slice(then + 7);
  } else if (str.length > 64) line = str;
  else title = str;
  if (line && !/^[a-z]+:\/\//.test(line)) line = cap(line);
  return { title, line };
}

// The icon beside a step, from its English text.
export function stepIcon(text) {
  const x = String(text || '').toLowerCase();
  if (x.includes('chrome')) return { name: 'chrome' };
  if (x.includes('discord')) return { name: 'discord' };
  if (x.includes('telegram')) return { name: 'telegram' };
  if (/crypto|wallet|seed/.test(x)) return { name: 'wallet' };
  if (/password|sign out|log out|2fa/.test(x)) return { name: 'key' };
  if (/offline|internet/.test(x)) return { name: 'netoff', color: 'red' };
  if (/scan|defender|reset/.test(x)) return { name: 'shield' };
  return null;
}

// The to-do list's steps: the service's ticked steps, else the report's
// steps, else the checklist.
export function todoModel(a) {
  const todo = a.todo;
  if (todo && arr(todo.steps).length) {
    return { steps: todo.steps, ticks: true, urgent: !!todo.urgent, done: todo.steps.filter((x) => x.done).length };
  }
  if (ready(a) && arr(a.report.steps).length) {
    return { steps: a.report.steps.map((text) => ({ text })), ticks: false, urgent: !!a.report.stepsUrgent };
  }
  if (arr(a.checklist).length) {
    return { steps: a.checklist.map((text) => ({ text })), ticks: false, urgent: a.tier === 'critical' };
  }
  return null;
}

const ADDR_RANK = { 'discord-webhook': 0, 'telegram-bot': 1, connection: 2 };
const ADDR_LOOK = {
  'discord-webhook': { icon: 'discord', title: 'addr.discord', line: 'addr.thiefReads', color: 'red' },
  'telegram-bot': { icon: 'telegram', title: 'addr.telegram', line: 'addr.thiefReads', color: 'red' },
  url: { icon: 'globe', title: 'addr.url', color: 'amber' },
  connection: { icon: 'up', title: 'addr.connection', color: 'amber' },
};
const WHERE = { memory: 'where.memory', file: 'where.file', 'memory+file': 'where.both', connection: 'where.connection' };
const GONE = ['deleted', 'already-gone'];

export function orderAddresses(list) {
  return arr(list).map((x, i) => [x, i])
    .sort((p, q) => (ADDR_RANK[p[0].kind] ?? 3) - (ADDR_RANK[q[0].kind] ?? 3) || p[1] - q[1]).map((p) => p[0]);
}

// "Where it was sending": its rows and title, or null without rows.
export function sendingModel(a) {
  const r = ready(a) ? a.report : a.report || {};
  const rows = [];
  const mining = !!(a.mine && (a.mine.pool || a.mine.wallet));
  if (a.mine?.pool) rows.push({ icon: 'pick', color: 'red', title: t('send.pool'), hint: t('send.poolHint'), value: a.mine.pool });
  if (a.mine?.wallet) {
    rows.push({ icon: 'wallet', color: 'red', title: t('send.mineWallet', { agent: a.mine.agent || '' }), value: a.mine.wallet });
  }
  const wallet = a.clipper?.wallet || r.attackerWallet;
  if (wallet) {
    const note = a.clipper?.note || r.walletNote;
    const n = note ? cap(svcT(note)) : '';
    rows.push({
      icon: 'wallet', color: 'red', title: t('send.attacker'), value: wallet,
      line: n ? (/[.!?]$/.test(n) ? n : n + '.') : t('send.swappedIn'),
    });
  }
  for (const ad of orderAddresses(r.addresses)) {
    const look = ADDR_LOOK[ad.kind] || { icon: 'globe', color: 'amber' };
    const title = look.title ? t(look.title) : svcT(ad.label || ad.kind || '');
    const gone = GONE.includes(ad.takedown?.state);
    rows.push({
      addr: ad, kind: ad.kind, icon: look.icon, color: look.color, value: ad.value || '', gone,
      title: gone ? t('send.shutDown', { what: title }) : title,
      line: look.line ? t(look.line) : ad.shareable ? '' : t('send.yourOwn'),
      hint: WHERE[ad.where] ? t(WHERE[ad.where]) : '',
    });
  }
  if (!rows.length) return null;
  const sure = mining || !!wallet || rows[0].kind !== 'url';
  return {
    rows,
    title: mining ? t('send.mining') : sure ? t('send.sending') : t('send.found'),
    hint: sure ? rows[0].hint || '' : t('send.leads'),
    more: Math.max(0, rows.length - 4),
  };
}

// The takedown button of an address: null when there is none.
export function takedownButton(ad, big, nowMs = Date.now()) {
  if (!ad || ad.action !== 'shutdown') return null;
  const td = ad.takedown;
  if (td && GONE.includes(td.state)) return null;
  const retry = td?.retryAt ? Date.parse(td.retryAt) : NaN;
  return {
    key: td ? 'td.again' : big ? 'td.shutBig' : 'td.shut',
    disabled: td?.state === 'rate-limited' && retry > nowMs,
  };
}

// A ribbon's width in px: log10 of the bytes × 4.4 (6 … 24) for a send after
// it had the user's data, 5 for one before.
export function ribbonWidth(send) {
  if (!send.after) return 5;
  return clamp(Math.log10(Math.max(10, send.bytes || 0)) * 4.4, 6, 24);
}

export function sortSends(sends) {
  return arr(sends).slice().sort((p, q) => (q.after ? 1 : 0) - (p.after ? 1 : 0) || (q.bytes || 0) - (p.bytes || 0));
}

// The whole report as text for the clipboard.
export function reportText(sections) {
  return arr(sections).map((x) => String(x.title || '').toUpperCase() + '\n' + arr(x.lines).join('\n')).join('\n\n');
}

function panel(cls, title, hint, ...body) {
  return h('section.panel.rp', { class: cls }, h('div.panel-head', h('h2', title), hint ? h('span.hint', hint) : null), ...body);
}

const enTag = (text) => (english() ? text : svcN(text));

export function createReport(app) {
  const el = document.getElementById('report') || h('section#report.screen', { 'aria-label': t('screen.report') });
  // the report scrolls inside its column; the section stays put
  const column = h('div.column.report-body');
  let alert = null;
  let drawn = '';
  let firstOf = '';
  let flows = [];
  let frameHooked = false;
  const undo = createUndoPanel(app, { redraw: () => alert && update(alert, true) });

  column.addEventListener('scroll', () => {
    if (typeof app.setScroll === 'function') app.setScroll(column.scrollTop);
    revealVisible();
  });

  function revealVisible() {
    const limit = (column.getBoundingClientRect?.().bottom ?? 0) - 60;
    for (const p of el.querySelectorAll('.rp.fade')) {
      if ((p.getBoundingClientRect?.().top ?? 0) < limit) p.classList.remove('fade');
    }
  }

  function revealAll() {
    for (const p of el.querySelectorAll('.rp.fade')) p.classList.remove('fade');
  }

  async function act(kind, arg = '') {
    return app.bridge.act(kind, alert.id, arg);
  }

  // ---- head and tools
  function head(a) {
    const r = a.report;
    const tone = r ? (r.pending ? 'wait' : r.tone || 'info') : 'info';
    const titleText = a.program ? t('report.title', { name: a.program.name || '' }) : a.title || '';
    const under = [];
    if (r && r.pending) under.push(h('p.pending', spinner(), t('report.pending')));
    else if (r) {
      under.push(english() ? h('p.headline', r.headline || '')
        : h('p.headline', h('b', gist(r)), ' ', svcN(r.headline || '')));
      if (arr(r.steps).length) under.push(h('p.steps-now', t(r.stepsUrgent ? 'report.stepsNow' : 'report.stepsSafe', { n: r.steps.length })));
    } else {
      under.push(h('p', a.program ? didWhat(a, h('b', a.program.name || '')) : a.summary || ''), h('p.muted', t('report.noLook')));
    }
    const tools = h('div.tools',
      button(t('tools.save'), { icon: 'save', cls: 'sm', onClick: saveIoc }),
      button(t('tools.raw'), { icon: 'code', cls: 'sm', title: t('tools.rawTitle'), onClick: copyRaw }),
      a.frozenNow && a.program ? button(t('tools.again'), { icon: 'refresh', cls: 'sm', title: t('tools.againTitle'), onClick: lookAgain }) : null);
    const back = h('button.linkbtn.back', { type: 'button', on: { click: () => app.go('caught', { id: a.id }) } },
      glyph('back'), t(a.notice ? 'report.backNotice' : 'report.back'));
    const hd = h('header.rp-head', { data: { tone } }, back,
      h('h1', { class: titleText.length > 30 ? 'long' : '', tabindex: '-1' }, titleText), under, tools);
    enter(hd, 'up', 0.1);
    return hd;
  }

  async function saveIoc() {
    const r = await act('export-ioc');
    if (!r.ok) {
      toast(words(r, '', t('ioc.cantSave')), 'bad');
      return;
    }
    const d = r.details || {};
    const json = JSON.stringify(d.ioc ?? {}, null, 2);
    dialog(t('ioc.title'), [
      h('p', t('ioc.note')),
      h('p', h('b', t('ioc.where')), ' ', h('code', d.path || ''), ' ', copyButton(app.bridge, () => d.path || '', t('ioc.copyPath'))),
      h('p', t('ioc.inIt')), h('pre.mono', json), copyButton(app.bridge, () => json, t('ioc.copyIt')),
    ], { wide: true });
  }

  async function copyRaw() {
    const r = await act('alert-json');
    if (!r.ok) {
      said(r, '', t('ui.didntWork'));
      return;
    }
    const ok = await app.bridge.copy(JSON.stringify(r.details ?? {}, null, 2));
    if (ok) toast(t('tools.rawCopied'));
    else toast(t('ui.copyFailed'), 'bad');
  }

  async function lookAgain() {
    toast(t('tools.againBusy'), 'info');
    const r = await act('autopsy-now');
    said(r, t('tools.againDone'), t('tools.againFailed'));
    await app.refreshAlert(alert.id);
  }

  // ---- timeline
  function timeline(a) {
    const r = a.report;
    const { moments, freeze, dropped } = pickMoments(r.timeline);
    const tl = arr(r.timeline);
    if (!moments.length && !freeze) return null;
    const first = tl[0];
    const endEv = freeze || tl[tl.length - 1];
    const dur = (endEv?.offsetMs || 0) - (first?.offsetMs || 0);
    const title = dur >= 1000 && moments.length > 1 ? t('tl.mattered', { dur: span(dur, true) }) : t('tl.whatHappened');
    const split = freeze ? 76 : 100;
    const share = moments.length ? (split - 2) / moments.length : 0;
    const iconFor = (e) => {
      if (e.kind === 'start') return ['virus', 'red'];
      if (e.kind === 'bait') return ['hook', 'amber'];
      const c = e.bad ? 'red' : 'amber';
      if (e.kind === 'send') return ['up', c];
      if (e.kind === 'read') {
        const l = String(e.label || '').toLowerCase();
        return [l.includes('cookie') ? 'cookie' : /password|login|key/.test(l) ? 'key' : l.includes('wallet') ? 'wallet' : 'doc', c];
      }
      return ['doc', c];
    };
    const items = moments.map((e, i) => {
      const [ic, c] = iconFor(e);
      return h('div.tl-moment', { class: e.bad ? 'bad' : '', style: { left: 2 + i * share + '%', width: `calc(${share}% - 14px)` } },
        tile(ic, col(c), 'sm'), h('span.tl-time', e.kind === 'start' && date(e.at) ? clock(e.at, true) : offset(e.offsetMs || 0)),
        h('b.tl-words', eventLabel(a, e)), e.detail ? h('span.tl-detail', e.detail) : null);
    });
    let fz = null;
    if (freeze) {
      const since = a.frozenNow ? (a.cutOff && a.keptRunning ? 'tl.internetCut' : 'tl.stillHeld')
        : a.outcome === 'killed' ? 'tl.killedSince' : 'tl.letGoSince';
      // The freeze keeps to the rest of the track: a long text wraps or is
      // cut inside it, never runs over the panel beside it.
      fz = h('div.tl-freeze', { style: { left: split + 2 + '%', width: `calc(${98 - split - 2}% - 14px)` } }, tile('snow', col('ice'), 'sm'),
        h('span.tl-time', offset(freeze.offsetMs || 0)), h('b.tl-words', eventLabel(a, freeze)), h('span.tl-detail', t(since)));
    }
    return panel('rp-timeline', title, dayTime(r.baitAt || a.time), h('div.tl-track', items, fz),
      dropped ? h('p.muted', t('tl.dropped', { n: dropped })) : null);
  }

  // ---- to-do
  function todoPanel(a) {
    const m = todoModel(a);
    if (!m) return null;
    const canKill = arr(a.buttons).includes('kill');
    const ol = h('ol.todo');
    m.steps.forEach((step, i) => {
      const text = svcT(step.text || '');
      const { title, line } = splitStep(text);
      const ic = stepIcon(step.text);
      let lead;
      if (m.ticks && step.id) {
        const box = tick(!!step.done, t('todo.tick', { step: text }), async (on) => {
          const r = await act(on ? 'step-done' : 'step-undo', step.id);
          if (!r.ok) {
            box.set(!on);
            toast(words(r, '', t('todo.cantSave')), 'bad');
            return;
          }
          await app.refreshAlert(a.id);
        });
        lead = h('span.todo-n', box.el || box, String(i + 1));
      } else lead = h('span.todo-n', String(i + 1));
      let extra = null;
      if (canKill && /^kill /i.test(step.text || '')) {
        extra = button(t('btn.kill'), {
          cls: 'kill sm', icon: 'x',
          onClick: async () => said(await app.answer(a, 'kill'), t('btn.done.kill'), t('ui.didntWork')),
        });
      }
      ol.append(h('li', { class: step.done ? 'done' : '' }, lead,
        ic ? tile(ic.name, col(ic.color || 'ink'), 'sm') : null,
        h('div', title ? h('b', title) : null, line ? h('p', line) : null), extra));
    });
    return panel('rp-todo', t(m.urgent ? 'todo.now' : 'todo.safe'),
      m.ticks ? t('todo.done', { n: m.done, total: m.steps.length }) : '', ol);
  }

  // ---- where it was sending
  function sendingPanel(a) {
    const m = sendingModel(a);
    if (!m) return null;
    const rows = m.rows.slice(0, 4).map((row, i) => {
      const big = i === 0;
      const tb = takedownButton(row.addr, big);
      let tdBtn = null;
      if (tb) {
        tdBtn = button(t(tb.key), { cls: big ? 'kill' : 'kill sm', title: tb.disabled ? t('td.wait') : undefined, onClick: () => shutDown(row.addr) });
        tdBtn.disabled = tb.disabled;
      } else if (row.addr?.action === 'report') {
        tdBtn = button(t(big ? 'bot.reportBig' : 'bot.report'), { cls: big ? '' : 'sm', onClick: () => reportBot(row.addr) });
      }
      const well = h('code.well', { class: row.gone ? 'struck' : '' }, row.value);
      const copy = row.value ? copyButton(app.bridge, () => row.value) : null;
      if (!big) return h('div.send-row', h('b', row.title), well, tdBtn, copy);
      const td = row.addr?.takedown;
      return h('div.send-big', tile(row.icon, col(row.gone ? 'dim' : row.color), undefined, { live: !row.gone }),
        h('div', h('b', row.title), row.line ? h('p', row.line) : null, h('div.well-row', well, copy, tdBtn),
          td ? takedownState(td) : null,
          row.addr?.action === 'shutdown' && !row.gone ? h('p.muted', t('send.whyShut')) : null,
          row.addr?.action === 'report' ? h('p.muted', t('send.whyReport')) : null));
    });
    return panel('rp-sending', m.title, m.hint, rows, m.more ? h('p.muted', t('send.moreAtEnd', { n: m.more })) : null);
  }

  function takedownState(td) {
    const st = td.state;
    const look = st === 'deleted' ? ['check', 'good', 'td.deleted'] : st === 'already-gone' ? ['check', 'good', 'td.gone']
      : st === 'rate-limited' ? ['clock', 'warn', 'td.wait'] : ['warn', 'bad', 'td.failed'];
    return h('p.td-state', { data: { tone: look[1] } }, glyph(look[0]), t(look[2]),
      st === 'rate-limited' && date(td.retryAt) ? [' ', t('td.tryAfter', { time: clock(td.retryAt) })] : null,
      td.words ? [' ', svcN(td.words)] : null, date(td.time) ? [' · ', dayTime(td.time)] : null);
  }

  async function shutDown(ad) {
    const yes = await confirmDialog(t('td.ask'), [t('td.ask1'), t('td.ask2')], { yes: t('td.yes'), danger: true, icon: 'discord' });
    if (!yes) return;
    const r = await act('webhook-delete', String(ad.n));
    said(r, t('td.deletedToast'), t('td.failedToast'));
    await app.refreshAlert(alert.id);
  }

  async function reportBot(ad) {
    const r = await act('bot-report', String(ad.n));
    const rep = r.details?.report;
    if (!r.ok || !rep || !rep.body) {
      toast(words(r.ok ? { ok: false, message: '' } : r, '', t('bot.cantWrite')), 'bad');
      return;
    }
    dialog(t('bot.title'), [
      h('p', t('bot.note')),
      h('p', h('b', t('bot.to')), ' ', h('code', rep.to || ''), ' ', copyButton(app.bridge, () => rep.to || '')),
      h('p', h('b', t('bot.subject')), ' ', h('span', { lang: 'en' }, rep.subject || ''), ' ', copyButton(app.bridge, () => rep.subject || '')),
      h('pre.mono', { lang: 'en' }, rep.body), copyButton(app.bridge, () => rep.body, t('ioc.copyIt')),
      arr(rep.notes).map((n) => h('p.muted', svcN(n))), h('p.fine', t('bot.noKey')),
    ], { wide: true });
  }

  // ---- what left
  function flowPanel(a) {
    const r = a.report;
    const sends = sortSends(r.sends);
    if (!r.dataLeft && !sends.length) return null;
    const shown = sends.slice(0, 3);
    const top = [];
    if (r.dataLeft === 'nothing') {
      top.push(h('p.good', glyph('check'), t('gist.nothingLeft')));
      if (sends.length) top.push(h('p.muted', t('flow.earlier')));
    } else if (r.dataLeft === 'cannot-tell') {
      top.push(h('p.warn', glyph('warn'), t('gist.cannotTell')), h('ul', arr(r.dataLeftWhy).map((w) => h('li', enTag(w)))));
    }
    let diagram = null;
    if (shown.length) {
      const legend = h('div.legend', shown.some((x) => x.after) ? h('span.red', t('flow.gotOut')) : null,
        shown.some((x) => !x.after) ? h('span.amber', t('flow.before')) : null);
      const p = a.program;
      const prog = h('div.flow-prog', tile(a.category === 'miner' ? 'pick' : a.category === 'clipper' ? 'clipboard' : 'virus', col('red')),
        h('div.flow-who', h('b', { title: p?.name || null }, p?.name || t('flow.theProgram')),
          h('span', t(p?.signed ? 'flow.signed' : 'flow.unsigned'))));
      const cards = shown.map((x) => {
        const where = x.host || x.to || '';
        const when = x.after
          ? t(x.offsetMs <= 0 ? 'flow.beforeBait' : 'flow.afterBait', { span: span(Math.abs(x.offsetMs || 0)), lan: x.lan ? 'yes' : 'no' })
          : t('flow.beforeAnything', { lan: x.lan ? 'yes' : 'no' });
        return h('div.flow-card', { class: x.after ? 'after' : 'before' },
          h('b', { title: where || null }, where),
          h('span', x.after ? t('flow.amountOut', { amount: bytes(x.bytesAfter || x.bytes || 0) }) : t('flow.amountWent', { amount: bytes(x.bytes || 0) })),
          h('span.muted', { title: when || null }, when));
      });
      const svg = s('svg', { class: 'flow-ribbons', 'aria-hidden': 'true' });
      diagram = h('div.flow', prog, h('div.flow-mid', svg), h('div.flow-cards', cards));
      flows = [{ svg, sends: shown }];
      top.push(legend, diagram);
    }
    return panel('rp-flow', t('flow.title'), '', top, sends.length > 3 ? h('p.muted', t('flow.moreDest', { n: sends.length - 3 })) : null);
  }

  function measureFlows() {
    for (const f of flows) {
      const W = f.svg.clientWidth || 300;
      const H = f.svg.clientHeight || Math.max(120, f.sends.length * 92);
      const paths = ribbonPaths(f.sends, W, H);
      f.paths = paths;
      fill(f.svg, paths.map((p) => s('path', { d: p.d, 'stroke-width': p.w, class: p.after ? 'rib after' : 'rib before' })),
        paths.flatMap((p) => p.dots.map((d) => { d.el = s('circle', { r: d.r, class: 'dot' }); return d.el; })));
      f.svg.setAttribute('viewBox', `0 0 ${W} ${H}`);
    }
    if (!frameHooked && typeof app.onFrame === 'function') {
      frameHooked = true;
      app.onFrame((time) => moveDots(time));
    }
  }

  function moveDots(time) {
    if (reducedMotion() || document.body?.dataset?.screen !== 'report') return;
    for (const f of flows) {
      for (const p of f.paths || []) {
        for (const d of p.dots) {
          const u = (d.start + d.speed * time) % 1;
          const pt = bez(p.pts, u);
          d.el.setAttribute('cx', pt[0].toFixed(1));
          d.el.setAttribute('cy', (pt[1] + d.across).toFixed(1));
          d.el.setAttribute('opacity', (0.1 + 0.9 * Math.sin(Math.PI * u)).toFixed(2));
        }
      }
    }
  }

  // ---- packed files
  // One row per entry, in the columns the rows share: its icon, its name on
  // one line (an archive's entry is named by the program that packed it, at
  // any length: the tooltip keeps the whole name), its size and its tag. The
  // bar under the row shows its size against the largest entry's.
  function entryRow(e, max) {
    const tag = ENTRY_TAGS[e.tag] || null;
    const name = e.name || '';
    return h('div.entry', { data: { tag: e.tag || '' }, vars: { '--share': Math.max(0.02, (e.size || 0) / max).toFixed(4) } },
      glyph(tag ? tag.icon : 'doc'),
      h('span.entry-name', { title: name || null }, name),
      h('span.muted.entry-size', bytes(e.size || 0)),
      tag ? h('span.badge', { class: tag.tone }, t(tag.key)) : null,
      h('span.entry-bar', { 'aria-hidden': 'true' }));
  }

  function filesPanel(a) {
    const r = a.report;
    const staged = arr(r.staged);
    const unpacked = arr(r.unpacked);
    if (!staged.length && !unpacked.length) return null;
    const files = staged.slice(0, 3).map((f) => {
      const entries = arr(f.entries);
      const max = Math.max(1, ...entries.map((e) => e.size || 0));
      const hidden = Math.max(0, entries.length - 6) + (f.more || 0);
      return h('div.packed', tile(f.archive ? 'zip' : 'doc', col('amber'), 'sm'),
        h('div', h('b', f.name || baseName(f.path || '')),
          h('p.muted', t('files.sizeIn', { size: bytes(f.size || 0), folder: baseName(f.folder || '') }), f.heldOpen ? [' ', t('files.heldOpen')] : null),
          !entries.length && f.what ? h('p', enTag(cap(f.what))) : null,
          entries.length ? h('div.entries', entries.slice(0, 6).map((e) => entryRow(e, max))) : null,
          hidden ? h('p.muted', t('files.notShown', { n: hidden })) : null));
    });
    const un = unpacked.length ? [h('h3', t('files.unpacked')), unpacked.slice(0, 4).map((u) =>
      h('p', t('files.unpackedRow', { dir: u.dir || '', files: u.files || 0, size: bytes(u.size || 0) })))] : null;
    return panel('rp-files', t(staged.length ? 'files.packed' : 'files.left'),
      staged.some((f) => f.saved) ? t('files.kept') : '', files,
      staged.length > 3 ? h('p.muted', t('files.moreAtEnd', { n: staged.length - 3 })) : null, un);
  }

  // ---- the program
  function programPanel(a) {
    const p = a.program;
    if (!p) return null;
    const rows = [];
    const row = (key, content, red) => {
      if (content === '' || content == null || (Array.isArray(content) && !content.length)) return;
      rows.push(h('div.prow', { class: red ? 'red' : '' }, h('dt', t(key)), h('dd', content)));
    };
    row('prog.file', p.path);
    if (p.signature) row('prog.signature', p.signer && p.signature === `Signed by ${p.signer}.` ? signedBy(p.signer) : svcT(p.signature), !p.signed);
    const pl = p.payload;
    if (pl) {
      const bits = [pl.code || pl.path || ''];
      if (pl.entry) bits.push(t('pl.function', { name: pl.entry }));
      if (pl.note) bits.push(svcT(pl.note));
      else if (sigWords(pl)) bits.push(cap(sigWords(pl)) + '.');
      if (pl.linkedBefore) bits.push(t('pl.linkedBefore'));
      if (pl.sha256) bits.push(t('prog.fingerprint') + ': ' + pl.sha256);
      if (pl.origin?.line) bits.push(svcT(pl.origin.line));
      rows.push(h('div.prow', { class: !pl.signed && !pl.note ? 'red' : '' },
        h('dt', t('pl.label', { kind: pl.kind || 'other' })), h('dd', bits.join(' '))));
    }
    const steps = arr(p.startSteps);
    row('prog.startedBy', steps.length
      ? steps.map((x) => (x.ended ? t('prog.chainEnded', { name: x.name || '' }) : `${x.name || ''} (pid ${x.pid || 0})`)).join(' → ')
      : p.startedBy ? svcT(p.startedBy) : '');
    const notes = arr(p.securityNotes);
    if (notes.length) {
      row('prog.worthKnowing', [notes.map((n) => h('p', t('sec.' + (['program', 'payload', 'parent'].includes(n.of) ? n.of : 'program'), {
        noun: n.noun || '', name: n.name || '', signer: n.signer || '', vendor: n.vendor || '',
      }))), h('p.muted', t('sec.judge'))]);
    } else row('prog.worthKnowing', arr(p.security).map((x) => h('p', enTag(x))));
    if (arr(p.modules).length) {
      row('prog.modules', [p.modules.map((m) => h('p', { class: m.signed ? '' : 'red' }, m.path || '', ' ',
        m.skip ? t('mod.skipped', { why: svcT(m.skip) }) : cap(sigWords(m)))),
      p.modulesMore ? h('p.muted', t('prog.modulesMore', { n: p.modulesMore })) : null,
      p.modulesIncomplete ? h('p.red', t('prog.modulesIncomplete')) : null]);
    }
    if (p.commandLine && p.commandLine.replace(/"/g, '') !== (p.path || '')) row('prog.cmd', h('code', p.commandLine));
    row('prog.ranAs', p.user || '');
    if (p.origin?.line) {
      const line = !english() && p.origin.url ? t('prog.downloadedFrom', { url: p.origin.url }) : svcT(p.origin.line);
      row('prog.cameFrom', [h('p', line), h('p.muted', t('prog.lead'))]);
    }
    row('prog.process', p.exited ? t('prog.ended') : p.pid ? String(p.pid) : '');
    if (p.sha256) {
      row('prog.fingerprint', [h('code', p.sha256.replace(/(.{4})(?=.)/g, '$1 ')), ' ', copyButton(app.bridge, () => p.sha256)]);
    }
    row('prog.baits', arr(a.baits).map((b) => svcT(b.label || '')).filter(Boolean).join(', '));
    const secs = a.report ? arr(a.report.sections) : [];
    const copyAll = secs.length ? copyButton(app.bridge, () => reportText(secs), t('prog.copyAll')) : null;
    return h('section.panel.rp.rp-program', h('div.panel-head', h('h2', t('prog.title')), copyAll), h('dl', rows));
  }

  // ---- evidence and what it could see
  function evidencePanel(a) {
    const ev = a.report?.evidence || {};
    const lines = [];
    lines.push(ev.saved ? h('p', glyph('lock'), t('ev.saved'), ' ', h('code', ev.folder || '')) : h('p.muted', t('ev.notSaved')));
    if (ev.memoryImage) lines.push(h('p', t('ev.memory')));
    if (ev.memoryScanned) lines.push(h('p', t('ev.scanned', { amount: bytes(ev.memoryScanned) })));
    const did = arr(a.did);
    if (did.length) {
      lines.push(h('h3', t('ev.did')), h('ul', did.map((d) => h('li', { class: d.ok ? '' : 'warn' },
        glyph(d.ok ? 'check' : 'warn'), enTag(d.words || ''), date(d.time) ? h('span.muted', ' ' + clock(d.time)) : null))));
    }
    const reasons = arr(a.reasons);
    if (reasons.length) lines.push(h('h3', t('ev.why')), h('ul', reasons.map((x) => h('li', enTag(cap(x))))));
    return panel('rp-evidence', t('ev.title'), '', lines);
  }

  function seenPanel(a) {
    const r = a.report;
    const out = [];
    const w = arr(r.watched);
    if (w.length) {
      out.push(h('ul.seen', w.map((x) => x.state === 'watched' ? h('li', glyph('check'), x.name || '')
        : x.state === 'absent' ? h('li.muted', h('span.dash', '–'), x.name || '', ' ', t('seen.absent'))
          : h('li', glyph('ask'), x.name || '', ' ', x.why ? t('seen.notSeenWhy', { why: svcT(x.why) }) : t('seen.notSeen')))));
    }
    if (arr(r.notes).length) out.push(h('h3', t('seen.couldnt')), h('ul', r.notes.map((n) => h('li', enTag(n)))));
    if (arr(r.left).length) out.push(h('h3', t('seen.again')), h('ul', r.left.map((n) => h('li', enTag(n)))));
    if (arr(r.openFiles).length) {
      out.push(h('h3', t('seen.open')), h('ul', r.openFiles.slice(0, 5).map((f) => h('li', baseName(f.path || ''), f.what ? [' · ', enTag(f.what)] : null))));
    }
    return out.length ? panel('rp-seen', t('seen.title'), '', out) : null;
  }

  function unsurePanel(a) {
    const r = a.report;
    const u = arr(r.unsure);
    const l = arr(r.leads);
    if (!u.length && !l.length) return null;
    return h('section.panel.rp.rp-unsure', glyph('ask'),
      u.length ? [h('h2', t('unsure.title')), h('ul', u.map((x) => h('li', enTag(x))))] : null,
      l.length ? [h('h3', t('unsure.hints')), h('ul', l.map((x) => h('li', enTag(x))))] : null);
  }

  function afterPanel(a) {
    const list = arr(a.checklist);
    if (!ready(a) || !arr(a.report.steps).length || !list.length) return null;
    return panel('rp-after', t('report.after'), '', h('ol', list.map((x) => h('li', enTag(x)))));
  }

  function fullPanel(a) {
    const secs = arr(a.report.sections);
    if (!secs.length) return null;
    const body = h('div.full-text', { hidden: true, lang: 'en' }, secs.map((x) => h('div',
      h('h3.mono', String(x.title || '').toUpperCase()), h('pre.mono', arr(x.lines).join('\n')))));
    const btn = h('button.btn.sm', { type: 'button', 'aria-expanded': 'false' }, t('full.show'));
    btn.addEventListener('click', () => {
      body.hidden = !body.hidden;
      btn.setAttribute('aria-expanded', body.hidden ? 'false' : 'true');
      fill(btn, t(body.hidden ? 'full.show' : 'full.hide'));
    });
    return panel('rp-full', t('full.title'), '', btn, english() ? null : h('p.muted', t('full.english')), body);
  }

  const row2 = (x, y) => (x && y ? h('div.rp-row', x, y) : x || y ? h('div.rp-row.one', x || y) : null);

  function draw(a) {
    const same = alert && alert.id === a.id;
    if (!same) undo.reset(a.id);
    alert = a;
    flows = [];
    const ok = ready(a);
    const ransom = !!(a.undo?.supported && a.undo.ransomware);
    const undoEl = a.undo?.supported ? undo.draw(a) : null;
    const parts = [
      head(a),
      ransom ? undoEl : null,
      ok ? unsurePanel(a) : null,
      ok ? timeline(a) : null,
      row2(todoPanel(a), sendingPanel(a)),
      ok ? flowPanel(a) : null,
      row2(ok ? filesPanel(a) : null, programPanel(a)),
      row2(evidencePanel(a), ok ? seenPanel(a) : null),
      !ransom ? undoEl : null,
      afterPanel(a),
      ok ? fullPanel(a) : null,
    ].filter(Boolean);
    const firstDraw = firstOf !== a.id;
    firstOf = a.id;
    const top = column.scrollTop;
    if (firstDraw && !reducedMotion()) {
      for (const p of parts.slice(1)) for (const x of p.classList?.contains('rp-row') ? [...p.children] : [p]) x.classList.add('fade');
    }
    fill(column, parts);
    if (column.parentNode !== el) fill(el, column);
    if (!firstDraw) column.scrollTop = top;
    measureFlows();
    revealVisible();
  }

  function update(a, force = false) {
    if (!a) return;
    const text = JSON.stringify(a);
    if (!force && text === drawn) return;
    drawn = text;
    draw(a);
  }

  function enterScreen() {
    column.scrollTop = 0;
    if (typeof app.setScroll === 'function') app.setScroll(0);
    measureFlows();
    revealVisible();
  }

  function reset() {
    drawn = '';
    alert = null;
    firstOf = '';
  }

  return {
    el, update, enterScreen, revealAll, reset,
    get alert() {
      return alert;
    },
  };
}

// The ribbons from the program's side to each card: a cubic with control
// points at 45% and 50% of the width; the dots that run along them.
export function ribbonPaths(sends, W, H) {
  const n = sends.length;
  const total = n * 78 + (n - 1) * 14;
  return sends.map((x, i) => {
    const y0 = H / 2 + (i - (n - 1) / 2) * 26;
    const y1 = H / 2 - total / 2 + i * 92 + 39;
    const pts = [[0, y0], [0.45 * W, y0], [0.5 * W, y1], [W, y1]];
    const w = ribbonWidth(x);
    const count = x.after ? 6 : 3;
    const dots = [];
    for (let k = 0; k < count; k++) {
      dots.push({
        start: k / count, r: x.after ? 3.2 : 2.2, speed: x.after ? 0.16 : 0.1,
        across: ((((7 * k + 3 * i) % 5) / 5) - 0.4) * 0.7 * w,
      });
    }
    const d = `M${pts[0].join(' ')} C${pts[1].join(' ')} ${pts[2].join(' ')} ${pts[3].join(' ')}`;
    return { d, w, after: !!x.after, pts, dots };
  });
}

function bez(p, u) {
  const v = 1 - u;
  const a = v * v * v;
  const b = 3 * v * v * u;
  const c = 3 * v * u * u;
  const d = u * u * u;
  return [a * p[0][0] + b * p[1][0] + c * p[2][0] + d * p[3][0], a * p[0][1] + b * p[1][1] + c * p[2][1] + d * p[3][1]];
}
