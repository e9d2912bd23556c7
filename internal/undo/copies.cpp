// Upkeep of the own copies: taking, pruning, noticing vanished ones and
// noting the disks.
#include <algorithm>

#include "base/hooks.h"
#include "base/text.h"
#include "undo/internal.h"

namespace qvl::undo {

using detail::ownCopies;
using detail::update;
using detail::updateErr;

// Takes copies of the disks that hold the protected folders, prunes old ones, notices copies the
// system no longer has, and notes disk figures. Take, DueNow and NoteDisks find their disks
// through Volumes, while PruneNow and Vanished start from the copies on record. What a method
// reads up front is a snapshot of the shared undo state, so changes go through update, updateErr
// or forget. The journal is kept beside it: "made" is written before the record and "deleted"
// after the system's delete, which lets Reconcile bring back a copy that dropped off the record.
Result<std::vector<std::string>> Volumes(System& sys, const config::UserInfo& u) {
  auto scope = Scope(u);
  if (scope.Roots.empty()) return Fail("QVL doesn't know whose files to protect");
  std::vector<std::string> vols;
  std::optional<Error> first;
  for (const auto& root : scope.Roots) {
    auto v = sys.VolumeOf(root);
    if (!v) {
      // One root that can't be placed doesn't stop the others; its error is kept for the case
      // where no root gives a volume.
      if (!first) first = v.error();
      continue;
    }
    bool have = false;
    for (const auto& x : vols) have = have || EqualFold(x, *v);
    if (!have) vols.push_back(*v);
  }
  if (!vols.empty()) return vols;
  return Fail(*first);
}

Taken Take(System& sys, const config::Config& cfg, const Time& now) {
  Taken t;
  if (auto s = sys.Supported(); !s) {
    t.Err = s.error();
    return t;
  }
  auto vols = Volumes(sys, cfg.User);
  if (!vols) {
    t.Err = vols.error();
    return t;
  }
  const Policy p = PolicyOf(cfg.Undo);
  // Read once for the whole run: Volumes gives each disk once whatever its letter case, so a copy
  // made below never belongs to a disk still to be counted.
  const auto own = ownCopies();
  std::vector<std::string> fails;
  for (const auto& vol : *vols) {
    auto sp = sys.Space(vol);
    undo::Space space;
    if (!sp) {
      // Failures are gathered and the next disk still gets its turn.
      fails.push_back(sp.error().Text());
      continue;
    }
    space = *sp;
    int n = 0;
    for (const auto& c : own) n += EqualFold(c.Volume, vol);
    if (n >= p.MaxCopies) {
      t.Skips.push_back(fmt::format("QVL already has {} copies of this disk", n));
      continue;
    }
    int64_t base = 0;
    update([&](config::UndoState& u) {
      // With none of QVL's copies on the disk, what is used now belongs to others. If that is 40
      // GB, later runs still hand Room 40 GB as Others, however much the own copies have added
      // since.
      if (n == 0) detail::setBaseline(u, vol, space.Used);
      base = detail::baseline(u, vol);
    });
    space.Others = base;
    if (auto why = Room(p, space); !why.empty()) {
      t.Skips.push_back(why);
      continue;
    }
    auto made = sys.Create(vol);
    if (!made) {
      fails.push_back(made.error().Text());
      continue;
    }
    made->Ours = true;
    made->Kind = "QVL";
    // Its ID names only the second it was taken in, and a program that
    // starts in that same second must not pass for having started after it:
    // the record keeps the moment by which it had certainly been taken.
    if (const Time by = Now(); by.After(made->Created)) made->Taken = by;
    const Civil f = made->Created.Local().Fields();
    detail::logf("ransomware undo: made {} ({:04}-{:02}-{:02} {:02}:{:02}:{:02})", made->ID, f.year, f.month, f.day,
                 f.hour, f.minute, f.second);
    // The record's creation time is the later, certain moment when there is one: a copy named
    // 10:00:05 whose call returned at 10:00:07 is recorded as 10:00:07.
    config::UndoCopy rec{made->ID, made->Volume, made->Device, made->Taken.IsZero() ? made->Created : made->Taken,
                         Time(), {}};
    // Journaled before the state change, so that a copy whose record never gets saved can still be
    // found by Reconcile.
    detail::note("made", rec);
    auto s = updateErr([&](config::UndoState& u) -> qvl::Status {
      u.Copies.push_back(rec);
      return Ok();
    });
    // A copy off the record would be neither counted nor pruned, so it is deleted again. Its
    // "made" line stays, and Reconcile later settles it by asking the system.
    if (!s) {
      (void)sys.Delete(*made);
      fails.push_back("recording it: " + s.error().Text());
      continue;
    }
    t.Made.push_back(*made);
  }
  // Written after a run without failures too: the empty joins wipe the error and skip of the run
  // before.
  update([&](config::UndoState& u) {
    u.LastTry = now;
    u.LastError = JoinStrings(fails, "; ");
    u.LastSkip = JoinStrings(t.Skips, "; ");
  });
  NoteDisks(sys, cfg);
  if (!fails.empty()) t.Err = Error::New(JoinStrings(fails, "; "));
  return t;
}

// One due disk is enough. If no volume can be found the answer is no, so the caller isn't told
// why.
bool DueNow(System& sys, const config::Config& cfg, const Time& now) {
  auto vols = Volumes(sys, cfg.User);
  if (!vols) return false;
  const Policy p = PolicyOf(cfg.Undo);
  const auto own = ownCopies();
  for (const auto& v : *vols)
    if (Due(p, v, own, now)) return true;
  return false;
}

void NoteDisks(System& sys, const config::Config& cfg) {
  auto vols = Volumes(sys, cfg.User);
  if (!vols) return;
  std::vector<config::UndoDisk> disks;
  for (const auto& v : *vols) {
    auto sp = sys.Space(v);
    // The new list replaces the old one whole, so a disk whose space can't be read drops out of
    // it.
    if (!sp) continue;
    disks.push_back({v, sp->Total, sp->Free, sp->Known, sp->Used, sp->Max, Now()});
  }
  update([&](config::UndoState& u) { u.Disks = disks; });
}

std::string Refit(System&, const config::Config&) {
  // Copy storage is neither reported nor limited here: nothing to fit.
  return "";
}

Pruned PruneNow(System& sys, const config::Config& cfg, const Time& now) {
  Pruned out;
  if (cfg.Undo.On) (void)Refit(sys, cfg);
  const Policy p = PolicyOf(cfg.Undo);
  const auto own = ownCopies();
  // The disks come from the copies themselves, so a copy on a disk that no longer holds a
  // protected folder is still considered.
  std::vector<std::string> vols;
  for (const auto& c : own)
    if (std::find(vols.begin(), vols.end(), c.Volume) == vols.end()) vols.push_back(c.Volume);
  int64_t base = 0;
  std::vector<Drop> drops;
  for (const auto& v : vols) {
    auto sp = sys.Space(v);
    undo::Space space = sp ? *sp : undo::Space{};
    if (auto st = LoadState(); st && st->Undo) base = detail::baseline(*st->Undo, v);
    space.Others = base;
    auto d = Prune(p, v, own, space, now);
    drops.insert(drops.end(), d.begin(), d.end());
  }
  std::vector<std::string> fails;
  for (const auto& d : drops) {
    // The copy is read again inside the state change: a hold that came in
    // since the copies were read above keeps it.
    auto taken = detail::forget({d.Copy.ID}, now);
    // Also empty when the state couldn't be saved. The copy is then still on record and must not
    // be deleted.
    if (taken.empty()) continue;
    const config::UndoCopy rec = taken.front();
    if (auto s = sys.Delete(detail::asCopy(rec)); !s) {
      fails.push_back(s.error().Text());
      // The system still has the copy, so it goes back on the record for a later prune to try
      // again.
      update([&](config::UndoState& u) { u.Copies.push_back(rec); });
      continue;
    }
    detail::note("deleted", rec);
    out.Deleted.push_back({rec, d.Why});
  }
  if (!fails.empty()) out.Err = Error::New(JoinStrings(fails, "; "));
  return out;
}

VanishedCopies Vanished(System& sys, const config::Config&) {
  VanishedCopies out;
  auto own = ownCopies();
  std::vector<config::UndoCopy> gone;
  for (const auto& c : own)
    if (sys.Gone(detail::asCopy(c))) gone.push_back(c);
  if (gone.empty()) return out;
  std::set<std::string> listed;
  std::set<std::string> asked;
  for (const auto& c : gone) {
    if (!asked.insert(ToLower(c.Volume)).second) continue;
    auto l = sys.List(c.Volume);
    // One listing that fails ends the check with nothing changed: without it, a copy can't be told
    // from one that is merely out of reach.
    if (!l) return out;
    for (const auto& x : *l) listed.insert(ToLower(x.ID));
  }
  std::vector<config::UndoCopy> really;
  for (const auto& c : gone)
    if (!listed.count(ToLower(c.ID))) really.push_back(c);
  if (really.empty()) return out;
  std::stable_sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.Created.Before(b.Created); });
  std::set<std::string> goneIDs;
  for (const auto& c : really) goneIDs.insert(ToLower(c.ID));
  // Tells whether the missing copies are exactly the oldest ones, as when the system makes room.
  // With A, B, C by age, losing A and B fits; losing B alone fails at A. Losing all three proves
  // nothing, so Evicted is asked instead.
  bool oldest = really.size() < own.size();
  for (size_t i = 0; i < own.size() && oldest; ++i)
    if ((i < really.size()) != (goneIDs.count(ToLower(own[i].ID)) > 0)) oldest = false;
  Time first = really.front().Created;
  for (const auto& c : really)
    if (c.Created.Before(first)) first = c.Created;
  const bool evicted = oldest || sys.Evicted(first);
  std::vector<std::string> ids;
  for (const auto& c : really) ids.push_back(c.ID);
  detail::logf("ransomware undo: gone from the system: {}", JoinStrings(ids, ", "));
  for (const auto& c : really) detail::note("gone", c);
  std::vector<config::UndoCopy> result;
  update([&](config::UndoState& u) {
    // The function may run again on a retry, so what an earlier try gathered must go first.
    result.clear();
    std::vector<config::UndoCopy> keep;
    for (const auto& c : u.Copies)
      if (!goneIDs.count(ToLower(c.ID))) keep.push_back(c);
    u.Copies = std::move(keep);
    for (const auto& c : really) {
      bool seen = false;
      for (const auto& v : u.Vanished) seen = seen || EqualFold(v.ID, c.ID);
      if (!seen) result.push_back(c);
    }
    // Evicted copies are returned to the caller but not kept in the Vanished list.
    if (!evicted) {
      u.Vanished.insert(u.Vanished.end(), result.begin(), result.end());
      // The front goes first: with 70 entries, the 6 added earliest are dropped.
      if (u.Vanished.size() > 64) u.Vanished.erase(u.Vanished.begin(), u.Vanished.end() - 64);
    }
  });
  out.Copies = result;
  out.Evicted = evicted;
  return out;
}

}  // namespace qvl::undo
