// The report's undo panel: which files the caught program changed, and
// putting them back from the copy of the disk taken before it started.
// Nothing changes on disk until the person confirms; the service restores
// only while a fresh comparison still gives the plan's digest.
import { h, dayTime, bytes } from '../dom.js';
import { button, spinner, toast, confirmDialog, tick, words } from '../ui.js';
import { t, svcN } from '../i18n.js';
import { tile, glyph } from '../icons.js';
import { col } from './common-a.js';

export const SHOWN = 40;
const arr = (x) => (Array.isArray(x) ? x : []);

export const isPlan = (d) => !!d && Array.isArray(d.restore);
export const isOutcome = (d) => !!d && Array.isArray(d.restored);

// The argument of "undo-restore" and how many files it is about.
export function restoreArg(plan, unsure) {
  const c = plan.counts || {};
  const n = (c.restore ?? arr(plan.restore).length) + (unsure ? c.unsure ?? arr(plan.unsure).length : 0);
  return { arg: String(plan.digest || '') + (unsure ? ',unsure' : ''), n };
}

const copyTime = (plan) => arr(plan.copies)[0]?.created || '';

export function createUndoPanel(app, { redraw }) {
  const st = { id: '', busy: '', plan: null, outcome: null, error: null, step: '', unsure: false };

  function reset(id) {
    Object.assign(st, { id: id || '', busy: '', plan: null, outcome: null, error: null, step: '', unsure: false });
  }

  async function compare(a) {
    st.busy = 'preview';
    st.error = null;
    st.outcome = null;
    redraw();
    const r = await app.bridge.act('undo-preview', a.id, '');
    if (st.id !== a.id) return;
    if (r.ok && isPlan(r.details)) {
      st.plan = r.details;
      st.unsure = false;
    } else {
      st.plan = null;
      st.error = words({ ok: false, message: r.message }, '', t('ud.cantCompare'));
    }
    st.busy = '';
    redraw();
  }

  async function restore(a) {
    const plan = st.plan;
    if (!plan) return;
    const { arg, n } = restoreArg(plan, st.unsure);
    const yes = await confirmDialog(t('ud.confirmT', { n }),
      [t('ud.confirm1', { when: dayTime(copyTime(plan)) }), t('ud.confirm2')], { yes: t('ud.restoreThem'), icon: 'history' });
    if (!yes || st.id !== a.id) return;
    st.busy = 'restore';
    st.step = '';
    redraw();
    const stop = app.watchProgress((events) => {
      const steps = arr(events).filter((e) => e && e.event === 'step');
      if (steps.length) {
        st.step = steps[steps.length - 1].text || '';
        redraw();
      }
    });
    let r;
    try {
      r = await app.bridge.act('undo-restore', a.id, arg);
    } finally {
      if (typeof stop === 'function') stop();
    }
    if (st.id !== a.id) return;
    const out = isOutcome(r.details) ? r.details : null;
    st.outcome = out;
    if (out) {
      const done = out.restored.length;
      const failed = arr(out.failed).length;
      toast(failed ? t('ud.someFailed', { n: done, failed }) : t('ud.restoredN', { n: done }), r.ok ? 'ok' : 'bad');
    } else toast(words({ ok: false, message: r.message }, '', t('ud.didntFinish')), r.ok ? 'ok' : 'bad');
    st.plan = null;
    st.busy = '';
    st.step = '';
    await app.refreshAlert(a.id);
    redraw();
  }

  // One list of paths: at most 40, then how many more and the command.
  function paths(items, label, pick) {
    const list = arr(items);
    const shown = list.slice(0, SHOWN);
    return h('div.ud-list', { tabindex: list.length > 8 ? '0' : undefined, 'aria-label': t(label) },
      h('ul', shown.map((x) => h('li', h('code', x.path || ''), pick(x) ? h('span.muted', ' ', pick(x)) : null))),
      list.length > SHOWN ? h('p.muted', t('ud.more', { n: list.length - SHOWN }), ' ', h('code', 'qvl undo preview')) : null);
  }

  function body(a) {
    if (st.busy === 'preview') return h('p.ud-busy', spinner(), t('ud.comparing'));
    if (st.busy === 'restore') return h('p.ud-busy', spinner(), st.step ? svcN(st.step) : t('ud.restoring'));
    if (st.outcome) {
      const o = st.outcome;
      const failed = arr(o.failed);
      const renamed = o.restored.filter((x) => x.as);
      return h('div.ud-outcome',
        h('p', glyph(failed.length ? 'warn' : 'check'), t('ud.restoredN', { n: o.restored.length }),
          failed.length ? [' ', t('ud.failedN', { n: failed.length })] : null),
        failed.length ? paths(failed, 'ud.lFailed', (x) => svcN(x.error || '')) : null,
        renamed.length ? [h('h3', t('ud.putBackNext')), paths(renamed, 'ud.lRestore', (x) => x.as)] : null,
        o.record ? h('p.muted', t('ud.record'), ' ', h('code', o.record)) : null);
    }
    if (st.plan) {
      const p = st.plan;
      const c = p.counts || {};
      const nRestore = c.restore ?? arr(p.restore).length;
      const nUnsure = c.unsure ?? arr(p.unsure).length;
      const when = copyTime(p);
      const out = [arr(p.notes).map((n) => h('p.warn', glyph('warn'), svcN(n)))];
      if (!nRestore && !nUnsure) {
        out.push(h('p', when ? t('ud.nothingFrom', { when: dayTime(when) }) : t('ud.nothing')));
        out.push(button(t('ud.lookAgain'), { onClick: () => compare(a) }));
      } else {
        const size = c.bytes || 0;
        out.push(h('p', when ? t('ud.toRestoreFrom', { n: nRestore, size: bytes(size), when: dayTime(when) })
          : t('ud.toRestore', { n: nRestore, size: bytes(size) })));
        out.push(h('div.ud-buttons',
          button(t('ud.restoreThese'), { cls: 'primary', icon: 'history', onClick: () => restore(a) }),
          button(t('ud.lookAgain'), { onClick: () => compare(a) })), h('p.fine', t('ud.keptRenamed')));
        if (arr(p.restore).length) out.push(paths(p.restore, 'ud.lRestore', (x) => svcN(x.why || '')));
        if (nUnsure) {
          const box = tick(st.unsure, t('ud.alsoRestoreN', { n: nUnsure }), (on) => {
            st.unsure = !!on;
          });
          out.push(h('h3', t('ud.unsureH', { n: nUnsure })), box.el || box, paths(p.unsure, 'ud.lUnsure', (x) => svcN(x.why || '')));
        }
        if (arr(p.new).length) out.push(h('h3', t('ud.newH', { n: c.new ?? p.new.length })), paths(p.new, 'ud.lNew', (x) => svcN(x.why || '')));
        if (c.kept) out.push(h('p.muted', t('ud.keptOther', { n: c.kept })));
      }
      return h('div.ud-plan', out);
    }
    const ransom = !!a.undo?.ransomware;
    return h('div.ud-idle', st.error ? h('p.warn', { role: 'alert' }, glyph('warn'), st.error) : null,
      button(t(ransom ? 'ud.seeRestorable' : 'ud.seeChanged'), { cls: ransom ? 'primary' : '', onClick: () => compare(a) }),
      h('p.fine', t('ud.nothingChanges')));
  }

  function draw(a) {
    if (!a.undo?.supported) return null;
    if (st.id !== a.id) reset(a.id);
    const u = a.undo;
    return h('section.panel.rp.rp-undo', { data: { ransom: u.ransomware ? 'yes' : 'no' } },
      h('div.panel-head', h('h2', t(u.ransomware ? 'ud.titleRansom' : 'ud.titleReader'))),
      h('div.ud-intro', tile('history', col('ice'), undefined, { live: true }),
        h('div', h('p', t(u.ransomware ? 'ud.introRansom' : 'ud.introReader')),
          !u.on ? h('p.muted', t('ud.offNote')) : null,
          u.restored ? h('p', t('ud.restoredAt', { when: dayTime(u.restored) })) : null)),
      body(a));
  }

  return { draw, reset, state: st };
}
