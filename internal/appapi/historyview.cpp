// One row per alert (its category, outcome, sentence and icon), the answers an
// alert still offers, and the history view with its counts.
#include <algorithm>

#include "appapi/viewrec.h"
#include "base/text.h"

namespace qvl::appapi::detail {

// Turns an alert and the current state into a row, and the list of alerts into the history view.
// row is the centre: it settles category and outcome first, then derives the sentence and the icon
// from them, so the order of its steps matters. IsCatch takes the finished row and decides whether
// the alert counts as something caught. History keeps the order of the alerts it is given, and the
// home view builds on the same row, buttons and IsCatch, so both screens agree on what an alert
// was.
struct HistoryCounts {
  int total = 0, caught = 0, frozen = 0, killed = 0, trusted = 0, quiet = 0, tests = 0;
};

struct HistoryView {
  int schema = 1;
  HistoryCounts counts;
  std::vector<AlertRow> items;
  std::vector<std::string> absent;
};

}  // namespace qvl::appapi::detail

// Has to stay above the Get definitions below, which need the specialization declared, and outside
// the qvl namespaces.
QVL_VIEW_TABLE(HistoryCounts)
QVL_VIEW_TABLE(HistoryView)

namespace qvl::jsonf {

using namespace qvl::appapi::detail;

// A member added to AlertRow needs its line here as well, or the table doesn't know it.
const Table<AlertRow>& TableOf<AlertRow>::Get() {
  static const Table<AlertRow> t = {
      F("id", &AlertRow::id),
      F("shortId", &AlertRow::shortId),
      F("time", &AlertRow::time),
      F("category", &AlertRow::category),
      F("tier", &AlertRow::tier),
      F("outcome", &AlertRow::outcome),
      F("program", &AlertRow::program),
      F("title", &AlertRow::title),
      F("line", &AlertRow::line),
      F("bait", &AlertRow::bait, Mode::OmitEmpty),
      F("access", &AlertRow::access, Mode::OmitEmpty),
      F("icon", &AlertRow::icon),
      F("test", &AlertRow::test),
      F("notice", &AlertRow::notice, Mode::OmitEmpty),
  };
  return t;
}

const Table<HistoryCounts>& TableOf<HistoryCounts>::Get() {
  static const Table<HistoryCounts> t = {
      F("total", &HistoryCounts::total),     F("caught", &HistoryCounts::caught),
      F("frozen", &HistoryCounts::frozen),   F("killed", &HistoryCounts::killed),
      F("trusted", &HistoryCounts::trusted), F("quiet", &HistoryCounts::quiet),
      F("tests", &HistoryCounts::tests),
  };
  return t;
}

const Table<HistoryView>& TableOf<HistoryView>::Get() {
  static const Table<HistoryView> t = {
      F("schema", &HistoryView::schema),
      F("counts", &HistoryView::counts),
      F("items", &HistoryView::items, Mode::AlwaysSet),
      F("absent", &HistoryView::absent, Mode::AlwaysSet),
  };
  return t;
}

}  // namespace qvl::jsonf

