// The home screen's snapshot: protection and its problems, the baits at a
// glance, the traps, the update state, what waits for the person, the frozen
// programs, the latest quiet touches, the last catch and the touch chart.
#include <chrono>

#include "appapi/viewrec.h"

namespace qvl::appapi::detail {

// Gathers the configuration, the service's state, the alerts and the activity record into one
// snapshot and returns it as text. Snapshot fills the view from top to bottom: the bait summary
// comes first because the traps and the protection state use it, and one walk over the alerts
// sorts out what waits, what was quiet and when the last catch was. protection boils the problems
// down to one state and headline, and touchChart sets the catches against the days of the chart.
// Rows and catches come from the same helpers as the history view.
struct Protection {
  std::string state, headline;
  std::vector<std::string> problems;
  bool serviceRunning = false;
  Time heartbeat;
  std::vector<HealthView> health;
  Time isolatedSince;
  bool learning = false;
  Time learningUntil;
};

struct Traps {
  int baits = 0;
  bool instant = false;
  bool recorder = false;
  Switchable clipboard, miners;
  jsonf::RawJSON virozurav;
  Switchable undo;
};

struct FrozenItem {
  std::string alertId, program;
  uint32_t pid = 0;
  Time since;
};

struct TouchDay {
  std::string date;
  int64_t quiet = 0, alerts = 0;
};

// Carries the date in the same form as TouchDay, so a catch can be matched to its day in the
// chart.
struct TouchCatch {
  std::string alertId, date;
  Time time;
  std::string label, icon;
};

// total counts quiet touches and alerts together, so the alerts are total less quiet. from stays
// empty unless the installation falls inside the chart.
struct TouchChart {
  std::vector<TouchDay> days;
  std::string from;
  std::vector<TouchCatch> catches;
  int64_t total = 0, quiet = 0;
};

struct SnapshotView {
  int schema = 1;
  std::string mode = "full";
  std::string version;
  Time now;
  Protection protection;
  BaitsSummary baits;
  // -1 means there is no usable day to count from; 0 is a real answer, less than a day.
  int quietDays = -1;
  Time lastCatch;
  PresetRec preset;
  Traps traps;
  UpdateView update;
  std::vector<AlertRow> waiting;
  std::vector<FrozenItem> frozen;
  std::vector<AlertRow> recentQuiet;
  // Empty when there is no activity record; Snapshot then names the chart in absent, so a reader
  // can tell that from a chart without touches.
  std::optional<TouchChart> touches;
  std::vector<std::string> absent;
};

}  // namespace qvl::appapi::detail

// These have to come before the Get definitions below, which need the specializations declared.
QVL_VIEW_TABLE(Protection)
QVL_VIEW_TABLE(Traps)
QVL_VIEW_TABLE(FrozenItem)
QVL_VIEW_TABLE(TouchDay)
QVL_VIEW_TABLE(TouchCatch)
QVL_VIEW_TABLE(TouchChart)
QVL_VIEW_TABLE(SnapshotView)

namespace qvl::jsonf {

using namespace qvl::appapi::detail;

const Table<Protection>& TableOf<Protection>::Get() {
  static const Table<Protection> t = {
      F("state", &Protection::state),
      F("headline", &Protection::headline),
      F("problems", &Protection::problems, Mode::AlwaysSet),
      F("serviceRunning", &Protection::serviceRunning),
      F("heartbeat", &Protection::heartbeat, Mode::OmitEmpty),
      F("health", &Protection::health, Mode::AlwaysSet),
      F("isolatedSince", &Protection::isolatedSince, Mode::OmitEmpty),
      F("learning", &Protection::learning),
      F("learningUntil", &Protection::learningUntil, Mode::OmitEmpty),
  };
  return t;
}

const Table<Traps>& TableOf<Traps>::Get() {
  static const Table<Traps> t = {
      F("baits", &Traps::baits),       F("instant", &Traps::instant),     F("recorder", &Traps::recorder),
      F("clipboard", &Traps::clipboard), F("miners", &Traps::miners),     F("virozurav", &Traps::virozurav),
      F("undo", &Traps::undo),
  };
  return t;
}

const Table<FrozenItem>& TableOf<FrozenItem>::Get() {
  static const Table<FrozenItem> t = {F("alertId", &FrozenItem::alertId), F("program", &FrozenItem::program),
                                      F("pid", &FrozenItem::pid), F("since", &FrozenItem::since)};
  return t;
}

const Table<TouchDay>& TableOf<TouchDay>::Get() {
  static const Table<TouchDay> t = {F("date", &TouchDay::date), F("quiet", &TouchDay::quiet),
                                    F("alerts", &TouchDay::alerts)};
  return t;
}

const Table<TouchCatch>& TableOf<TouchCatch>::Get() {
  static const Table<TouchCatch> t = {F("alertId", &TouchCatch::alertId), F("date", &TouchCatch::date),
                                      F("time", &TouchCatch::time), F("label", &TouchCatch::label),
                                      F("icon", &TouchCatch::icon)};
  return t;
}

const Table<TouchChart>& TableOf<TouchChart>::Get() {
  static const Table<TouchChart> t = {
      F("days", &TouchChart::days, Mode::AlwaysSet),
      F("from", &TouchChart::from, Mode::OmitEmpty),
      F("catches", &TouchChart::catches, Mode::AlwaysSet),
      F("total", &TouchChart::total),
      F("quiet", &TouchChart::quiet),
  };
  return t;
}

const Table<SnapshotView>& TableOf<SnapshotView>::Get() {
  static const Table<SnapshotView> t = {
      F("schema", &SnapshotView::schema),
      F("mode", &SnapshotView::mode),
      F("version", &SnapshotView::version),
      F("now", &SnapshotView::now),
      F("protection", &SnapshotView::protection),
      F("baits", &SnapshotView::baits),
      F("quietDays", &SnapshotView::quietDays),
      F("lastCatch", &SnapshotView::lastCatch, Mode::OmitEmpty),
      F("preset", &SnapshotView::preset),
      F("traps", &SnapshotView::traps),
      F("update", &SnapshotView::update),
      F("waiting", &SnapshotView::waiting, Mode::AlwaysSet),
      F("frozen", &SnapshotView::frozen, Mode::AlwaysSet),
      F("recentQuiet", &SnapshotView::recentQuiet, Mode::AlwaysSet),
      Opt("touches", &SnapshotView::touches),
      F("absent", &SnapshotView::absent, Mode::AlwaysSet),
  };
  return t;
}

}  // namespace qvl::jsonf

