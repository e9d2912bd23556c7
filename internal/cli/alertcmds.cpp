// `qvl alerts`: the newest alerts as a table, one alert in full or as its
// stored JSON, and ticking off the steps of what to do after a catch. Also the
// small helpers the other commands after a catch share: printing, telling
// the service to reload, and decoy names for rule descriptions.
#include <cstdio>
#include <memory>

#include "alerts/tables.h"
#include "base/hooks.h"
#include "cli/internal.h"
#include "config/state.h"
#include "svcctl/svcctl.h"
#include "tui/tui.h"
#include "ui/ui.h"

namespace qvl::cli::detail {

// Gives the alert commands their terminal output and the small helpers shared with other commands.
// Each command here checks for admin rights first, then loads from the alert store, and hands
// errors back as a Status instead of printing them. Ticking a step runs from the typed argument
// through stepOf, which turns it into a step key, to an update of the stored alert. Where a
// command has a machine-readable form, it registers a callback through setDetails next to the
// printed text.
void print(std::string_view s) { fwrite(s.data(), 1, s.size(), stdout); }
void println(std::string_view s) {
  print(s);
  print("\n");
}

// A set hook takes the place of the real message to the service, so with one installed nothing
// goes through svcctl.
Status reloadService() { return hooks::Reload ? hooks::Reload() : svcctl::Send(svcctl::kReload); }

// Maps bait ID to name. State that can't be loaded gives an empty map, not an error, so callers
// can't tell it from having no baits and must cope with an ID that isn't found.
std::map<std::string, std::string> baitNames() {
  std::map<std::string, std::string> out;
  auto st = config::LoadState();
  if (!st) return out;
  for (const auto& [id, b] : st->Baits) out[id] = b.Name;
  return out;
}

// ---- The plain views -------------------------------------------------------------

std::string_view monthAbbr(int month) { return ui::MonthAbbr(month); }

std::string dayClock(const Time& t) {
  const Civil c = t.Local().Fields();
  return fmt::format("{} {:02}:{:02}", ui::DayAbbr(c.weekday), c.hour, c.minute);
}

std::string dayDate(const Time& t) {
  const Civil c = t.Local().Fields();
  return fmt::format("{} {} {} {:02}:{:02}", ui::DayAbbr(c.weekday), monthAbbr(c.month), c.day, c.hour, c.minute);
}

std::string tierWord(std::string_view tier) { return ui::TierWord(tier); }

// Rounds down and names at most two units: 90 minutes is "1 hour 30 minutes", 1445 minutes is "1
// day" with the 5 minutes dropped. Less than a full minute left, or a time already past, is "no
// time".
std::string untilWords(const Time& t) {
  auto left = std::chrono::duration_cast<std::chrono::minutes>(t.Sub(Now()));
  if (left.count() <= 0) return "no time";
  const long long days = left.count() / (24 * 60), hours = left.count() / 60 % 24, minutes = left.count() % 60;
  auto unit = [](long long n, std::string_view word) { return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s"); };
  if (days > 0) return hours > 0 ? unit(days, "day") + " " + unit(hours, "hour") : unit(days, "day");
  if (hours > 0) return minutes > 0 ? unit(hours, "hour") + " " + unit(minutes, "minute") : unit(hours, "hour");
  return unit(minutes, "minute");
}

// ---- Steps -------------------------------------------------------------------------

Result<StepPick> stepOf(const alerts::Alert& a, std::string_view arg) {
  // The steps are worked out from the alert on every call, not read from a stored list, so a
  // number only means something against the list as it is now. A step's key comes from its text.
  StepPick p;
  p.Steps = alerts::Todo(a).Steps;
  const std::string shortID = alerts::ShortID(a.ID);
  if (p.Steps.empty()) return Fail(exitf("alert {} has no steps to tick off", shortID));
  // A number: an optional sign and digits, at most 3 characters.
  bool number = arg.size() <= 3 && !arg.empty();
  // Counted apart from the length so that a lone "+" or "-" isn't taken for a number.
  size_t digits = 0;
  for (size_t i = 0; number && i < arg.size(); ++i) {
    if (i == 0 && (arg[i] == '+' || arg[i] == '-')) continue;
    if (arg[i] < '0' || arg[i] > '9')
      number = false;
    else
      ++digits;
  }
  // The cap of 3 characters keeps std::stoi within range, so it can't throw here: the largest
  // value is 999. "-1" counts as a number and gets the range error, while "1000" is too long and
  // is looked up as a key.
  if (number && digits > 0) {
    const int n = std::stoi(std::string(arg));
    if (n < 1 || n > static_cast<int>(p.Steps.size()))
      return Fail(exitf("no step {}: the steps are 1 to {}", n, p.Steps.size()));
    // People count from 1, the vector from 0: "2" picks Steps[1].
    p.Text = p.Steps[n - 1];
    p.ID = alerts::StepKey(p.Text);
    return p;
  }
  for (const auto& s : p.Steps)
    if (alerts::StepKey(s) == arg) {
      p.Text = s;
      p.ID = std::string(arg);
      return p;
    }
  return Fail(exitf("alert {} has no step {} (the list may have changed: look again)", shortID, Quote(arg)));
}

// ---- The commands --------------------------------------------------------------------

namespace {

// The alert is captured by value, so the callback doesn't depend on the caller's copy still being
// there.
void alertDetails(const alerts::Alert& a) {
  setDetails([a]() -> jsonf::Json { return jsonf::Encode(a); });
}

Status listAlerts(bool all) {
  if (auto st = requireAdmin(); !st) return st;
  // A limit of 0 asks for the whole list; without --all it stops at 25.
  auto list = alerts::List(all ? 0 : 25);
  if (!list) return Fail(list.error());
  if (list->empty()) {
    println(ui::Muted.Render("No alerts yet. ") + ui::Hint("Try", "qvl test"));
    return Ok();
  }
  println(tui::AlertTable(*list, ui::Width()));
  println("\n" + ui::Hint("Details:", "qvl alerts show <id>") +
          ui::Muted.Render("  (the last part of the ID is enough)"));
  println(ui::Hint("Full reports, in your web browser:", "qvl reports") +
          ui::Muted.Render("  (also: in Terminal, run sudo qvl reports)"));
  return Ok();
}

Status done(std::string_view id, std::string_view arg, bool undo) {
  if (auto st = requireAdmin(); !st) return st;
  auto a = alerts::Load(id);
  if (!a) return Fail(a.error());
  auto pick = stepOf(*a, arg);
  if (!pick) return Fail(pick.error());
  // Uses the ID of the loaded alert, not what was typed, which may be only its last part. The
  // change is made inside Update, on the alert it hands over, not on the copy loaded above.
  auto updated = alerts::Update(a->ID, [&](alerts::Alert& x) { x.SetTick(pick->ID, !undo); });
  if (!updated) return Fail(updated.error());
  int count = 0;
  // Counts on the alert Update returned, so the new tick is included. Each true adds 1.
  for (const auto& s : pick->Steps) count += updated->Ticked(alerts::StepKey(s));
  const int total = static_cast<int>(pick->Steps.size());
  setDetails([id = pick->ID, undo, count, total]() -> jsonf::Json {
    return {{"step", id}, {"done", !undo}, {"doneCount", count}, {"total", total}};
  });
  println(ui::Good.Render("✓") + " " + (undo ? "Not done" : "Done") + ": " + pick->Text);
  println(ui::Muted.Render(fmt::format("{} of {} done.", count, total)));
  return Ok();
}

}  // namespace

void addAlertsCmd(Command& root) {
  auto c = NewCommand("alerts", "What touched your baits");
  c->GroupID = "main";
  bool& all = c->Bool("all", "", false, "show every alert");
  // The flag is captured by reference because it gets its value when the command line is parsed,
  // after this function has returned. A copy would stay false.
  c->Run = [&all](Command&, const std::vector<std::string>&) { return listAlerts(all); };
  Command& group = root.Add(std::move(c));

  // One alert, whole: its record in the details and a view of it printed.
  auto view = [&group](std::string use, std::string short_help, std::string (*render)(const alerts::Alert&)) {
    auto v = NewCommand(std::move(use), std::move(short_help));
    v->Args = ArgRule::ExactArgs(1);
    // Captures only the function pointer, by value: this runs long after the enclosing lambda and
    // its reference to the group are gone.
    v->Run = [render](Command&, const std::vector<std::string>& args) -> Status {
      if (auto st = requireAdmin(); !st) return st;
      auto a = alerts::Load(args[0]);
      if (!a) return Fail(a.error());
      alertDetails(*a);
      print(render(*a));
      return Ok();
    };
    group.Add(std::move(v));
  };
  view("show <id>", "Everything about one alert", tui::AlertDetail);
  view("json <id>", "Raw alert JSON (for scripts)",
       [](const alerts::Alert& a) { return alerts::MarshalAlert(a) + "\n"; });

  auto tick = NewCommand("done <alert-id> <step>", "Tick off a step of what to do after a catch");
  tick->Args = ArgRule::ExactArgs(2);
  tick->Long =
      "Ticks off step <step> of the alert's \"Do these now\": its number, as `qvl alerts show` and `qvl autopsy`\n"
      "print them, or the step's ID from the app. --undo takes the tick away. The ticks are kept in the alert.";
  bool& undo = tick->Bool("undo", "", false, "take the tick away");
  tick->Run = [&undo](Command&, const std::vector<std::string>& args) { return done(args[0], args[1], undo); };
  group.Add(std::move(tick));
}

}  // namespace qvl::cli::detail
