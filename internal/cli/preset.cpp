// `qvl preset`: how QVL responds when a program takes a bait — one of the
// named presets, or the person's own actions per tier — and the two pieces
// other commands share: reading a list of action words and the short line
// that says what happens to a critical reader.
#include <algorithm>

#include "base/text.h"
#include "cli/internal.h"
#include "ui/ui.h"

namespace qvl::cli::detail {

namespace {

// The words a custom list may use, in the order the refusal lists them.
const std::vector<config::Action>& customActions() {
  // One list serves the check in parseActions, its refusal and the command's help, so a new action
  // word has to be added only here to be accepted and shown.
  static const std::vector<config::Action> words = {config::kFreeze, config::kBlockProgram, config::kKill,
                                                    config::kIsolate, config::kDisableAdapters};
  return words;
}

// The match is exact; parseActions lower-cases a word before it asks.
bool has(const std::vector<config::Action>& list, std::string_view a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

Status showPreset(const config::Config& cfg) {
  println("The protection level is " + ui::Heading.Render(cfg.PresetName()) + ".");
  // Names are padded to nine columns so that the descriptions line up: "alert" gets four blanks,
  // "balanced" one.
  for (const auto& p : config::Presets()) println(fmt::format("  {:<9} ", p.ID) + ui::Muted.Render(p.Says));
  println(ui::Hint("Change:", "qvl preset alert|balanced|strict"));
  return Ok();
}

// Shows the level without arguments, else changes the loaded config in memory and saves it once at
// the end. Every refusal returns before the save, so a bad name or action list leaves the file as
// it was. Showing needs administrator rights too.
Status runPreset(Command& cmd, const std::vector<std::string>& args, const std::string& warn,
                 const std::string& critical) {
  if (auto st = requireAdmin(); !st) return st;
  auto cfg = mustConfig();
  if (!cfg) return Fail(cfg.error());
  if (args.empty()) return showPreset(*cfg);

  const std::string name = ToLower(args[0]);
  // Asks whether the flags were given, not whether they hold text: `--critical ""` is a valid way
  // to say that critical readers are only alerted on.
  const bool warnGiven = cmd.Changed("warn"), criticalGiven = cmd.Changed("critical");
  if (name == "custom") {
    if (!warnGiven && !criticalGiven)
      return Fail(Error::Refusal("say what happens: `qvl preset custom --warn <actions> --critical <actions>`"));
    // A flag that wasn't given is an empty string here and parses to an empty list. `preset custom
    // --warn freeze` therefore also removes any earlier actions for critical.
    auto w = parseActions(warn);
    if (!w) return Fail(Error::Refusal("--warn: " + w.error().Text()));
    auto c = parseActions(critical);
    if (!c) return Fail(Error::Refusal("--critical: " + c.error().Text()));
    cfg->Preset = "custom";
    // Old responses are dropped for every tier before the new ones go in. An empty list isn't
    // stored at all: a missing tier stands for no action.
    cfg->Responses.clear();
    if (!w->empty()) cfg->Responses[config::kWarn] = *w;
    if (!c->empty()) cfg->Responses[config::kCritical] = *c;
  } else {
    if (warnGiven || criticalGiven) return Fail(Error::Refusal("--warn and --critical go with `qvl preset custom`"));
    // ApplyPreset decides whether the name is known; when it says no, the config is dropped
    // unsaved.
    if (!cfg->ApplyPreset(name))
      return Fail(Error::Refusal("use `qvl preset alert`, `balanced`, `strict` or `custom`"));
  }
  if (auto st = config::SaveConfig(*cfg); !st) return st;
  println(ui::Good.Render("✓") + " Protection level: " + cfg->PresetName() +
          ui::Muted.Render(" (" + responseLine(*cfg) + ")"));
  return reloadService();
}

}  // namespace

// Turns a comma-separated list into action words in the order given. " Freeze,,kill" gives freeze
// and kill: blanks and capitals don't matter and empty pieces are skipped. Empty text gives an
// empty list, not an error.
Result<std::vector<config::Action>> parseActions(std::string_view text) {
  std::vector<config::Action> out;
  for (const auto& piece : Split(text, ",")) {
    const std::string a = ToLower(TrimSpace(piece));
    if (a.empty()) continue;
    if (!has(customActions(), a))
      return Fail(Error::Refusal(fmt::format("no action {} (use {})", Quote(a), JoinStrings(customActions(), ", "))));
    // Compared after lower-casing, so "kill,KILL" is refused as a repeat.
    if (has(out, a)) return Fail(Error::Refusal(a + " is there twice"));
    out.push_back(a);
  }
  return out;
}

// Sums up the critical tier in a few words. The strongest action is looked for first and decides
// the line: "freeze,block-program,kill" reads as killed, since kill is checked before freeze.
std::string responseLine(const config::Config& cfg) {
  const auto it = cfg.Responses.find(config::kCritical);
  if (it == cfg.Responses.end() || it->second.empty()) return "alerts only, never acts";
  const auto& list = it->second;
  if (has(list, config::kIsolate)) return "critical: frozen, Mac cut off the network";
  if (has(list, config::kKill)) return "critical: killed";
  if (has(list, config::kFreeze) && has(list, config::kBlockProgram)) return "critical: frozen and cut off the internet";
  if (has(list, config::kFreeze)) return "critical: frozen";
  return "critical: blocked";
}

void addPresetCmd(Command& root) {
  auto c = NewCommand("preset [alert|balanced|strict|custom]", "How QVL responds when something takes a bait");
  c->GroupID = "setup";
  c->Args = ArgRule::MaxArgs(1);
  c->Long =
      "Choose alert, balanced or strict, or custom with your own actions for suspicious (--warn) and\n"
      "critical (--critical) readers, comma-separated, from: " +
      JoinStrings(customActions(), ", ") +
      ".\n"
      "Every reader is alerted on either way; an empty list means only that.";
  c->Example = "  qvl preset balanced\n  qvl preset custom --warn block-program --critical freeze,block-program,kill";
  // The flags are added to the command after the root has taken it over, and the handler captures
  // references to them, so it sees the values parsed for this run.
  Command& cmd = root.Add(std::move(c));
  std::string& warn = cmd.String("warn", "", "", "custom: actions for suspicious readers, comma-separated");
  std::string& critical = cmd.String("critical", "", "", "custom: actions for critical readers, comma-separated");
  cmd.Run = [&warn, &critical](Command& self, const std::vector<std::string>& args) {
    // The command itself is handed on because only it can tell a flag that was given empty from
    // one left out.
    return runPreset(self, args, warn, critical);
  };
}

}  // namespace qvl::cli::detail
