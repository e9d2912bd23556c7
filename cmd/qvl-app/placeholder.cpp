// A small page served until the real page is built into the app: enough to
// start, draw a line and run the self-test's page module.
#include <string_view>

namespace qvl::frontend {

// Repeats the struct in frontend/assets.h, which pageFile is compiled against. The fields must
// keep the same types and order, or the pointer from FindAsset would be read wrongly.
struct Asset {
  std::string_view path;
  std::string_view type;
  std::string_view bytes;
};

namespace {

constexpr std::string_view kJS = "text/javascript; charset=utf-8";

// The import map in index.html is empty but has to be there: contentSecurityPolicy looks for that
// exact tag and fails without it. Paths carry no leading slash, because FindAsset strips slashes
// before it compares.
const Asset kAssets[] = {
    {"index.html", "text/html; charset=utf-8",
     "<!doctype html><html><head><meta charset=\"utf-8\"><title>QVL</title><script type=\"importmap\">{}</script>"
     "</head><body><p>QVL</p><div id=\"diag\" hidden></div><script type=\"module\" src=\"start.js\"></script>"
     "</body></html>"},
    {"start.js", kJS,
     "import { diag, selftest } from './js/selftest.js';\n"
     "window.__qvlStarted = true;\n"
     "window.__qvlErrors = [];\n"
     "const info = await API.Info();\n"
     "if (info.selftest) { diag(info, null); await selftest(info, null); }\n"},
    {"js/bridge.js", kJS, "export const bridge = { selftestDone: (r) => API.SelftestDone(r) };\n"},
    {"js/dom.js", kJS,
     "export function h(tag, ...kids) { const e = document.createElement(tag); fill(e, ...kids); return e; }\n"
     "export function fill(e, ...kids) { e.replaceChildren(); for (const k of kids.flat(9)) "
     "e.append(k instanceof Node ? k : String(k)); }\n"},
    {"js/selftest.js", kJS,
#include "placeholder_selftest.inc"
    },
};

}  // namespace

// "//js/dom.js" finds "js/dom.js". An empty path, or one of slashes alone, matches no entry and
// gives nullptr.
const Asset* FindAsset(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  for (const auto& a : kAssets)
    if (a.path == path) return &a;
  return nullptr;
}

}  // namespace qvl::frontend
