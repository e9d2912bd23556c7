// Turns the page's files into one C++ table, path → bytes and content type, so
// that the app serves its page from memory.
//
//   node frontend-embed.mjs list <frontend dir>            every input file, one a line
//   node frontend-embed.mjs cpp <frontend dir> <out.cpp>   writes the table
//
// The page's own files are every file under the folder but the tests, the npm
// files and node_modules. From node_modules only what the page loads is taken,
// under vendor/: three.js's module build and the addons the scene imports (with
// whatever they import in turn), and the Latin variable fonts.
import fs from 'node:fs';
import path from 'node:path';

const THREE_ENTRIES = ['build/three.module.js'];
const ADDON_ENTRIES = [
  'environments/RoomEnvironment.js',
  'geometries/RoundedBoxGeometry.js',
  'loaders/SVGLoader.js',
  'postprocessing/EffectComposer.js',
  'postprocessing/RenderPass.js',
  'postprocessing/UnrealBloomPass.js',
  'postprocessing/OutputPass.js',
];
const FONTS = [
  ['bricolage-grotesque', 'bricolage-grotesque-latin-wght-normal.woff2'],
  ['geist', 'geist-latin-wght-normal.woff2'],
  ['geist-mono', 'geist-mono-latin-wght-normal.woff2'],
];
const SKIP_TOP = new Set(['test', 'node_modules', 'package.json', 'package-lock.json', 'assets.h']);

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

function fail(msg) {
  process.stderr.write(`frontend-embed: ${msg}\n`);
  process.exit(1);
}

function pageFiles(root) {
  const out = [];
  const walk = (dir, rel) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
      if (e.name.startsWith('.')) continue;
      if (!rel && SKIP_TOP.has(e.name)) continue;
      const r = rel ? `${rel}/${e.name}` : e.name;
      const full = path.join(dir, e.name);
      if (e.isDirectory()) walk(full, r);
      else if (e.isFile()) out.push([r, full]);
    }
  };
  walk(root, '');
  return out;
}

// Every file a module reaches through relative imports, the module included.
function closure(base, entries) {
  const seen = new Set();
  const todo = [...entries];
  const re = /(?:\bfrom\s*|\bimport\s*\(?\s*)['"](\.{1,2}\/[^'"]+)['"]/g;
  while (todo.length) {
    const rel = path.posix.normalize(todo.pop());
    if (seen.has(rel)) continue;
    const full = path.join(base, rel);
    if (!fs.existsSync(full)) fail(`missing ${full} (run scripts/page-deps)`);
    seen.add(rel);
    const text = fs.readFileSync(full, 'utf8');
    for (const m of text.matchAll(re)) todo.push(path.posix.join(path.posix.dirname(rel), m[1]));
  }
  return [...seen].sort();
}

function vendorFiles(root) {
  const nm = path.join(root, 'node_modules');
  const three = path.join(nm, 'three');
  const out = [['vendor/three/LICENSE', path.join(three, 'LICENSE')]];
  for (const r of closure(three, THREE_ENTRIES)) out.push([`vendor/three/${r}`, path.join(three, r)]);
  const jsm = path.join(three, 'examples/jsm');
  for (const r of closure(jsm, ADDON_ENTRIES)) out.push([`vendor/three/addons/${r}`, path.join(jsm, r)]);
  for (const [pkg, file] of FONTS) {
    const dir = path.join(nm, '@fontsource-variable', pkg);
    out.push([`vendor/fonts/${file}`, path.join(dir, 'files', file)]);
    out.push([`vendor/fonts/${pkg}.LICENSE`, path.join(dir, 'LICENSE')]);
  }
  for (const [, full] of out) if (!fs.existsSync(full)) fail(`missing ${full} (run scripts/page-deps)`);
  return out;
}

function allFiles(root) {
  const files = [...pageFiles(root), ...vendorFiles(root)];
  files.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  return files;
}

// A C++ string literal of any bytes: printable ASCII as itself, the rest as
// three-digit octal escapes (which never swallow a following digit).
function literal(buf) {
  const lines = [];
  let cur = '';
  for (const b of buf) {
    if (b >= 0x20 && b < 0x7f && b !== 0x22 && b !== 0x5c && b !== 0x3f) cur += String.fromCharCode(b);
    else cur += '\\' + b.toString(8).padStart(3, '0');
    if (cur.length >= 120) {
      lines.push(`"${cur}"`);
      cur = '';
    }
  }
  if (cur || !lines.length) lines.push(`"${cur}"`);
  return lines.join('\n');
}

function cpp(files) {
  let s = '// Made by frontend-embed.mjs from the page\'s files: do not edit.\n';
  s += '#include "frontend/assets.h"\n\n#include <algorithm>\n#include <array>\n\n';
  s += 'namespace qvl::frontend {\nnamespace {\n\n';
  files.forEach(([, full], i) => {
    s += `constexpr char kBytes${i}[] =\n${literal(fs.readFileSync(full))};\n\n`;
  });
  s += `constexpr std::array<Asset, ${files.length}> kAssets{{\n`;
  files.forEach(([rel], i) => {
    const type = TYPES[path.extname(rel)] || 'application/octet-stream';
    s += `  {"${rel}", "${type}", std::string_view(kBytes${i}, sizeof(kBytes${i}) - 1)},\n`;
  });
  s += '}};\n\n}  // namespace\n\n';
  s += 'std::span<const Asset> Assets() { return kAssets; }\n\n';
  s += 'const Asset* FindAsset(std::string_view path) {\n';
  s += '  while (!path.empty() && path.front() == \'/\') path.remove_prefix(1);\n';
  s += '  auto it = std::lower_bound(kAssets.begin(), kAssets.end(), path,\n';
  s += '                             [](const Asset& a, std::string_view p) { return a.path < p; });\n';
  s += '  if (it == kAssets.end() || it->path != path) return nullptr;\n';
  s += '  return &*it;\n}\n\n}  // namespace qvl::frontend\n';
  return s;
}

const [mode, root, out] = process.argv.slice(2);
if (!root) fail('usage: frontend-embed.mjs list|cpp <frontend dir> [out.cpp]');
const files = allFiles(path.resolve(root));
if (mode === 'list') {
  process.stdout.write(files.map(([, full]) => full).join('\n') + '\n');
} else if (mode === 'cpp' && out) {
  const text = cpp(files);
  fs.writeFileSync(out, text);
} else {
  fail(`unknown mode ${mode}`);
}
