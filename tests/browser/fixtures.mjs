// The views the service would answer, as the page's bound methods give them:
// a machine with six decoys, a frozen stealer waiting for an answer, twelve
// weeks of history and every setting filled in. `hostile` turns every text
// that comes from the service into something a caught program could have
// chosen: markup, escape sequences, right-to-left overrides and names of
// 10,000 characters.

const DAY = 86400000;

export function views(now = Date.now()) {
  const at = (ms) => new Date(now - ms).toISOString();
  const dayText = (ms) => at(ms).slice(0, 10);
  const tags = [
    { id: 'b1', label: 'Chrome passwords', icon: 'chrome', health: 'ok' },
    { id: 'b2', label: 'Exodus wallet', icon: 'wallet', health: 'ok' },
    { id: 'b3', label: 'SSH keys', icon: 'key', health: 'ok' },
    { id: 'b4', label: 'Discord login', icon: 'discord', health: 'ok' },
    { id: 'b5', label: 'AWS keys', icon: 'cloud', health: 'missing' },
    { id: 'b6', label: 'Tax return 2025.pdf', icon: 'doc', health: 'ok' },
  ];
  const row = (id, ms, over = {}) => ({
    id, shortId: id.slice(-4), time: at(ms), category: 'stealer', tier: 'critical', outcome: 'frozen',
    program: 'grabber', title: 'A stealer went for a bait', line: 'Read the Chrome passwords bait',
    bait: 'Chrome passwords', access: 'read', icon: 'stealer', test: false, notice: false, ...over,
  });
  const items = [
    row('qvl-20261216-a7c1', 2 * 3600000),
    row('qvl-20261214-77b0', 2 * DAY, { outcome: 'trusted', icon: 'trusted', program: 'Backup Helper', tier: 'warn' }),
    row('qvl-20261210-5e21', 6 * DAY, { outcome: 'killed', icon: 'miner', category: 'miner', program: 'xmr-cpu' }),
    row('qvl-20261203-0d9f', 13 * DAY, { test: true, icon: 'test', program: 'QVL safe test', outcome: 'frozen' }),
    row('qvl-20261120-3c3c', 26 * DAY, { notice: true, icon: 'system', outcome: 'alerted', program: '', title: 'A bait went missing' }),
    row('qvl-20261101-9a9a', 45 * DAY, { outcome: 'resumed', program: 'curl' }),
    row('qvl-20261020-1111', 57 * DAY, { outcome: 'noted', icon: 'quiet', program: 'Spotlight', tier: 'info' }),
    row('qvl-20261019-2222', 58 * DAY, { outcome: 'noted', icon: 'quiet', program: 'mds_stores', tier: 'info' }),
    row('qvl-20261001-3333', 76 * DAY, { outcome: 'cut-off', program: 'clipper', icon: 'clipper', category: 'clipper' }),
  ];
  const days = [];
  for (let i = 29; i >= 0; i--) days.push({ date: dayText(i * DAY), quiet: (i * 7) % 5 === 0 ? 2 : i % 3, alerts: i === 0 ? 1 : i === 6 ? 1 : 0 });

  const snapshot = {
    schema: 1, mode: 'full', version: 'v0.12.3', now: at(0),
    protection: {
      state: 'frozen', headline: 'Something is frozen', serviceRunning: true, health: [],
      problems: ['The decoy "AWS credentials" is missing.'], learning: false,
    },
    baits: { total: 6, healthy: 5, lastCheck: at(600000), byKind: [], tags },
    quietDays: 0, lastCatch: at(2 * 3600000),
    preset: { id: 'balanced', name: 'Balanced', says: 'Freezes what goes for a bait and asks you.' },
    traps: {
      baits: 6, instant: true, recorder: true,
      clipboard: { supported: false, on: false }, miners: { supported: false, on: false },
      virozurav: { supported: true, on: true, filtering: true, paused: false, blockedToday: 37,
        byCategory: [{ id: 'ads', label: 'Ads', count: 30 }, { id: 'malware', label: 'Malware', count: 7 }] },
      undo: { supported: true, on: true },
    },
    update: { version: 'v0.12.3', latest: 'v0.13.0', available: true },
    waiting: [],
    frozen: [{ alertId: items[0].id, program: 'grabber', pid: 4242, since: at(2 * 3600000) }],
    recentQuiet: [items[6], items[7]],
    touches: {
      days, from: dayText(40 * DAY), total: 12, quiet: 10,
      catches: [{ alertId: items[0].id, date: dayText(0), time: items[0].time, label: 'Stealer frozen', icon: 'stealer' },
        { alertId: items[2].id, date: dayText(6 * DAY), time: items[2].time, label: 'Hidden miner killed', icon: 'miner' }],
    },
    absent: [],
  };

  const alert = {
    schema: 1, id: items[0].id, shortId: 'a7c1', time: items[0].time, category: 'stealer', tier: 'critical',
    outcome: 'frozen', status: 'open', title: 'A stealer went for your Chrome passwords', summary: 'It read the passwords bait and was frozen 0.1 s later.',
    test: false, learning: false, notice: false, keptRunning: false, frozenNow: true, frozenSince: items[0].time,
    cutOff: true, isolated: false, instant: true, latencyMs: 96,
    startedBy: 'Terminal', startedWhere: 'Downloads',
    program: {
      name: 'grabber', path: '/Users/you/Downloads/grabber', pid: 4242, signed: false,
      signature: 'None. Nobody vouches for this file.', folder: 'Downloads', startedBy: 'Terminal',
      commandLine: '/Users/you/Downloads/grabber --quiet', user: 'you',
    },
    baits: [{ id: 'b1', label: 'Chrome passwords', icon: 'chrome', name: 'Login Data', path: '/Users/you/Library/Application Support/Google/Chrome/Default/Login Data', access: 'read', time: items[0].time }],
    reasons: ['Nobody vouches for it', 'It started from Downloads', 'It went for a bait'],
    did: [{ action: 'freeze', ok: true, words: 'Frozen', time: items[0].time }, { action: 'block-program', ok: true, words: 'Cut off from the internet', time: items[0].time }],
    buttons: ['kill', 'resume', 'trust'], trustForGood: false,
    checklist: [],
    todo: { urgent: true, done: 1, steps: [{ id: 's1', text: 'Change your passwords: start with email and bank', done: true }, { id: 's2', text: 'Sign out of Discord everywhere', done: false }] },
    report: {
      pending: false, tone: 'bad', headline: 'It was after your browser passwords',
      summary: 'It read three password stores in under a second.',
      steps: ['Change your passwords: start with email and bank', 'Sign out of Discord everywhere'], stepsUrgent: true,
      timeline: [
        { at: at(2 * 3600000 + 900), offsetMs: -900, kind: 'start', label: 'Started from Downloads' },
        { at: at(2 * 3600000 + 500), offsetMs: -500, kind: 'read', label: 'Read Firefox logins', bad: true },
        { at: at(2 * 3600000), offsetMs: 0, kind: 'bait', label: 'Read the Chrome passwords bait' },
        { at: at(2 * 3600000 - 96), offsetMs: 96, kind: 'frozen', label: 'Frozen' },
      ],
      reads: [{ store: 'firefox', name: 'Firefox logins', kind: 'passwords', path: '/Users/you/Library/Application Support/Firefox/logins.json', offsetMs: -500, count: 1 }],
      sends: [{ to: 'discord.com', host: 'discord.com', bytes: 2048, after: false, offsetMs: -300 }],
      addresses: [{ kind: 'url', label: 'Web address', value: 'https://paste.example.test/raw/x1', where: 'memory', shareable: true }],
      // the archive it packed to send: an entry of each tag, the real copy
      // the largest (its bar runs the row's full length), and one untagged
      staged: [{
        path: '/Users/you/Library/Caches/.cache-7f3/out.zip', name: 'out.zip', folder: '/Users/you/Library/Caches/.cache-7f3',
        size: 412311, appeared: at(2 * 3600000 + 200), heldOpen: true, archive: 'zip', more: 2, saved: true, baits: 1, real: 1,
        entries: [
          { name: 'Chrome/Default/Login Data', size: 94208, tag: 'real-copy', what: 'the same bytes as your real file' },
          { name: 'Chrome/Profile 9/Login Data', size: 40960, tag: 'bait', what: 'a bait' },
          { name: 'Firefox/key4.db', size: 36864, tag: 'named-like', what: 'named like your Firefox keys' },
          { name: 'info.txt', size: 1200, tag: '' },
        ],
      }],
      sections: [{ key: 'what', title: 'What it did', lines: ['Opened 3 password stores', 'Sent 2 KB to discord.com'] }],
      notes: [],
    },
    undo: { ransomware: false, supported: true, on: true, copies: 3 },
    absent: [],
  };

  const history = {
    schema: 1,
    counts: { total: items.length, caught: 4, frozen: 2, killed: 1, trusted: 1, quiet: 2, tests: 1 },
    items,
    absent: [],
  };

  const baitItem = (t, i) => ({
    ...t, name: t.label, description: 'A decoy that looks real to a thief.', category: 'passwords', kind: i === 5 ? 'file' : 'decoy',
    healthNote: t.health === 'missing' ? 'The file is gone.' : '', custom: i === 5, createdAt: at(40 * DAY), lastCheck: at(600000),
    files: [{ path: `/Users/you/Library/Decoys/${t.label}`, tripwire: true, size: 4096 }], hasText: i === 0,
    touchedBy: i === 0 ? [{ alertId: items[0].id, program: 'grabber', time: items[0].time, outcome: 'frozen', access: 'read' }] : [],
    replant: t.health === 'missing', replantWhy: t.health === 'missing' ? 'missing' : '',
  });
  const baits = {
    schema: 1, total: 6, healthy: 5, lastCheck: at(600000), items: tags.map(baitItem),
    checks: [{ name: 'Tripwires armed', ok: true, detail: '' }, { name: 'One decoy is missing', ok: false, detail: 'AWS credentials' }],
    serviceRunning: true, absent: [],
  };

  // The catalog as the service sends it: its decoys' labels, names, kinds and
  // descriptions are the service's own words, in English.
  const catItem = (id, label, icon, category, name, description, extra = {}) => ({
    id, label, icon, name, category, kind: 'decoy', description,
    caveat: '', synced: false, recommended: false, planted: false, available: true, reason: '', health: '', ...extra,
  });
  const catalog = {
    schema: 1,
    categories: ['Browsers', 'Wallets', 'Apps', 'Credentials'],
    items: [
      catItem('chrome-profile', 'Chrome passwords', 'chrome', 'Browsers', 'extra profile inside your Chrome',
        'A fake profile next to your real ones. Stealers take every profile; Chrome never opens this one.',
        { planted: true, health: 'ok', recommended: true }),
      catItem('exodus', 'Exodus wallet', 'wallet', 'Wallets', 'Exodus wallet',
        'Fake seed.seco + passphrase.json, where every Mac stealer looks.', { planted: true, health: 'ok' }),
      catItem('metamask', 'MetaMask wallet', 'wallet', 'Wallets', 'MetaMask wallet (inside a fake browser)',
        'The most targeted wallet extension. Lives inside one of the fake browser profiles.',
        { available: false, reason: 'Needs Chrome' }),
      catItem('telegram', 'Telegram session', 'telegram', 'Apps', 'Telegram Desktop session',
        'Stolen tdata = logged-in Telegram account.', { recommended: true }),
      catItem('ssh-key', 'SSH keys', 'key', 'Credentials', 'spare SSH key (~/.ssh)',
        'A private key under a name ssh never tries by itself. Grabbers copy every key in .ssh.',
        { planted: true, health: 'ok' }),
      catItem('git-credentials', 'Git passwords', 'git', 'Credentials', 'saved git passwords (~/.git-credentials)',
        "Where git keeps passwords in plain text when told to. Yours doesn't use it; stealers always look.",
        { caveat: 'Some tools read this file on their own.' }),
    ],
  };

  const trusted = {
    schema: 1,
    rules: [
      { id: 'r1', path: '/Applications/Backup Helper.app/Contents/MacOS/Backup Helper', signer: 'Backup Corp', baits: [], tricks: false, note: 'my backup', says: '' },
      { id: 'r2', path: '/usr/local/bin/sync-notes', signer: '', sha256: 'ab'.repeat(32), baits: [{ id: 'b6', label: 'Tax return 2025.pdf' }], tricks: true, note: '', says: '' },
    ],
    suggestions: [
      { id: 's1', program: 'Spotlight', path: '/System/Library/Spotlight/mds', signer: 'Apple', tier: 'info', count: 4, last: at(3600000), baits: [{ id: 'b6', label: 'Tax return 2025.pdf' }], says: '', recommended: true, alerts: [] },
      { id: 's2', program: 'unknown-indexer', path: '/Users/you/bin/unknown-indexer', signer: '', tier: 'warn', count: 1, last: at(3 * DAY), baits: [], says: '', recommended: false, alerts: [] },
    ],
    learning: { on: true, until: new Date(now + 3 * DAY).toISOString(), matters: true },
    builtin: 'The system’s own indexers are left alone too.',
  };

  const settings = {
    schema: 1, preset: 'balanced',
    presets: [
      { id: 'alert', name: 'Just tell me', says: 'Alerts only.', does: ['alert'] },
      { id: 'balanced', name: 'Balanced', says: 'Freezes and asks.', does: ['alert', 'freeze'] },
      { id: 'strict', name: 'Strict', says: 'Freezes and cuts it off.', does: ['alert', 'freeze', 'cut'] },
    ],
    responses: { info: [], warn: ['freeze'], critical: ['freeze', 'block-program'] },
    actions: [{ id: 'freeze', says: 'Stops it where it is.' }, { id: 'block-program', says: 'It can reach nothing.' }, { id: 'kill', says: 'Ends it.' }, { id: 'isolate', says: 'Takes the Mac offline.' }],
    learning: false, learningMatters: true, agents: true, instant: true, recorder: true,
    clipboard: { supported: false, on: false }, miners: { supported: false, on: false }, cleanRecent: true,
    canary: { on: true, email: 'you@example.test', tokens: [{ kind: 'web', bait: 'b1', label: 'Chrome passwords' }, { kind: 'aws', bait: 'b5', label: 'AWS keys' }] },
    virozurav: {
      supported: true, on: true, filtering: true, problem: '', pausedUntil: '',
      lists: [
        { id: 'ads', label: 'Ads', says: 'Ads and trackers', caveat: '', warn: false, on: true, recommended: true, names: 120000, updated: at(DAY), problem: '', blockedToday: 30 },
        { id: 'malware', label: 'Malware', says: 'Sites that spread malware', caveat: '', warn: false, on: true, recommended: true, names: 80000, updated: at(DAY), problem: '', blockedToday: 7 },
        { id: 'social', label: 'Social', says: 'Social networks', caveat: 'Blocks sites you may use.', warn: true, on: false, recommended: false, names: 5000, updated: at(DAY), problem: '', blockedToday: 0 },
      ],
      allow: ['example.org'], maxAllow: 200,
      today: { blocked: 37, answered: 2400, avgMs: 3 },
      recent: [{ time: at(60000), name: 'ads.tracker.test', listed: 'tracker.test', category: 'ads', count: 3, source: 'Safari' }],
      names: 205000,
    },
    phone: { on: true, via: 'ntfy', describe: 'ntfy topic qvl-k3x9', minTier: 'warn', problem: '', weekly: true, ntfy: { server: 'https://ntfy.sh', topic: 'qvl-k3x9', hasToken: false } },
    update: { version: 'v0.12.3', latest: 'v0.13.0', available: true, auto: false, beta: false, updatable: true, lastCheck: at(3600000), lastResult: '' },
    undo: {
      supported: true, on: true, everyHours: 4, copies: 3, held: 0, newest: at(3600000), oldest: at(DAY),
      disks: [{ total: 500e9, known: true, used: 2.1e9, max: 50e9, free: 210e9 }], notes: [], problem: '', warn: '',
    },
    tray: { supported: false, on: false, openAtStartup: false },
    absent: [],
  };

  const locked = {
    state: 'protected', somethingFrozen: true, isolated: false, baits: 6, baitsHealthy: 5, openAlerts: 1,
    health: [{ name: 'The service is running', ok: true }, { name: 'File events are watched', ok: true }, { name: 'A decoy is missing', ok: false }],
  };

  const whatsNew = [{
    id: 'app-v1', icon: 'star', color: 'green', title: 'QVL has an app now', text: 'Everything the commands do, one click away.',
    points: [{ screen: 'home', icon: 'home', title: 'Home', text: 'Protected or not, at a glance.' }, { screen: 'history', icon: 'history', title: 'History', text: 'Twelve weeks of watching.' }],
  }];

  return { snapshot, alert, history, baits, catalog, trusted, settings, locked, whatsNew, items };
}

