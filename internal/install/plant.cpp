// Bringing the planted decoys in line with the chosen ones, inside one state
// change.
#include <cerrno>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "baits/catalog.h"
#include "baits/internal.h"  // the fake browser's user-data folder, until the catalog offers it again
#include "baits/embedded.h"
#include "baits/owner.h"
#include "baits/plant.h"
#include "base/hooks.h"
#include "base/text.h"
#include "install/install.h"
#include "install/internal.h"
#include "paths/paths.h"
#include "people/people.h"

namespace qvl::install {

namespace {

// Compares the chosen decoys with the recorded ones and removes, repairs or plants until they
// agree, changing files and state together inside one config::UpdateState call. Removal comes
// before planting, and decoys inside a fake browser go before the browser itself. A refusal by
// macOS is told apart from other failures: it leads to a note or a place on the waiting list, not
// to an error. Renaming and replanting first take decoys away in a state change of their own, then
// rely on the ordinary sync to plant what is now absent. Adding a catalog bait changes the
// settings only.
bool isEPERM(const Error& e) { return Is(e, Error::Errno(EPERM)) || e.Text().find("operation not permitted") != std::string::npos || e.Text().find("Operation not permitted") != std::string::npos; }

// Ids the catalog doesn't know, such as custom ones, count as standing on their own.
bool insideBrowser(const std::string& id) {
  auto spec = baits::ByID(id);
  return spec && !spec->RequiresAny.empty();
}

}  // namespace

// Pass 0 collects the decoys inside a browser, pass 1 the others. The ids are copied out, so
// callers can erase records while they walk the list.
std::vector<std::string> detail::innerFirst(const config::State& s) {
  std::vector<std::string> ids;
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& [id, rec] : s.Baits)
      if (insideBrowser(id) == (pass == 0)) ids.push_back(id);
  return ids;
}

std::string CustomID(std::string_view path) {
  // Exact spelling after clean-up: names that differ only in case are two
  // files on this system.
  const std::string clean = paths::Lexical(path);
  // The first four of the digest's bytes become eight hex digits after "custom-". The same cleaned
  // path gives the same id on each run, which is how a setting finds its record in the state.
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(clean.data()), clean.size(), d);
  return "custom-" + Hex(std::string_view(reinterpret_cast<const char*>(d), 4));
}