namespace qvl::appapi {

namespace detail {

namespace {

bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// An action that was tried and failed doesn't count: a kill with OK false leaves the outcome to
// the later tests.
bool DidAny(const alerts::Alert& a, std::initializer_list<std::string_view> actions) {
  return std::ranges::any_of(a.Actions, [&](const alerts::ActionResult& r) { return r.OK && OneOf(r.Action, actions); });
}

// The first match wins. The four kinds with a category of their own keep it even with no process
// known; a "read" is "stealer" with a process and "bait" without one.
std::string Category(const alerts::Alert& a) {
  if (a.Test) return "test";
  if (OneOf(a.Kind, {"miner", "clipper", "tamper", "defender"})) return a.Kind;
  if (!a.Process) return "bait";
  if (OneOf(a.Kind, {"read", "write", "delete", "password", "elevate"})) return "stealer";
  return "bait";
}

// Reads outcome, category and bait from the row, so row calls it once those are set. A critical
// alert whose first hit is a write on the Discord login gives "Stealer. Changed the Discord login
// bait."; with no bait known it falls back to "Opened a bait."
std::string Line(const alerts::Alert& a, const AlertRow& r) {
  if (a.Test) return "The safe test. Everything worked.";
  if (r.outcome == "noted") return "Looked legitimate. Noted quietly.";
  if (r.outcome == "trusted") return r.bait.empty() ? "Yours." : "Yours. It read the " + r.bait + " bait.";
  if (r.category != "stealer") return a.Summary.empty() ? a.Title : a.Summary;
  std::string verb = "Opened";
  if (!a.Baits.empty() && a.Baits.front().Access == "write") verb = "Changed";
  if (!a.Baits.empty() && a.Baits.front().Access == "delete") verb = "Deleted";
  const std::string object = r.bait.empty() ? "a bait" : "the " + r.bait + " bait";
  const std::string line = verb + " " + object + ".";
  return a.Tier == config::kCritical ? "Stealer. " + line : line;
}

std::string Icon(const alerts::Alert& a, const AlertRow& r) {
  if (a.Test) return "test";
  if (r.outcome == "trusted") return "trusted";
  if (r.outcome == "noted") return "quiet";
  if (OneOf(r.category, {"miner", "clipper", "stealer"})) return r.category;
  // With a process there is a program to blame, so this gets the stealer's icon; "tamper" and
  // "bait" fall through to "system".
  if (r.category == "defender" && a.Process) return "stealer";
  return "system";
}

}  // namespace

std::string exeName(const alerts::Alert& a) {
  if (a.Process && !a.Process->Image.empty()) return LastElement(a.Process->Image);
  return a.ExeName();
}

// Several of these can hold at once, and the first one wins. A program that was frozen and then
// killed is "killed". One still in the state's frozen list is "frozen"; when it has left the list
// and no answer explains why, the freeze that worked makes it "stopped".
std::string outcome(const Source& src, const alerts::Alert& a) {
  const auto& st = StateOf(src);
  // Part of the outcome is read from the note's wording, in lower case. Changing the sentences
  // written into notes means changing the phrases here too.
  const std::string note = ToLower(a.Note);
  if (a.Status == alerts::kNoted) return "noted";
  if (DidAny(a, {"kill"}) || note == "killed") return "killed";
  if (note.find("trusted this program") != std::string::npos) return "trusted";
  if (a.Status == alerts::kResolved &&
      (note.starts_with("let run again") || note.starts_with("you gave") ||
       note.find("said it was yours") != std::string::npos))
    return "resumed";
  if (st.IsFrozen(a.ID)) return "frozen";
  // The block has to belong to this very alert, and the alert has to be open still; once resolved,
  // it goes on to the tests below.
  if (a.Status == alerts::kOpen &&
      std::ranges::any_of(st.Blocked, [&](const config::BlockedProgram& b) { return b.AlertID == a.ID; }))
    return "cut-off";
  if (DidAny(a, {"freeze", "block-program", "isolate"})) return "stopped";
  if (a.Status == alerts::kResolved) return "answered";
  return "alerted";
}

std::vector<std::string> buttons(const Source& src, const alerts::Alert& a) {
  return alerts::Answers(a, StateOf(src));
}

AlertRow row(const Source& src, const alerts::Alert& a) {
  AlertRow r;
  r.id = a.ID;
  r.shortId = alerts::ShortID(a.ID);
  r.time = a.Time;
  r.category = Category(a);
  r.tier = a.Tier;
  r.outcome = outcome(src, a);
  if (a.Process) r.program = exeName(a);
  r.title = a.Title;
  // The row speaks of the first bait alone, even when the alert touched several.
  if (!a.Baits.empty()) {
    const auto& hit = a.Baits.front();
    r.bait = baitInfo(hit.ID, hit.Name).Label;
    r.access = hit.Access;
  }
  r.test = a.Test;
  // Marks an alert that has no program to show, such as "tamper" without a process. Tests, miners
  // and clippers are left out.
  r.notice = !a.Test && !a.Process && a.Kind != "miner" && a.Kind != "clipper";
  // Line and Icon read what was filled in above, so they stay last.
  r.line = Line(a, r);
  r.icon = Icon(a, r);
  return r;
}

// Something that was stopped counts at any tier. Otherwise the alert has to be critical and not
// noted or trusted, so a critical one that was let run again is still a catch, while a lesser one
// that merely alerted isn't.
bool IsCatch(const alerts::Alert& a, const AlertRow& r) {
  if (a.Test || !a.Process) return false;
  if (OneOf(r.outcome, {"frozen", "killed", "cut-off", "stopped"})) return true;
  return !OneOf(r.outcome, {"noted", "trusted"}) && a.Tier == config::kCritical;
}

}  // namespace detail

std::string History(const Source& src) {
  detail::HistoryView v;
  for (const auto& a : src.Alerts) {
    auto r = detail::row(src, a);
    auto& c = v.counts;
    // The counts overlap and don't add up to the total: a killed program can be in killed and in
    // caught, and tests are in the total too.
    ++c.total;
    if (a.Test) ++c.tests;
    if (!a.Test && r.outcome == "noted") ++c.quiet;
    if (!a.Test && r.outcome == "trusted") ++c.trusted;
    if (r.outcome == "killed") ++c.killed;
    if (r.outcome == "frozen") ++c.frozen;
    if (detail::IsCatch(a, r)) ++c.caught;
    // The move empties the row, so it has to come after the counting.
    v.items.push_back(std::move(r));
  }
  return detail::Text(v);
}

}  // namespace qvl::appapi
