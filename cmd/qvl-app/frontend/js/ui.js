// The shared controls: toasts, buttons that show they are working, switches,
// the protection knob, dialogs, a copy button, a yes/no question, text fields,
// rows of choices, tick boxes, and the words of an action's result.
import { h, s, fill, $, $$, clamp } from './dom.js';
import { t, language } from './i18n.js';

// The icons are drawn by the icon modules, which the shell hands over once
// they are loaded (useArt); until then, and under test, icons are empty slots.
const art = {
  glyph: (name, cls = '') => h('span.glyph', { class: cls, 'aria-hidden': 'true', data: { g: name } }),
  icon3: (name, color, opts = {}) => art.glyph(name, opts.cls || ''),
  setIcon: () => {},
};
export function useArt(a) {
  for (const k of ['glyph', 'icon3', 'setIcon']) if (a && typeof a[k] === 'function') art[k] = a[k];
}

const AMBER = '#ffcf66';

function errText(e) {
  return typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e);
}

const isEmpty = (x) => x === null || x === undefined || x === '' || (Array.isArray(x) && x.length === 0);

// ---- the words of an action's result

export function words(result, okWords, badWords) {
  const r = result || {};
  const msg = typeof r.message === 'string' ? r.message : '';
  if (language() === 'en' || !msg) return msg || (r.ok ? okWords : badWords) || '';
  if (r.ok) return okWords || msg;
  return [badWords || '', ' ', h('span', { lang: 'en', text: `(${msg})` })];
}

export function said(result, okWords, badWords) {
  const ok = !!(result && result.ok);
  toast(words(result, okWords, badWords), ok ? 'ok' : 'bad');
  return ok;
}

// ---- toasts

const TOAST_ICON = { ok: 'check', info: 'snow', bad: 'warn' };
const MAX_TOASTS = 3;

export function toast(text, kind = 'ok') {
  if (isEmpty(text)) return null;
  const k = TOAST_ICON[kind] ? kind : 'ok';
  const host = $('#toasts') || document.body;
  const el = h('div.toast', { class: k, role: k === 'bad' ? 'alert' : 'status' }, art.glyph(TOAST_ICON[k], 'ti'), h('span.tx', text));
  const shown = $$('.toast', host).filter((x) => !x.classList.contains('out'));
  for (const old of shown.slice(0, Math.max(0, shown.length - MAX_TOASTS + 1))) old.remove();
  host.appendChild(el);
  setTimeout(() => {
    el.classList.add('out');
    setTimeout(() => el.remove(), 400);
  }, k === 'bad' ? 9000 : 4500);
  return el;
}

// ---- buttons

export function spinner() {
  return h('span.spinner', { 'aria-hidden': 'true' });
}

// Runs fn on click while the button shows that it works; a second click while
// it runs does nothing.
export function action(button, fn) {
  button.addEventListener('click', async () => {
    if (button.disabled) return;
    const hadFocus = document.activeElement === button;
    button.disabled = true;
    button.classList.add('busy');
    button.setAttribute('aria-busy', 'true');
    try {
      await fn(button);
    } catch (e) {
      console.warn('action:', e);
    } finally {
      button.classList.remove('busy');
      button.removeAttribute('aria-busy');
      if (button.isConnected) {
        button.disabled = false;
        const now = document.activeElement;
        if (hadFocus && (!now || now === button || now === document.body)) button.focus();
      }
    }
  });
  return button;
}

export function button(label, { icon, cls, sub, onClick, title } = {}) {
  const b = h(
    'button.btn',
    { type: 'button', class: cls, title },
    icon ? art.glyph(icon, 'bi') : null,
    h('span.bl', label, sub ? h('small.bsub', sub) : null),
    spinner(),
  );
  if (onClick) action(b, onClick);
  return b;
}

// Marks a part to slide in when its screen is entered.
export function enter(el, kind, delay = 0) {
  el.dataset.a = kind;
  el.style.setProperty('--d', `${delay}s`);
  return el;
}

// ---- switches and tick boxes

export function toggle(on, label, onChange) {
  let cur = !!on;
  const el = h('button.switch', { type: 'button', role: 'switch', 'aria-label': label }, h('span.sk'));
  const show = (v) => {
    el.setAttribute('aria-checked', String(v));
    el.classList.toggle('on', v);
  };
  show(cur);
  el.set = (v) => {
    cur = !!v;
    show(cur);
  };
  if (onChange) {
    action(el, async () => {
      const want = !cur;
      show(want);
      let ok = false;
      try {
        ok = !!(await onChange(want));
      } catch (e) {
        console.warn('switch:', e);
      }
      if (ok) cur = want;
      show(cur);
    });
  } else {
    el.disabled = true;
  }
  return el;
}