namespace qvl::appapi {

namespace detail {

namespace {

// The limit itself still passes: a heartbeat 300 seconds old is fine, 301 is stale.
constexpr auto kStale = std::chrono::seconds(300);
constexpr size_t kRecentQuiet = 10;

Protection protection(const Source& src, const BaitsSummary& sum) {
  const auto& cfg = ConfigOf(src);
  const auto& st = StateOf(src);
  Protection p;
  // The heartbeat is judged when the service runs, so a stopped service gives one sentence, not
  // two about the same trouble.
  if (!src.ServiceRunning)
    p.problems.push_back("The QVL service isn't running.");
  else if (st.Heartbeat.IsZero() || src.Now.Sub(st.Heartbeat) > kStale)
    p.problems.push_back("The QVL service hasn't checked in for a while.");
  // Taken before the baits and the health checks add theirs, so a count above 0 here means the
  // service itself is the problem. Move this line down and a missing bait would show as "Not
  // running".
  const size_t serviceProblems = p.problems.size();
  // 5 baits with 3 healthy gives 2 missing and the plural sentence. With no baits at all nothing
  // is missing, so that case has its own sentence below.
  const int missing = sum.total - sum.healthy;
  if (missing == 1) p.problems.push_back("1 bait isn't in place.");
  if (missing > 1) p.problems.push_back(std::to_string(missing) + " baits aren't in place.");
  if (sum.total == 0) p.problems.push_back("No baits are planted.");
  for (const auto& h : st.Health)
    if (!h.OK) p.problems.push_back(h.Detail.empty() ? h.Name : h.Name + ": " + h.Detail);
  bool cutOff = false;
  for (const auto& a : src.Alerts) cutOff = cutOff || alerts::CutOff(a, st);

  // The gravest state wins, but problems keeps the full list: with a frozen program and 2 missing
  // baits the state is "frozen" and the sentence about the baits is still there. Isolation and
  // frozen programs add no sentence of their own, which is why they are tested apart from
  // problems.
  if (serviceProblems != 0)
    p.state = "stopped", p.headline = "Not running";
  else if (st.Isolation)
    p.state = "isolated", p.headline = "Offline: something was caught";
  else if (!st.Frozen.empty() || cutOff)
    p.state = "frozen", p.headline = "Something is frozen";
  else if (!p.problems.empty())
    p.state = "attention", p.headline = "Needs a look";
  else
    p.state = "protected", p.headline = "Protected";

  p.serviceRunning = src.ServiceRunning;
  p.heartbeat = st.Heartbeat;
  p.health = HealthOf(st);
  // Set during isolation alone, as learningUntil is during learning, so a time that has passed its
  // use isn't sent along.
  if (st.Isolation) p.isolatedSince = st.Isolation->Since;
  p.learning = cfg.Learning(src.Now);
  if (p.learning) p.learningUntil = cfg.LearningUntil;
  return p;
}

// Names the three known categories and otherwise the program: a killed miner gives "Hidden miner
// killed", a bait opened by "curl" and frozen gives "curl frozen". Catches with any other outcome,
// such as "alerted", end in "caught".
std::string CatchLabel(const AlertRow& r) {
  std::string what;
  if (r.category == "stealer")
    what = "Stealer";
  else if (r.category == "miner")
    what = "Hidden miner";
  else if (r.category == "clipper")
    what = "Clipper";
  else
    what = r.program.empty() ? "Program" : r.program;
  if (r.outcome == "frozen") return what + " frozen";
  if (r.outcome == "killed") return what + " killed";
  if (r.outcome == "cut-off") return what + " cut off";
  if (r.outcome == "resumed") return what + " let go";
  if (r.outcome == "stopped") return what + " stopped";
  return what + " caught";
}

// Needs src.Activity to be set; Snapshot tests that before the call.
TouchChart touchChart(const Source& src) {
  const auto& cfg = ConfigOf(src);
  TouchChart c;
  for (const auto& d : src.Activity->Last(30, src.Now)) {
    c.days.push_back({d.Date, d.Quiet, d.Alerts});
    c.total += d.Quiet + d.Alerts;
    c.quiet += d.Quiet;
  }
  // front and back below need at least one day.
  if (c.days.empty()) return c;
  const std::string& first = c.days.front().date;
  const std::string& last = c.days.back().date;
  if (!cfg.InstalledAt.IsZero()) {
    // Dates are worked out at the offset of src.Now, here and for the alerts, so both fall on days
    // by the same clock. They are compared as text, which needs a form that sorts in day order.
    const std::string installed = activity::DateOf(cfg.InstalledAt.In(src.Now.Offset()));
    // An installation on the chart's first day or before leaves from empty, as the whole chart
    // then lies after it.
    if (installed > first && installed <= last) c.from = installed;
  }
  // Walks the alerts backwards, so the catches come out in the opposite order to src.Alerts. The
  // date test comes first and saves building rows for alerts outside the chart.
  for (auto it = src.Alerts.rbegin(); it != src.Alerts.rend(); ++it) {
    const std::string date = activity::DateOf(it->Time.In(src.Now.Offset()));
    if (date < first || date > last) continue;
    const auto r = row(src, *it);
    if (!IsCatch(*it, r)) continue;
    c.catches.push_back({it->ID, date, it->Time, CatchLabel(r), r.icon});
  }
  return c;
}

}  // namespace

}  // namespace detail

// The steps depend on one another: v.baits before the traps and protection, and the walk over the
// alerts before quietDays, which needs lastCatch.
std::string Snapshot(const Source& src) {
  using namespace detail;
  const auto& cfg = ConfigOf(src);
  const auto& st = StateOf(src);
  SnapshotView v;
  v.version = src.Version;
  v.now = src.Now;
  v.baits = baitsSummary(src);
  v.preset = PresetOf(cfg);
  v.traps.baits = v.baits.total;
  v.traps.instant = cfg.InstantFreeze;
  // The setting is stored as a "no", so it is turned round here.
  v.traps.recorder = !cfg.NoRecorder;
  v.traps.clipboard = {cfg.ClipboardBait, src.ClipboardSupported};
  v.traps.miners = {cfg.MinerTrap, src.MinersSupported};
  v.traps.virozurav = {src.virOzuravSummary().JSON()};
  v.traps.undo = {cfg.Undo.On, undoSupport(src.UndoSupported).Supported().has_value()};
  v.update = updateView(src);
  for (const auto& f : st.Frozen) v.frozen.push_back({f.AlertID, LastElement(f.Image), f.PID, f.Since});
  for (const auto& a : src.Alerts) {
    auto r = row(src, a);
    const bool catchOf = IsCatch(a, r);
    // An open alert waits as long as it has an answer to offer. Noted ones go to recentQuiet, up
    // to 10, and the rest, such as a resolved catch, are in neither list but can still set
    // lastCatch.
    if (a.Status == alerts::kOpen && !buttons(src, a).empty())
      v.waiting.push_back(r);
    else if (r.outcome == "noted" && v.recentQuiet.size() < kRecentQuiet)
      v.recentQuiet.push_back(r);
    // Keeps the first catch met, which is the latest one as long as src.Alerts has the newest
    // first.
    if (v.lastCatch.IsZero() && catchOf) v.lastCatch = a.Time;
  }
  // Without a catch the quiet days run from the installation. Whole days are counted: 47 hours
  // give 1. A missing time, or one after src.Now, leaves -1.
  const Time ref = v.lastCatch.IsZero() ? cfg.InstalledAt : v.lastCatch;
  if (!ref.IsZero() && !ref.After(src.Now))
    v.quietDays = static_cast<int>(src.Now.Sub(ref) / std::chrono::hours(24));
  v.protection = protection(src, v.baits);
  if (src.Activity)
    v.touches = touchChart(src);
  else
    v.absent.push_back("touchChart");
  return Text(v);
}

}  // namespace qvl::appapi
