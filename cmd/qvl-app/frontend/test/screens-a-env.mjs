// Puts a fake document in place and loads the screens of home, caught, report
// and history with the page modules they use.
import { installFakeDom } from './fakedom.mjs';

export async function loadScreens() {
  const doc = installFakeDom();
  // the frame's parts the screens and the controls reach for
  for (const id of ['overlay', 'toasts', 'announce', 'testCard', 'held']) {
    const e = doc.createElement('div');
    e.id = id;
    doc.body.appendChild(e);
  }
  const heldT = doc.createElement('b');
  heldT.id = 'heldT';
  doc.getElementById('held').appendChild(heldT);
  const [i18n, home, caught, report, undo, history, chart, present] = await Promise.all([
    import('../js/i18n.js'),
    import('../js/screens/home.js'),
    import('../js/screens/caught.js'),
    import('../js/screens/report.js'),
    import('../js/screens/undo.js'),
    import('../js/screens/history.js'),
    import('../js/screens/touchchart.js'),
    import('../js/screens/present.js'),
  ]);
  return { doc, i18n, home, caught, report, undo, history, chart, present };
}

// The page shell's context, recording what the screens ask of it.
export function fakeApp(over = {}) {
  const calls = [];
  const rec = (name, ret) => (...args) => {
    calls.push([name, ...args]);
    return typeof ret === 'function' ? ret(...args) : ret;
  };
  const app = {
    calls,
    bridge: {
      acts: [],
      answers: [],
      async act(kind, id = '', arg = '') {
        this.acts.push([kind, id, arg]);
        return this.answers.length ? this.answers.shift() : { ok: true, message: '', details: null };
      },
      async alert() {
        return null;
      },
      async copy() {
        return true;
      },
    },
    go: rec('go', undefined),
    openAlert: rec('openAlert'),
    runTest: rec('runTest'),
    setPreset: rec('setPreset', true),
    answer: rec('answer', { ok: true, message: '' }),
    refresh: rec('refresh'),
    refreshAlert: rec('refreshAlert'),
    watchProgress: rec('watchProgress', () => () => {}),
    openWelcome: rec('openWelcome'),
    onFrame: rec('onFrame'),
    setScroll: rec('setScroll'),
    tourLeft: [],
    phoneOn: false,
    hasScene: false,
    sceneTime: 0,
    currentAlert: null,
    ...over,
  };
  return app;
}

// Lets pending promise chains run (setImmediate: the fake document's timers
// do not keep the test program alive).
export const tick = () => new Promise((r) => setImmediate(r));

// Every text under an element, joined.
export const text = (el) => (el ? el.textContent.replace(/\s+/g, ' ').trim() : '');