export function tick(on, label, onChange) {
  let cur = !!on;
  const el = h('button.tick', { type: 'button', role: 'checkbox', 'aria-label': label }, art.glyph('check', 'tk'));
  const show = () => {
    el.setAttribute('aria-checked', String(cur));
    el.classList.toggle('on', cur);
  };
  show();
  el.set = (v) => {
    cur = !!v;
    show();
  };
  el.addEventListener('click', () => {
    if (el.disabled) return;
    cur = !cur;
    show();
    if (onChange) onChange(cur);
  });
  return el;
}

// ---- the protection knob

export const LEVELS = [
  { id: 'alert', angle: -120 },
  { id: 'balanced', angle: 0 },
  { id: 'strict', angle: 120 },
];
const levelIndex = (id) => LEVELS.findIndex((l) => l.id === id);

// The level a knob dragged to this angle settles on.
export function detentOf(angle) {
  return angle < -60 ? 0 : angle > 60 ? 2 : 1;
}

export function knob({ onChange, big = false, live = true } = {}) {
  const ticks = [];
  for (let a = -120; a <= 120; a += 12) {
    const r = (a * Math.PI) / 180;
    ticks.push(s('line', { x1: 50 + 44 * Math.sin(r), y1: 50 - 44 * Math.cos(r), x2: 50 + 47 * Math.sin(r), y2: 50 - 47 * Math.cos(r) }));
  }
  const arcPath = (to) => {
    const p = (a) => [50 + 40 * Math.sin((a * Math.PI) / 180), 50 - 40 * Math.cos((a * Math.PI) / 180)];
    const [x0, y0] = p(-120);
    const [x1, y1] = p(to);
    return `M ${x0.toFixed(2)} ${y0.toFixed(2)} A 40 40 0 ${to + 120 > 180 ? 1 : 0} 1 ${x1.toFixed(2)} ${y1.toFixed(2)}`;
  };
  const arc = s('path', { class: 'kArc', d: arcPath(0) });
  const dots = LEVELS.map((l) => {
    const r = (l.angle * Math.PI) / 180;
    return s('circle', { class: 'kDot', cx: 50 + 40 * Math.sin(r), cy: 50 - 40 * Math.cos(r), r: 2.6 });
  });
  const shield = art.icon3('shield', '#6ee7a0', { live, level: 1, cls: 'kShield' });
  const valueWords = h('span.kVal');
  const dial = h(
    'div.kDial',
    { role: 'slider', tabindex: '0', 'aria-label': t('knob.label'), 'aria-valuemin': '0', 'aria-valuemax': '2' },
    s('svg', { class: 'kFace', viewBox: '0 0 100 100', 'aria-hidden': 'true' }, s('g', { class: 'kTicks' }, ticks), s('path', { class: 'kTrack', d: arcPath(120) }), arc, dots),
    h('div.kKnob', { 'aria-hidden': 'true' }, h('span.kPointer')),
    h('div.kDome', { 'aria-hidden': 'true' }, shield),
  );
  const el = h(
    'div.knob',
    { class: big ? 'big' : '' },
    dial,
    h('div.kEnds', { 'aria-hidden': 'true' }, h('span', t('preset.alert')), h('span', t('preset.strict'))),
    valueWords,
  );

  let cur = 1;
  let busy = false;
  let dragging = false;

  const turn = (angle) => el.style.setProperty('--a', `${angle}deg`);
  const show = (i) => {
    const custom = i < 0;
    const angle = custom ? 0 : LEVELS[i].angle;
    turn(angle);
    arc.setAttribute('d', arcPath(angle));
    dots.forEach((d, k) => d.classList.toggle('on', !custom && k <= i));
    el.classList.toggle('custom', custom);
    el.dataset.level = custom ? 'custom' : LEVELS[i].id;
    const w = t(custom ? 'preset.custom' : `preset.${LEVELS[i].id}`);
    dial.setAttribute('aria-valuenow', String(custom ? 1 : i));
    dial.setAttribute('aria-valuetext', w);
    fill(valueWords, w);
    art.setIcon(shield, custom ? { level: 1, color: AMBER } : { level: i, color: i === 2 ? '#b9ffd6' : '#6ee7a0' });
  };

  const set = (levelId) => {
    if (busy || dragging) return;
    cur = levelIndex(levelId);
    show(cur);
  };

  const pick = async (want) => {
    const i = clamp(Math.round(Number(want) || 0), 0, 2);
    if (busy || (i === cur && cur >= 0)) {
      show(cur);
      return;
    }
    const prev = cur;
    cur = i;
    show(i);
    busy = true;
    el.classList.add('busy');
    let ok = true;
    if (onChange) {
      try {
        ok = !!(await onChange(LEVELS[i].id));
      } catch (e) {
        console.warn('knob:', e);
        ok = false;
      }
    }
    busy = false;
    el.classList.remove('busy');
    if (!ok) {
      cur = prev;
      show(prev);
    }
  };

  dial.addEventListener('keydown', (e) => {
    const from = cur < 0 ? 1 : cur;
    let to = null;
    if (e.key === 'ArrowLeft' || e.key === 'ArrowDown') to = cur < 0 ? 0 : from - 1;
    else if (e.key === 'ArrowRight' || e.key === 'ArrowUp') to = cur < 0 ? 2 : from + 1;
    else if (e.key === 'Home') to = 0;
    else if (e.key === 'End') to = 2;
    if (to === null) return;
    e.preventDefault();
    pick(to);
  });

  const angleAt = (e) => {
    const r = dial.getBoundingClientRect();
    const dx = e.clientX - (r.left + r.width / 2);
    const dy = e.clientY - (r.top + r.height / 2);
    return clamp((Math.atan2(dx, -dy) * 180) / Math.PI, -120, 120);
  };
  let dragAngle = 0;
  dial.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || busy) return;
    dragging = true;
    dial.setPointerCapture?.(e.pointerId);
    dragAngle = angleAt(e);
    turn(dragAngle);
  });
  dial.addEventListener('pointermove', (e) => {
    if (!dragging) return;
    dragAngle = angleAt(e);
    turn(dragAngle);
  });
  dial.addEventListener('pointerup', (e) => {
    if (!dragging) return;
    dragging = false;
    dial.releasePointerCapture?.(e.pointerId);
    pick(detentOf(angleAt(e)));
  });
  dial.addEventListener('pointercancel', () => {
    if (!dragging) return;
    dragging = false;
    show(cur);
  });

  show(cur);
  return { el, set, pick };
}

