// Which account the system protects, and the extras left for later.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "install/install.h"
#include "paths/paths.h"
#include "people/people.h"

namespace qvl::install {

namespace {

// Settles which account gets the decoys by weighing the saved config and state against the account
// asked for or running the command, and answers with a record, a note for the person and whether
// protection moves. Both saved files are optional here, so what one lacks is looked for in the
// other or in the system's accounts. The rest deals with the extras left for later: it words them
// as a phrase, then either leaves the list for the app or clears it and says how to turn them on.
struct Loaded {
  std::optional<config::Config> cfg;
  std::optional<config::State> state;
};

Loaded load() {
  Loaded l;
  if (auto c = config::LoadConfig()) l.cfg = *c;
  if (auto s = config::LoadState()) l.state = *s;
  // Missing owners are filled in on this copy only; nothing is saved here.
  if (l.state) people::FillOwners(*l.state, l.cfg ? l.cfg->User : config::UserInfo{});
  return l;
}

// The account protected so far.
std::string protectedSoFar(const Loaded& l) {
  // The state's own record wins, then the account worked out from its decoys, and the config's
  // account comes last. An empty result means nobody is protected yet.
  if (l.state && !l.state->Protected.empty()) return l.state->Protected;
  if (l.state) {
    const std::string p = people::Planter(*l.state);
    if (!p.empty()) return p;
  }
  return l.cfg ? l.cfg->User.SID : std::string();
}

std::string displayName(const Loaded& l, const std::string& p) {
  if (l.cfg && EqualFold(l.cfg->User.SID, p) && !l.cfg->User.Name.empty()) return l.cfg->User.Name;
  // An entry whose name is just the account's id tells the reader nothing new, so the search goes
  // on to the system's accounts.
  if (l.state)
    if (auto it = l.state->BaitOwners.find(p); it != l.state->BaitOwners.end() && it->second.Name != p)
      return it->second.Name;
  if (auto u = people::Lookup(p); u && !u->Name.empty()) return u->Name;
  return p;
}

}  // namespace

Result<config::UserInfo> CurrentUser() { return people::Current(); }

Result<PersonChoice> Person(std::string_view name) {
  bool named = people::Named();
  std::optional<Result<config::UserInfo>> cand;
  if (!name.empty()) {
    auto u = people::ByName(name);
    if (!u) return Fail(u.error());
    named = true;
    cand = u;
  } else {
    auto u = CurrentUser();
    // Without an explicit choice a failed lookup is only carried along in cand: the account
    // protected so far may still be usable.
    if (!u && named) return Fail(u.error());
    cand = u;
  }
  const bool found = cand->has_value();
  const Loaded l = load();
  const std::string p = protectedSoFar(l);
  // Nothing to move away from, or the same account again: the fresh record is used, without a
  // note. A failed lookup gets here only when p is empty.
  if (p.empty() || (found && EqualFold((*cand)->SID, p))) {
    if (!found) return Fail(cand->error());
    return PersonChoice{.User = **cand};
  }
  const std::string w = displayName(l, p);
  // Only an account that was asked for moves protection. Somebody else merely running the command
  // falls through and the earlier account is kept.
  if (found && named)
    return PersonChoice{.User = **cand,
                        .Note = fmt::format("moving protection from {} to {}, as asked", w, (*cand)->Name),
                        .Moved = true};
  if (people::Exists(p)) {
    config::UserInfo rec;
    if (l.cfg && EqualFold(l.cfg->User.SID, p)) {
      rec = l.cfg->User;
    } else if (l.state && l.state->BaitOwners.contains(p)) {
      rec = l.state->BaitOwners.at(p);
    } else {
      auto u = people::Lookup(p);
      if (!u)
        return Fail(Error::Wrapping(fmt::format("QVL protects {}, whose folders can't be found: {}", w, u.error().Text()),
                                    u.error()));
      rec = *u;
      // The system's record knows nothing of the decoys, so their variant, profiles, names and
      // browser are taken from the saved settings.
      if (l.cfg) {
        rec.Variant = l.cfg->User.Variant;
        rec.Embedded = l.cfg->User.Embedded;
        rec.Names = l.cfg->User.Names;
        rec.DecoyBrowser = l.cfg->User.DecoyBrowser;
      }
    }
    std::string note = "keeps protecting " + rec.Name + ", whom QVL was set up for";
    if (found && !(*cand)->Name.empty())
      note += " (" + (*cand)->Name + " isn't protected yet: QVL protects one account for now)";
    return PersonChoice{.User = rec, .Note = note};
  }
  if (!found) return Fail(cand->error());
  return PersonChoice{.User = **cand,
                      .Note = fmt::format("the account QVL protected before ({}) is no longer on this Mac", w),
                      .Moved = true};
}

std::set<std::string> OurBaits(std::string_view sid) {
  std::set<std::string> out;
  auto s = config::LoadState();
  if (!s) return out;
  auto c = config::LoadConfig();
  people::FillOwners(*s, c ? c->User : config::UserInfo{});
  // A decoy without an owner counts as belonging to the account asked about; retired ones are left
  // out.
  for (const auto& [id, b] : s->Baits)
    if (b.Status != "retired" && (b.Owner.empty() || EqualFold(b.Owner, sid))) out.insert(id);
  return out;
}

namespace {
// leaveTour filters by this list, so its order is the order of the tour, and unknown or repeated
// entries drop out.
const std::vector<std::string> kExtras = {"phone", "clipboard", "miners", "virozurav", "updates"};
}  // namespace

std::string tourWords(const std::vector<std::string>& k) {
  std::vector<std::string> phrases;
  const bool clip = std::find(k.begin(), k.end(), "clipboard") != k.end();
  const bool miners = std::find(k.begin(), k.end(), "miners") != k.end();
  bool traps_said = false;
  for (const auto& e : k) {
    if (e == "phone") phrases.push_back("phone alerts");
    else if (e == "virozurav") phrases.push_back("VirOzurav");
    else if (e == "updates") phrases.push_back("updates");
    else if ((e == "clipboard" || e == "miners") && !traps_said) {
      // Both traps share one phrase, placed where the first of them stands: phone, clipboard,
      // miners gives "phone alerts and the clipboard and miner traps".
      traps_said = true;
      phrases.push_back(clip && miners ? "the clipboard and miner traps" : clip ? "the clipboard bait" : "the miner trap");
    }
  }
  if (phrases.empty()) return {};
  if (phrases.size() == 1) return phrases[0];
  const std::string last = phrases.back();
  phrases.pop_back();
  return JoinStrings(phrases, ", ") + " and " + last;
}

std::string stayOff(const std::vector<std::string>& k) {
  std::vector<std::string> rest;
  for (const auto& e : k)
    if (e != "updates") rest.push_back(e);
  const std::string t = tourWords(rest);
  // The ending picks the verb: "VirOzurav stays off", but "phone alerts stay off" even though that
  // is a single extra.
  if (rest.size() == 1 && !t.ends_with("s")) return t + " stays off (turn it on with `qvl configure`)";
  return t + " stay off (turn them on with `qvl configure`)";
}

Result<std::string> leaveTour(const std::vector<std::string>& l) {
  std::vector<std::string> k;
  for (const auto& e : kExtras)
    if (std::find(l.begin(), l.end(), e) != l.end()) k.push_back(e);
  // This is also true for an empty list, which therefore ends as "nothing left to ask".
  const bool only_updates = std::all_of(k.begin(), k.end(), [](const std::string& e) { return e == "updates"; });
  if (only_updates || !appAsks()) {
    if (unlink(paths::TourFile().c_str()) != 0 && errno != ENOENT)
      return Fail(Error::Path("remove", paths::TourFile(), errno));
    if (only_updates) return std::string("nothing left to ask");
    return "no QVL app: " + stayOff(k);
  }
  // The list is written before the welcome marker goes, so a failed write leaves the marker as it
  // was.
  if (auto st = WriteFileAtomic(paths::TourFile(), nlohmann::json(k).dump(2)); !st) return Fail(st.error());
  if (unlink(paths::AppWelcomedFile().c_str()) != 0 && errno != ENOENT)
    return Fail(Error::Path("remove", paths::AppWelcomedFile(), errno));
  return tourWords(k) + ": the app asks when it opens";
}

}  // namespace qvl::install
