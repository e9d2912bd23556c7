// The `undo` command group: ransomware undo's settings, status, copies, and
// the preview and restore of the files an attack changed. Every command runs
// as root and holds the undo lock while it changes copies or files.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <memory>

#include "alerts/alerts.h"
#include "base/hooks.h"
#include "base/text.h"
#include "cli/internal.h"
#include "config/state.h"
#include "paths/paths.h"
#include "svcctl/svcctl.h"
#include "ui/ui.h"
#include "undo/undo.h"

namespace qvl::cli::detail {

namespace {

using namespace std::chrono_literals;

// Local time with both parts padded: five past seven is "07:05".
std::string clockHM(const Time& t) {
  const Civil c = t.Local().Fields();
  return fmt::format("{:02}:{:02}", c.hour, c.minute);
}

// The details from a package's own JSON writer.
void detailsFrom(std::string text) {
  // The closure owns the text and parses it when it is called, so it doesn't depend on the
  // caller's string. Text that doesn't parse gives an empty Json rather than an error.
  setDetails([text = std::move(text)]() -> jsonf::Json {
    auto j = jsonf::Parse(text);
    return j ? *j : jsonf::Json();
  });
}

// For callers that have already saved their change: a failed reload doesn't fail the command.
// undoSet calls reloadService itself because it returns that result.
void reload() { (void)reloadService(); }

// Root, then the copies a killed command left mounted go (each undo command
// cleans up after one that couldn't).
qvl::Status undoAdmin() {
  // The root check comes first, so nothing is swept for a user who will be refused. A sweep that
  // fails doesn't stop the command.
  if (auto st = requireAdmin(); !st) return st;
  (void)undo::SweepMounts();
  return Ok();
}

// Ctrl+C, a closed terminal or a polite kill while copies are mounted: noted,
// and the walk or the restore stops before its next file, so that the
// copies are unmounted and the record says what was done.
struct StopGuard {
  // Members are built top down and destroyed bottom up, so the hook is in place only while the
  // signals are being noted.
  ui::SignalNote note{SIGINT, SIGTERM, SIGHUP};
  Override<decltype(undo::Interrupted)> hook{undo::Interrupted, [] { return ui::SignalNote::Noted(); }};
};

// ---- Settings ----------------------------------------------------------------

// A choice as typed: lower-cased, one trailing unit letter dropped, a decimal
// whole number with an optional sign and nothing else.
std::optional<int> choice(std::string text, char unit, std::initializer_list<int> allowed) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be.
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Drops one letter at most: "8H" becomes "8h", then "8", while "8hh" keeps an h and is turned
  // down below.
  if (!text.empty() && text.back() == unit) text.pop_back();
  std::string_view v = text;
  // from_chars reads a minus sign but not a plus, so the plus is taken off by hand.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Catches a lone unit letter (nothing is left), a number too large for int, and anything after
  // the digits, as in "8.5".
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  if (std::find(allowed.begin(), allowed.end(), n) == allowed.end()) return std::nullopt;
  return n;
}

qvl::Status undoSettings(Command& cmd, config::Undo& u) {
  // Works on a copy, so a refused flag leaves u untouched: with "--every 4h --keep 9d" the good 4h
  // isn't applied either.
  config::Undo next = u;
  // An empty value counts as not given and keeps the present setting. The flag can also be missing
  // altogether: "undo ON" gets here with the group's own command, which has no settings flags.
  if (auto* f = cmd.Lookup("every"); f && f->S && !f->S->empty()) {
    auto n = choice(*f->S, 'h', {4, 2, 8, 24});
    if (!n) return Fail(Error::Refusal("--every takes 2h, 4h, 8h or 24h"));
    next.EveryHours = *n;
  }
  if (auto* f = cmd.Lookup("keep"); f && f->S && !f->S->empty()) {
    auto n = choice(*f->S, 'd', {3, 1, 7});
    if (!n) return Fail(Error::Refusal("--keep takes 1d, 3d or 7d"));
    next.KeepDays = *n;
  }
  // Zero is the flag's default and means not given, so --cap 0 changes nothing instead of being
  // refused.
  if (auto* f = cmd.Lookup("cap"); f && f->I && *f->I != 0) {
    const long long c = *f->I;
    // Compared before the narrowing to int, so a huge number can't wrap round to an allowed one.
    if (c != 3 && c != 2 && c != 5) return Fail(Error::Refusal("--cap takes 2, 3 or 5"));
    next.CapPercent = static_cast<int>(c);
  }
  u = next;
  return Ok();
}

// The defaults, empty and 0, are the values undoSettings reads as not given, so the two must
// change together.
void addSettingsFlags(Command& c) {
  c.String("every", "", "", "how often to take a copy: 2h, 4h, 8h or 24h");
  c.String("keep", "", "", "how long to keep copies: 1d, 3d or 7d");
  c.Int("cap", "", 0,
        "the most of the disk QVL's copies may take, in percent: 2, 3 or 5 (Windows only; default 3)");
}

}  // namespace

