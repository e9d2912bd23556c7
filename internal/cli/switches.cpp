// The on/off commands: single switches in the settings that share one shape.
// Without a word the command shows the state and how to change it; with "on"
// or "off" it saves the settings (also when nothing changed) and tells the
// service to read them again.
#include <algorithm>

#include "base/text.h"
#include "cli/internal.h"
#include "ui/ui.h"

namespace qvl::cli::detail {

namespace {

// Builds on/off commands from one table, each record tied by a member pointer to a single bool of
// the config. addSwitchCmd looks a record up through switchNamed and hangs a command on the given
// parent; when that command runs, runSwitch checks rights, loads the config and reads or flips the
// bool. The table is a function-local static that is never changed, so the references switchNamed
// hands out stay valid for as long as the commands that keep them.
const std::vector<Switch>& switches() {
  // A record with OnMeans = false points at a field that stores the opposite: NoRecorder is false
  // while the recorder is on. Members left out of a record take the defaults of Switch.
  static const std::vector<Switch> all = {
      {.Command = "instant",
       .Short = "Freeze readers the moment they open a bait",
       .Long = "With this on, QVL holds a suspicious program inside its open of a bait, before it gets to read\n"
               "a byte of it: a stealer that reads every bait and sends them within a millisecond sends nothing.\n"
               "Off, QVL freezes it when it hears of the open from the file events, a few milliseconds later.\n"
               "On unless you switch it off.",
       .Status = "Instant freeze is ",
       .Confirm = " Instant freeze ",
       .AsTyped = true,
       .Field = &config::Config::InstantFreeze},
      {.Command = "recorder",
       .Short = "Note who opens your real passwords, cookies and keys, for after a catch",
       .Long = "The flight recorder quietly notes which program opens your real browser data, wallets and keys,\n"
               "and keeps that in memory. It never alerts on its own: after QVL catches a stealer, it is how QVL\n"
               "can tell whether the stealer had already been at the real thing. On unless you switch it off.",
       .Status = "The flight recorder is ",
       .Confirm = " Flight recorder ",
       .AsTyped = true,
       .Field = &config::Config::NoRecorder,
       .OnMeans = false},
      {.Command = "agents",
       .Short = "Trust AI coding agents (Claude Code, Codex, Cursor…) going through your files",
       .Long = "AI coding agents read and search your files, and so do the shells and tools they start, which\n"
               "looks like a stealer going through the baits. Signed agents (and the global npm installs of Codex,\n"
               "Claude Code and Gemini CLI, typed at a terminal) are trusted: their reads are noted quietly and\n"
               "never frozen. Anything else in the chain is still judged.\n"
               "Off: agents are judged like any other program. On unless you switch it off.",
       .Status = "AI coding agents are ",
       .OnWord = "trusted",
       .OffWord = "judged like any other program",
       .Confirm = " Trust in AI coding agents ",
       .Field = &config::Config::NoAgentTrust,
       .OnMeans = false},
      {.Command = "recent",
       .Short = "Keep baits out of your Recent files",
       .Long = "If you open a bait yourself, Windows lists it under Recent files, and apps like Copilot then read\n"
               "it. With this on (the default), QVL removes those shortcuts.",
       .Status = "Keeping baits out of Recent files is ",
       .Confirm = " Keeping baits out of Recent files: ",
       .Field = &config::Config::CleanRecent},
      {.Command = "update auto",
       .Short = "Whether updates install themselves",
       .Status = "Automatic updates are ",
       .Confirm = " Automatic updates ",
       .Field = &config::Config::AutoUpdate},
  };
  return all;
}

}  // namespace

// The match is exact, so the nested switch is found only as "update auto", not as "auto". The
// result refers into the static table and may be kept.
const Switch& switchNamed(std::string_view command) {
  const auto& all = switches();
  auto it = std::find_if(all.begin(), all.end(), [&](const Switch& s) { return s.Command == command; });
  if (it == all.end()) std::abort();  // a programming error: every caller names a switch of the table
  return *it;
}

Status runSwitch(const Switch& s, const std::vector<std::string>& args) {
  if (auto st = requireAdmin(); !st) return st;
  auto cfg = mustConfig();
  if (!cfg) return Fail(cfg.error());
  // A reference into the config just loaded: assigning to it changes only this copy until
  // SaveConfig writes it.
  bool& field = (*cfg).*(s.Field);
  if (args.empty()) {
    // With NoRecorder = false and OnMeans = false the comparison gives true, so the recorder shows
    // as on.
    const bool on = field == s.OnMeans;
    const std::string word = on ? ui::Good.Render(s.OnWord) : ui::Bad.Render(s.OffWord);
    println(s.Status + word + ".  " + ui::Hint("Change:", "qvl " + s.Command + " on|off"));
    return Ok();
  }
  // Case is ignored for the check. With AsTyped the confirmation still repeats the user's own
  // spelling, such as "ON".
  const std::string word = ToLower(args[0]);
  if (word != "on" && word != "off")
    return Fail(Error::Refusal(fmt::format("use `qvl {0} on` or `qvl {0} off`", s.Command)));
  // The inverse of the comparison above: "off" for the recorder gives false == false, so
  // NoRecorder becomes true.
  field = (word == "on") == s.OnMeans;
  // Saved before the reload, since the service is told to read the settings again; a failed save
  // returns without telling it.
  if (auto st = config::SaveConfig(*cfg); !st) return st;
  println(ui::Good.Render("✓") + s.Confirm + (s.AsTyped ? args[0] : word));
  return reloadService();
}

void addSwitchCmd(Command& parent, std::string_view command) {
  const Switch& s = switchNamed(command);
  // "update auto" gives "auto". For a name without a blank rfind returns npos, and npos + 1 wraps
  // to 0, which keeps the whole of "instant".
  const std::string_view name = std::string_view(s.Command).substr(s.Command.rfind(' ') + 1);
  auto c = NewCommand(std::string(name) + " [on|off]", s.Short);
  if (!parent.Parent()) c->GroupID = "setup";
  c->Long = s.Long;
  c->Args = ArgRule::MaxArgs(1);
  // Capturing by reference works because s lives in the static table, not in this call's frame.
  c->Run = [&s](Command&, const std::vector<std::string>& args) { return runSwitch(s, args); };
  parent.Add(std::move(c));
}

}  // namespace qvl::cli::detail
