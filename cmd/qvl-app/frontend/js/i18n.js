// Every word the page shows: the message format, the lookup with its fallback to
// English, numbers, dates and lists the language's way, and the translation of
// the sentences the service writes (which always come in English).
import EN from './i18n/en.js';
import { host } from './os.js';

export const LANGS = ['en', 'es', 'pt-BR', 'fr', 'de'];
export const NATIVE = {
  en: 'English',
  es: 'Español',
  'pt-BR': 'Português (Brasil)',
  fr: 'Français',
  de: 'Deutsch',
};
// Locales for numbers and dates, and for lists ("a, b and c" in English).
const NUM_LOCALE = { en: 'en-US', es: 'es', 'pt-BR': 'pt-BR', fr: 'fr', de: 'de' };
const LIST_LOCALE = { en: 'en-GB', es: 'es', 'pt-BR': 'pt-BR', fr: 'fr', de: 'de' };

// The key of a sentence the service writes: this marker followed by the exact
// English text. Only the other languages' catalogs hold such keys.
export const SVC = 'svc:';

let lang = 'en';
let catalog = EN;
let parsed = new Map();
let numFormats = new Map();
let dateFormats = new Map();
let pluralRules = null;
let listFormat;

export function language() {
  return lang;
}

export async function setLanguage(code) {
  let next = 'en';
  let cat = EN;
  if (code !== 'en' && LANGS.includes(code)) {
    try {
      const mod = await import(`./i18n/${code}.js`);
      cat = mod.default;
      next = code;
    } catch (err) {
      console.warn(`no catalog for ${code}:`, err);
    }
  }
  useCatalog(next, cat);
}

// Makes a catalog current without loading it (setLanguage does the loading;
// tests hand their own).
export function useCatalog(code, cat) {
  lang = code;
  catalog = cat || EN;
  parsed = new Map();
  numFormats = new Map();
  dateFormats = new Map();
  pluralRules = null;
  listFormat = undefined;
  if (globalThis.document && document.documentElement) document.documentElement.lang = code;
}

export function has(key) {
  return Object.hasOwn(catalog, key) || Object.hasOwn(EN, key);
}

// ---- reading a message

function bad(text) {
  return new Error(`bad message: ${text}`);
}

// A message becomes a list of parts: texts, {hash: true} and arguments
// {name, type, options: Map(key → parts)} (type empty for a simple value).
export function parseMessage(text) {
  let i = 0;
  const n = text.length;
  const blanks = () => {
    while (i < n && /\s/.test(text[i])) i++;
  };
  const word = (re) => {
    const start = i;
    while (i < n && re.test(text[i])) i++;
    return text.slice(start, i);
  };
  // Reads parts until the end (top level) or a "}" that closes a branch.
  const parts = (inBranch, hashIsCount) => {
    const out = [];
    let buf = '';
    const flush = () => {
      if (buf) out.push(buf);
      buf = '';
    };
    while (i < n) {
      const c = text[i];
      if (c === '{') {
        flush();
        out.push(argument());
      } else if (c === '}') {
        if (inBranch) {
          flush();
          return out;
        }
        buf += c;
        i++;
      } else if (c === '#' && hashIsCount) {
        flush();
        out.push({ hash: true });
        i++;
      } else {
        buf += c;
        i++;
      }
    }
    if (inBranch) throw bad(text);
    flush();
    return out;
  };
  const argument = () => {
    i++; // "{"
    blanks();
    const name = word(/[A-Za-z0-9_-]/);
    if (!name) throw bad(text);
    blanks();
    if (text[i] === '}') {
      i++;
      return { name, type: '' };
    }
    if (text[i] !== ',') throw bad(text);
    i++;
    blanks();
    const type = word(/[A-Za-z0-9_]/);
    if (!type) throw bad(text);
    blanks();
    if (text[i] !== ',') throw bad(text);
    i++;
    const options = new Map();
    for (;;) {
      blanks();
      if (i >= n) throw bad(text);
      if (text[i] === '}') {
        i++;
        return { name, type, options };
      }
      let key;
      if (text[i] === '=') {
        i++;
        const digits = word(/[0-9]/);
        if (!digits) throw bad(text);
        key = '=' + digits;
      } else {
        key = word(/[A-Za-z0-9_-]/);
        if (!key) throw bad(text);
      }
      blanks();
      if (text[i] !== '{') throw bad(text);
      i++;
      options.set(key, parts(true, type === 'plural'));
      i++; // the branch's "}"
    }
  };
  return parts(false, false);
}

function message(key) {
  const hit = parsed.get(key);
  if (hit) return hit;
  let text;
  if (Object.hasOwn(catalog, key)) text = catalog[key];
  else if (Object.hasOwn(EN, key)) text = EN[key];
  else {
    console.warn(`i18n: no message ${key}`);
    text = key;
  }
  const p = parseMessage(String(text));
  parsed.set(key, p);
  return p;
}

// ---- rendering

function isNode(v) {
  return v != null && typeof v === 'object' && typeof v.nodeType === 'number';
}

function pcText(s) {
  if (lang !== 'en' || host.os === 'windows') return s;
  const word = host.os === 'darwin' ? 'Mac' : 'computer';
  return s.replace(/\bPC\b/g, word);
}