// The alert with the moments that make the timelines' texts longest in the
// wordier languages: two reads of real stores, a send and the bait before the
// freeze, and a program whose name runs to 10,000 characters. What it sent
// fills the flow's three cards with their longest lines: a host of 10,000
// characters, a webhook, and a place on the person's own network. The
// archive it packed names two entries at length: one word of 10,000
// characters (the real copy) and thousands of characters in words (the bait).
export function longMoments(v) {
  const a = v.alert;
  const t0 = Date.parse(a.time);
  const at = (ms) => new Date(t0 + ms).toISOString();
  a.program.name = LONG;
  const [real, bait] = a.report.staged[0].entries;
  real.name = LONG;
  bait.name = 'Chrome/Profile 9/' + 'Login Data copy '.repeat(250);
  a.report.sends = [
    { to: LONG, host: LONG, bytes: 48211, bytesAfter: 48211, after: true, offsetMs: 1400, lan: false },
    { to: 'https://discord.com/api/webhooks/1180000000000000000/' + 'x'.repeat(68), host: 'discord.com', bytes: 2048, after: true, offsetMs: -300, lan: false },
    { to: '192.168.1.20', host: '', bytes: 900, after: false, offsetMs: -800, lan: true },
  ];
  a.report.timeline = [
    { at: at(-900), offsetMs: -900, kind: 'start', label: 'Started from Downloads', detail: LONG },
    { at: at(-600), offsetMs: -600, kind: 'read', label: 'Read your real Chrome passwords', who: 'Chrome', what: 'passwords', bad: true, detail: LONG },
    { at: at(-500), offsetMs: -500, kind: 'read', label: 'Read your real Chrome cookies', who: 'Chrome', what: 'cookies', bad: true, detail: LONG },
    { at: at(-300), offsetMs: -300, kind: 'send', label: 'Sent 2 KB', bytes: 2048, host: LONG, detail: LONG },
    { at: at(0), offsetMs: 0, kind: 'bait', label: 'Read the Chrome passwords bait', bait: 'Chrome passwords', detail: LONG },
    { at: at(96), offsetMs: 96, kind: 'frozen', label: 'Frozen', what: 'frozen', detail: LONG },
  ];
  return v;
}

