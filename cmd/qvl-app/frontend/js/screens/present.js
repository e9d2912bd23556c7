// A catch comes forward the moment the service reports it, once per window,
// played over the scene when there is one; and the safe test runs in the page
// with its own card. Used by the entry module, which owns the page state S:
//
//   const p = createPresenter(S, app, {
//     scene: () => scene,              // the scene, or null without one
//     reducedMotion: () => bool,
//     announce: (words) => …,          // the screen-reader live region
//     home: () => homeScreen, settings: () => settingsScreen,
//   });
//   p.present(id); p.syncCatch(); p.runTest(); p.phoneToast(details);
import { h, fill, sleep } from '../dom.js';
import { toast, spinner, words, button } from '../ui.js';
import { t } from '../i18n.js';
import { glyph } from '../icons.js';

const PHONE_VIA = { ntfy: 'ntfy', discord: 'Discord', pushover: 'Pushover' };

// What the scene needs of one catch, from an alert view or a waiting row (a
// row names its bait by label: the snapshot's tag with that label gives the
// ID).
export function catchInfo(x, snap) {
  if (!x) return { baitId: '', label: '', program: '' };
  if (Array.isArray(x.baits)) {
    const b = x.baits[0] || {};
    return { baitId: b.id || '', label: b.label || '', program: x.program?.name || '' };
  }
  const tag = (snap?.baits?.tags || []).find((g) => g && x.bait && g.label === x.bait);
  return { baitId: tag?.id || '', label: tag?.label || x.bait || '', program: x.program || '' };
}

// The screen-reader sentence of a catch.
export function catchSentence(a) {
  if (a.notice) return t('a11y.notice', { title: a.title || '' });
  const program = a.program?.name || t('scene.aProgram');
  return t(a.frozenNow ? 'a11y.caughtFrozen' : 'a11y.caught', { program });
}

// The test's bait: the first tag whose ID ends in "passwords", else the first.
export function testBait(tags) {
  const list = Array.isArray(tags) ? tags : [];
  return list.find((g) => /passwords$/.test(g?.id || '')) || list[0] || null;
}

// The phone toast's words and kind; null when there is nothing to say.
export function phoneWords(d) {
  const p = d?.phone;
  if (!p) return null;
  const via = d.phoneVia === 'email' ? t('pf.mail') : PHONE_VIA[d.phoneVia] || d.phoneVia || '';
  const where = t('nav.settings') + ' › ' + t('tab.phone');
  switch (p) {
    case 'sent':
      return d.phoneVia === 'ntfy' ? { text: t('test.phoneSentNtfy'), kind: 'ok' } : { text: t('test.phoneSent', { via }), kind: 'ok' };
    case 'sending':
      return { text: t('test.phoneSending', { via }), kind: 'info' };
    case 'failed':
      return { text: t('test.phoneFailed', { via, why: d.phoneError || '', where }), kind: 'bad' };
    case 'off':
      return { text: t('test.phoneOff', { where }), kind: 'bad' };
    default:
      return null;
  }
}

// Which catch the scene should hold in ice: {id, info} or null.
export function wantedCatch(S) {
  const onAlert = (S.screen === 'caught' || S.screen === 'report') && S.alert;
  if (onAlert) return S.alert.frozenNow ? { id: S.alert.id, info: catchInfo(S.alert) } : null;
  const row = (S.snap?.waiting || []).find((r) => r && r.outcome === 'frozen' && S.presented.has(r.id));
  return row ? { id: row.id, info: catchInfo(row, S.snap) } : null;
}

