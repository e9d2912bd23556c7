// Laying out the report page: the report records built from an alert and
// its autopsy's sections, and the page itself. Every text that reaches the
// page goes through esc: names, paths and command lines come from the
// program that was caught.
#include <re2/re2.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "autopsy/record.h"
#include "autopsy/report.h"
#include "base/hooks.h"
#include "report/internal.h"
#include "report/report.h"

namespace qvl::report {

namespace hooks {
// pageOf calls this for each page, so replacing it fixes the "Shown" time without touching the
// alert's own time.
std::function<Time()> Clock = [] { return Now(); };
}  // namespace hooks

namespace detail {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The sections in the order the page shows them ("answer" and "steps" have
// cards of their own).
constexpr std::string_view kOrder[] = {"answer", "steps",  "unsure", "reads",   "sent",  "left",     "staged", "addresses",
                                       "leads",  "program", "did",   "watched", "open",  "evidence", "notes"};

// The label class has no colon, so the split falls at the first one, and a label is at most 31
// characters. One space belongs to the separator: "Path:  /tmp/x" gives "Path" and " /tmp/x",
// which lines trims.
const RE2& labelRE() {
  static const RE2 re(R"(^([A-Z][A-Za-z0-9 ()-]{0,30}): (.+)$)");
  return re;
}
// Checks the shape and not the range: "9:05" and "14:03:22" match, and so would "99:99".
const RE2& timeRE() {
  static const RE2 re(R"(^\d{1,2}:\d{2}(:\d{2})?$)");
  return re;
}
// Tied to the start alone, so it must be used with PartialMatch; the optional quote lets a quoted
// path such as "C:\Users through.
const RE2& pathRE() {
  static const RE2 re(R"(^"?([A-Za-z]:\\|\\\\|/|~/|[a-z]+://))");
  return re;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result points into the caller's storage, which has to outlive it. Text made of whitespace
// alone comes back empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

size_t words(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    while (i < s.size() && space(s[i])) ++i;
    // Trailing whitespace ends the scan here, so "a b " counts as 2 words and not 3.
    if (i == s.size()) break;
    ++n;
    while (i < s.size() && !space(s[i])) ++i;
  }
  return n;
}

}  // namespace

// "Mon Jan 2 2006, 15:04" (with seconds when asked) in local time.
std::string stamp(const Time& t, bool seconds) {
  const Civil c = t.Local().Fields();
  // Months count from 1, so (month + 11) % 12 turns 1 into 0 (Jan), 3 into 2 (Mar) and 12 into 11
  // (Dec). The remainders also keep both indexes inside their tables.
  std::string s = fmt::format("{} {} {} {}, {:02d}:{:02d}", kDays[c.weekday % 7], kMonths[(c.month + 11) % 12], c.day,
                              c.year, c.hour, c.minute);
  if (seconds) s += fmt::format(":{:02d}", c.second);
  return s;
}

namespace {

// The result becomes a CSS class on the answer card and on the index dot, so its values must match
// the selectors in kStyle.
std::string tone(const alerts::Alert& a) {
  if (!a.Autopsy) return "";
  std::string sent;
  // If the record can't be read back, sent stays empty. That differs from "nothing", so an answer
  // of "read" still gives "bad".
  if (auto au = autopsy::FromAlert(*a.Autopsy)) sent = au->Sent;
  if (a.Autopsy->Answer == "read" && sent != "nothing") return "bad";
  if (a.Autopsy->Answer == "no-sign") return "good";
  return "warn";
}

}  // namespace

// Works in one pass, so the ampersand of an entity it has just written isn't escaped again. Both
// kinds of quote are covered, which lets the result stand in attribute values as well as in text.
std::string esc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

// The "r-" prefix keeps a report's id apart from the page's own "list" id, even for an alert whose
// ID is "list".
std::string anchor(std::string_view id) {
  std::string out = "r-";
  for (char c : id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? c : '_';
  }
  return out;
}

bool looksLikePath(std::string_view text) {
  // Prose can start like a path, so a full stop or colon followed by a space rules it out first:
  // "/a. b" isn't a path.
  if (text.find(". ") != std::string_view::npos || text.find(": ") != std::string_view::npos) return false;
  if (RE2::PartialMatch(text, pathRE())) return true;
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The first match wins, so the order counts. Position matters too: "14:03:22" is a time in the
// first cell and plain text in a later one.
std::string classOf(std::string_view key, size_t pos, std::string_view text) {
  if (pos == 0 && RE2::FullMatch(text, timeRE())) return "time";
  if (text.size() > 3 && text.starts_with("qvl ")) return "cmd";
  if (key == "watched" && pos == 0 && words(text) <= 2) return "tag";
  if (key == "addresses" && pos == 0 && text.size() <= 16) return "tag";
  if (looksLikePath(text)) return "path";
  return "";
}

std::vector<line> lines(std::string_view key, const std::vector<std::string>& texts) {
  std::vector<line> out;
  for (const std::string& t : texts) {
    line l;
    std::string rest = t;
    std::string label, value;
    if (key == "program" && RE2::FullMatch(t, labelRE(), &label, &value)) {
      l.Label = label;
      rest = value;
    }
    const std::string_view body = trim(rest);
    std::vector<std::string> pieces;
    size_t from = 0;
    for (size_t i = 0; i < body.size();) {
      // A single space stays inside its cell and a run of two or more ends it: "14:03:22  Chrome
      // logins  /x" makes three cells.
      if (body[i] != ' ' || i + 1 >= body.size() || body[i + 1] != ' ') {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < body.size() && body[j] == ' ') ++j;
      pieces.emplace_back(body.substr(from, i - from));
      from = i = j;
    }
    // The body was trimmed, so no run of spaces reaches its end and this last piece is empty just
    // when the whole body is.
    pieces.emplace_back(body.substr(from));
    for (size_t i = 0; i < pieces.size(); ++i) l.Cells.push_back(cell{pieces[i], classOf(key, i, pieces[i])});
    out.push_back(std::move(l));
  }
  return out;
}

reportView view(const alerts::Alert& a) {
  reportView v;
  v.ID = a.ID;
  v.Anchor = anchor(a.ID);
  v.Program = a.ExeName();
  v.Title = a.Title;
  if (!a.Time.IsZero()) v.When = stamp(a.Time, true);
  v.Tone = tone(a);

  std::vector<std::string> order;
  std::map<std::string, autopsy::Section> byKey;
  for (autopsy::Section& s : autopsy::Render(a)) {
    // Must run before the map is filled. A repeated key keeps its first place in the order, while
    // its later section replaces the earlier one.
    if (!byKey.contains(s.Key)) order.push_back(s.Key);
    byKey[s.Key] = std::move(s);
  }
  if (auto it = byKey.find("answer"); it != byKey.end()) {
    const auto& ls = it->second.Lines;
    if (!ls.empty()) {
      v.Headline = ls.front();
      v.Summary = lines("answer", std::vector<std::string>(ls.begin() + 1, ls.end()));
    }
  }
  if (auto it = byKey.find("steps"); it != byKey.end()) {
    v.StepsTitle = it->second.Title;
    v.Steps = lines("steps", it->second.Lines);
  }
  std::vector<std::string> keys;
  for (std::string_view k : kOrder)
    if (k != "answer" && k != "steps" && byKey.contains(std::string(k))) keys.emplace_back(k);
  // Keys that kOrder doesn't name follow in the order Render gave them, so a new kind of section
  // still shows.
  for (const std::string& k : order)
    if (k != "answer" && k != "steps" && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  for (const std::string& k : keys) {
    const autopsy::Section& s = byKey[k];
    v.Sections.push_back(section{s.Key, s.Title, lines(s.Key, s.Lines)});
  }
  return v;
}

}  // namespace detail

namespace {

detail::pageView pageOf(std::string title, bool index) {
  detail::pageView p;
  p.Title = std::move(title);
  p.Index = index;
  p.Where = std::string(kWhere);
  p.Generated = detail::stamp(hooks::Clock(), false);
  return p;
}

}  // namespace

std::string Page(const alerts::Alert& a) {
  detail::pageView p = pageOf("QVL report: " + a.ExeName(), false);
  p.Reports.push_back(detail::view(a));
  return detail::render(p);
}

// Nothing is sorted here, and the page tells the reader "newest first", so the caller has to pass
// the alerts in that order.
std::string Index(const std::vector<alerts::Alert>& list) {
  detail::pageView p = pageOf("QVL reports", true);
  for (const alerts::Alert& a : list)
    if (a.Autopsy) p.Reports.push_back(detail::view(a));
  return detail::render(p);
}

}  // namespace qvl::report
