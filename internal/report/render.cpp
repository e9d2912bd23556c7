// The page's markup: one self-contained document with inline style and no
// script, laid out from the page record. Text is escaped where it is put.
#include "report/internal.h"

namespace qvl::report::detail {

namespace {

// Inline style is allowed because kStyle sits in the page itself, and data: images because the
// icon is one. With everything else falling back to 'none', a script or outside resource added to
// the markup wouldn't load.
constexpr std::string_view kCSP =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'";

// Switching between the index and a report takes no script. On the index a report stays hidden
// until its id is the address's fragment (:target), and the ~ rule then hides the list. That
// selector matches later siblings only, so the list has to follow the reports in the markup;
// order:-1 moves it back to the top on screen. In print the list and back links go and every
// report shows. The plain .answer and .dot rules carry the "warn" colours, so "warn" and an empty
// tone look alike.
constexpr std::string_view kStyle = R"(
:root{color-scheme:light dark;--bg:#f4f4f2;--card:#fff;--ink:#1d1d1f;--muted:#6b6b70;--line:#e3e3e0;--shade:#efefec;
--bad:#c4302b;--warn:#b26b00;--good:#2f7d32;--badbg:#fdecea;--warnbg:#fff4e0;--goodbg:#e9f5ea}
@media (prefers-color-scheme:dark){:root{--bg:#161617;--card:#222224;--ink:#ececee;--muted:#9a9aa0;--line:#343437;
--shade:#2c2c2f;--bad:#ff6b61;--warn:#f0a830;--good:#6cc070;--badbg:#3a1f1d;--warnbg:#3a2e17;--goodbg:#1f3321}}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--ink);font:15px/1.5 -apple-system,"Segoe UI",system-ui,sans-serif}
main{display:flex;flex-direction:column;max-width:860px;margin:0 auto;padding:24px 16px}
header{margin-bottom:16px}header b{font-size:18px}header span{color:var(--muted);margin-left:8px}
.card{background:var(--card);border:1px solid var(--line);border-radius:12px;padding:14px 18px;margin:12px 0}
.card h3{margin:0 0 8px;font-size:15px}
h2{margin:8px 0 2px;font-size:22px}.meta{color:var(--muted);margin:0 0 8px}
ul{list-style:none;margin:0;padding:0}li{margin:3px 0;overflow-wrap:anywhere}
.answer{border-left:6px solid var(--warn);background:var(--warnbg)}
.answer.bad{border-color:var(--bad);background:var(--badbg)}.answer.good{border-color:var(--good);background:var(--goodbg)}
.headline{font-weight:600;font-size:17px;margin:0 0 6px}
.time{font-variant-numeric:tabular-nums;color:var(--muted)}
.cmd,.path{font-family:ui-monospace,Menlo,Consolas,monospace;font-size:13px;background:var(--shade);border-radius:4px;padding:1px 4px}
.tag{font-size:12px;border:1px solid var(--line);border-radius:9px;padding:0 7px;background:var(--shade)}
span+span{margin-left:10px}
dl{display:grid;grid-template-columns:max-content 1fr;gap:3px 14px;margin:0}dt{color:var(--muted)}dd{margin:0;overflow-wrap:anywhere}
.dot{display:inline-block;width:10px;height:10px;border-radius:50%;background:var(--warn);margin-right:8px}
.dot.bad{background:var(--bad)}.dot.good{background:var(--good)}
#list a{display:block;color:inherit;text-decoration:none;padding:8px 0;border-top:1px solid var(--line)}
#list a:hover .prog{text-decoration:underline}.prog{font-weight:600}.when{color:var(--muted)}
.index .report{display:none}.index .report:target{display:block}
.index #list{order:-1}.index .report:target~#list{display:none}
.back{display:inline-block;margin:4px 0}
footer{color:var(--muted);font-size:13px;margin-top:20px}
@media print{body{background:#fff;color:#000}.card{border-color:#bbb;break-inside:avoid}.back,#list{display:none}
.index .report{display:block}}
)";

// Appends the text as it stands, so it is for fixed markup; anything taken from a record has to
// pass through esc first.
void put(std::string& o, std::string_view s) { o.append(s); }

void putCells(std::string& o, const line& l) {
  for (const cell& c : l.Cells) {
    // A cell without a class gets a bare span, and the span+span rule still sets the gap between
    // neighbours.
    if (c.Class.empty()) {
      o += "<span>" + esc(c.Text) + "</span>";
    } else {
      o += "<span class=\"" + esc(c.Class) + "\">" + esc(c.Text) + "</span>";
    }
  }
}

// Labels aren't written here. lines sets them for the "program" section alone, and putReport lays
// that one out itself.
void putList(std::string& o, const std::vector<line>& ls) {
  put(o, "<ul>");
  for (const line& l : ls) {
    put(o, "<li>");
    putCells(o, l);
    put(o, "</li>");
  }
  put(o, "</ul>");
}

void putReport(std::string& o, const reportView& r, bool index) {
  o += "<article class=\"report\" id=\"" + esc(r.Anchor) + "\">";
  // Following this link makes the list the target in place of the report, which hides the report
  // and brings the list back.
  if (index) put(o, "<a class=\"back\" href=\"#list\">← All reports</a>");
  o += "<h2>" + esc(r.Title) + "</h2>";
  o += "<p class=\"meta\">";
  // The separator goes with the time, so an alert without one starts straight at "alert".
  if (!r.When.empty()) o += esc(r.When) + " · ";
  o += "alert " + esc(r.ID) + "</p>";
  // This card is written even when the headline is empty, while the steps card below is left out
  // when there are no steps.
  o += "<section class=\"card answer " + esc(r.Tone) + "\"><p class=\"headline\">" + esc(r.Headline) + "</p>";
  if (!r.Summary.empty()) putList(o, r.Summary);
  put(o, "</section>");
  if (!r.Steps.empty()) {
    o += "<section class=\"card steps\"><h3>" + esc(r.StepsTitle) + "</h3>";
    putList(o, r.Steps);
    put(o, "</section>");
  }
  for (const section& s : r.Sections) {
    o += "<section class=\"card\" data-key=\"" + esc(s.Key) + "\"><h3>" + esc(s.Title) + "</h3>";
    if (s.Key == "program") {
      put(o, "<dl>");
      for (const line& l : s.Lines) {
        // The dt is written even for an empty label: the grid has two columns, and a missing dt
        // would shift each later value into the wrong one.
        o += "<dt>" + esc(l.Label) + "</dt><dd>";
        putCells(o, l);
        put(o, "</dd>");
      }
      put(o, "</dl>");
    } else {
      putList(o, s.Lines);
    }
    put(o, "</section>");
  }
  put(o, "</article>");
}

}  // namespace

std::string render(const pageView& p) {
  std::string o;
  // Just a starting size to save regrowth; longer pages still grow the string.
  o.reserve(16384);
  put(o, "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">");
  // esc turns the policy's quotes into &#39;, which the browser decodes before it reads the
  // attribute. The tag stands ahead of the style element so that the policy is in force by then.
  o += "<meta http-equiv=\"Content-Security-Policy\" content=\"" + esc(kCSP) + "\">";
  put(o, "<meta name=\"referrer\" content=\"no-referrer\">");
  put(o, "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">");
  put(o, "<meta name=\"color-scheme\" content=\"light dark\">");
  // An empty data: icon keeps the browser from asking the server for /favicon.ico.
  put(o, "<link rel=\"icon\" href=\"data:,\">");
  o += "<title>" + esc(p.Title) + "</title><style>";
  // Goes in unescaped because entities aren't decoded inside a style element; an escaped quote or
  // > would break the rules.
  put(o, kStyle);
  put(o, "</style></head><body>");
  o += std::string("<main") + (p.Index ? " class=\"index\"" : "") + ">";
  o += "<header><b>Quorvel</b><span>Shown " + esc(p.Generated) + "</span></header>";
  // The reports come before the list, as the :target rules in kStyle need.
  for (const reportView& r : p.Reports) putReport(o, r, p.Index);
  if (p.Index) {
    put(o, "<section class=\"card\" id=\"list\"><h2>Reports</h2>");
    put(o, "<p class=\"meta\">One for each program QVL caught, newest first. Pick one to see it whole.</p>");
    if (p.Reports.empty())
      put(o, "<p>No reports yet. QVL writes one each time it catches a program and looks into what it did.</p>");
    for (const reportView& r : p.Reports) {
      // The link uses the same Anchor that putReport writes as the article's id, so the two can't
      // drift apart.
      o += "<a href=\"#" + esc(r.Anchor) + "\"><span class=\"dot " + esc(r.Tone) + "\"></span><span class=\"prog\">" +
           esc(r.Program) + "</span>";
      if (!r.When.empty()) o += " <span class=\"when\">· " + esc(r.When) + "</span>";
      o += "<br>" + esc(r.Headline) + "</a>";
    }
    put(o, "</section>");
  }
  put(o, "<footer><p>This page isn't saved anywhere on this computer. QVL keeps its reports where only administrators "
         "can read them, because they name the bait files: a stealer that could read them would know which files to "
         "avoid. To see one again: ");
  o += esc(p.Where) + ".</p>";
  put(o, "<p>To keep a report, print it (Ctrl+P, or ⌘P on a Mac): a saved copy could be read by any program running "
         "as you.</p></footer></main></body></html>\n");
  return o;
}

}  // namespace qvl::report::detail
