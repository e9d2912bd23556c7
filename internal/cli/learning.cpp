// `qvl learn`: the learning period (how long it has left, setting, extending
// or ending it) and the review that turns the programs seen reading decoys
// into ignore rules in one go.
#include "base/hooks.h"
#include "cli/internal.h"
#include "config/tables.h"
#include "ui/form.h"
#include "ui/ui.h"

namespace qvl::cli::detail {

using namespace std::chrono_literals;

// Works out the recommendation and the description now, so the result can be encoded later without
// the suggestions or the decoy names. The order is kept.
std::vector<SuggestionDetail> suggestionDetails(const std::vector<trust::Suggestion>& s,
                                                const std::map<std::string, std::string>& names) {
  std::vector<SuggestionDetail> out;
  for (const auto& x : s)
    out.push_back({x.ID, x.Rule, x.Tier, x.Count, x.Last, x.Recommended(), trust::Describe(names, x.Rule), x.Alerts});
  return out;
}

// Shortens by characters, not bytes, so a multi-byte letter is not cut in half. Up to 70 stay as
// they are; beyond that the first 34, an ellipsis and the last 35 remain, again 70. A path of 71
// loses the two characters in the middle.
std::string shortPath(std::string_view path) {
  std::vector<std::string_view> chars;
  for (std::string_view rest = path; !rest.empty();) {
    // At least one byte is taken each time, or a decoded width of 0 would keep this loop running
    // for ever.
    const int w = std::max(1, DecodeRune(rest).width);
    chars.push_back(rest.substr(0, w));
    rest.remove_prefix(w);
  }
  if (chars.size() <= 70) return std::string(path);
  std::string out;
  for (size_t i = 0; i < 34; ++i) out += chars[i];
  out += "…";
  for (size_t i = chars.size() - 35; i < chars.size(); ++i) out += chars[i];
  return out;
}

namespace {

// The array is there even when the list is empty, so readers of the JSON find the same shape
// either way.
jsonf::Json encodeSuggestions(const std::vector<SuggestionDetail>& list) {
  jsonf::Json a = jsonf::Json::array();
  for (const auto& d : list)
    a.push_back({{"id", d.ID},
                 {"rule", jsonf::Encode(d.Rule)},
                 {"tier", d.Tier},
                 {"count", d.Count},
                 {"last", d.Last.RFC3339()},
                 {"recommended", d.Recommended},
                 {"says", d.Says},
                 {"alerts", d.Alerts}});
  return {{"suggestions", a}};
}

// The person's multiple choice, asked as a form; nothing when it was broken
// off or could not be asked.
std::optional<std::vector<size_t>> askMany(const std::string& title, const std::string& description,
                                           const std::vector<std::string>& options, std::vector<bool> chosen) {
  // A hook that is set answers in place of the form, so the choice can be made without a terminal.
  if (hooks::ChooseMany) return hooks::ChooseMany(title, description, options, chosen);
  auto picked = ui::FormChooseMany(title, description, options, chosen);
  if (!picked) return std::nullopt;
  return *picked;
}

// Ends in one of three ways: trusting the IDs given, printing the list, or asking in a form. Rules
// are handed to addIgnore in one batch, and nothing is changed on the other paths.
Status review(config::Config& cfg, const std::string& trustIDs) {
  auto list = alerts::List(0);
  // If the alerts can't be listed, the review goes on with none and finds nothing to suggest. The
  // present ignore rules go in as well, so that Suggest can take them into account.
  auto suggestions = trust::Suggest(list ? *list : std::vector<alerts::Alert>{}, cfg.Ignore);
  const auto names = baitNames();
  auto details = suggestionDetails(suggestions, names);
  // The list is captured by value because it is encoded when the result line is printed, after
  // this function has returned. Setting it before the first return means a refused --trust carries
  // it too.
  setDetails([details]() { return encodeSuggestions(details); });

  if (!trustIDs.empty()) {
    std::vector<std::string> taken;
    for (const auto& piece : Split(trustIDs, ",")) {
      // Blanks, letter case, empty pieces and repeats don't matter: "A1, a1,," comes down to the
      // single ID "a1".
      const std::string p = ToLower(TrimSpace(piece));
      if (p.empty() || std::find(taken.begin(), taken.end(), p) != taken.end()) continue;
      taken.push_back(p);
    }
    std::vector<config::IgnoreRule> rules;
    for (const auto& p : taken) {
      auto it = std::find_if(suggestions.begin(), suggestions.end(), [&](const auto& s) { return s.ID == p; });
      // One unknown ID refuses the whole request. No rule has been added by then, so a typing
      // mistake can't leave half of the list in force.
      if (it == suggestions.end())
        return Fail(exitf("no program {} to trust (see `qvl learn`: it may be trusted already)", Quote(p)));
      rules.push_back(it->Rule);
    }
    // Reached when --trust held nothing but commas and blanks, such as " , ".
    if (rules.empty()) return Fail(Error::Refusal("--trust takes the IDs `qvl learn --json` lists"));
    return addIgnore(rules);
  }

  println(ui::Banner("learn") + "\n");
  if (cfg.Learning(Now()))
    println(ui::Warning.Render("Learning mode: " + untilWords(cfg.LearningUntil) +
                               ". Critical threats are stopped; suspicious ones only alert for now."));
  else
    println(ui::Muted.Render("Learning mode is off. ") + ui::Hint("Turn it back on:", "qvl learn --extend 3"));
  println("");
  if (suggestions.empty()) {
    println(ui::Muted.Render("No programs to review: nothing new has touched your baits."));
    return Ok();
  }
  // Both grow in step with `suggestions`, so position i means the same program in all three; the
  // form's answer relies on this.
  std::vector<std::string> lines;
  std::vector<bool> pre;
  for (const auto& s : suggestions) {
    // Paths, signers and decoy names come from the programs that were
    // caught: marked before they are cut, so that what is shown fits.
    std::string l = fmt::format("{:<9} {:>3}× ", visible(s.Tier), s.Count) + shortPath(visible(s.Rule.Path));
    l += s.Rule.Signer.empty() ? ui::Bad.Render("  NO VALID SIGNATURE")
                               : "  signed: " + ui::Muted.Render(shortPath(visible(s.Rule.Signer)));
    l += ui::Faint.Render("  (" + visible(trust::Describe(names, s.Rule)) + ")");
    lines.push_back(l);
    pre.push_back(s.Recommended());
  }
  // With no terminal, or with questions switched off, the list is printed with its IDs and nothing
  // is chosen. Even the recommended programs are left for an explicit --trust.
  if (!ui::IsTTY() || G().yes) {
    for (size_t i = 0; i < lines.size(); ++i)
      println("  " + lines[i] + ui::Faint.Render("  [" + suggestions[i].ID + "]"));
    println("\n" + ui::Hint("Trust some without the list:", "qvl learn --trust <id>,<id>"));
    return Ok();
  }
  auto picked = askMany("Ignore which programs from now on?",
                        "Only ignore software you recognise. Programs without a valid signature are almost never "
                        "safe to ignore.",
                        lines, pre);
  // Breaking the form off and confirming it with nothing ticked come to the same thing.
  if (!picked || picked->empty()) {
    println(ui::Muted.Render("No changes."));
    return Ok();
  }
  std::vector<config::IgnoreRule> rules;
  for (size_t i : *picked) rules.push_back(suggestions[i].Rule);
  return addIgnore(rules);
}

std::string untilLine(const Time& t) { return ui::Good.Render("✓") + " Learning mode until " + dayDate(t); }

// No tier but critical has any action: learning changes nothing.
bool onlyCriticalActs(const config::Config& cfg) {
  // A tier listed with no actions counts as doing nothing, and so does a tier that isn't listed;
  // with no responses at all the answer is true.
  for (const auto& [tier, actions] : cfg.Responses)
    if (tier != config::kCritical && !actions.empty()) return false;
  return true;
}

// The pointers lead to values held by the command's flags, which are filled in when the command
// line is parsed; they must not be used once the command is gone. `stop` is a plain copy, made at
// each run.
struct LearnFlags {
  bool stop = false;
  long long* extend = nullptr;
  long long* days = nullptr;
  std::string* trust = nullptr;
};

// The first match wins: --stop or --days 0, then --days, then --extend, and with none of these the
// review, the one place that looks at --trust.
Status learn(Command& cmd, const LearnFlags& f) {
  if (auto st = requireAdmin(); !st) return st;
  auto cfg = config::LoadConfig();
  if (!cfg) return Fail(cfg.error());
  // The default is 0 as well, so the value alone can't tell "--days 0", which ends learning, from
  // no flag at all.
  const bool daysGiven = cmd.Changed("days");
  if (daysGiven && (*f.days < 0 || *f.days > 365))
    return Fail(Error::Refusal("--days is 0 (end learning mode) to 365"));
  // Bounded like --days: a day count past it would overflow the end's
  // arithmetic and save an end in the past.
  if (*f.extend < 0 || *f.extend > 365) return Fail(Error::Refusal("--extend is 1 to 365 (days)"));
  const Time now = Now();
  const auto day = std::chrono::hours(24);
  if (f.stop || (daysGiven && *f.days == 0)) {
    cfg->LearningUntil = Time();
    println(ui::Good.Render("✓") + " Learning mode ended. QVL now responds as configured (" + cfg->PresetName() + ").");
  } else if (daysGiven) {
    // Counts from now and replaces the old end, so this can shorten the period as well as lengthen
    // it.
    cfg->LearningUntil = now.Add(day * *f.days);
    println(untilLine(cfg->LearningUntil));
  } else if (*f.extend >= 1) {
    // Adds to whichever is later, the present end or now. With 2 days left, --extend 3 gives 5
    // days; with a period that ended last week it gives 3 from now, where adding to the old end
    // could still lie in the past.
    const Time base = cfg->LearningUntil.After(now) ? cfg->LearningUntil : now;
    cfg->LearningUntil = base.Add(day * *f.extend);
    println(untilLine(cfg->LearningUntil));
  } else {
    // Returns straight away, so the save and reload below don't run for a review; new rules are
    // left to addIgnore.
    return review(*cfg, *f.trust);
  }
  if (!cfg->LearningUntil.IsZero() && onlyCriticalActs(*cfg))
    println(ui::Muted.Render("(With " + cfg->PresetName() +
                             " it changes nothing: suspicious programs only raise an alert anyway.)"));
  // Saved before the reload, so the service can read the new end; if saving fails, it is not told
  // to reload.
  if (auto st = config::SaveConfig(*cfg); !st) return st;
  return reloadService();
}

}  // namespace

void addLearnCmd(Command& root) {
  auto c = NewCommand("learn", "Trust several of your apps at once");
  c->GroupID = "main";
  auto f = std::make_shared<LearnFlags>();
  f->stop = false;
  bool& stop = c->Bool("stop", "", false, "end learning mode now");
  f->extend = &c->Int("extend", "", 0, "extend (or restart) learning mode by N days");
  f->days = &c->Int("days", "", 0, "learning mode for N days from now (0 ends it), as setup asks");
  f->trust = &c->String("trust", "", "",
                        "trust these programs (IDs from `qvl learn --json`, comma-separated) without the list");
  // `f` is shared so that it outlives this function. `stop` refers to the flag's own storage, so
  // capturing it by reference gives the parsed value later and not the default of now.
  c->Run = [f, &stop](Command& cmd, const std::vector<std::string>&) {
    // Each run works on its own copy, so the shared struct stays as it was set up.
    LearnFlags now = *f;
    now.stop = stop;
    return learn(cmd, now);
  };
  root.Add(std::move(c));
}

}  // namespace qvl::cli::detail
