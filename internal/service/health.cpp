// The service's own inspection and repair pass, every 5 minutes and after
// each control request: fake profiles moved out of a browser's way, decoys
// that waited for Full Disk Access planted, decoys whose real app arrived
// retired, every planted decoy checked and mended as its owner, and the
// health list that the status file and the app show.
#include <fmt/format.h>

#include "alerts/alerts.h"
#include "baits/embedded.h"
#include "baits/plant.h"
#include "base/hooks.h"
#include "base/text.h"
#include "netguard/netguard.h"
#include "people/people.h"
#include "procinfo/procinfo.h"
#include "service/server.h"
#include "service/shield.h"

namespace qvl::service {

namespace {

// What a state update hands back when the change leaves nothing to write.
const Error errNothingToSave = Error::Sentinel("nothing to save");

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "repaired Mar 5 09:41", in local time.
std::string repairedNote(const Time& t) {
  const Civil c = t.Local().Fields();
  // The month counts from 1 and the table from 0: March gives (3 + 11) % 12 = 2, "Mar", and
  // January gives 0. The remainder also keeps a month of 0 inside the table.
  return fmt::format("repaired {} {} {:02}:{:02}", kMonths[(c.month + 11) % 12], c.day, c.hour, c.minute);
}

// Secrets are laid over what the persona gave: a token replaces a canary of the same kind, and a
// later token of that kind replaces an earlier one. With null secrets the persona's values stand.
baits::Gen genFor(const std::map<std::string, std::string>& persona, const config::Secrets* secrets) {
  baits::Gen gen = baits::GenFromPersona(persona);
  if (secrets)
    for (const auto& t : secrets->Canary.Tokens) gen.Canary[t.Kind] = t.Data;
  return gen;
}

// A record with no owner counts as the person's own.
bool personsOwn(const config::BaitState& b, const config::UserInfo& person) {
  return b.Owner.empty() || b.Owner == person.SID;
}

// An alert decided on during the decoy loop. It is held back until the new state has been written,
// then handed to the engine.
struct Queued {
  std::string kind, tier, title, summary;
  std::vector<alerts::BaitHit> hits;
};

constexpr std::string_view kNoAccess =
    "macOS hasn't given QVL Full Disk Access: switch on \"Brisvane\" in System Settings > Privacy & Security > Full "
    "Disk Access";

}  // namespace

void server::detectionHealth(bool /*startup*/, const HealthSink& add) {
  const WatchState ws = watchState();
  if (watchUp(ws, Now())) {
    // The order of the cases matters: missing disk access is tested before other errors, and also
    // when the watcher has given no error yet, so the person is shown the switch to turn on rather
    // than a general failure.
    add("Watching baits", true, "on, through Apple's eslogger: whoever opens a bait is frozen a moment later");
  } else if ((ws.err && Is(*ws.err, eswatch::ErrNoDiskAccess)) || !eswatch::HasFullDiskAccess()) {
    if (watchers.es) watchers.es->WakeChannel()->Send();
    add("Watching baits", false, kNoAccess);
  } else if (ws.err) {
    add("Watching baits", false, "eslogger isn't running: " + ws.err->Text());
  } else {
    add("Watching baits", false, "eslogger is starting");
  }
  if (!watchers.finder)
    add("Finder copies", false,
        "Finder's log can't be followed, so a copy Finder makes for a script is put down to Finder");
}

void server::freezeHealth(const config::Config& cfg, const HealthSink& add) {
  if (!cfg.InstantFreeze) {
    add("Instant freeze", true, "off");
  } else {
    // The gate is what freezes a reader inside its open: its marks are what
    // this counts, against the decoy files known. One unguarded decoy is a
    // way to read a secret before anything is frozen, so all must be marked.
    const GateCounts c = *gateCounts.lock();
    std::string detail = fmt::format("on, guarding {} of {} bait files", c.marked, c.known);
    if (c.marked < c.known) detail += fmt::format(": {} not guarded", c.known - c.marked);
    // Zero known files isn't healthy, although 0 of 0 are marked. With 12 known and 10 marked the
    // line reads "on, guarding 10 of 12 bait files: 2 not guarded" and isn't OK.
    add("Instant freeze", c.known > 0 && c.marked >= c.known, detail);
  }
}

// Brings the watching, freeze and recorder items up to date between full checks, without touching
// a decoy. Items are matched by name, and the state is written and published only when a result or
// its wording differs.
void server::refreshWatchHealth() {
  auto cfg = settings();
  if (!cfg) return;
  std::vector<config::HealthItem> items;
  const HealthSink add = [&items](std::string_view name, bool ok, std::string_view detail) {
    items.push_back({std::string(name), ok, std::string(detail)});
  };
  detectionHealth(false, add);
  freezeHealth(*cfg, add);
  recorderHealth(add);
  bool changed = false;
  (void)config::UpdateState([&](config::State& s) {
    // Only items a check has put there already: the first check adds them.
    for (const config::HealthItem& i : items)
      for (config::HealthItem& have : s.Health)
        if (have.Name == i.Name && (have.OK != i.OK || have.Detail != i.Detail)) {
          have = i;
          changed = true;
        }
    return changed ? Ok() : Fail(errNothingToSave);
  });
  if (changed) publishSoon();
}

// Returns true when at least one bait was planted, which tells healthCheck to fetch the settings
// again. `plantMu` is held throughout, so two callers can't plant from the same waiting list at
// once.
bool server::plantWaiting() {
  std::lock_guard g(plantMu);
  std::shared_ptr<const config::Config> cfg;
  config::Secrets secrets;
  {
    // Settings and secrets are copied under one short lock, so they belong together and the file
    // work below runs without holding `mu`.
    auto in = mu.lock();
    cfg = in->cfg;
    secrets = in->secrets;
  }
  if (!cfg) return false;
  auto st = config::LoadState();
  if (!st || st->Waiting.empty() || !eswatch::HasFullDiskAccess()) return false;
  std::vector<std::string> planted, failed;
  (void)config::UpdateState([&](config::State& s) {
    baits::Gen gen = genFor(s.Persona, &secrets);
    // The persona is stored in the same update as the baits planted from it, so later checks and
    // repairs build their generator from the same values.
    s.Persona = gen.Persona();
    std::tie(planted, failed) = baits::PlantWaiting(s, *cfg, gen, Now());
    return Ok();
  });
  for (const auto& f : failed) logf("a bait that waited for {} wasn't planted: {}", "macOS", f);
  if (planted.empty()) return false;
  logf("planted the baits {} didn't let setup make: {}", "macOS", JoinStrings(planted, ", "));
  if (auto r = reload(); !r) logf("reload after planting waiting baits: {}", r.error().Text());
  return true;
}

// Maps a decoy's ID to the reason for moving it, which ends up in the log. Only decoys whose spec
// has Inside set qualify, and a folder already taken is tested before one that is merely about to
// be.
std::map<std::string, std::string> server::profilesToMove(const config::Config& cfg, const config::State& st) {
  std::map<std::string, std::string> out;
  const config::UserInfo& person = cfg.User;
  for (const auto& [id, b] : st.Baits) {
    if (b.Status == "retired" || !personsOwn(b, person)) continue;
    auto spec = baits::SpecByID(cfg, id);
    if (!spec || !spec->Inside) continue;
    if (baits::Adopted(*spec, person) || baits::TakenOver(*spec, person))
      out[id] = "the browser made its folder a profile of its own";
    else if (baits::Crowded(*spec, person))
      out[id] = "the browser is about to name a new profile after its folder";
  }
  return out;
}

// Works in two steps: new folders are chosen and saved in the settings, then the state update
// removes the old files and creates the new ones. If saving the settings fails, it returns before
// any decoy file is touched.
bool server::moveProfiles(const std::map<std::string, std::string>& moves) {
  if (moves.empty()) return false;
  auto loaded = config::LoadConfig();
  if (!loaded) {
    logf("moving fake profiles out of the browsers' way: {}", loaded.error().Text());
    return false;
  }
  config::Config cfg = std::move(*loaded);
  // Keeps the folders as they were. cfg.User is pointed at the new ones below, and Remove still
  // needs the old ones.
  const config::UserInfo before = cfg.User;
  std::map<std::string, std::string> oldName;  // decoy ID -> its folder before the move
  for (const auto& [id, why] : moves) {
    auto spec = baits::SpecByID(cfg, id);
    if (!spec || !spec->Inside) continue;
    const std::string from = baits::ProfileFolder(id, cfg.User);
    const std::string to = baits::FreeProfile(*spec, cfg.User);
    // Names that differ only in case count as the same folder, so there is nothing to move.
    if (EqualFold(from, to)) continue;
    oldName[id] = from;
    // Set inside the loop, so the next decoy's FreeProfile call is given the folders already
    // picked in this pass.
    cfg.User.Embedded[id] = to;
  }
  if (oldName.empty()) return false;
  if (auto s = config::SaveConfig(cfg); !s) {
    logf("moving fake profiles out of the browsers' way: {}", s.error().Text());
    return false;
  }
  (void)config::UpdateState([&](config::State& st) {
    baits::Gen gen = baits::GenFromPersona(st.Persona);
    for (const auto& [id, from] : oldName) {
      auto it = st.Baits.find(id);
      auto spec = baits::SpecByID(cfg, id);
      if (it == st.Baits.end() || it->second.Status == "retired" || !spec) continue;
      const std::string& name = it->second.Name;
      const std::string to = cfg.User.Embedded[id];
      if (auto r = baits::Remove(it->second, before); !r)
        logf("moving the fake {}: taking away {}: {} (it stays for now)", name, from, r.error().Text());
      auto [fresh, err] = baits::Create(*spec, cfg.User, gen);
      if (!err) logf("moving the fake {} to {}: {}", name, to, err.error().Text());
      // The new record is taken when it lists at least one file, even if creation reported an
      // error, so files that were made stay tracked. With none, the old record stays.
      if (!fresh.Files.empty()) it->second = std::move(fresh);
      logf("{} ({}): moved the fake {} to {}", from, moves.at(id), it->second.Name, to);
    }
    return Ok();
  });
  if (auto r = reload(); !r) logf("reload after moving fake profiles: {}", r.error().Text());
  return true;
}

// Settings and state are read after `moveMu` is taken, so a caller that had to wait decides on
// what the earlier one left. `given` is used only when settings() has nothing.
bool server::moveCrowdedProfiles(const config::Config* given) {
  std::lock_guard g(moveMu);
  auto cfg = settings();
  if (!cfg && !given) return false;
  const config::Config& use = cfg ? *cfg : *given;
  auto st = config::LoadState();
  if (!st) return false;
  return moveProfiles(profilesToMove(use, *st));
}

// The order is: move and plant decoys, carry out postponed retirements, judge each decoy on a copy
// of the state, merge the results back, send alerts, then write the health list. `startup` adds
// the blending step and silences alerts about missing files, though those are still restored.
void server::healthCheck(bool startup) {
  auto load = [this](std::shared_ptr<const config::Config>& cfg, config::Secrets& secrets) {
    auto in = mu.lock();
    cfg = in->cfg;
    secrets = in->secrets;
  };
  std::shared_ptr<const config::Config> cfg;
  config::Secrets secrets;
  load(cfg, secrets);
  if (!cfg) return;
  // Moving and planting both reload the service, so the settings and secrets in hand may be old
  // afterwards and are fetched again.
  if (moveCrowdedProfiles(cfg.get())) load(cfg, secrets);
  if (plantWaiting()) load(cfg, secrets);
  if (!cfg) return;

  // The list is copied and `mu` is let go at the end of this statement, so RetireDecoy runs
  // without it.
  std::map<std::string, std::string> later = mu.lock()->retireLater;
  for (const auto& [id, why] : later) RetireDecoy(id, why);

  std::vector<config::HealthItem> items;
  const HealthSink add = [&items](std::string_view name, bool ok, std::string_view detail) {
    items.push_back({std::string(name), ok, std::string(detail)});
  };
  detectionHealth(startup, add);

  config::State copy;
  if (auto st = config::LoadState(); st) copy = std::move(*st);
  const config::UserInfo& person = cfg->User;

  // Whose decoys are whose.
  const bool known = !person.SID.empty() && copy.BaitOwners.contains(person.SID);
  // FillOwners changes only the working copy here. If that or a missing owner record calls for
  // saving, the same steps are repeated on the stored state, which may have changed since it was
  // loaded.
  const bool filled = people::FillOwners(copy, person);
  if (filled || (!person.SID.empty() && !known)) {
    (void)config::UpdateState([&](config::State& s) {
      people::FillOwners(s, person);
      if (!person.SID.empty()) s.RecordOwner(person);
      return Ok();
    });
    if (!person.SID.empty()) copy.RecordOwner(person);
  }

  baits::Gen gen = genFor(copy.Persona, &secrets);
  // Goes up as the loop decides on retirements, because they are carried out only after it.
  // Without that, mayRetire wouldn't see the ones chosen earlier in this pass.
  int retiredToday = baits::RecentlyRetired(copy, 24h);
  std::vector<std::pair<std::string, config::UserInfo>> retire;
  std::vector<Queued> queued;
  int counted = 0, healthy = 0;
  const Time now = Now();

  for (auto& [id, rec] : copy.Baits) {
    if (rec.Status == "retired") continue;
    auto spec = specOf(cfg.get(), id);
    const config::UserInfo owner = copy.OwnerOf(&rec, person);
    const std::string name = rec.Name;

    if (spec && baits::Adopted(*spec, owner) && mayRetire(retiredToday, id, name)) {
      retire.emplace_back(id, owner);
      queued.push_back({"decoy-retired", "warn", "Retired bait: " + name,
                        "The browser now uses that profile folder itself, so QVL removed its fake data from it. If "
                        "you didn't just create a browser profile, something else registered it, to switch this "
                        "bait off.",
                        {}});
      ++retiredToday;
      // Counted but not healthy, so a pass that retires one of 10 otherwise good decoys shows "9
      // of 10 healthy" and the item isn't OK.
      ++counted;
      continue;
    }
    if (spec && spec->Kind != "file") {
      const baits::InstalledApp app = baits::Installed(*spec, owner);
      if (!app.Marker.empty()) {
        // While the genuine app is running the decoy is left as it is: no retirement, no check and
        // no repair in this pass.
        if (app.Verified && appRunning(*spec)) {
          ++counted, ++healthy;
          continue;
        }
        // When mayRetire refuses, control falls through and the decoy is checked and repaired like
        // the others.
        if (app.Verified && mayRetire(retiredToday, id, name)) {
          retire.emplace_back(id, owner);
          queued.push_back({"decoy-retired", "warn", "Retired decoy: " + name,
                            "The real app is now installed (" + app.Marker +
                                "), so QVL removed its fake data to stay out of its way. If you didn't install it, "
                                "something else did, to switch this bait off.",
                            {}});
          ++retiredToday;
          ++counted;
          continue;
        }
        // The key is the lower-cased marker, not the decoy, so decoys that share a marker raise
        // one alert in 24 hours between them. The decoy then goes on to the normal check.
        if (!app.Verified && once("fake|" + ToLower(app.Marker), 24h))
          queued.push_back({"tamper", "critical", "Something tried to get a decoy retired: " + name,
                            app.Marker +
                                " appeared, but it isn't the genuine app (it isn't signed by its publisher). A file "
                                "like that is what you'd plant to make QVL remove its fake " +
                                name +
                                " data by itself, so QVL kept the decoy. If it's a build of the app you installed "
                                "yourself, remove the decoy with `qvl configure`.",
                            {}});
      }
    }
    if (startup && spec) (void)baits::Blend(rec, gen, *spec, owner);

    // This first look is at the copy, so a decoy in order costs no state update. Only when it
    // finds problems is the stored record checked again and repaired inside an update.
    auto problems = baits::Check(rec);
    rec.LastCheck = now;
    if (problems.empty()) {
      rec.Status = "ok";
      rec.StatusNote.clear();
      ++counted, ++healthy;
      continue;
    }
    if (!spec) {
      // Nothing says any more what its files should hold: it is reported, never
      // rewritten.
      rec.Status = "error";
      rec.StatusNote = "QVL no longer knows this bait, so it can't restore its files";
      ++counted;
      continue;
    }

    bool gone = false;
    std::optional<Error> repairErr;
    std::vector<baits::Problem> found;
    const Status upd = config::UpdateState([&](config::State& s) -> Status {
      auto it = s.Baits.find(id);
      // A different creation time means the decoy was replaced since the copy was loaded. The new
      // one is left alone, and the old one isn't counted.
      if (it == s.Baits.end() || !it->second.CreatedAt.Equal(rec.CreatedAt)) {
        gone = true;
        return Fail(errNothingToSave);
      }
      config::BaitState& stored = it->second;
      stored.LastCheck = rec.LastCheck;
      found = baits::Check(stored);
      if (!found.empty()) {
        if (auto r = baits::Repair(stored, gen, found, *spec, owner); !r) repairErr = r.error();
      }
      // Takes back what Repair changed, even when it failed partway, so that the merge after the
      // loop doesn't put the older record over it.
      rec = stored;
      if (found.empty()) return Fail(errNothingToSave);
      return Ok();
    });
    if (gone) continue;
    ++counted;
    // errNothingToSave only means the second check found no problems. Another error means the
    // update itself failed, and it takes precedence over a repair error.
    if (!upd && !Is(upd.error(), errNothingToSave)) {
      rec.Status = "error";
      rec.StatusNote = upd.error().Text();
    } else if (repairErr) {
      rec.Status = "error";
      rec.StatusNote = repairErr->Text();
    } else if (!found.empty()) {
      rec.Status = "ok";
      // The note lasts until a later check finds the decoy in order and clears it.
      rec.StatusNote = repairedNote(now);
      ++healthy;
      std::vector<alerts::BaitHit> hits;
      bool missing = false;
      for (const auto& p : found) {
        hits.push_back({id, name, p.File, p.Kind, now});
        missing = missing || p.Kind == "missing";
      }
      // Only a missing file raises this alert, but its hits list the decoy's other problems too.
      // Files that were merely changed are repaired without one.
      if (missing && !startup)
        queued.push_back({"bait-missing", "warn", "A bait disappeared: " + name,
                          "QVL restored it. If you didn't delete or edit it, something else did.", std::move(hits)});
    } else {
      rec.Status = "ok";
      rec.StatusNote.clear();
      ++healthy;
    }
  }

  // Retire is given the whole copy, so it waits until the loop over the copy's Baits has ended.
  // The merge below then saves the result.
  for (const auto& [id, owner] : retire) (void)baits::Retire(copy, id, "real app installed", owner);

  (void)config::UpdateState([&](config::State& s) {
    for (const auto& [id, rec] : copy.Baits) {
      // Only records that still exist with the same creation time are overwritten, so a decoy
      // removed or made anew during the check isn't brought back in its old form.
      auto it = s.Baits.find(id);
      if (it != s.Baits.end() && it->second.CreatedAt.Equal(rec.CreatedAt)) it->second = rec;
    }
    // The creation time is compared along with the PID, because the system reuses PIDs and a new
    // process could otherwise pass for the frozen one.
    std::erase_if(s.Frozen, [](const config::FrozenProcess& f) { return !procinfo::Alive(f.PID, f.CreateTime); });
    if (s.Persona.empty()) s.Persona = gen.Persona();
    return Ok();
  });

  for (const auto& q : queued) eng.SystemAlertReport(q.kind, config::Tier(q.tier), q.title, q.summary, q.hits, {});

  if (!retire.empty()) {
    (void)reload();
  } else {
    baitsChanged(copy);
    syncRecorder(copy);
  }

  recorderHealth(add);
  add("Baits", counted == healthy, fmt::format("{} of {} healthy", healthy, counted));
  // This item appears only while something waits. It is OK as soon as disk access is there, even
  // though the baits aren't planted yet, and the wording then says that QVL keeps trying.
  if (const auto waiting = baits::WaitingNames(&copy); !waiting.empty()) {
    const bool access = eswatch::HasFullDiskAccess();
    add("Baits waiting", access,
        fmt::format("{} not planted yet ({}): {}", waiting.size(), JoinStrings(waiting, ", "),
                    access ? "macOS still doesn't let QVL make their folders, even with Full Disk Access. QVL tries "
                             "again every 5 minutes"
                           : "macOS didn't let setup make their folders. QVL plants them by itself once it has Full "
                             "Disk Access"));
  }
  freezeHealth(*cfg, add);
  if (auto g = netguard::GetStatus(); !g)
    add("Network guard", false, g.error().Text());
  else if (g->active)
    add("Network guard", true, "Mac is ISOLATED (when it's safe, reconnect it `qvl release`)");
  else
    add("Network guard", true, fmt::format("ready ({} active rules)", g->count));
  if (cfg->VirOzurav.On) shieldSide().Health(add);
  undoHealth(add);
  clientHealth(add);

  (void)config::UpdateState([&](config::State& s) {
    // Replaces the whole list, so items that no longer apply disappear. It also puts in place the
    // names that refreshWatchHealth needs, since that only updates items already there.
    s.Health = items;
    s.Heartbeat = Now();
    return Ok();
  });
  // The flight recorder's sync runs on its own task: when it ended while
  // this check ran, the item saved above may predate it.
  refreshWatchHealth();
  reconcileHolds();
  publish();
}

}  // namespace qvl::service
