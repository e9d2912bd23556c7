// Two decisions that change what the service protects or reports: retiring a
// decoy whose real app turned up (guarded, since faking the arrival of real
// apps is how a stealer would clear decoys out of its way), and closing open
// alerts about programs the person has trusted since.
#include "alerts/alerts.h"
#include "baits/plant.h"
#include "base/files.h"
#include "base/text.h"
#include "classify/chain.h"
#include "procinfo/procinfo.h"
#include "service/server.h"

namespace qvl::service {

namespace {

// Whose decoy it is: the protected person unless another account planted it.
config::UserInfo ownerOf(const config::Config* cfg, const config::State& st, const std::string& owner) {
  const config::UserInfo person = cfg ? cfg->User : config::UserInfo{};
  if (owner.empty() || owner == person.SID) return person;
  if (auto it = st.BaitOwners.find(owner); it != st.BaitOwners.end() && it->second.SID == owner) return it->second;
  config::UserInfo u;
  u.SID = owner;
  u.Variant = person.Variant;
  u.DecoyBrowser = person.DecoyBrowser;
  u.Embedded = person.Embedded;
  u.Names = person.Names;
  return u;
}

}  // namespace

std::optional<baits::Spec> server::specOf(const config::Config* cfg, const std::string& id) {
  return cfg ? baits::SpecByID(*cfg, id) : baits::ByID(id);
}

bool server::appRunning(const baits::Spec& spec) {
  if (spec.OwnerExes.empty()) return false;
  auto snap = procinfo::Snapshot();
  if (!snap) return false;
  for (const auto& [pid, e] : *snap) {
    // The short command name is the start of the executable's name: only
    // processes whose name could be an owner's are looked at further.
    const std::string comm = ToLower(e.Exe);
    bool maybe = false;
    for (const auto& exe : spec.OwnerExes) maybe = maybe || (!comm.empty() && exe.starts_with(comm));
    if (!maybe) continue;
    auto img = procinfo::ImagePath(pid);
    if (!img) continue;
    const std::string base = ToLower(BaseName(*img));
    for (const auto& exe : spec.OwnerExes)
      if (base == exe) return true;
  }
  return false;
}

bool server::mayRetire(int count, const std::string& id, const std::string& name) {
  if (count == 0) return true;
  if (once("retire|" + id, 24h)) {
    eng.SystemAlertReport(
        "tamper", config::Tier("critical"), "Kept a decoy that something tried to get retired: " + name,
        "A second app in one day looks installed, which would make QVL remove its fake " + name +
            " data. That's how you'd clear baits out of the way before stealing, so QVL kept this one. If you "
            "really installed it, remove the decoy yourself with `qvl configure`.",
        {}, std::nullopt);
  }
  return false;
}

void server::RetireDecoy(const std::string& id, const std::string& reason) {
  auto st = config::LoadState();
  if (!st) return;
  const auto cfg = settings();
  const auto planted = st->Baits.find(id);
  // A decoy retired already is planted no more: asking again must not count
  // as a second retirement.
  const bool isPlanted = planted != st->Baits.end() && planted->second.Status != "retired";
  auto spec = specOf(cfg.get(), id);
  if (isPlanted && spec && spec->Inside) {
    // A fake profile inside a real browser's folder is never retired: the
    // crowded profiles are moved instead.
    moveCrowdedProfiles();
    return;
  }
  if (spec && isPlanted && appRunning(*spec)) {
    bool told = false;
    {
      auto in = mu.lock();
      auto& later = in->retireLater[id];
      told = !later.empty();
      later = reason;
    }
    if (!told) logf("decoy {}: its real app is running with it open; retiring it once the app has closed", id);
    return;
  }
  mu.lock()->retireLater.erase(id);
  if (!isPlanted) return;
  const std::string name = planted->second.Name;
  if (!mayRetire(baits::RecentlyRetired(*st, 24h), id, name)) return;
  const std::string owner = planted->second.Owner;
  auto s = config::UpdateState([&](config::State& state) {
    (void)baits::Retire(state, id, reason, ownerOf(cfg.get(), state, owner));
    return Ok();
  });
  if (!s) logf("retire {}: {}", id, s.error().Text());
  if (auto r = reload(); !r) logf("reload: {}", r.error().Text());
}

bool trustedBy(const std::vector<config::IgnoreRule>& rules, const alerts::Alert& a) {
  if (!a.Process || a.Process->Image.empty()) return false;
  const alerts::Process& p = *a.Process;
  for (const auto& r : rules) {
    if (r.Path.empty() && r.Signer.empty() && r.SHA256.empty()) continue;
    if (!r.Path.empty() && !classify::Glob(r.Path, p.Image)) continue;
    if (!r.Signer.empty() &&
        (!p.Signature.Valid || ToLower(p.Signature.Signer).find(ToLower(r.Signer)) == std::string::npos))
      continue;
    if (!r.SHA256.empty() && !EqualFold(r.SHA256, p.SHA256)) continue;
    if (!r.CommandLine.empty() && !classify::SameCommandLine(r.CommandLine, p.CommandLine)) continue;
    if (!r.Dir.empty() && r.Dir != p.Dir) continue;
    if (a.Baits.empty()) continue;
    bool all = true;
    for (const auto& h : a.Baits) all = all && r.CoversBait(h.ID);
    if (all) return true;
  }
  return false;
}

std::vector<std::string> server::closeTrusted(const config::Config& cfg, const config::State& st,
                                              const std::vector<alerts::Alert>& list) {
  std::vector<std::string> closed;
  for (const auto& a : list) {
    const auto answers = alerts::Answers(a, st);
    if (answers.size() != 1 || answers.front() != alerts::kAnswerTrust || !trustedBy(cfg.Ignore, a)) continue;
    auto r = alerts::Update(a.ID, [](alerts::Alert& x) {
      if (x.Status != alerts::kOpen) return;
      x.Status = alerts::kResolved;
      x.Note = "you trusted this program";
    });
    if (r) closed.push_back(a.ID);
  }
  return closed;
}

}  // namespace qvl::service