function pluralCategory(count) {
  if (!pluralRules) pluralRules = new Intl.PluralRules(NUM_LOCALE[lang] || 'en-US');
  return pluralRules.select(count);
}

function asCount(v) {
  if (v === null || v === undefined || v === '' || typeof v === 'boolean') return 0;
  const x = Number(v);
  return Number.isFinite(x) ? x : 0;
}

function render(parts, values, count, out) {
  for (const p of parts) {
    if (typeof p === 'string') {
      out.push(pcText(p));
    } else if (p.hash) {
      out.push(num(count));
    } else if (!p.type) {
      const v = values[p.name];
      if (v === undefined || v === null) {
        if (p.name === 'pc' || p.name === 'thisPc') render(message(p.name === 'pc' ? 'word.pc' : 'word.thisPc'), values, count, out);
      } else if (typeof v === 'number') out.push(num(v));
      else if (isNode(v)) out.push(v);
      else if (Array.isArray(v)) out.push(...v);
      else out.push(String(v));
    } else if (p.type === 'plural') {
      const c = asCount(values[p.name]);
      const branch = p.options.get('=' + c) || p.options.get(pluralCategory(c)) || p.options.get('other');
      if (branch) render(branch, values, c, out);
    } else {
      const v = values[p.name];
      const branch = p.options.get(v === undefined || v === null ? '' : String(v)) || p.options.get('other');
      if (branch) render(branch, values, count, out);
    }
  }
  return out;
}

function withOS(values) {
  const v = values && typeof values === 'object' ? values : {};
  return 'os' in v ? v : { ...v, os: host.os };
}

function joinText(list) {
  return list.map((x) => (isNode(x) ? x.textContent : String(x))).join('');
}

// The message as a list of texts and nodes, for h and fill: a value may be an element.
export function tx(key, values) {
  const out = render(message(key), withOS(values), 0, []);
  // neighbouring texts are joined so that the list stays short
  const merged = [];
  for (const x of out) {
    if (typeof x === 'string' && typeof merged[merged.length - 1] === 'string') merged[merged.length - 1] += x;
    else if (x !== '') merged.push(x);
  }
  return merged;
}

export function t(key, values) {
  return joinText(render(message(key), withOS(values), 0, []));
}

// A message text that is not in any catalog, rendered with the same rules.
export function format(text, values) {
  return joinText(render(parseMessage(text), withOS(values), 0, []));
}

// ---- numbers, dates and lists

export function num(n, maxDecimals = 0, minDecimals = 0) {
  const x = typeof n === 'number' && Number.isFinite(n) ? n : 0;
  const max = Math.max(maxDecimals, minDecimals);
  const k = `${max}|${minDecimals}`;
  let f = numFormats.get(k);
  if (!f) {
    f = new Intl.NumberFormat(NUM_LOCALE[lang] || 'en-US', {
      maximumFractionDigits: max,
      minimumFractionDigits: minDecimals,
    });
    numFormats.set(k, f);
  }
  return f.format(x);
}

function dateFormat(opts) {
  const k = JSON.stringify(opts);
  let f = dateFormats.get(k);
  if (!f) {
    f = new Intl.DateTimeFormat(NUM_LOCALE[lang] || 'en-US', opts);
    dateFormats.set(k, f);
  }
  return f;
}

const noDot = (s) => s.replace(/\.$/, '');

export function monthDay(date, withYear) {
  const opts = { month: 'short', day: 'numeric' };
  if (withYear) opts.year = 'numeric';
  return dateFormat(opts).format(date);
}
export function monthShort(date) {
  return noDot(dateFormat({ month: 'short' }).format(date));
}
export function longDay(date) {
  return dateFormat({ weekday: 'long', month: 'long', day: 'numeric' }).format(date);
}
export function weekdayShort(date) {
  return noDot(dateFormat({ weekday: 'short' }).format(date));
}

export function list(items) {
  const xs = (items || []).map(String);
  if (listFormat === undefined) {
    try {
      listFormat = new Intl.ListFormat(LIST_LOCALE[lang] || 'en-GB', { style: 'long', type: 'conjunction' });
    } catch {
      listFormat = null;
    }
  }
  return listFormat ? listFormat.format(xs) : xs.join(', ');
}

// ---- the service's sentences

export function svcT(text) {
  if (lang === 'en' || typeof text !== 'string') return text;
  let key = SVC + text;
  if (!Object.hasOwn(catalog, key)) {
    const word = host.os === 'darwin' ? 'Mac' : host.os === 'linux' ? 'computer' : '';
    if (!word) return text;
    key = SVC + text.replace(new RegExp(`\\b${word}\\b`, 'g'), 'PC');
    if (!Object.hasOwn(catalog, key)) return text;
  }
  return t(key);
}

// The same words; a text that stayed English in another language comes as an
// element marked English, so that a screen reader reads it as English.
export function svcN(text) {
  const out = svcT(text);
  if (lang === 'en' || out !== text || typeof text !== 'string' || !/[A-Za-z]{2}/.test(text)) return out;
  if (!globalThis.document) return out;
  const span = document.createElement('span');
  span.setAttribute('lang', 'en');
  span.textContent = text;
  return span;
}