// Every text of a view made hostile, keeping IDs, kinds and times as they
// are so that the page still understands the view.
const KEEP = new Set(['id', 'alertId', 'shortId', 'time', 'date', 'from', 'at', 'since', 'until', 'now', 'createdAt',
  'lastCheck', 'lastCatch', 'newest', 'oldest', 'updated', 'last', 'frozenSince', 'state', 'outcome', 'category', 'tier',
  'icon', 'kind', 'access', 'health', 'status', 'preset', 'via', 'minTier', 'mode', 'store', 'color', 'screen', 'action',
  'tone', 'does', 'buttons', 'warn', 'critical', 'info', 'replantWhy', 'key', 'version', 'latest', 'pausedUntil',
  'schema', 'absent', 'tag', 'sha256', 'server', 'topic', 'email', 'where']);
export const LONG = 'W'.repeat(10000);
export const MARKUP = '<img src=x onerror="window.__pwned=1"><b>';

export function hostile(v, key = '') {
  if (typeof v === 'string') {
    if (KEEP.has(key) || !v) return v;
    return `${MARKUP}\u202E\x1b[31m${v}\x1b[0m ${LONG}`;
  }
  if (Array.isArray(v)) return v.map((x) => hostile(x, ['does', 'buttons', 'warn', 'critical', 'info'].includes(key) ? key : ''));
  if (v && typeof v === 'object') {
    const out = {};
    for (const [k, x] of Object.entries(v)) out[k] = hostile(x, k);
    return out;
  }
  return v;
}