// Works directly on the caller's state and reports through Planting, so one decoy's failure
// doesn't stop the others. Must run inside a state change, as plantBaits does, for the records to
// be kept.
Planting syncBaitsIn(config::State& state, const config::Config& cfg, const config::Secrets& sec) {
  Planting p;
  const config::UserInfo& person = cfg.User;
  people::FillOwners(state, person);
  baits::Gen gen = baits::GenFromPersona(state.Persona);
  // The generator's persona is stored back, so later runs build their content from the same one.
  state.Persona = gen.Persona();
  for (const auto& t : sec.Canary.Tokens) gen.Canary[t.Kind] = t.Data;
  std::map<std::string, const config::BaitConfig*> chosen;
  // The map points into cfg.Baits, which stays unchanged throughout. If an id appears twice, the
  // first entry is the one kept.
  for (const auto& b : cfg.Baits) chosen.emplace(b.ID, &b);
  const std::string user_data = baits::detail::BrowserUserData(person.DecoyBrowser, person);

  // Taking away: decoys living inside a fake browser first.
  for (const auto& id : detail::innerFirst(state)) {
    config::BaitState& rec = state.Baits.at(id);
    auto it = chosen.find(id);
    const bool is_chosen = it != chosen.end();
    const bool custom = is_chosen && !it->second->Path.empty();
    // A decoy has moved when its recorded owner is another account. Custom ones are exempt,
    // because their path was picked by hand and doesn't depend on the account's folders.
    const bool moved = !rec.Owner.empty() && !EqualFold(rec.Owner, person.SID) && !custom;
    bool away = !is_chosen || moved;
    // A decoy inside a browser also goes when its first file lies outside the browser folder now
    // in use. It is still chosen, so the planting loop below makes it again in the right place.
    if (!away && insideBrowser(id) && !rec.Files.empty() && !paths::Under(rec.Files[0].Path, user_data)) away = true;
    if (!away) continue;
    // The record is dropped without touching files. If it stayed, its retired status would keep
    // the planting loop from making this decoy for the new account.
    if (rec.Status == "retired" && moved) {
      state.Baits.erase(id);
      continue;
    }
    // Removal needs the account the decoy was planted for, which for a moved one isn't the person
    // protected now.
    const config::UserInfo owner = state.OwnerOf(&rec, person);
    if (auto st = baits::Remove(rec, owner); st) {
      state.Baits.erase(id);
      // A decoy taken away only because its browser folder changed raises neither count; it shows
      // up as new once planted again.
      if (moved) ++p.moved;
      else if (!is_chosen) ++p.removed;
      continue;
    } else if (moved) {
      // When removal fails the record stays in the state, so the next sync tries again. For
      // another account's decoy this is only a note and doesn't fail the whole run.
      p.notes.push_back(fmt::format("{} stays in the other account's folders for now ({})", rec.Name,
                                    st.error().Text()));
    } else if (isEPERM(st.error())) {
      p.notes.push_back(fmt::format("macOS didn't let setup take away {} yet ({}): it stays for now", rec.Name,
                                    st.error().Text()));
    } else {
      p.errs.push_back(fmt::format(
          "couldn't take away bait {} ({}); it stays in place for now, try again in a moment", id,
          st.error().Text()));
    }
  }

  // Planting and repair, in the settings' order.
  for (const auto& b : cfg.Baits) {
    auto found = baits::SpecFor(b.ID, b.Path);
    if (!found) continue;
    const baits::Spec& spec = *found;
    if (auto it = state.Baits.find(b.ID); it != state.Baits.end()) {
      // Retired decoys stay retired: they are neither checked nor planted again, although the
      // settings still list them.
      if (it->second.Status == "retired") continue;
      // Repair's own result is dropped, so a decoy that can't be mended doesn't hold up the rest
      // of the list.
      auto problems = baits::Check(it->second);
      if (!problems.empty()) {
        const config::UserInfo owner = state.OwnerOf(&it->second, person);
        (void)baits::Repair(it->second, gen, problems, spec, owner);
      }
      continue;
    }
    // A marker found for this spec means no decoy is made, and its place on the waiting list is
    // given up too.
    if (!baits::InstalledMarker(spec, person).empty()) {
      state.Waiting.erase(b.ID);
      continue;
    }
    auto [rec, st] = baits::Create(spec, person, gen);
    // Waiting requires that the half-made decoy could be cleared away. If Discard fails, the
    // refusal is treated as an ordinary error below, so that files left behind are still recorded.
    if (!st && isEPERM(st.error()) && baits::Discard(&rec, person)) {
      baits::Wait(state, st.error(), Now(), spec, person);
      p.waiting.push_back(spec.Name);
      continue;
    }
    if (!st) {
      p.errs.push_back(st.error().Text());
      // Even a failed creation is recorded when it left files, because later removal works from
      // that record. Such a decoy also counts as created.
      if (rec.Files.empty()) continue;
    }
    state.Baits[b.ID] = rec;
    state.Waiting.erase(b.ID);
    ++p.created;
  }

  // Waiting list.
  for (auto it = state.Waiting.begin(); it != state.Waiting.end();) {
    // A place on the waiting list lasts only while the decoy is chosen, not yet recorded and
    // waiting for this very account.
    const bool keep = chosen.contains(it->first) && !state.Baits.contains(it->first) && it->second.Owner == person.SID;
    it = keep ? std::next(it) : state.Waiting.erase(it);
  }

  for (const auto& b : cfg.Baits)
    if (auto it = state.Baits.find(b.ID); it != state.Baits.end() && it->second.Status != "retired") ++p.n;

  if (!person.SID.empty()) {
    state.BaitOwners[person.SID] = person;
    for (auto it = state.BaitOwners.begin(); it != state.BaitOwners.end();) {
      // Owner records are kept for the protected person and for accounts that still own a decoy,
      // since removing such a decoy later needs that account's details.
      bool owns = it->first == person.SID;
      for (const auto& [id, rec] : state.Baits)
        if (rec.Owner == it->first) owns = true;
      it = owns ? std::next(it) : state.BaitOwners.erase(it);
    }
  }
  // The next install reads this first when it asks who has been protected so far.
  state.Protected = person.SID;
  return p;
}

std::string waitingWords(const std::vector<std::string>& names, std::string_view why) {
  const std::string head = names.size() == 1 ? "1 bait waits" : fmt::format("{} baits wait", names.size());
  if (!why.empty()) return head + " (" + JoinStrings(names, ", ") + "): " + std::string(why);
  return head + " for Full Disk Access (" + JoinStrings(names, ", ") +
         "): macOS didn't let setup make their folders. QVL plants them by itself once it's allowed";
}