export function createPresenter(S, app, env) {
  const scene = () => (env.scene ? env.scene() : null);
  const motion = () => !(env.reducedMotion && env.reducedMotion());
  const each = (f) => {
    for (const get of [env.home, env.settings]) {
      const s = get && get();
      if (s && typeof s.setTestRunning === 'function') f(s);
    }
  };
  const readAlert = async (id) => {
    try {
      return await app.bridge.alert(id);
    } catch {
      return null;
    }
  };
  const onAlertScreen = () => (S.screen === 'caught' || S.screen === 'report') && S.alert;
  const aimAlert = (sc) => {
    const id = S.alert?.baits?.[0]?.id;
    if (id && typeof sc.aim === 'function') sc.aim(id);
  };

  async function present(id) {
    if (!id || S.presented.has(id)) return;
    S.presented.add(id);
    if (S.testing) return;
    const a = await readAlert(id);
    if (!a) return;
    env.announce(catchSentence(a));
    const sc = scene();
    if (a.frozenNow && sc && motion()) {
      toast(t('frame.justCaught'), 'info');
      sc.clearCatch();
      S.sceneCatch = '';
      S.holdHome = true;
      await app.go('home', { quiet: true, keepScene: true });
      try {
        await Promise.race([sc.playCatch(catchInfo(a), {}), sleep(9000)]);
        S.sceneCatch = id;
      } catch {
        // the scene failed to play: the alert is still shown below
      }
    }
    await app.go('caught', { id, d: 1.7 });
    S.holdHome = false;
    await app.refresh();
  }

  function syncCatch() {
    const want = wantedCatch(S);
    const sc = scene();
    document.body.classList.toggle('icy', !!want);
    if (!sc) {
      S.sceneCatch = want ? want.id : '';
      return;
    }
    if (S.testing || (typeof sc.catching === 'function' && sc.catching())) return;
    const onAlert = onAlertScreen();
    if ((want?.id || '') === S.sceneCatch) {
      if (onAlert && !S.sceneCatch) aimAlert(sc);
      return;
    }
    if (!want) {
      sc.melt();
      S.sceneCatch = '';
      if (onAlert) aimAlert(sc);
      return;
    }
    sc.showFrozen(want.info);
    S.sceneCatch = want.id;
  }

  function phoneToast(details) {
    const w = phoneWords(details);
    if (w) toast(w.text, w.kind);
  }

  async function runTest() {
    if (S.testing) return;
    S.testing = true;
    document.body.classList.add('testing');
    each((s) => s.setTestRunning(true));
    const card = document.getElementById('testCard');
    const steps = h('ul.steps');
    const msg = h('p.test-msg', { role: 'status' });
    const title = h('b.test-title', t('test.running'));
    const spin = spinner();
    const close = button(t('ui.close'), {
      onClick: () => {
        if (card) card.hidden = true;
        document.body.classList.remove('testing');
      },
    });
    close.hidden = true;
    try {
      if (S.screen !== 'home') await app.go('home', { quiet: true });
      if (card) {
        fill(card, h('div.test-head', spin, title), steps, msg, close);
        card.hidden = false;
      }
      const bait = testBait(S.snap?.baits?.tags);
      const info = { baitId: bait?.id || '', label: bait?.label || '', program: t('test.program') };
      const sc = scene();
      if (sc) {
        sc.clearCatch();
        S.sceneCatch = '';
        if (typeof sc.approach === 'function') sc.approach(info);
      }
      const stop = app.watchProgress((events) => {
        const lines = (events || []).filter((e) => e && e.event === 'step');
        fill(steps, lines.map((e, i) => h('li', { class: i === lines.length - 1 ? 'now' : '' }, glyph('check'), e.text || '')));
      });
      let r;
      try {
        r = await app.bridge.act('test');
      } finally {
        if (typeof stop === 'function') stop();
      }
      for (const li of steps.children) {
        li.classList.remove('now');
        li.classList.add('done');
      }
      const id = r && r.ok && typeof r.details?.alertId === 'string' ? r.details.alertId : '';
      if (id) {
        S.presented.add(id);
        const a = await readAlert(id);
        spin.hidden = true;
        fill(title, t('test.caught'));
        env.announce(t('test.caught'));
        if (sc && a) {
          try {
            const ci = catchInfo(a);
            await Promise.race([sc.strike({ baitId: ci.baitId || info.baitId, label: ci.label || info.label, program: info.program }), sleep(6000)]);
            S.sceneCatch = id;
          } catch {
            // no strike: the window still goes to the test's alert
          }
        }
        S.testing = false;
        if (card) card.hidden = true;
        document.body.classList.remove('testing');
        await app.refresh();
        await app.go('caught', { id, d: 1.7 });
        phoneToast(r.details);
      } else {
        if (sc) sc.clearCatch();
        S.sceneCatch = '';
        spin.hidden = true;
        fill(title, t('test.didntFinish'));
        if (r && r.message) fill(msg, words(r, '', t('test.didntFinish')));
        close.hidden = false;
        S.testing = false;
        await app.refresh();
      }
    } finally {
      S.testing = false;
      each((s) => s.setTestRunning(false));
    }
  }

  return { present, syncCatch, runTest, phoneToast };
}