std::string undoSettingsLine(const config::Undo& u) {
  const auto p = undo::PolicyOf(u);
  // The cast drops any part of an hour.
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(p.Every).count();
  return fmt::format("A copy every {} hours, {}.", hours, "kept for a day (macOS deletes them after that)");
}

namespace {

void printUndoStatus(const undo::Status& s) {
  // Without support there is nothing else to tell, so the reason replaces the rest of the status.
  if (!s.Supported) {
    println("Ransomware undo: " + ui::Muted.Render(s.Why));
    return;
  }
  if (!s.On) {
    println("Ransomware undo is " + ui::Bad.Render("off") + ".  " + ui::Hint("Turn on:", "qvl undo on"));
    // Turning undo off can leave copies behind, so they are still counted here. The disks, notes
    // and warnings further down are shown only while undo is on.
    if (s.Copies == 1)
      println(ui::Muted.Render("QVL's copy is left to age out (files can still be put back from it)."));
    else if (s.Copies > 1)
      println(ui::Muted.Render(fmt::format(
          "QVL's {} copies are left to age out (files can still be put back from them).", s.Copies)));
    return;
  }
  println("Ransomware undo is " + ui::Good.Render("on") + ".");
  // Filled from the status, not the config, so that undoSettingsLine can word it the same way as
  // the commands that change settings.
  config::Undo u;
  u.EveryHours = s.EveryHours;
  u.KeepDays = s.KeepDays;
  u.CapPercent = s.CapPercent;
  println(ui::Muted.Render(undoSettingsLine(u)));
  // The newest and oldest times are read only when there is at least one copy.
  if (s.Copies > 0)
    println(fmt::format("{} cop{}, the newest from {}, the oldest from {}.", s.Copies, s.Copies == 1 ? "y" : "ies",
                     dayClock(s.Newest), dayClock(s.Oldest)));
  else
    println("No copy yet.");
  if (s.Held > 0) println(ui::Muted.Render(fmt::format("{} kept longer for a ransomware catch.", s.Held)));
  for (const auto& d : s.Disks) {
    std::string t = fmt::format("{}: {} free of {}", "this Mac's disk", undo::Size(d.Free), undo::Size(d.Total));
    if (d.Known) {
      t += "; all shadow copies take " + undo::Size(d.Used);
      // A negative Max means no limit and 1 or more is the limit itself; for values in between no
      // limit is printed.
      if (d.Max < 0) t += " (no limit)";
      else if (d.Max >= 1) t += " of at most " + undo::Size(d.Max);
    }
    println(ui::Muted.Render(t + "."));
  }
  for (const auto& n : s.Notes) println(ui::Muted.Render(n + "."));
  // One line at most: a problem hides the warning.
  if (!s.Problem.empty()) println(ui::Bad.Render("✗") + " " + s.Problem);
  else if (!s.Warn.empty()) println(ui::Warning.Render("!") + " " + s.Warn);
}

qvl::Status statusView() {
  if (auto st = undoAdmin(); !st) return st;
  auto cfg = mustConfig();
  if (!cfg) return Fail(cfg.error());
  // A state that can't be loaded doesn't stop the status: StatusFrom gets a null pointer instead.
  // The pointer is into st, which must live until the call is over.
  auto st = config::LoadState();
  undo::sysDarwin sys;
  auto s = undo::StatusFrom(sys, &*cfg, st ? &*st : nullptr, Now());
  detailsFrom(undo::MarshalStatus(s));
  printUndoStatus(s);
  return Ok();
}

// Takes copies now under the lock and reports each.
qvl::Status undoTake(const config::Config& cfg) {
  auto unlock = undo::Lock(120s);
  if (!unlock) return Fail(unlock.error());
  step("Taking a copy of your disk");
  println(ui::Muted.Render("Taking a copy of your disk (a few seconds)…"));
  undo::sysDarwin sys;
  auto t = undo::Take(sys, cfg, Now());
  // Copies and skips are listed before the error is looked at, so what did succeed is shown even
  // when the run failed.
  for (const auto& c : t.Made)
    println(ui::Good.Render("✓") + " Copy taken, " + clockHM(c.Created) + ui::Muted.Render("  " + c.ID));
  for (const auto& s : t.Skips) println(ui::Warning.Render("!") + " No copy: " + s);
  (*unlock)();
  // Looked at after the unlock, so failure and success both give the lock back.
  if (t.Err) return Fail(Error::Wrapping("couldn't take a copy: " + t.Err->Text(), *t.Err));
  // Skips fail the command only if nothing was made: one copy and one skip is a success with a
  // warning, while skips "a" and "b" alone fail with "no copy was taken: a; b".
  if (t.Made.empty() && !t.Skips.empty()) return Fail("no copy was taken: " + JoinStrings(t.Skips, "; "));
  return Ok();
}

qvl::Status undoOn(Command& cmd) {
  undo::sysDarwin sys;
  // Asked before the root check, so that a machine that can't do this says why without first
  // demanding root.
  if (auto st = sys.Supported(); !st) return st;
  if (auto st = undoAdmin(); !st) return st;
  auto cfg = mustConfig();
  if (!cfg) return Fail(cfg.error());
  if (auto st = undoSettings(cmd, cfg->Undo); !st) return st;
  // Remembered before it is overwritten, because both the start time and the first copy depend on
  // it.
  const bool was = cfg->Undo.On;
  cfg->Undo.On = true;
  // Set only when going from off to on. Running "undo on" again, say to change --every, keeps the
  // first date.
  if (!was) cfg->Undo.OnSince = Now();
  // Must succeed before the reload and the copy, or they would act on settings that aren't stored.
  if (auto st = config::SaveConfig(*cfg); !st) return st;
  println(ui::Good.Render("✓") + " Ransomware undo on" + ui::Muted.Render(". " + undoSettingsLine(cfg->Undo)));
  reload();
  // Turning it on takes a copy straight away; if it was on already, one is taken only when due
  // under the settings just saved. undoTake takes the lock itself, so it mustn't be held here.
  if (!was || undo::DueNow(sys, *cfg, Now())) return undoTake(*cfg);
  return Ok();
}

qvl::Status undoOff(Command& cmd) {
  if (auto st = undoAdmin(); !st) return st;
  auto cfg = mustConfig();
  if (!cfg) return Fail(cfg.error());
  auto* f = cmd.Lookup("delete-copies");
  // The flag belongs to the "off" subcommand. "undo OFF" arrives with the group's command, finds
  // no such flag and leaves the copies alone.
  const bool del = f && f->B && *f->B;
  if (del) {
    // Deleting needs an answer typed now, so a yes given in advance or a missing terminal is
    // refused. This and the question come before the lock, which isn't held while a person thinks.
    if (G().yes || !ui::IsTTY())
      return Fail(Error::Refusal("--delete-copies asks first: run it in a terminal, without --yes"));
    auto a = ui::Confirm({.Title = "Delete QVL's copies of your disk now?",
                          .Description = "Files can't be put back from them any more. (Turned off without this, they "
                                         "age out by themselves.)",
                          .Affirmative = "Delete them",
                          .Negative = "Cancel",
                          .DefaultYes = false});
    // A prompt that failed counts as a no.
    if (!a || !*a) return Fail(Error::Refusal("nothing was changed"));
  }
  auto unlock = undo::Lock(120s);
  if (!unlock) return Fail(unlock.error());
  // Off is stored before any copy is deleted, so a deletion that fails half way still leaves undo
  // turned off.
  cfg->Undo.On = false;
  // From here on every way out has to call unlock itself.
  if (auto st = config::SaveConfig(*cfg); !st) {
    (*unlock)();
    return st;
  }
  reload();
  undo::sysDarwin sys;
  if (del) {
    auto t = undo::TurnOff(sys);
    const std::string done = JoinStrings(t.Lines, "; ");
    // Undo is already off at this point, so that is said, with what was done, before an error from
    // the deletion is returned.
    println(ui::Good.Render("✓") + " Ransomware undo off" + (done.empty() ? "" : ui::Muted.Render(": " + done)));
    (*unlock)();
    if (t.Err) return Fail(*t.Err);
    return Ok();
  }
  // Without the flag the copies stay; the lines it returns are added to the message.
  auto lines = undo::Off(sys);
  println(ui::Good.Render("✓") + " Ransomware undo off" +
       ui::Muted.Render(lines.empty() ? ": no new copies" : ": no new copies; " + JoinStrings(lines, "; ")));
  (*unlock)();
  return Ok();
}

qvl::Status undoSet(Command& cmd) {
  if (auto st = undoAdmin(); !st) return st;
  auto cfg = mustConfig();
  if (!cfg) return Fail(cfg.error());
  if (auto st = undoSettings(cmd, cfg->Undo); !st) return st;
  // Saved before the lock is asked for, so the new settings stand even if the lock can't be had.
  if (auto st = config::SaveConfig(*cfg); !st) return st;
  println(ui::Good.Render("✓") + " " + undoSettingsLine(cfg->Undo));
  // Held until the command ends (the reload included).
  std::function<void()> unlock;
  // Failing to get the lock isn't an error here: the refit is skipped and the service is still
  // reloaded.
  if (auto l = undo::Lock(120s)) {
    unlock = *l;
    if (cfg->Undo.On) {
      undo::sysDarwin sys;
      // An error from this is shown as a warning and doesn't change the command's result.
      if (auto err = undo::Refit(sys, *cfg); !err.empty())
        println(ui::Warning.Render("!") + " Couldn't change Windows' shadow storage limit: " + err);
    }
  }
  // Kept in a variable so that the lock can be released before the result is returned.
  auto st = reloadService();
  if (unlock) unlock();
  return st;
}

qvl::Status undoNow() {
  if (auto st = undoAdmin(); !st) return st;
  auto cfg = mustConfig();
  if (!cfg) return Fail(cfg.error());
  // Checked here because undoTake doesn't look at the setting. Whether a copy is due isn't asked:
  // this command takes one regardless.
  if (!cfg->Undo.On) return Fail(Error::Refusal("ransomware undo is off (turn it on: qvl undo on)"));
  return undoTake(*cfg);
}

qvl::Status undoList() {
  if (auto st = undoAdmin(); !st) return st;
  auto cfg = mustConfig();
  if (!cfg) return Fail(cfg.error());
  undo::sysDarwin sys;
  auto all = undo::All(sys, cfg->User);
  if (!all) return Fail(all.error());
  // Set before the empty check, so an empty list also has its details.
  detailsFrom(undo::MarshalCopies(*all));
  if (all->empty()) {
    println("There are no copies of your disk.");
    return Ok();
  }
  for (const auto& c : *all)
    println(fmt::format("{}  {}  {}", dayDate(c.Created), c.Ours ? ui::Good.Render(c.Kind) : ui::Muted.Render(c.Kind),
                     ui::Muted.Render(c.ID)));
  return Ok();
}

// ---- Preview and restore -------------------------------------------------------

void printGroup(std::string_view title, int count, const std::vector<undo::Item>& items) {
  // An empty group leaves out its heading too.
  if (count == 0) return;
  println("");
  println(ui::Heading.Render(title) + fmt::format(" ({})", count));
  // Up to 15 names on a screen, all of them for JSON. With 40 items, 15 are printed and the last
  // line says "…and 25 more".
  const size_t shown = G().json ? items.size() : std::min<size_t>(items.size(), 15);
  // The names are the attack's own choice as much as the person's.
  for (size_t i = 0; i < shown; ++i)
    println("  " + visible(items[i].Path) + ui::Muted.Render("  " + visible(items[i].Why)));
  // Also guards the subtraction, which is unsigned and would wrap if count were smaller than
  // shown.
  if (count > static_cast<int>(shown)) println(ui::Muted.Render(fmt::format("  …and {} more", count - shown)));
}

}  // namespace