std::string words(const Planting& p, std::string_view name) {
  // With 5 decoys standing and 2 waiting this reads "5 of 7 in place"; with none waiting, "5 in
  // place".
  std::string s = p.waiting.empty() ? fmt::format("{} in place", p.n)
                                    : fmt::format("{} of {} in place", p.n, p.n + static_cast<int>(p.waiting.size()));
  // When all of them are new, as on a first install, ", 5 new" would only repeat the total and is
  // left out.
  if (p.created > 0 && p.created != p.n) s += fmt::format(", {} new", p.created);
  if (p.removed > 0) s += fmt::format(", {} removed", p.removed);
  if (p.moved > 0) s += fmt::format(", {} moved to {}'s folders", p.moved, name);
  if (!p.waiting.empty()) s += "; " + waitingWords(p.waiting, p.waitWhy);
  if (!p.notes.empty()) s += "; " + JoinStrings(p.notes, "; ");
  return s;
}

Result<std::string> plantBaits(const config::Config& cfg, const config::Secrets& sec) {
  Planting p;
  auto st = config::UpdateState([&](config::State& s) -> Status {
    p = syncBaitsIn(s, cfg, sec);
    // The change succeeds even if some decoys failed, so those that were planted or removed stay
    // recorded. The errors are reported after the state change has ended.
    return Ok();
  });
  if (!st) return Fail(st.error());
  if (!p.errs.empty()) return Fail(JoinStrings(p.errs, "; "));
  return words(p, cfg.User.Name);
}

Result<std::string> SyncBaits(const config::Config& cfg) {
  auto sec = config::LoadSecrets();
  // Unreadable secrets don't stop the sync: the decoys are then made without canary tokens.
  return plantBaits(cfg, sec ? *sec : config::Secrets{});
}

std::pair<std::vector<config::BaitConfig>, std::vector<std::string>> customBaits(
    const std::vector<std::string>& paths_in, const config::UserInfo& person) {
  std::vector<config::BaitConfig> out;
  std::vector<std::string> notes;
  for (const auto& p : paths_in) {
    auto r = baits::CustomPath(paths::Lexical(p), person);
    if (!r) {
      // A path that is no longer accepted is dropped from the settings with a note and doesn't
      // fail the install.
      notes.push_back(fmt::format("{} is no longer a bait ({})", p, r.error().Text()));
      continue;
    }
    // The id comes from the path CustomPath returned, not from the one typed, so id and stored
    // path belong together.
    out.push_back({.ID = CustomID(*r), .Path = *r});
  }
  return {out, notes};
}

bool anyPlanted() {
  auto s = config::LoadState();
  if (!s) return false;
  for (const auto& [id, b] : s->Baits)
    if (b.Status != "retired") return true;
  return false;
}

void placeEmbedded(config::Config& cfg, const std::set<std::string>& planted, std::string_view id) {
  auto spec = baits::ByID(id);
  if (!spec || !spec->Inside) return;
  const std::string key(id);
  // A planted decoy keeps the profile it already sits in; otherwise a free one is picked,
  // replacing any old entry.
  if (planted.contains(key) && cfg.User.Embedded.contains(key)) return;
  cfg.User.Embedded[key] = baits::FreeProfile(*spec, cfg.User);
}

}  // namespace qvl::install