// ---- dialogs

let dialogCount = 0;

function focusables(box) {
  return $$('button, input, select, textarea, [tabindex="0"]', box).filter((x) => {
    if (x.disabled) return false;
    for (let n = x; n && n !== box; n = n.parentNode) if (n.hidden) return false;
    return true;
  });
}

export function dialog(title, body, { wide, cls, onClose } = {}) {
  const noted = document.activeElement;
  const host = $('#overlay') || document.body;
  const id = `dlg${++dialogCount}`;
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    backdrop.remove();
    document.removeEventListener('keydown', onKey, true);
    if (onClose) onClose();
    if (noted && noted.isConnected && typeof noted.focus === 'function') noted.focus();
  };
  const x = h('button.dx', { type: 'button', 'aria-label': t('ui.closeThis'), on: { click: close } }, art.glyph('x'));
  const box = h(
    'div.dialog',
    { role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': id, class: [cls, wide ? 'wide' : ''].filter(Boolean).join(' ') },
    h('div.dhead', h('h2', { id }, title), x),
    h('div.dbody', body),
  );
  const backdrop = h('div.backdrop', box);
  backdrop.addEventListener('mousedown', (e) => {
    if (e.target === backdrop) close();
  });
  const onKey = (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopImmediatePropagation();
      close();
      return;
    }
    if (e.key !== 'Tab') return;
    const list = focusables(box);
    if (!list.length) return;
    const first = list[0];
    const last = list[list.length - 1];
    const at = document.activeElement;
    if (!box.contains(at)) {
      e.preventDefault();
      first.focus();
    } else if (e.shiftKey && at === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && at === last) {
      e.preventDefault();
      first.focus();
    }
  };
  document.addEventListener('keydown', onKey, true);
  host.appendChild(backdrop);
  x.focus();
  return { close, box };
}

export function confirmDialog(title, text, { yes, no, danger, icon, color = AMBER, extra, doIt } = {}) {
  return new Promise((resolve) => {
    let settled = false;
    const settle = (v) => {
      if (!settled) {
        settled = true;
        resolve(v);
      }
    };
    const paras = (Array.isArray(text) ? text : [text]).filter((p) => !isEmpty(p));
    const err = h('p.derr', { role: 'alert', hidden: true });
    const noBtn = button(no || t('ui.cancel'), { cls: 'ghost' });
    const yesBtn = button(yes || t('ui.yes'), { cls: danger ? 'kill' : 'primary' });
    const body = h(
      'div.confirm',
      icon ? h('div.tile', { vars: { '--c': color } }, art.icon3(icon, color, { live: true })) : null,
      paras.map((p, i) => h('p', { class: i === 0 ? 'lead' : '' }, p)),
      extra || null,
      err,
      h('div.dbtns', noBtn, yesBtn),
    );
    const d = dialog(title, body, { cls: danger ? 'danger' : '', onClose: () => settle(false) });
    noBtn.addEventListener('click', () => d.close());
    if (!doIt) {
      yesBtn.addEventListener('click', () => {
        settle(true);
        d.close();
      });
    } else {
      action(yesBtn, async () => {
        err.hidden = true;
        noBtn.disabled = true;
        let r;
        try {
          r = await doIt();
        } catch (e) {
          r = { ok: false, message: errText(e) };
        }
        noBtn.disabled = false;
        if (r && r.ok === false) {
          fill(err, words(r, '', t('ui.didntWork')));
          err.hidden = false;
          return;
        }
        settle(r === undefined || r === null ? true : r);
        d.close();
      });
    }
    yesBtn.focus();
  });
}

