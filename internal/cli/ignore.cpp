// `qvl ignore`: the programs the person trusts to touch the decoys, and
// addIgnore, the one way every command adds such rules (merged into an
// existing rule for the same program, saved, then the service told).
#include <charconv>

#include "classify/chain.h"
#include "cli/internal.h"
#include "config/tables.h"
#include "ui/ui.h"

namespace qvl::cli::detail {

// Keeps the ignore rules in the settings file. A command loads the settings and works on
// cfg->Ignore; those that change it save first and then have the service reload, so the service
// can't pick up the old list. The add command builds one rule and hands it to addIgnore, which
// widens a stored rule for the same program or appends a new one. Listing and removing share one
// numbering, the position in cfg->Ignore plus one, so a number is good only until the list
// changes, while an ID is matched against the rule itself.
Status addIgnore(const std::vector<config::IgnoreRule>& rules) {
  auto cfg = config::LoadConfig();
  if (!cfg) return Fail(cfg.error());
  const auto names = baitNames();
  for (const auto& r : rules) {
    config::IgnoreRule* e = nullptr;
    // Rules appended earlier in this call are searched too, so two entries for one program end up
    // merged.
    for (auto& stored : cfg->Ignore)
      if (stored.SameProgram(r)) {
        e = &stored;
        break;
      }
    // Only Tricks and Baits are merged, and only towards more trust; the stored note stays as it
    // was.
    if (e) {
      if (r.Tricks) e->Tricks = true;
      // An empty Baits list covers every bait. A stored {a} merged with {a, b} becomes {a, b},
      // merged with an empty list it is cleared to cover all, and a stored empty list is left
      // alone because adding a name would narrow it.
      if (!e->Baits.empty()) {
        if (r.Baits.empty()) {
          e->Baits.clear();
        } else {
          for (const auto& b : r.Baits)
            if (!e->CoversBait(b)) e->Baits.push_back(b);
        }
      }
    } else {
      cfg->Ignore.push_back(r);
      // Taken after push_back, which may move the elements; the pointer is used only until the
      // next rule.
      e = &cfg->Ignore.back();
    }
    println(ui::Good.Render("✓") + " trusting " + visible(r.Path) +
            ui::Muted.Render(" (" + visible(trust::Describe(names, *e)) + ")"));
  }
  if (auto st = config::SaveConfig(*cfg); !st) return st;
  return reloadService();
}

// Returns the reason for refusing, or an empty string when the rule may be added. It refuses only
// when all three hold: tricks allowed, no signer, and a pattern located in the person's own
// folders.
std::string tricksRuleProblem(std::string_view pattern, std::string_view signer, bool allow_tricks) {
  if (allow_tricks && signer.empty() && classify::Env{}.locate(pattern) == classify::kPlacePerson)
    return "--allow-tricks needs --signer for a program in a folder you can write to: anything could be put at that "
           "path later";
  return {};
}

// Numbers start at 1, in stored order, because removeRule subtracts 1 to find the rule again.
std::vector<RuleDetail> ruleDetails(const std::vector<config::IgnoreRule>& rules,
                                    const std::map<std::string, std::string>& names) {
  std::vector<RuleDetail> out;
  for (size_t i = 0; i < rules.size(); ++i)
    out.push_back({rules[i].ID(), static_cast<int>(i + 1), rules[i], trust::Describe(names, rules[i])});
  return out;
}

namespace {

jsonf::Json encodeRules(const std::vector<RuleDetail>& rules) {
  jsonf::Json list = jsonf::Json::array();
  for (const auto& r : rules)
    list.push_back({{"id", r.ID}, {"number", r.Number}, {"rule", jsonf::Encode(r.Rule)}, {"says", r.Says}});
  return {{"rules", list}};
}

Status listRules() {
  if (auto st = requireAdmin(); !st) return st;
  auto cfg = config::LoadConfig();
  if (!cfg) return Fail(cfg.error());
  auto details = ruleDetails(cfg->Ignore, baitNames());
  // Set before the check for an empty list, so JSON output then has an empty "rules" array. The
  // lambda holds its own copy of the details.
  setDetails([details]() { return encodeRules(details); });
  if (details.empty()) {
    println(ui::Muted.Render(
        "No ignore rules (Spotlight, Time Machine, XProtect and known antivirus scanners are always ignored)."));
    return Ok();
  }
  for (const auto& d : details)
    println(fmt::format(" {:>2}  ", d.Number) + visible(d.Rule.Path) + " " +
            ui::Muted.Render("(" + visible(d.Says) + ")") + " " + ui::Faint.Render(visible(d.Rule.Note)) + " " +
            ui::Faint.Render("[" + d.ID + "]"));
  return Ok();
}

// A decimal whole number (an optional sign and digits).
std::optional<long long> wholeNumber(std::string_view s) {
  // from_chars takes a minus sign but no plus, so the plus is cut off here; a lone "+" then fails
  // as empty.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end check turns away "3x", and a number too large for long long comes back as an error, so
  // both count as not a number.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

Status removeRule(const std::string& arg) {
  if (auto st = requireAdmin(); !st) return st;
  auto cfg = config::LoadConfig();
  if (!cfg) return Fail(cfg.error());
  auto& rules = cfg->Ignore;
  std::optional<size_t> at;
  const auto n = wholeNumber(arg);
  // Twelve characters are looked up as an ID even when all are digits, so such an ID isn't
  // mistaken for a position. With three rules, "3" means index 2, while "0", "-1" and "4" match
  // nothing and are refused.
  if (!n || arg.size() == 12) {
    const std::string id = ToLower(arg);
    for (size_t i = 0; i < rules.size(); ++i)
      if (rules[i].ID() == id) at = i;
  } else if (*n >= 1 && *n <= static_cast<long long>(rules.size())) {
    at = static_cast<size_t>(*n - 1);
  }
  if (!at) return Fail(Error::Refusal("no rule " + arg));
  // A copy, since erase destroys the element and the path is printed after saving.
  const config::IgnoreRule gone = rules[*at];
  rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(*at));
  if (auto st = config::SaveConfig(*cfg); !st) return st;
  println(ui::Good.Render("✓") + " removed " + visible(gone.Path));
  return reloadService();
}

}  // namespace

void addIgnoreCmd(Command& root) {
  auto ig = NewCommand("ignore", "Programs you trust to touch baits");
  ig->GroupID = "setup";
  // Add takes over the pointer, so the subcommands are attached through the reference it returns.
  Command& group = root.Add(std::move(ig));

  auto list = NewCommand("list", "Show ignore rules");
  list->Run = [](Command&, const std::vector<std::string>&) { return listRules(); };
  group.Add(std::move(list));

  auto add = NewCommand("add <path-pattern>", "Ignore a program (globs: * within a folder, ** across folders)");
  add->Args = ArgRule::ExactArgs(1);
  add->Example = "  sudo qvl ignore add \"/Applications/Your Backup.app/**\" --signer \"Your Backup's developer\"";
  // A reference to the flag's value, which is filled in by parsing after this function has
  // returned; Run reads it only when called.
  auto& signer = add->String("signer", "", "", "also require this code-signing publisher (recommended)");
  auto& note = add->String("note", "", "", "a note for yourself");
  bool& tricks =
      add->Bool("allow-tricks", "", false,
                "also when it reads baits in ways that look like evasion (some backup and security tools do)");
  add->Run = [&signer, &note, &tricks](Command&, const std::vector<std::string>& args) -> Status {
    if (auto st = requireAdmin(); !st) return st;
    // Checked before the rule is built, so a refused rule leaves the settings untouched.
    if (auto problem = tricksRuleProblem(args[0], signer, tricks); !problem.empty())
      return Fail(Error::Refusal(problem));
    config::IgnoreRule r;
    r.Path = args[0];
    r.Signer = signer;
    r.Note = note;
    r.Tricks = tricks;
    return addIgnore({r});
  };
  group.Add(std::move(add));

  auto rm = NewCommand("remove <number | id>", "Remove an ignore rule (its number or [id] from `ignore list`)");
  rm->Args = ArgRule::ExactArgs(1);
  rm->Run = [](Command&, const std::vector<std::string>& args) { return removeRule(args[0]); };
  group.Add(std::move(rm));
}

}  // namespace qvl::cli::detail
