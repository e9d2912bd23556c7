// The two texts every screen, notice and phone message shows first: an
// alert's title, by the first row of the table below whose condition holds,
// and its summary, the verdict's first reason. Names a program chose for
// itself are shown through `shown`, so they stay short visible data.
#include <array>
#include <optional>

#include "engine/internal.h"

namespace qvl::engine::detail {

namespace {

// What a title may name.
struct Names {
  const alerts::Alert& alert;
  const classify::Verdict& v;
  std::string name;     // the program's name
  std::string browser;  // the browser's common name, else the program's
  std::string label;    // what it may be, by the alert's kind
  std::string verb;     // what it did, by the alert's kind
};

bool trapKind(const alerts::Alert& a) {
  static constexpr std::array<std::string_view, 6> accesses = {"swap",        "mine",        "inject",
                                                               "inject-hide", "inject-load", "elevate"};
  if (a.Kind == "clipper" || a.Kind == "miner") return true;
  return !a.Baits.empty() && std::ranges::find(accesses, a.Baits.front().Access) != accesses.end();
}

bool hostCritical(const Names& n) { return n.v.Host && n.v.Tier == config::kCritical; }

// The titles of the other platform's trap kinds, by the kind or the first
// hit's access word; a kind with no entry takes the rows below.
std::optional<std::string> trapTitle(const Names& n) {
  std::string t = kindTitle(n.alert, n.v, n.name);
  if (t.empty()) return std::nullopt;
  return t;
}

// One row: the title when its condition holds, else nothing.
using Row = std::optional<std::string> (*)(const Names&);

constexpr std::array<Row, 11> kTitles = {
    // 1. A trap of the other platform, a test included.
    [](const Names& n) -> std::optional<std::string> {
      if (!trapKind(n.alert)) return std::nullopt;
      return trapTitle(n);
    },
    // 2. The password-prompt trap.
    [](const Names& n) -> std::optional<std::string> {
      if (n.alert.Kind != "password") return std::nullopt;
      return passwordTitle(n.alert, n.v);
    },
    // 3. The harmless test reader, whatever it did.
    [](const Names& n) -> std::optional<std::string> {
      if (!n.alert.Test) return std::nullopt;
      return "Test detection: " + n.name + " read a bait";
    },
    // 4. The real browser took a fake profile up.
    [](const Names& n) -> std::optional<std::string> {
      if (!n.v.DecoyOwner || !n.v.Host) return std::nullopt;
      return n.browser + " made a fake profile's folder its own: QVL moved the fake profile";
    },
    // 5. The genuine app read its own decoy.
    [](const Names& n) -> std::optional<std::string> {
      if (!n.v.DecoyOwner) return std::nullopt;
      return n.name + " is installed: retiring its decoy";
    },
    // 6. Something inside a browser that is left running.
    [](const Names& n) -> std::optional<std::string> {
      if (!n.v.KeepRunning) return std::nullopt;
      std::string t = "Something inside your " + n.browser + " " + n.verb + " a bait";
      if (n.alert.Did(config::kBlockProgram)) t += ": its internet is cut";
      return t;
    },
    // 7. A throwaway copy of a browser that is gone already.
    [](const Names& n) -> std::optional<std::string> {
      if (!hostCritical(n) || !n.alert.Process || !n.alert.Process->Exited) return std::nullopt;
      return n.label + " inside " + n.browser + ": a copy of it that exited at once " + n.verb + " your bait";
    },
    // 8. A copy of a browser carrying someone else's code.
    [](const Names& n) -> std::optional<std::string> {
      if (!hostCritical(n)) return std::nullopt;
      return n.label + " inside " + n.browser + ": a copy of it " + n.verb + " your bait";
    },
    // 9-11. By the tier.
    [](const Names& n) -> std::optional<std::string> {
      if (n.v.Tier != config::kCritical) return std::nullopt;
      return n.label + ": " + n.name + " " + n.verb + " your bait";
    },
    [](const Names& n) -> std::optional<std::string> {
      if (n.v.Tier != config::kWarn) return std::nullopt;
      return n.name + " " + n.verb + " a bait";
    },
    [](const Names& n) -> std::optional<std::string> { return n.name + " " + n.verb + " a bait (looks legitimate)"; },
};

}  // namespace

void Core::describe(alerts::Alert& alert, const classify::Verdict& v) const {
  const std::string exe = alert.ExeName();
  Names n{.alert = alert, .v = v, .name = shown(exe), .browser = shown(alerts::BrowserName(exe))};
  if (alert.Kind == "write") {
    n.label = "Possible ransomware";
    n.verb = "changed";
  } else if (alert.Kind == "delete") {
    n.label = "Possible wiper or ransomware";
    n.verb = "deleted";
  } else {
    n.label = "Possible stealer";
    n.verb = "read";
  }
  for (Row row : kTitles)
    if (std::optional<std::string> t = row(n)) {
      alert.Title = std::move(*t);
      break;
    }
  if (!v.Reasons.empty()) alert.Summary = v.Reasons.front();
}

}  // namespace qvl::engine::detail