export function copyButton(bridge, getText, label, cls = 'sm') {
  const words0 = label || t('ui.copy');
  let timer = null;
  const b = button(words0, {
    icon: 'copy',
    cls,
    onClick: async (btn) => {
      const ok = await bridge.copy(await getText());
      const lbl = $('.bl', btn);
      if (lbl) fill(lbl, ok ? t('ui.copied') : t('ui.copyFailed'));
      btn.classList.toggle('done', ok);
      clearTimeout(timer);
      timer = setTimeout(() => {
        if (lbl) fill(lbl, words0);
        btn.classList.remove('done');
      }, 1600);
    },
  });
  return b;
}

// ---- text fields

let fieldCount = 0;

export function field(label, { value, placeholder, hint, secret, mono, max = 400, kind = 'text', check, onEnter, cls } = {}) {
  const id = `f${++fieldCount}`;
  const input = h('input', {
    id,
    type: secret ? 'password' : 'text',
    autocomplete: secret ? 'new-password' : 'off',
    spellcheck: 'false',
    maxlength: max,
    placeholder,
    inputmode: kind === 'number' ? 'numeric' : kind === 'email' ? 'email' : null,
    class: mono ? 'mono' : null,
  });
  input.value = value ?? '';
  const msg = h('span.fmsg', { 'aria-live': 'polite' });
  const el = h('div.field', { class: cls }, h('label', { for: id }, label), input, hint ? h('small.fhint', hint) : null, msg);
  let dirty = false;
  const rec = {
    el,
    input,
    get value() {
      return String(input.value ?? '').trim();
    },
    set value(v) {
      input.value = v ?? '';
      dirty = false;
    },
    get dirty() {
      return dirty;
    },
    sync(v) {
      if (!dirty && document.activeElement !== input) input.value = v ?? '';
    },
    clear() {
      input.value = '';
      dirty = false;
    },
    error(w) {
      if (isEmpty(w)) {
        fill(msg);
        el.classList.remove('bad');
        input.removeAttribute('aria-invalid');
        return true;
      }
      fill(msg, w);
      el.classList.add('bad');
      input.setAttribute('aria-invalid', 'true');
      input.focus();
      return false;
    },
    ok() {
      return rec.error(check ? check(rec.value) : '');
    },
  };
  input.addEventListener('input', () => {
    dirty = true;
    rec.error('');
  });
  if (onEnter) {
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        onEnter();
      }
    });
  }
  return rec;
}

// ---- rows of choices

export function segmented(label, options, value, onPick, { cls } = {}) {
  let cur = value;
  const buttons = (options || []).map((o) =>
    h(
      'button',
      { type: 'button', role: 'radio', title: o.title, data: { id: o.id } },
      o.icon ? h('span.stile', { vars: { '--c': o.color } }, art.glyph(o.icon)) : null,
      h('span.sl', o.label),
    ),
  );
  const el = h('div.seg', { role: 'radiogroup', 'aria-label': label, class: cls }, buttons);
  const set = (v) => {
    cur = v;
    let any = false;
    for (const b of buttons) {
      const on = b.dataset.id === String(v);
      any ||= on;
      b.setAttribute('aria-checked', String(on));
      b.classList.toggle('on', on);
      b.setAttribute('tabindex', on ? '0' : '-1');
    }
    if (!any && buttons[0]) buttons[0].setAttribute('tabindex', '0');
  };
  buttons.forEach((b, i) => {
    b.addEventListener('click', () => {
      if (b.disabled) return;
      set(b.dataset.id);
      if (onPick) onPick(b.dataset.id);
    });
    b.addEventListener('keydown', (e) => {
      const back = e.key === 'ArrowLeft' || e.key === 'ArrowUp';
      const fwd = e.key === 'ArrowRight' || e.key === 'ArrowDown';
      if (!back && !fwd) return;
      e.preventDefault();
      const n = buttons[(i + (fwd ? 1 : -1) + buttons.length) % buttons.length];
      n.focus();
      n.click();
    });
  });
  set(cur);
  return {
    el,
    set,
    get value() {
      return cur;
    },
    buttons,
  };
}