namespace qvl::install {

Status AddCatalogBait(config::Config& cfg, std::string_view id) {
  auto spec = baits::ByID(id);
  if (!spec) return Fail(Error::Refusal(fmt::format("no bait {} in the catalog (see `qvl bait catalog`)", Quote(id))));
  for (const auto& b : cfg.Baits)
    if (b.ID == id) return Fail(Error::Refusal(fmt::format("{} is already planted", id)));
  // The browser has to be settled before Plan and placeEmbedded, which work from cfg.User. The
  // first fake browser that is already chosen, or is being added now, is taken.
  if (cfg.User.DecoyBrowser.empty())
    for (auto browser : baits::FakeBrowsers) {
      bool chosen = browser == id;
      for (const auto& b : cfg.Baits) chosen = chosen || b.ID == browser;
      if (chosen) {
        cfg.User.DecoyBrowser = std::string(browser);
        break;
      }
    }
  const std::set<std::string> ours = OurBaits(cfg.User.SID);
  for (const auto& a : baits::Plan(ours, cfg.User))
    if (a.Spec.ID == id && !a.Available)
      return Fail(Error::Refusal(fmt::format("{} doesn't fit this Mac: {}", a.Spec.Name, a.Reason)));
  placeEmbedded(cfg, ours, id);
  // A decoy already standing keeps its name; only one not yet planted gets a name settled here.
  if (!ours.contains(std::string(id))) (void)baits::Settle(cfg.User, {}, *spec);
  cfg.Baits.push_back({.ID = std::string(id)});
  return config::SaveConfig(cfg);
}

Result<std::string> RenameBaits(config::Config& cfg) {
  cfg.User.Variant = RandomHex(8);
  cfg.User.Names.clear();
  // The paths in use now are gathered before anything is removed, because Settle gets them as
  // taken while it picks the new names.
  std::set<std::string> taken;
  if (auto s = config::LoadState())
    for (const auto& [id, rec] : s->Baits)
      for (const auto& f : rec.Files) taken.insert(paths::Lexical(f.Path));
  std::set<std::string> custom;
  for (const auto& b : cfg.Baits) {
    if (!b.Path.empty()) {
      custom.insert(b.ID);
      continue;
    }
    if (auto spec = baits::ByID(b.ID)) (void)baits::Settle(cfg.User, taken, *spec);
  }
  // The new names are saved before any decoy goes, so the settings on disk agree with what
  // SyncBaits plants afterwards.
  if (auto st = config::SaveConfig(cfg); !st) return Fail(st.error());
  int renamed = 0;
  auto st = config::UpdateState([&](config::State& s) -> Status {
    people::FillOwners(s, cfg.User);
    for (const auto& id : detail::innerFirst(s)) {
      config::BaitState& rec = s.Baits.at(id);
      auto spec = baits::ByID(id);
      if (!spec || custom.contains(id) || rec.Status == "retired" || !baits::Moved(rec, *spec, cfg.User)) continue;
      // If removal fails the record stays, the decoy keeps its old name, and it isn't counted as
      // renamed.
      if (baits::Remove(rec, s.OwnerOf(&rec, cfg.User))) {
        s.Baits.erase(id);
        ++renamed;
      }
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  if (auto r = SyncBaits(cfg); !r) return Fail(r.error());
  return fmt::format("{} baits renamed", renamed);
}

Result<std::string> ReplantBait(const config::Config& cfg, std::string_view id_in) {
  const std::string id(id_in);
  bool chosen = false;
  for (const auto& b : cfg.Baits) chosen = chosen || b.ID == id;
  if (!chosen) return Fail(Error::Refusal(fmt::format("no bait {}", Quote(id))));
  std::vector<std::string> names;
  std::optional<Error> removal;
  auto st = config::UpdateState([&](config::State& s) -> Status {
    people::FillOwners(s, cfg.User);
    auto it = s.Baits.find(id);
    const config::BaitState* rec = it == s.Baits.end() ? nullptr : &it->second;
    if (auto why = baits::Replantable(rec); !why.empty())
      return Fail(Error::Refusal(fmt::format("{} wasn't replanted: {}", id, why)));
    // The decoys living inside it go first, the decoy itself last.
    std::vector<std::string> order;
    // All the refusals come before the first removal: if one inner decoy can't be replanted,
    // nothing has been touched yet.
    for (const auto& [other, o] : s.Baits) {
      if (other == id || !insideBrowser(other) || o.Status == "retired" || o.Files.empty()) continue;
      bool inside = false;
      for (const auto& d : rec->CreatedDirs) inside = inside || paths::Under(o.Files[0].Path, d);
      if (!inside) continue;
      if (auto why = baits::Replantable(&o); !why.empty())
        return Fail(Error::Refusal(fmt::format("{} wasn't replanted: {}, which lives inside it: {}", id, other, why)));
      order.push_back(other);
    }
    order.push_back(id);
    for (const auto& one : order) {
      config::BaitState& r = s.Baits.at(one);
      if (auto gone = baits::Remove(r, s.OwnerOf(&r, cfg.User)); !gone) {
        // The reason is kept aside and the state change still succeeds, so decoys already taken
        // away are recorded as gone and the sync below plants them again.
        removal = Error::New(fmt::format(
            "couldn't take {} away to plant it again ({}); what's left of it stays as it is, try again in a moment", one,
            gone.error().Text()));
        break;
      }
      // The name is copied first, since erasing the record ends the life of r.
      names.push_back(r.Name);
      s.Baits.erase(one);
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  auto planted = SyncBaits(cfg);
  if (!planted) {
    if (removal) return Fail(Error::Wrapping(removal->Text() + "; and planting again: " + planted.error().Text(),
                                             planted.error()));
    return Fail(planted.error());
  }
  if (removal) return Fail(*removal);
  auto s = config::LoadState();
  // A sync without errors isn't proof enough: the decoy must be back in the state with status "ok"
  // before success is reported.
  if (s)
    if (auto it = s->Baits.find(id); it != s->Baits.end() && it->second.Status == "ok")
      return "planted again with fresh fake content: " + JoinStrings(names, ", ");
  return Fail(fmt::format("{} was taken away but couldn't be planted again: qvl doctor --fix tries once more", id));
}

}  // namespace qvl::install