void printPlan(const undo::Plan& p) {
  for (const auto& c : p.Copies)
    println(fmt::format("From the copy of {} ({}, {}).", dayDate(c.Created), c.Kind, ui::Muted.Render(c.ID)));
  // A plan made by hand, or one with no program named, has no run to give times for.
  if (!p.Manual && !p.Program.empty()) {
    const Civil a = p.From.Local().Fields(), b = p.To.Local().Fields();
    println(ui::Muted.Render(fmt::format("{} ran from {} {} {:02}:{:02}:{:02} to {:02}:{:02}:{:02}.",
                                         visible(p.Program), monthAbbr(a.month), a.day, a.hour, a.minute, a.second,
                                         b.hour, b.minute, b.second)));
  }
  // Passed through visible, like the names in the groups.
  for (const auto& n : p.Notes) println(ui::Warning.Render("!") + " " + visible(n));
  printGroup("To restore", p.Counts.Restore, p.Restore);
  printGroup("Changed while it ran, but not scrambled (left as they are; --unsure restores them)", p.Counts.Unsure,
             p.Unsure);
  printGroup("New files that appeared while it ran (left where they are: check, then delete them)", p.Counts.New,
             p.New);
  printGroup("Changed, left as they are", p.Counts.Kept, p.Kept);
  printGroup("Not touched", p.Counts.Skipped, p.Skipped);
  println("");
  // Unsure files alone are enough for the count line: with 0 to restore and 3 unsure it says "0
  // file(s) to restore", because --unsure could still bring those back.
  if (p.Counts.Restore != 0 || p.Counts.Unsure != 0)
    println(fmt::format("{} file(s) to restore, {}.", p.Counts.Restore, undo::Size(p.Counts.Bytes)));
  else
    println("Nothing of yours needs restoring.");
  // Says that the walk ended early, so the groups above may not be the whole picture.
  if (p.Incomplete) println(ui::Warning.Render("!") + fmt::format(" Stopped looking after {} files.", p.Scanned));
}

