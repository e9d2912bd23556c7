// `install`, `configure` and `uninstall`: the installer's choices from the
// flags or the settings, the step lists, the summary card and the canary
// links left to turn off.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "baits/catalog.h"
#include "baits/plant.h"
#include "base/hooks.h"
#include "base/text.h"
#include "cli/cli.h"
#include "cli/internal.h"
#include "config/secrets.h"
#include "config/state.h"
#include "install/install.h"
#include "ui/ui.h"
#include "undo/undo.h"
#include "ui/form.h"
#include "virozurav/virozurav.h"
#include "wizard/wizard.h"

namespace qvl::cli::detail {

namespace {

// Turns flags, stored settings or the wizard's answers into one install::Options and runs the
// install steps on it. The install command fills these flags and goes through checkAndInstall,
// which refuses what this Mac can't do before runInstall starts; configure goes straight to
// runInstall. There the three sources of choices meet again for the version, the account, the
// steps and the closing card. Uninstall has its own step list and notes which steps failed,
// because its closing words depend on that.
struct InstallFlags {
  bool yes = false;
  std::string user;
  std::string preset = "balanced";
  long long learning = 3;
  std::string canaryEmail, ntfyTopic;
  std::vector<std::string> baits;
  bool autoUpdate = true, keep = false, clippers = false, miners = false, undo = false;
  // Whether the flag was given at all. `--undo=false` sets setUndo and leaves undo false, which
  // turns the feature off; without the flag both are false and the options aren't touched.
  bool setClippers = false, setMiners = false, setUndo = false, setUpdate = false;
  std::string virozurav;
};

// Writes exactly the bytes of the view and adds no newline, so callers put in their own.
void out(std::string_view s) { fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

// Gives an empty string without a state or with nothing waiting, so the caller can append it
// unconditionally. Five names give "5 more waiting".
std::string waitingLine(const config::State* st) {
  const auto names = baits::WaitingNames(st);
  if (!st || names.empty()) return {};
  return ui::Faint.Render(fmt::format("  ·  {} more waiting (qvl doctor)", names.size()));
}

// The card: its rows, the commands worth knowing and the warning, framed.
std::string renderDoneCard(const config::Config& c, const config::State* st, const config::Secrets* sec, bool first) {
  // Two columns less than the window and at most 84: a window of 80 gives 78, one of 120 gives 84.
  const int width = std::min(ui::Width() - 2, 84);
  // Retired baits stay in the state but don't count as planted. Without a state the card says 0.
  int planted = 0;
  if (st)
    for (const auto& [id, b] : st->Baits)
      if (b.Status != "retired") ++planted;
  std::vector<std::pair<std::string, std::string>> rows;
  rows.push_back({"Baits", fmt::format("{} planted, watched through Apple's Endpoint Security (eslogger)", planted) +
                               waitingLine(st)});
  rows.push_back({"Response", c.PresetName() + ui::Faint.Render("  ·  " + responseLine(c))});
  // One reading of the clock serves both the test and the remaining time, so the row can't appear
  // for a period that has just ended.
  if (const Time now = Now(); c.Learning(now) && c.LearningMatters())
    rows.push_back({"Learning", ui::Until(c.LearningUntil, now) +
                                    ui::Faint.Render("  ·  critical threats are stopped meanwhile")});
  // Secrets that couldn't be loaded look the same as phone alerts that are off.
  if (sec && sec->Phone.Enabled()) rows.push_back({"Phone", sec->Phone.Describe()});
  else rows.push_back({"Phone", ui::Faint.Render("off  ·  ") + ui::Command.Render("qvl configure")});
  if (c.ClipboardBait || c.MinerTrap)
    rows.push_back({"Also catches", c.ClipboardBait && c.MinerTrap ? "clippers and hidden crypto miners"
                                    : c.ClipboardBait             ? "clippers"
                                                                  : "hidden crypto miners"});
  if (c.Undo.On) rows.push_back({"Ransomware undo", "on" + ui::Faint.Render("  ·  " + undoSettingsLine(c.Undo))});
  if (c.VirOzurav.On) {
    // Names follow the order of the stored categories; an ID that isn't in the catalogue adds no
    // label.
    std::vector<std::string> labels;
    for (const auto& id : c.VirOzurav.Categories)
      for (const auto& cat : virozurav::AllCategories())
        if (cat.ID == id) labels.push_back(ToLower(cat.Name));
    rows.push_back({"VirOzurav", "blocks " + JoinStrings(labels, ", ")});
  }
  if (c.AutoUpdate) rows.push_back({"Updates", "automatic" + ui::Faint.Render("  ·  signed releases only")});
  else rows.push_back({"Updates", "manual" + ui::Faint.Render("  ·  ") + ui::Command.Render("qvl update")});

  // A copy, so that setting bold doesn't change the shared ui::Good style for everyone else.
  ui::Style mark = ui::Good;
  mark.bold = true;
  const std::string title =
      mark.Render("✓ ") + ui::Title.Render(first ? "You're protected." : "All set. You're protected.");
  const std::string cmds = ui::Cmd({{"qvl test", "watch it catch a harmless fake stealer"},
                                    {"qvl", "live dashboard: health and alerts"},
                                    {"qvl doctor", "check that everything is armed"}});
  // The text inside gets 6 columns less than the card: 2 of padding on each side and one for each
  // edge of the frame. At 84 that leaves 78.
  const std::string callout = ui::Callout(
      "Don't open the bait files yourself: that counts as a read. To look at one safely: " +
          ui::Command.Render("qvl bait show <id>"),
      width - 6);
  // Rows wrap inside the card, under their values, rather than run over its
  // right edge (a long waiting count, the undo schedule, many block lists).
  const std::string body = title + "\n\n" + ui::KV(rows, width - 6) + "\n\n" + cmds + "\n\n" + callout;
  const std::string framed = ui::BoxStyle{.color = ui::ColorOK, .padX = 2, .width = width, .padY = 1}.Render(body);
  return framed + "\n" + ui::Faint.Render("  New terminal windows have the qvl command on their PATH.");
}

// Needs only the settings to draw the card. If they can't be loaded it falls back to one plain
// line, while a missing state or missing secrets are passed on as null and shown as nothing
// planted or phone off.
std::string doneCard(bool first) {
  auto c = config::LoadConfig();
  if (!c) return ui::Good.Render("✓") + " Quorvel is installed.";
  auto st = config::LoadState();
  auto sec = config::LoadSecrets();
  return renderDoneCard(*c, st ? &*st : nullptr, sec ? &*sec : nullptr, first);
}

namespace {

// VirOzurav works here once its scutil stand-in is in place, which the
// install itself does before it switches the shield on.
bool shieldComing() { return install::StandInComing("/usr/sbin/scutil"); }

// Gathers the choices first and changes the system only in RunSteps, so an error or a cancelled
// wizard before that leaves the setup as it was. `custom` matters only to the wizard.
Status runInstall(bool custom, const InstallFlags& f) {
  if (auto st = requireAdmin(); !st) return st;
  auto choice = install::Person(f.user);
  if (!choice) return Fail(choice.error());
  auto loaded = config::LoadConfig();
  // True whenever the settings can't be loaded. It picks the titles and decides whether the
  // options get a tour.
  const bool first = !loaded;
  const auto plan = baits::Plan(install::OurBaits(choice->User.SID), choice->User);
  out("\n" + ui::Banner("setup") + "\n\n");

  install::Options o;
  // Keeping settings needs both --yes and settings to keep. On a first install `--yes
  // --keep-settings` falls through to the next branch, where the other flags count.
  if (f.yes && f.keep && loaded) {
    // The settings as they are: the choices are read back from them.
    auto sec = config::LoadSecrets();
    o = wizard::KeepOptions({.User = choice->User,
                             .Plan = plan,
                             .Cfg = *loaded,
                             .Secrets = sec ? std::optional(*sec) : std::nullopt});
  } else if (f.yes) {
    // Names are trimmed and blank ones dropped, so "a, ,b" asks for a and b. If nothing is left,
    // the defaults of the plan are taken; a bait that isn't available is left out even when named.
    std::set<std::string> want;
    for (const auto& b : f.baits)
      if (auto t = std::string(TrimSpace(b)); !t.empty()) want.insert(t);
    for (const auto& a : plan)
      if (a.Available && (want.empty() ? a.Spec.Default : want.contains(a.Spec.ID))) o.Baits.push_back(a.Spec.ID);
    // No flag names baits by path, so those already in the settings are carried over; otherwise a
    // repeated `install --yes` would lose them from the options.
    if (loaded)
      for (const auto& b : loaded->Baits)
        if (!b.Path.empty()) o.CustomBaits.push_back(b.Path);
    o.Preset = f.preset;
    // The cast can't cut anything off: the install command has already refused values outside 0 to
    // 365.
    o.LearningDays = static_cast<int>(f.learning);
    // A topic on the command line replaces the phone settings and uses the public ntfy server.
    // Without one, the stored phone settings are carried over, so running the command again
    // doesn't switch alerts off.
    if (!f.ntfyTopic.empty()) {
      o.Phone.Kind = "ntfy";
      o.Phone.Ntfy.Server = std::string(config::kPublicNtfy);
      o.Phone.Ntfy.Topic = f.ntfyTopic;
    } else if (auto sec = config::LoadSecrets()) {
      o.Phone = sec->Phone;
    }
    o.PhoneMinTier = config::kWarn;
    o.CanaryEmail = f.canaryEmail;
    o.CleanRecent = true;
    o.AutoUpdate = f.autoUpdate;
    // Only flags that were given are written, so a feature nobody mentioned stays as it is.
    if (f.setClippers) o.ClipboardBait = f.clippers;
    if (f.setMiners) o.MinerTrap = f.miners;
    if (f.setUndo) o.Undo = f.undo;
    if (!f.virozurav.empty()) {
      auto cats = virozurav::ParseCategories(f.virozurav);
      if (!cats) return Fail(cats.error());
      o.VirOzurav = *cats;
    }
    // The tour lists what the flags left undecided. A bare first `install --yes` gives phone,
    // virozurav (if the shield can work here) and updates; with --ntfy-topic and
    // --auto-update=false only virozurav remains. A later install sets no tour.
    if (first) {
      std::vector<std::string> tour;
      if (f.ntfyTopic.empty()) tour.push_back("phone");
      if (shieldComing() && f.virozurav.empty()) tour.push_back("virozurav");
      if (!f.setUpdate) tour.push_back("updates");
      o.Tour = tour;
    }
  } else {
    // Checked before the wizard starts, since its questions need someone at a terminal to answer
    // them.
    if (!ui::IsTTY()) return Fail("no terminal for the interactive setup; use `qvl install --yes`");
    auto sec = config::LoadSecrets();
    std::optional<config::Config> cfg;
    if (loaded) cfg = *loaded;
    // The shield is offered on a first install too: the install puts its
    // stand-in in place before the step that switches it on.
    Override shield(ui::hooks::ShieldSupported, std::function<bool()>(shieldComing));
    // The shield override above lives until the end of this branch, so it holds for the whole
    // wizard and is gone before the steps run.
    auto r = wizard::RunWizard({.User = choice->User,
                                .Plan = plan,
                                .Cfg = std::move(cfg),
                                .Secrets = sec ? std::optional(*sec) : std::nullopt,
                                .Custom = custom});
    if (!r) return Fail(r.error());
    // Cancelling isn't an error: the wizard returns a result with Ok false, and the command ends
    // with success before any step has run.
    if (!r->Ok) {
      out(ui::Muted.Render("Cancelled. Nothing was changed.") + "\n");
      return Ok();
    }
    o = std::move(r->Options);
    // Set to an empty list on purpose: the wizard has just asked its questions, so no topic is
    // left for a tour.
    if (first) o.Tour = std::vector<std::string>{};
  }
  // Set after the branches, so it holds for all three sources. User is the flag as typed, empty
  // when not given, and not the account found above.
  o.Version = cli::Version;
  o.User = f.user;

  out("\n");
  // A failure returned by the steps ends the command here, so the card saying "You're protected"
  // is printed only after RunSteps reports success.
  if (auto st = ui::RunSteps(first ? "Setting up Quorvel" : "Updating your setup", install::Steps(o)); !st) return st;
  out("\n" + doneCard(first) + "\n");
  // With --yes nothing more may be asked, and without a terminal nobody could answer.
  if (f.yes || !ui::IsTTY()) return Ok();
  // After a guided setup: the offer to see it work.
  out("\n");
  auto again = ui::FormConfirm({.Title = "Want to see it catch something?",
                                .Description =
                                    "A harmless copy of QVL in your Temp folder reads a bait, the way a stealer would.\n"
                                    "You'll watch it get frozen and see the alert. Nothing leaves your Mac.",
                                .Affirmative = "Run the safe test",
                                .Negative = "Not now",
                                .DefaultYes = true});
  // An error from the form counts as "Not now": the setup is already done, so it must not turn
  // into a failure.
  if (again && *again) {
    out("\n");
    return runTest();
  }
  out(ui::Hint("Any time:", "qvl test") + "\n");
  return Ok();
}

// Refuses only what is being switched on: `--clippers=false` passes where `--clippers` fails. It
// runs before runInstall so that an impossible request stops before anything is printed or
// changed.
Status checkAndInstall(const InstallFlags& f) {
  if (f.setClippers && f.clippers) return Fail("the clipboard bait is not supported on macOS yet");
  if (f.setMiners && f.miners) return Fail("the miner trap is not supported on macOS yet");
  if (f.setUndo && f.undo)
    if (auto st = undo::sysDarwin().Supported(); !st) return st;
  if (!f.virozurav.empty()) {
    auto cats = virozurav::ParseCategories(f.virozurav);
    if (!cats) return Fail(cats.error());
    // An empty list asks for no blocking, so it passes even where the shield can't work.
    if (!cats->empty() && !shieldComing())
      return Fail("VirOzurav: VirOzurav needs macOS's scutil, which isn't on this Mac");
  }
  return runInstall(false, f);
}

}  // namespace

// Default flags have yes false, so this leads to the wizard and needs a terminal.
Status guidedInstall() { return checkAndInstall(InstallFlags{}); }

void addInstallCmd(Command& root) {
  auto c = NewCommand("install", "Set it up, or repair it");
  c->GroupID = "setup";
  c->Long = "Installs Quorvel with a guided setup. Run it again any time to repair or change settings.";
  c->Example =
      "  sudo qvl install\n"
      "  sudo qvl install --yes --preset balanced\n"
      "  sudo qvl install --yes --preset strict --learning 3 --ntfy-topic my-secret-topic\n"
      "  sudo qvl install --yes --auto-update=false\n"
      "  sudo qvl install --yes --clippers --miners\n"
      "  sudo qvl install --yes --virozurav=malware,ads\n"
      "  sudo qvl install --yes --keep-settings\n"
      "  sudo qvl install --yes --keep-settings --user alice";
  // Shared, because the Run lambda outlives this function and BoolVar keeps writing through the
  // pointer to `yes`. The other flags are looked up by name when Run is called.
  auto f = std::make_shared<InstallFlags>();
  c->BoolVar(&f->yes, "yes", "y", false, "non-interactive: use defaults and flags");
  f->user = "";
  c->String("user", "", "",
            "the account to protect (default: the person at this computer; once set up, QVL keeps protecting the "
            "same account unless this names another)");
  c->String("preset", "", "balanced", "alert | balanced | strict");
  c->Int("learning", "", 3, "learning mode days, 0 = respond fully right away (only changes something with strict)");
  c->String("canary-email", "", "", "create canary tokens that email this address");
  c->String("ntfy-topic", "", "", "send phone alerts to this ntfy.sh topic");
  c->Strings("baits", "", {}, "bait IDs to plant (default: recommended); see `qvl bait catalog`");
  c->Bool("auto-update", "", true, "install new signed releases automatically (--auto-update=false to turn off)");
  c->Bool("keep-settings", "", false,
          "with --yes, when QVL is already installed: repair or upgrade it and keep every setting (the other flags "
          "then only count on a first install)");
  c->Bool("clippers", "", false,
          "detect clippers with the clipboard bait (--clippers=false to turn it off; not given: as it is, off on a "
          "first install)");
  c->Bool("miners", "", false,
          "detect hidden crypto miners with the miner trap (--miners=false to turn it off; not given: as it is, off "
          "on a first install)");
  c->Bool("undo", "", false,
          "ransomware undo: keep copies of your files to restore after a catch; uses disk space (--undo=false to "
          "turn it off; not given: as it is, off on a first install)");
  c->String("virozurav", "", "",
            "block sites with VirOzurav: lists, comma-separated "
            "(malware,ads,telemetry,adult,gambling,social,piracy,bypass), \"default\" (malware,ads), \"all\" or "
            "\"off\" (not given: as it is, off on a first install)");
  c->Run = [f](Command& cmd, const std::vector<std::string>&) -> Status {
    // Works on a copy, so the registered flags keep their defaults and a run leaves nothing behind
    // in them.
    InstallFlags g = *f;
    g.user = *cmd.Lookup("user")->S;
    g.preset = *cmd.Lookup("preset")->S;
    g.learning = *cmd.Lookup("learning")->I;
    // Both ends are allowed: 0 means no learning period and 365 is the longest.
    if (g.learning < 0 || g.learning > 365)
      return Fail(Error::Refusal("--learning is 0 (respond fully right away) to 365"));
    g.canaryEmail = *cmd.Lookup("canary-email")->S;
    g.ntfyTopic = *cmd.Lookup("ntfy-topic")->S;
    // The flag may be repeated and each value may hold commas: `--baits a,b --baits c` gives a, b
    // and c. Blanks are trimmed later, in runInstall.
    g.baits.clear();
    for (const auto& b : *cmd.Lookup("baits")->L)
      for (const auto& part : Split(b, ",")) g.baits.push_back(part);
    g.autoUpdate = *cmd.Lookup("auto-update")->B;
    g.keep = *cmd.Lookup("keep-settings")->B;
    g.clippers = *cmd.Lookup("clippers")->B;
    g.miners = *cmd.Lookup("miners")->B;
    g.undo = *cmd.Lookup("undo")->B;
    g.virozurav = *cmd.Lookup("virozurav")->S;
    // The value alone can't tell `--clippers=false` from no flag at all, as both read false;
    // Changed makes the difference.
    g.setClippers = cmd.Changed("clippers");
    g.setMiners = cmd.Changed("miners");
    g.setUndo = cmd.Changed("undo");
    g.setUpdate = cmd.Changed("auto-update");
    return checkAndInstall(g);
  };
  root.Add(std::move(c));
}

void addConfigureCmd(Command& root) {
  auto c = NewCommand("configure", "Change baits, response, phone alerts, updates");
  c->GroupID = "setup";
  c->Args = ArgRule::AnyArgs();
  c->Run = [](Command&, const std::vector<std::string>&) -> Status {
    // `yes` stays false, so the choices come from the wizard. None of the feature flags can be set
    // here, so there is nothing for checkAndInstall to refuse.
    InstallFlags f;
    f.preset.clear();
    f.learning = 0;
    f.autoUpdate = false;
    return runInstall(true, f);
  };
  root.Add(std::move(c));
}

void addUninstallCmd(Command& root) {
  auto c = NewCommand("uninstall", "Remove it and every bait, and undo everything it changed");
  c->GroupID = "setup";
  bool& purge = c->Bool("purge", "", false, "also delete alert history and logs");
  bool& yes = c->Bool("yes", "y", false, "don't ask for confirmation");
  auto& from_app = c->Bool("from-app", "", false, "asked for in the QVL app (which stays open to show what's left to do)");
  // Bool returns a reference to the value and not to the flag, so the flag is looked up again to
  // hide it from the help.
  c->Lookup("from-app")->Hidden = true;
  c->Run = [&purge, &yes, &from_app](Command&, const std::vector<std::string>&) -> Status {
    if (auto st = requireAdmin(); !st) return st;
    // Without a terminal nobody can be asked: the command must be told yes,
    // or it changes nothing.
    if (!yes && !ui::IsTTY())
      return Fail(Error::Refusal("no terminal to ask on: run `qvl uninstall --yes` to remove QVL"));
    out("\n" + ui::Banner("uninstall") + "\n\n");
    if (!yes) {
      std::string desc =
          "Removes the service, every bait and QVL's network rules (pf), lets go of anything still frozen,\nand takes "
          "back its Full Disk Access.";
      if (!purge) desc += "\n\nYour alert history is kept (add --purge to delete it too).";
      auto a = ui::Confirm({.Title = "Uninstall Quorvel?",
                            .Description = desc,
                            .Affirmative = "Uninstall",
                            .Negative = "Cancel",
                            .DefaultYes = false});
      // An error from the question counts as a no: removal needs a clear yes.
      if (!a || !*a) {
        out(ui::Muted.Render("Cancelled. Nothing was changed.") + "\n");
        return Ok();
      }
      out("\n");
    }
    // Comes before the steps are built and run, because the app that asked is meant to stay open
    // and show what is left to do.
    if (from_app) install::SpareCallingApp();
    // Read before any step runs, so the list shown at the end doesn't depend on what the steps
    // leave on disk.
    const auto links = install::CanaryLinks();
    // A soft step that failed lets the run go on, but then something of the
    // system is still in place: the closing line must not say otherwise.
    auto failed = std::make_shared<std::vector<std::string>>();
    auto steps = install::UninstallSteps(purge);
    // Replaces each step's Run in place with a wrapper that owns the old one. The loop must go by
    // reference, or the wrappers would be lost with the copies.
    for (auto& s : steps)
      s.Run = [run = std::move(s.Run), name = s.Name, failed]() -> Result<std::string> {
        auto r = run();
        // Only notes the name and hands the result on unchanged, so RunSteps still decides whether
        // the failure ends the run.
        if (!r) failed->push_back(name);
        return r;
      };
    // If the run is broken off, neither closing line is printed. Names in `failed` after this
    // point belong to steps the run could go on without.
    if (auto st = ui::RunSteps("Removing Quorvel", steps); !st) return st;
    if (failed->empty())
      out("\n" + ui::Good.Render("✓") + " " + ui::Title.Render("Quorvel is uninstalled.") +
          ui::Muted.Render(" Everything it changed is undone.") + "\n");
    else
      out("\n" + ui::Warning.Render("!") + " " +
          ui::Title.Render("Quorvel is uninstalled, but not everything it changed is undone.") +
          ui::Muted.Render(" These steps failed (see above): " + JoinStrings(*failed, "; ") + ".") + "\n");
    if (!links.empty()) {
      // With --json the links go into the details and not into the text; otherwise they are
      // printed one to a line.
      if (G().json) {
        // The lambda shares ownership of this copy, so it stays valid after Run has returned.
        auto l = std::make_shared<std::vector<std::string>>(links);
        setDetails([l]() -> jsonf::Json { return jsonf::Json{{"canaryLinks", *l}}; });
      } else {
        out("\n" + ui::Warning.Render("!") +
            " Your canary tokens still alert until you turn them off. Open each link (and keep them to yourself):\n");
        for (const auto& l : links) out("  " + l + "\n");
      }
    }
    return Ok();
  };
  root.Add(std::move(c));
}

}  // namespace qvl::cli::detail
