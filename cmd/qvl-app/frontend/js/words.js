// Sentences about the service's data, which comes in English: the page's own
// words where the catalog has them, else the service's words translated when
// the catalog knows the sentence.
import { t, has, svcT, list as joinList } from './i18n.js';

const str = (v) => (typeof v === 'string' ? v : '');

// An alert row's one short sentence.
export function rowLine(row) {
  const r = row || {};
  if (r.test || r.category === 'test') return t('row.test');
  if (r.category === 'miner') return t('row.miner');
  if (r.category === 'clipper') return t('row.clipper');
  const bait = str(r.bait) ? svcT(r.bait) : '';
  if (r.outcome === 'noted') return t('row.noted');
  if (r.outcome === 'trusted') return bait ? t('row.trustedBait', { bait }) : t('row.trusted');
  if (r.category === 'stealer') {
    const verb = r.access === 'delete' ? 'deleted' : r.access === 'write' ? 'changed' : 'opened';
    const what = bait ? t(`row.${verb}`, { bait }) : t(`row.${verb}Any`);
    return r.tier === 'critical' ? t('row.stealer', { what }) : what;
  }
  return svcT(str(r.line));
}

function byId(area, id, fallback) {
  const key = id ? `${area}.${id}` : '';
  if (key && has(key)) return t(key);
  return svcT(str(fallback));
}

// A protection level's name, its one line and its card text.
export function presetName(level) {
  const l = level || {};
  return byId('preset', l.id, l.name);
}
export function presetSays(level) {
  const l = level || {};
  return byId('presetSays', l.id, l.says);
}
export function presetCard(level) {
  const l = level || {};
  return byId('presetCard', l.id, l.says);
}

// A VirOzurav block list's words.
export function listLabel(l) {
  const x = l || {};
  return byId('ns.list', x.id, x.label);
}
export function listSays(l) {
  const x = l || {};
  return byId('ns.says', x.id, x.says);
}
export function listCaveat(l) {
  const x = l || {};
  if (!str(x.caveat)) return '';
  return byId('ns.caveat', x.id, x.caveat);
}
export function listWarn(l) {
  const x = l || {};
  if (!str(x.warn)) return '';
  return byId('ns.warn', x.id, x.warn);
}
export function listShort(id, label) {
  return byId('ns.short', id, label);
}
// A list's kind inside a sentence ("412 ads").
export function listKind(id, label) {
  const key = id ? `ns.kind.${id}` : '';
  if (key && has(key)) return t(key);
  return String(svcT(str(label))).toLowerCase();
}

export function list(items) {
  return joinList(items);
}

// A catch in a few words, from the chart's labels such as "Hidden miner frozen".
const CATCH_ENDS = [
  ['frozen', 'frozen'],
  ['killed', 'killed'],
  ['cut off', 'cutoff'],
  ['stopped', 'stopped'],
  ['let go', 'letgo'],
  ['caught', 'caught'],
];
const SUBJECTS = { Stealer: 'stealer', 'Hidden miner': 'miner', Clipper: 'clipper', Program: 'program' };

export function catchLabel(label) {
  const s = str(label);
  for (const [end, key] of CATCH_ENDS) {
    if (s.length > end.length + 1 && s.endsWith(' ' + end)) {
      const subject = s.slice(0, s.length - end.length - 1);
      if (!subject.trim()) break;
      const what = SUBJECTS[subject] ? t(`catch.${SUBJECTS[subject]}`) : subject;
      return t(`catch.${key}`, { what });
    }
  }
  return svcT(s);
}