namespace {

std::optional<undo::Started> processFacts(uint32_t pid) { return undo::ProcessStart(pid); }

// Preview and restore share this path so that both build the plan the same way. Preview ends once
// the plan is printed; restore goes on to compare the digest, ask, put the files back and record
// it. The local guards then close the copies and release the lock on every return.
qvl::Status undoPlan(Command& cmd, const std::vector<std::string>& args, bool restore) {
  if (auto st = undoAdmin(); !st) return st;
  auto cfg = mustConfig();
  if (!cfg) return Fail(cfg.error());
  std::vector<std::string> paths;
  if (auto* f = cmd.Lookup("path"); f && f->L) {
    for (const auto& p : *f->L) {
      // An empty path would otherwise turn into the working folder itself and widen the restore to
      // everything in it.
      if (p.empty()) continue;
      std::string abs = p;
      if (abs[0] != '/') {
        char buf[4096];
        // Fails when the folder is gone or its name doesn't fit the buffer; a relative path then
        // has no known meaning, so the command stops.
        if (!getcwd(buf, sizeof buf)) return Fail(Wrap(Error::Errno(errno), "the working folder"));
        abs = std::string(buf) + "/" + p;
      }
      // Names are compared exactly when the copy is walked: the letter case
      // is kept, or nothing under ~/Documents would be found.
      paths.push_back(paths::Lexical(abs));
    }
  }
  const std::string from = cmd.Lookup("from") ? *cmd.Lookup("from")->S : std::string();
  // Preview has no --unsure or --plan flag, so restore must be tested first here and on the next
  // line: the lookup's result is used without a null check.
  const bool unsure = restore && *cmd.Lookup("unsure")->B;
  const std::string digest = restore ? *cmd.Lookup("plan")->S : std::string();
  const Time now = Now();

  std::optional<alerts::Alert> alert;
  if (!args.empty()) {
    auto a = alerts::Load(args[0]);
    if (!a) return Fail(a.error());
    // An alert that isn't on offer is still accepted when --from names the copy.
    if (!undo::Offer(*a) && from.empty())
      return Fail(Error::Refusal(
          "undo is for a critical catch of a program that went at your files, and this isn't one. To put back files "
          "from a copy anyway: qvl undo restore --path <folder> --from <copy> (see qvl undo list)"));
    alert = *a;
  } else if (from.empty()) {
    // Past this point there is an alert, a chosen copy or both.
    return Fail(Error::Refusal(fmt::format(
        "say which catch (qvl undo {} <alert-id>), or which copy (--from, see qvl undo list)",
        restore ? "restore" : "preview")));
  }

  // Taken after the arguments are checked, so a mistyped command doesn't wait for another one's
  // work.
  auto unlock = undo::Lock(120s);
  if (!unlock) return Fail(unlock.error());
  // Runs last of all: the copies are closed before this.
  struct Unlock {
    std::function<void()> f;
    ~Unlock() { f(); }
  } unlocker{*unlock};

  // Declared after unlocker and before closer. Locals are destroyed in reverse, so signals are
  // still just noted while the copies are unmounted, and the lock goes last.
  StopGuard stop;
  auto st = config::LoadState();
  // Null when the state can't be loaded; the plan is made without it.
  const config::State* state = st ? &*st : nullptr;
  step("Comparing your files with the copy from before");
  println(ui::Muted.Render("Comparing your files with the copy from before (this can take a minute)…"));
  undo::sysDarwin sys;
  auto planned = std::make_shared<undo::Planned>(undo::PlanFor(sys, *cfg, state, alert ? &*alert : nullptr, from,
                                                               paths, now, processFacts));
  struct Close {
    // Refers into planned, which is declared earlier and so outlives this guard.
    undo::Opened& o;
    ~Close() {
      o.Close();
      // Whatever a copy that wouldn't close, or a mount tool stopped half
      // way, left mounted under this process's name.
      (void)undo::UnmountOwn();
    }
  } closer{planned->opened};
  // Looked at before the error, so a walk that was cut short is reported as stopped and not as a
  // failure. No file has been restored yet.
  if (ui::SignalNote::Noted()) return Fail(Error::Refusal("stopped: nothing was changed"));
  if (planned->err) {
    // An error can still come with a plan; the details then carry it.
    if (planned->planned) detailsFrom(undo::MarshalPlan(planned->plan));
    return Fail(*planned->err);
  }
  const undo::Plan& plan = planned->plan;
  printPlan(plan);
  if (!restore) {
    detailsFrom(undo::MarshalPlan(plan));
    return Ok();
  }
  // The digest ties the restore to what the person saw in the preview. Without one, this check is
  // skipped. The fresh plan is printed above either way, so a refusal shows the present state.
  if (!digest.empty() && digest != plan.Digest) {
    detailsFrom(undo::MarshalPlan(plan));
    return Fail(Error::Refusal(
        "your files changed since the preview, so nothing was restored: look again (qvl undo preview), then restore"));
  }
  // Unsure files count only with --unsure: 12 to restore and 3 unsure make 12 without it and 15
  // with it. The question and the stop message both use this number.
  const int n = plan.Counts.Restore + (unsure ? plan.Counts.Unsure : 0);
  if (n == 0) {
    detailsFrom(undo::MarshalPlan(plan));
    println("Nothing to restore.");
    return Ok();
  }
  // With --yes, or without a terminal, the restore goes ahead unasked, unlike deleting copies in
  // undoOff, which is refused in both cases.
  if (!G().yes && ui::IsTTY()) {
    auto a = ui::Confirm({.Title = fmt::format("Restore {} file(s)?", n),
                          .Description = "Each damaged file is kept next to it, renamed \"(damaged copy)\". Nothing is "
                                         "overwritten.",
                          .Affirmative = "Restore",
                          .Negative = "Cancel",
                          .DefaultYes = false});
    if (!a || !*a) return Fail(Error::Refusal("nothing was changed"));
  }
  std::optional<Time> last;
  // Reports the first file, the last one, and others only when more than two seconds have passed
  // since the last report. With calls half a second apart, file 1 is followed by file 6, at 2.5
  // seconds, since exactly 2 isn't enough.
  auto progress = [&last](int done, int total) {
    const Time t = Now();
    if (!last || t.Sub(*last) > 2s || done == total) {
      last = t;
      step(fmt::format("Restored {} of {} files", done, total));
    }
  };
  // Reads from the copies opened for the plan, so closer mustn't run before this returns.
  undo::Outcome out = undo::Restore(plan, planned->opened.Readers, undo::BaitTest(state), cfg->User.SID, unsure, 0,
                                    progress);
  // Done for a partial or stopped restore as well.
  undo::Record(out);
  // One restored file is enough to mark the alert. A failed update is ignored, since the files are
  // already back. A plan without an alert has nothing to mark.
  if (!plan.Alert.empty() && !out.Restored.empty())
    (void)alerts::Update(plan.Alert, [&](alerts::Alert& a) { a.Undone = out.At; });
  // Holds end only when nothing failed and the plan covered the whole attack.
  if (!plan.Alert.empty() && undo::MayRelease(plan, out)) undo::ReleaseFor(plan.Alert);
  detailsFrom(undo::MarshalOutcome(out));
  println(ui::Good.Render("✓") +
       fmt::format(" Restored {} file(s) ({}).", out.Restored.size(), undo::Size(out.Bytes)));
  // Failed files were tried too, so they count: with 6 restored and 1 failed out of 10, a stop
  // reads "stopped after 7 of 10 files".
  const size_t handled = out.Restored.size() + out.Failed.size();
  // Names only the files that came back under another name than they had.
  for (const auto& d : out.Restored)
    if (!d.As.empty() && d.As != d.Path)
      println(ui::Muted.Render("  " + visible(d.Path) + " came back as " +
                               visible(std::filesystem::path(d.As).filename().string()) +
                            " (something new is in its place)"));
  if (!out.Failed.empty()) {
    println(ui::Bad.Render("✗") + fmt::format(" {} couldn't be restored:", out.Failed.size()));
    // Names 20 failures at most: of 25, the last line counts the other 5 and points to the record.
    const size_t shown = std::min<size_t>(out.Failed.size(), 20);
    for (size_t i = 0; i < shown; ++i)
      println("  " + visible(out.Failed[i].Path) + ui::Muted.Render(": " + visible(out.Failed[i].Err)));
    if (out.Failed.size() > shown)
      println(ui::Muted.Render(fmt::format("  …and {} more (see {})", out.Failed.size() - shown, out.Record)));
    // If the restore was also stopped, this return is skipped and the stop message at the end is
    // the one given.
    if (out.Unfinished.empty()) return Fail(fmt::format("{} file(s) couldn't be restored", out.Failed.size()));
  }
  if (!out.Record.empty()) println("A record of what was done: " + ui::Muted.Render(out.Record));
  // Files not reached make the command fail even when each one tried was restored.
  if (!out.Unfinished.empty())
    return Fail(Error::Refusal(fmt::format("stopped after {} of {} files: the others were left as they are", handled,
                                           n)));
  return Ok();
}

}  // namespace

void addUndoCmd(Command& root) {
  auto g = NewCommand("undo [on|off]", "Ransomware undo: copies of your files to restore after a catch");
  g->GroupID = "setup";
  // Lets one unknown word through to the handler below, which can then answer with a hint of its
  // own.
  g->Args = ArgRule::MaxArgs(1);
  g->Long =
      "With ransomware undo on, QVL keeps the system's own point-in-time copies of your disk (Windows:\nshadow "
      "copies, the kind System Restore makes; Mac: APFS snapshots). After QVL stops ransomware,\nit shows which of "
      "your files the attack changed and puts them back as they were before it started.\n\nIt uses disk space, so "
      "it's off until you turn it on. QVL never deletes copies it didn't make.\nRansomware running as administrator "
      "can delete the copies; QVL tells you if that happens.";
  g->Run = [](Command& cmd, const std::vector<std::string>& args) -> qvl::Status {
    if (args.empty()) return statusView();
    std::string w = args[0];
    // Subcommand names match exactly, so "undo on" goes to the subcommand and "undo ON" lands
    // here, where lower-casing leads it to the same function.
    for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (w == "on") return undoOn(cmd);
    if (w == "off") return undoOff(cmd);
    return Fail(Error::Refusal("use `qvl undo on` or `qvl undo off` (see `qvl undo --help`)"));
  };
  // The root owns the group from here on and g is empty, so the rest of the function uses the
  // reference.
  auto& group = root.Add(std::move(g));

  // Returns the new command so that flags can be hung on it afterwards.
  auto add = [&group](std::string use, ArgRule rule, std::string help, Handler run) -> Command& {
    auto c = NewCommand(std::move(use), std::move(help));
    c->Args = rule;
    c->Run = std::move(run);
    return group.Add(std::move(c));
  };
  auto& on = add("on", ArgRule::NoArgs(), "Turn it on (and take the first copy)",
                 [](Command& c, const std::vector<std::string>&) { return undoOn(c); });
  addSettingsFlags(on);
  auto& off = add("off", ArgRule::NoArgs(), "Turn it off (QVL's copies age out by themselves)",
                  [](Command& c, const std::vector<std::string>&) { return undoOff(c); });
  off.Bool("delete-copies", "", false, "also delete QVL's copies now (asks first; a terminal only)");
  auto& set = add("set", ArgRule::NoArgs(),
                  "Change how often copies are taken, how long they're kept, how much room they take",
                  [](Command& c, const std::vector<std::string>&) { return undoSet(c); });
  addSettingsFlags(set);
  add("now", ArgRule::NoArgs(), "Take a copy now", [](Command&, const std::vector<std::string>&) { return undoNow(); });
  add("list", ArgRule::NoArgs(), "Every copy of your disk on this Mac (QVL's and the system's)",
      [](Command&, const std::vector<std::string>&) { return undoList(); });
  // One loop for both, so their shared flags can't drift apart. The handler captures restore by
  // value because it runs long after the loop variable is gone.
  for (bool restore : {false, true}) {
    auto& c = add(restore ? "restore [alert-id]" : "preview [alert-id]", ArgRule::MaxArgs(1),
                  restore ? "Put back the files an attack changed (asks first)"
                          : "What a restore would do, changing nothing (the dry run)",
                  [restore](Command& c, const std::vector<std::string>& a) { return undoPlan(c, a, restore); });
    c.Strings("path", "", {}, "only this file or folder (may be given more than once)");
    c.String("from", "", "", "restore from this copy (see qvl undo list) instead of the automatic choice");
    // undoPlan looks these two up only when restoring; the condition here and the guards there
    // must agree.
    if (restore) {
      c.Bool("unsure", "", false, "also restore the files that changed while it ran without looking encrypted");
      c.String("plan", "", "",
               "the preview's digest: restore only if a fresh look finds exactly that (the app passes it)");
    }
  }
}

}  // namespace qvl::cli::detail
