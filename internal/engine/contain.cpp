// Containment, from the final verdict on: the responses, keeping or letting
// go what the decision froze, widening a critical freeze to the programs that
// belong to the attack, the alert and its results, the state, the save, the
// incident, telling the person, and handing the caught program to the
// autopsy or to the after-alert look.
#include <algorithm>
#include <array>
#include <thread>

#include "base/files.h"
#include "base/hooks.h"
#include "base/task.h"
#include "base/text.h"
#include "engine/internal.h"
#include "paths/paths.h"

namespace qvl::engine::detail {

namespace {

// A reader that ended, and had parents that ended, is named with the parents
// the decoy gate saw it with, when the process table has none left.
void seenParents(Ops& ops, alerts::Process& p, uint32_t pid, int64_t created) {
  if (!p.Parents.empty()) return;
  const std::vector<classify::SeenLink> seen = classify::SeenChain(pid, created);
  for (size_t i = 1; i < seen.size() && p.Parents.size() < 4; ++i) {
    const classify::SeenLink& l = seen[i];
    p.Parents.push_back({.PID = l.PID,
                         .Image = l.Image,
                         .CommandLine = procinfo::JoinArgs(l.Args),
                         .Exited = ops.CreateTime(l.PID) != l.CreateTime});
  }
}

using namespace std::chrono_literals;

bool has(const std::vector<config::Action>& actions, std::string_view a) {
  return std::ranges::find(actions, a) != actions.end();
}

bool contains(const std::vector<uint32_t>& pids, uint32_t pid) { return std::ranges::find(pids, pid) != pids.end(); }

// Records a result: ok without an error, else the detail and the error's text.
void addResult(alerts::Alert& a, std::string_view action, const Status& st, std::string_view detail) {
  if (st) {
    a.AddAction(action, nullptr, detail);
  } else {
    a.AddAction(action, &st.error(), detail);
  }
}

void addFailure(alerts::Alert& a, std::string_view action, std::string_view detail, std::string text) {
  const Error err = Error::New(std::move(text));
  a.AddAction(action, &err, detail);
}

int64_t wholeMs(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// What the person's words say about a kept process whose kill waits.
constexpr std::string_view kAfterEvidence = "once the evidence was saved";

}  // namespace

// ---- Small functions ---------------------------------------------------------------

std::string shown(std::string_view text) {
  std::string out = alerts::Visible(text);
  if (out.size() <= kShownMax) return out;
  size_t cut = kShownMax;
  // Back up to the start of a character (never onto a continuation byte).
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out + "…";
}

std::vector<config::Action> without(std::vector<config::Action> actions, std::initializer_list<std::string_view> words) {
  std::erase_if(actions, [&](const config::Action& a) { return std::ranges::find(words, a) != words.end(); });
  return actions;
}

std::vector<std::string> appendUnique(std::vector<std::string> list, const std::vector<std::string>& names) {
  for (const std::string& n : names)
    if (std::ranges::none_of(list, [&](const std::string& have) { return EqualFold(have, n); })) list.push_back(n);
  return list;
}

bool wantsAutopsy(const alerts::Alert& alert, const std::vector<uint32_t>& frozen, const classify::Verdict& v) {
  static constexpr std::array<std::string_view, 8> kinds = {"read",    "test",    "miner",   "write",
                                                            "delete",  "clipper", "elevate", "password"};
  if (!alert.Process || v.DecoyOwner || v.Ignored || v.KeepRunning) return false;
  if (std::ranges::find(kinds, alert.Kind) == kinds.end()) return false;
  return alert.Tier == config::kCritical || !frozen.empty() || alert.Test;
}

Status Core::record(const std::function<Status(config::State&)>& change) {
  if (Status st = Ops.UpdateState(change); st) return st;
  return Ops.UpdateState(change);
}

std::vector<uint32_t> Core::ended(const std::vector<uint32_t>& pids, const std::map<uint32_t, int64_t>& times) {
  auto gone = [&](uint32_t pid) {
    const auto it = times.find(pid);
    const int64_t was = it == times.end() ? 0 : it->second;
    const int64_t now = Ops.CreateTime(pid);
    return now == 0 || (was != 0 && now != was);
  };
  // A killed process leaves the table a moment after the signal: wait for the
  // first one (the root of what was killed), a short while at most.
  if (!pids.empty()) {
    const auto until = std::chrono::steady_clock::now() + endWait;
    while (!gone(pids.front()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  }
  std::vector<uint32_t> out;
  for (uint32_t pid : pids)
    if (gone(pid)) out.push_back(pid);
  return out;
}

std::map<uint32_t, std::string> Core::ownApps(const classify::Classifier& c, const std::vector<uint32_t>& pids) const {
  std::map<uint32_t, std::string> out;
  std::vector<std::pair<uint32_t, std::string>> noted;
  for (uint32_t pid : pids) {
    if (std::ranges::any_of(noted, [&](const auto& n) { return n.first == pid; })) continue;
    auto img = Ops.ImagePath(pid);
    if (img && !img->empty()) noted.emplace_back(pid, *img);
  }
  if (noted.empty()) return out;
  for (const baits::Spec& spec : baits::Catalog()) {
    if (!spec.Inside) continue;
    const classify::Bait b = baitRef(spec.ID);
    if (b.OwnerSigner.empty()) continue;
    const std::string want = ToLower(b.OwnerSigner);
    for (const auto& [pid, image] : noted) {
      if (out.contains(pid) || !c.OwnerCandidate(image, b)) continue;
      const provenance::Result sig = verify(image);
      if (sig.Valid && ToLower(sig.Signer).find(want) != std::string::npos) out[pid] = spec.ID;
    }
  }
  return out;
}

// ---- Containment --------------------------------------------------------------------

void Core::logTiming(const Decision& d, const std::string& id) {
  const Time saved = qvl::Now();
  auto us = [](const Time& from, const Time& to) -> std::string {
    if (from.IsZero() || to.IsZero()) return "-";
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(to.Sub(from)).count());
  };
  const detect::Access& a = d.access;
  logf("alert {}: timing pid {}: event {} read {} queued {} decision {} prelim {} frozen {} final {} acted {} "
       "recorded {} saved {} (us from the event)",
       id, a.PID, 0, us(a.Time, a.Got), us(a.Time, a.Queued), us(a.Time, d.entry), us(a.Time, d.prelimAt),
       us(a.Time, d.frozenAt), us(a.Time, d.finalAt), us(a.Time, d.actedAt), us(a.Time, d.recordedAt),
       us(a.Time, saved));
}

void Core::contain(Decision& d) {
  d.finalAt = qvl::Now();
  if (onFinal) onFinal(d);
  const detect::Access& a = d.access;
  const classify::Verdict& v = d.verdict;
  const std::string& tier = v.Tier;
  const bool critical = tier == config::kCritical;

  // The actions.
  std::vector<config::Action> actions;
  if (!v.DecoyOwner) actions = keepGoing(actionsFor(d, tier), v);
  const bool freezing = has(actions, config::kFreeze);

  // A verdict that freezes keeps every hold of the process, whatever access
  // started it: the gate's hold of an open that came while it was decided
  // is kept with the rest, and what its tree has held by another decision
  // or the gate (a helper held with it) is this verdict's from here on.
  if (freezing && d.touchable) {
    adoptGate(d);
    if (!d.frozen.empty()) {
      std::vector<config::FrozenProcess> records;
      for (uint32_t pid : d.frozen) {
        const auto it = d.frozenTimes.find(pid);
        records.push_back(config::FrozenProcess{.PID = pid, .CreateTime = it == d.frozenTimes.end() ? 0 : it->second});
      }
      std::vector<uint32_t> held;
      for (const config::FrozenProcess& r : takeHolds(d.owner, records, kFromDecisions | kFromGates))
        held.push_back(r.PID);
      d.frozen = std::move(held);
    }
  }

  // Keeping or letting go.
  d.letRun = !freezing;
  // Let run while its signature was checked, frozen now: the decoy no
  // longer spares it.
  if (freezing && d.read && d.heldFirst) bookLetRun(a.PID, d.baitID, {}, false);
  if (!d.frozen.empty() && !freezing) {
    letGo(d);
  } else if (d.frozen.empty() && d.touchable && freezing) {
    freeze(d);
  }

  // Widening a critical freeze to what belongs to the attack.
  std::vector<std::string> withIt;
  std::vector<std::string> starters;  // the starter set, each path once
  auto addStarter = [&](const std::string& path) {
    if (!path.empty() && !has(starters, path)) starters.push_back(path);
  };
  auto freezeMore = [&](uint32_t pid, const std::string& image) {
    std::vector<uint32_t> more = holdMore(d, pid, image);
    if (more.empty()) return;
    // Recorded at once as the first freeze is, so that a stop before the
    // state is written lets them run again at the next start.
    std::function<void()> release = pendingHold(more, image, &d.frozenTimes);
    d.releasePending = [first = std::move(d.releasePending), release = std::move(release)] {
      if (first) first();
      release();
    };
    withIt.push_back(fmt::format("{} (pid {})", shown(BaseName(image)), pid));
  };
  // A script host's copies are other runs of the same command line; that
  // text is no identity across accounts (another person's `python3` reading
  // its own script from standard input looks the same), so they count only
  // in the caught program's own account and login session.
  std::optional<std::string> login;
  auto copies = [&](const std::string& image, uint32_t caught) {
    std::vector<uint32_t> pids = copiesOf(image, caught);
    if (classify::ScriptHost(image) && !pids.empty()) {
      if (!login) login = Ops.Login(a.PID);
      std::erase_if(pids, [&](uint32_t pid) { return login->empty() || Ops.Login(pid) != *login; });
    }
    return pids;
  };
  if (!d.frozen.empty() && critical && !d.test && d.classifier) {
    const classify::Classifier& c = *d.classifier;
    auto unvouched = [&](const std::string& image) { return c.UserWritable(image) && !verify(image).Valid; };
    // 1. Ancestors, nearest first, while they are part of it.
    std::vector<std::string> starterImages;
    for (const procinfo::Ancestor& anc : ancestors(a.PID)) {
      if (!partOfIt(c, anc.PID, anc.Image)) break;
      freezeMore(anc.PID, anc.Image);
      if (unvouched(anc.Image)) {
        addStarter(anc.Image);
        if (!has(starterImages, anc.Image)) starterImages.push_back(anc.Image);
      }
    }
    // 2. Other running copies of the starters.
    for (const std::string& image : starterImages)
      for (uint32_t pid : copiesOf(image, 0)) {
        if (contains(d.frozen, pid) || isFrozen(pid, Ops.CreateTime(pid))) continue;
        if (partOfIt(c, pid, image)) freezeMore(pid, image);
      }
    // 3. Other running copies of the program.
    if (!d.image.empty() && !d.sig.Valid && c.UserWritable(d.image))
      for (uint32_t pid : copies(d.image, a.PID)) {
        if (pid == a.PID || contains(d.frozen, pid)) continue;
        if (partOfIt(c, pid, d.image)) freezeMore(pid, d.image);
      }
    // 4. Helpers that acted for it.
    for (uint32_t pid : a.Helpers) {
      if (contains(d.frozen, pid)) continue;
      auto img = Ops.ImagePath(pid);
      if (!img || img->empty() || !touchable(pid, *img)) continue;
      freezeMore(pid, *img);
      if (d.word == "password" && unvouched(*img)) addStarter(*img);
    }
    // 5. The other members of its team.
    for (const teamRead& m : d.team) {
      if (contains(d.frozen, m.pid) || Ops.CreateTime(m.pid) != m.createTime) continue;
      if (!touchable(m.pid, m.image) || isFrozen(m.pid, m.createTime)) continue;
      freezeMore(m.pid, m.image);
      addStarter(m.image);
    }
    // 6.
    std::erase_if(starters, [&](const std::string& p) { return !d.image.empty() && paths::Same(p, d.image); });
  }

  // The alert: a read that may not join its process's open incident joins
  // its alert, which now tells the read.
  auto fresh = std::make_shared<alerts::Alert>();
  std::shared_ptr<alerts::Alert> alert = fresh;
  alerts::Alert& al = *fresh;
  if (d.joinAlert) {
    auto s = state.lock();
    al.ID = d.joinAlert->ID;
    al.Time = d.joinAlert->Time;
  } else {
    al.ID = alerts::NewID(d.decided);
    al.Time = d.decided;
  }
  al.Kind = d.test ? "test" : d.word;
  if (!d.test && d.trap)
    if (std::string k = trapAlertKind(d.hit.Access); !k.empty()) al.Kind = std::move(k);
  if (a.Op == detect::Op::Mine && a.Mine)
    al.Mine = alerts::Mine{.Pool = a.Mine->Pool, .Wallet = a.Mine->Wallet, .Agent = a.Mine->Agent};
  al.Tier = tier;
  al.Verdict = v;
  if (d.learning && !critical && d.cfg)
    if (auto it = d.cfg->Responses.find(tier); it != d.cfg->Responses.end() && !it->second.empty()) al.Learning = true;
  al.Test = d.test;
  al.Status = std::string(alerts::kOpen);
  al.Baits = {d.hit};
  al.Process = alerts::Process{.PID = a.PID, .Image = d.image, .User = a.User, .Signature = d.sig};
  if (freezing) {
    if (!d.frozen.empty()) {
      std::string detail = fmt::format("{} process(es) frozen", d.frozen.size());
      if (!withIt.empty()) detail += "; with it: " + JoinStrings(withIt, ", ");
      al.AddAction(config::kFreeze, nullptr, detail);
    } else if (d.touchable) {
      addFailure(al, config::kFreeze, "", "could not suspend");
    } else {
      addFailure(al, config::kFreeze, "protected system process", "refused");
    }
  }
  if (d.latency > 0ns) al.LatencyMS = wholeMs(d.latency);
  al.DeliveryMS = a.Time.IsZero() ? 0 : wholeMs(d.entry.Sub(a.Time));
  Ops.Forensics(a.PID, *al.Process);
  seenParents(Ops, *al.Process, a.PID, d.createTime);

  // The responses, in their order; a word listed twice runs twice.
  std::vector<uint32_t> kept;
  bool isolated = false, blocked = false;
  std::vector<std::string> blockedStarters, adapters;
  for (const config::Action& act : actions) {
    if (act == config::kKill) {
      if (!d.touchable) {
        addFailure(al, config::kKill, "protected system process", "refused");
      } else if (!d.frozen.empty() && wantsAutopsy(al, d.frozen, v)) {
        al.AddAction(config::kKill, nullptr, kAfterEvidence);
        if (!contains(kept, a.PID)) kept.push_back(a.PID);
      } else {
        const Status st = Ops.KillTree(a.PID);
        addResult(al, config::kKill, st, "");
        if (st) {
          // Only the caught tree is ended: ancestors, copies, helpers and team
          // members frozen with it stay frozen, recorded and held.
          const std::vector<uint32_t> gone = ended(d.frozen, d.frozenTimes);
          std::erase_if(d.frozen, [&](uint32_t pid) { return contains(gone, pid); });
        }
      }
    } else if (act == config::kIsolate) {
      const Status st = Ops.Isolate();
      addResult(al, config::kIsolate, st, "");
      isolated = isolated || static_cast<bool>(st);
    } else if (act == config::kBlockProgram) {
      if (d.image.empty()) {
        addFailure(al, config::kBlockProgram, "", "unknown executable");
        continue;
      }
      if (classify::ScriptHost(d.image)) {
        // A shell or interpreter runs much else of the person's: the caught
        // script is cut off (what was frozen with it, and other runs of the
        // same command), never every process of the interpreter, and the
        // interpreter is not put on the blocked list.
        std::vector<uint32_t> pids = d.frozen;
        if (!contains(pids, a.PID)) pids.push_back(a.PID);
        for (uint32_t pid : copies(d.image, a.PID))
          if (!contains(pids, pid)) pids.push_back(pid);
        const Status st = Ops.CutOff(pids);
        const std::string cmd = Ops.CommandLine(a.PID);
        // Each process cut off is named, so that the person can tell which
        // of their programs lost the network and why.
        std::vector<std::string> named;
        for (uint32_t pid : pids) {
          auto img = pid == a.PID ? Result<std::string>(d.image) : Ops.ImagePath(pid);
          named.push_back(fmt::format("{} (pid {})", shown(BaseName(img && !img->empty() ? *img : d.image)), pid));
        }
        addResult(al, config::kBlockProgram, st,
                  fmt::format("{} (pid {}){}, and {} process(es) of it cut off from the network: {}; {} itself is "
                              "not blocked",
                              shown(BaseName(d.image)), a.PID, cmd.empty() ? "" : " running " + shown(cmd),
                              pids.size(), JoinStrings(named, ", "), shown(d.image)));
        continue;
      }
      const Status st = Ops.BlockProgram(d.image);
      addResult(al, config::kBlockProgram, st, d.image);
      blocked = blocked || static_cast<bool>(st);
      std::vector<std::string> also;
      for (const std::string& p : starters)
        if (Ops.BlockProgram(p)) also.push_back(p);
      if (!also.empty()) {
        std::ranges::sort(also);
        al.AddAction(config::kBlockProgram, nullptr, "also: " + JoinStrings(also, ", "));
        for (const std::string& p : also)
          if (!has(blockedStarters, p)) blockedStarters.push_back(p);
      }
    } else if (act == config::kDisableAdapters) {
      AdaptersOff off = Ops.DisableAdapters();
      addResult(al, config::kDisableAdapters, off.Err, JoinStrings(off.Names, ", "));
      adapters = appendUnique(std::move(adapters), off.Names);
    }
  }

  d.actedAt = qvl::Now();

  // Wording and status.
  describe(al, v);
  if (v.DecoyOwner) al.Kind = "decoy-retired";
  const bool quiet = quietly(al, v);
  if (quiet) al.Status = std::string(alerts::kNoted);

  // The state: one change, tried twice.
  std::vector<config::FrozenProcess> entries;
  for (uint32_t pid : d.frozen) {
    auto img = Ops.ImagePath(pid);
    const auto known = d.frozenTimes.find(pid);
    const int64_t created = known != d.frozenTimes.end() && known->second != 0 ? known->second : Ops.CreateTime(pid);
    d.frozenTimes.emplace(pid, created);
    entries.push_back(config::FrozenProcess{
        .PID = pid, .CreateTime = created, .Image = img ? *img : std::string(), .AlertID = al.ID, .Since = d.decided});
  }
  bool unrecorded = false;
  if (!entries.empty() || blocked || !blockedStarters.empty() || isolated || !adapters.empty()) {
    const Status st = record([&](config::State& s) -> Status {
      addFrozen(s, entries);
      // Recorded as frozen, they need their pending records no more: taken
      // out in the same write, so that letting the pending records go later
      // finds nothing left to write.
      (void)erasePending(s, entries);
      auto block = [&](const std::string& path) {
        if (!s.IsBlocked(path))
          s.Blocked.push_back(config::BlockedProgram{.Path = path, .AlertID = al.ID, .Since = d.decided});
      };
      if (blocked) block(d.image);
      for (const std::string& p : blockedStarters) block(p);
      if (isolated && !s.Isolation)
        s.Isolation = config::Isolation{.Since = d.decided, .AlertID = al.ID, .Method = "wfp"};
      if (!adapters.empty()) {
        s.DisabledAdapters = appendUnique(std::move(s.DisabledAdapters), adapters);
        if (!s.Isolation) s.Isolation = config::Isolation{.Since = d.decided, .AlertID = al.ID, .Method = "adapters"};
      }
      return Ok();
    });
    if (!st) {
      // The processes stay frozen and held, and the pending records stay, so
      // that the next start lets them go; the alert says it wasn't recorded.
      unrecorded = true;
      logf("alert {}: couldn't record it in QVL's state: {}", al.ID, st.error().Text());
      for (alerts::ActionResult& r : al.Actions)
        if (r.Action == config::kFreeze) r.Detail += "; not recorded in QVL's state";
    }
  }

  d.recordedAt = qvl::Now();
  // What it holds is the alert's now, recorded or not: kept frozen until the
  // person answers (or, unrecorded, until the next start settles it).
  if (!d.test) moveHolds(d.owner, kAlertHold);

  // Joining the open alert: its earlier hits and the results this decision
  // has no word for are kept, and the shared record itself changes (under
  // the lock), so that a copy its own look saves later carries the read.
  if (d.joinAlert) {
    auto s = state.lock();
    const alerts::Alert& old = *d.joinAlert;
    std::vector<alerts::BaitHit> hits = old.Baits;
    for (const alerts::BaitHit& h : al.Baits)
      if (std::ranges::none_of(hits, [&](const alerts::BaitHit& x) { return x.SameHit(h); })) hits.push_back(h);
    al.Baits = std::move(hits);
    std::vector<alerts::ActionResult> results;
    for (const alerts::ActionResult& r : old.Actions)
      if (std::ranges::none_of(al.Actions, [&](const alerts::ActionResult& x) { return x.Action == r.Action; }))
        results.push_back(r);
    results.insert(results.end(), al.Actions.begin(), al.Actions.end());
    al.Actions = std::move(results);
    if (!al.Autopsy) al.Autopsy = old.Autopsy;
    // A read judged milder than what the alert told already does not make
    // the alert milder: its words and verdict stay.
    if (config::Rank(old.Tier) > config::Rank(al.Tier)) {
      al.Kind = old.Kind;
      al.Tier = old.Tier;
      al.Verdict = old.Verdict;
      al.Title = old.Title;
      al.Summary = old.Summary;
      al.Status = old.Status;
    }
    *d.joinAlert = al;
    alert = d.joinAlert;
  }

  // Saving, the touch, the hold, the incident.
  if (Status st = Ops.SaveAlert(al); !st) logf("save alert: {}", st.error().Text());
  logTiming(d, al.ID);
  if (!d.test) touchCount(a, quiet);
  if (!d.frozen.empty() && !d.test) Ops.Hold(d.frozen);
  alerts::Alert told;
  {
    auto s = state.lock();
    const Time now = qvl::Now();
    s->incidents[procKey{a.PID, d.createTime}] = incident{.alert = alert,
                                                          .createTime = d.createTime,
                                                          .last = now,
                                                          .wrecked = d.wreck.size() >= 2,
                                                          .quiet = quiet,
                                                          .read = d.read,
                                                          .wantedHold = freezing,
                                                          .holds = !d.frozen.empty()};
    std::erase_if(s->incidents, [&](const auto& kv) { return now.Sub(kv.second.last) > kIncidentWindow; });
    bookIncidents(*s);
    told = *alert;  // from here on the alert is changed only under the lock
  }
  const std::string& id = told.ID;

  // Telling: exactly one of four.
  bool autopsyStarted = false;
  if (quiet) {
    logf("alert {}: {} read {}, which looks legitimate: noted quietly, no popup, no phone alert", id, shown(d.image),
         d.baitID);
  } else if (v.DecoyOwner && !d.test && repeat(d.image, d.baitID, d.decided)) {
    logf("alert {}: repeat of {} reading its own decoy {}, not notified again", id, shown(d.image), d.baitID);
    Ops.RetireDecoy(d.baitID, told.Summary);
  } else if (!d.test && told.Actions.empty() && !v.DecoyOwner && !critical && !classify::ScriptHost(d.image) &&
             repeat(d.image, d.baitID, d.decided)) {
    logf("alert {}: repeat of {} reading {}, not notified again", id, shown(d.image), d.baitID);
  } else {
    tell(told);
    if (v.DecoyOwner) Ops.RetireDecoy(d.baitID, told.Summary);
    if (d.test) Ops.ClearTest();
    // The autopsy.
    if (wantsAutopsy(told, d.frozen, v)) {
      autopsy::Case c;
      c.AlertID = id;
      c.Test = d.test;
      c.PID = a.PID;
      c.Image = d.image;
      c.Tree = told.Process->TreePIDs;
      c.Frozen = d.frozen;
      c.BaitAt = a.Time;
      c.Conns = told.Process->Connections;
      if (!d.test && d.classifier) {
        std::vector<uint32_t> pids{a.PID};
        pids.insert(pids.end(), d.frozen.begin(), d.frozen.end());
        pids.insert(pids.end(), c.Tree.begin(), c.Tree.end());
        c.Own = ownApps(*d.classifier, pids);
      }
      c.Blocked = told.Did(config::kBlockProgram);
      if (d.test) {
        autopsy(alert, Kept{}, c);
      } else {
        Kept k{.pids = kept, .frozen = d.frozen, .times = d.frozenTimes};
        autopsyStarted = autopsies.Go([this, alert, k, c](bool run) {
          if (run) {
            autopsy(alert, k, c);
          } else {
            endKept(alert, k);  // the engine is closing: the kill still happens
          }
        });
        if (!autopsyStarted) {
          logf("alert {}: too many autopsies waiting; this one is left out", id);
          endKept(alert, k);
        }
      }
    }
    // The end of a test: the reader goes, and so do its frozen entries.
    if (d.test) {
      if (Ops.KillTree(a.PID)) {
        const std::vector<uint32_t> gone = ended(d.frozen, d.frozenTimes);
        std::erase_if(d.frozen, [&](uint32_t pid) { return contains(gone, pid); });
      }
      (void)record([&](config::State& s) -> Status {
        std::erase_if(s.Frozen, [&](const config::FrozenProcess& f) { return f.AlertID == id; });
        return Ok();
      });
    }
    logf("alert {}: {} [{}] actions={} latency={}ms (delivery {}ms)", id, told.Title, told.Tier, told.Actions.size(),
         told.LatencyMS, told.DeliveryMS);
  }

  // When the decision ends: the after-alert look, unless an autopsy has it.
  if (!d.test && !autopsyStarted && told.Process) {
    const bool held = critical || !d.frozen.empty();
    autopsy::Case c;
    c.AlertID = id;
    c.PID = a.PID;
    c.Image = d.image;
    const bool queued = looks.Go([this, alert, held, c](bool run) {
      if (!run) return;
      Task::Contain([&] {
        if (afterAlert(alert, held, c)) saveCopy(alert, "with its program's details");
      },
                    [&](std::string_view what, std::string_view) {
                      logf("PANIC looking at what {} ran: {}", c.AlertID, what);
                    });
    });
    if (!queued) logf("alert {}: too many looks waiting; its program's details are left out", id);
  }

  if (unrecorded) {
    // Kept frozen, with their pending records, for the next start to let go.
    d.frozen.clear();
    d.releasePending = nullptr;
  }
}

// ---- The autopsy ------------------------------------------------------------------

void Core::autopsy(const std::shared_ptr<alerts::Alert>& alert, const Kept& kept, const autopsy::Case& c) {
  const std::string id = c.AlertID;
  Task::Contain(
      [&] {
        if (!c.Test && afterAlert(alert, true, c)) saveCopy(alert, "with what it ran and loaded");
        std::optional<alerts::Autopsy> rec = Ops.Autopsy(c);
        if (!rec) return;
        alerts::Alert copy;
        {
          auto s = state.lock();
          alert->Autopsy = *rec;
          copy = *alert;
        }
        if (Status st = Ops.SaveAlert(copy); !st) logf("save alert {} with its autopsy: {}", id, st.error().Text());
        if (rec->Answer == "read" && !c.Test) Ops.NotifyAutopsy(copy);
      },
      [&](std::string_view what, std::string_view) { logf("PANIC in the autopsy of {}: {}", id, what); });
  endKept(alert, kept);
}

void Core::endKept(const std::shared_ptr<alerts::Alert>& alert, const Kept& kept) {
  if (kept.pids.empty()) return;
  const std::string& id = alert->ID;
  std::vector<std::string> failures;
  for (uint32_t pid : kept.pids) {
    const Status st = Ops.KillTree(pid);
    if (st) continue;
    logf("alert {}: ending pid {} after the autopsy: {}", id, pid, st.error().Text());
    failures.push_back(st.error().Text());
  }
  if (!failures.empty()) {
    // The alert said it would be ended: it now says it wasn't.
    {
      auto s = state.lock();
      for (alerts::ActionResult& r : alert->Actions)
        if (r.Action == config::kKill && r.OK && r.Detail == kAfterEvidence) {
          r.OK = false;
          r.Detail = std::string(TrimSpace(std::string(kAfterEvidence) + " " + JoinStrings(failures, "; ")));
        }
    }
    saveCopy(alert, "with the kill that failed");
  }
  const std::vector<uint32_t> gone = ended(kept.frozen, kept.times);
  if (gone.empty()) return;
  auto time = [&](uint32_t pid) {
    const auto it = kept.times.find(pid);
    return it == kept.times.end() ? int64_t{0} : it->second;
  };
  const Status st = record([&](config::State& s) -> Status {
    std::erase_if(s.Frozen, [&](const config::FrozenProcess& f) {
      return contains(gone, f.PID) && (f.CreateTime == 0 || time(f.PID) == 0 || f.CreateTime == time(f.PID));
    });
    return Ok();
  });
  if (!st) logf("alert {}: couldn't record it in QVL's state: {}", id, st.error().Text());
}

void Core::closeChores() {
  const auto start = std::chrono::steady_clock::now();
  const size_t a = autopsies.Close(joinWait);
  const auto left = [&] {
    return std::max<std::chrono::nanoseconds>(0ns, joinWait - (std::chrono::steady_clock::now() - start));
  };
  const size_t l = looks.Close(left());
  const size_t p = peeks.Stop(left());
  if (a + l + p > 0)
    logf("engine: {} autopsies and looks still running after {}s; waiting for them", a + l + p,
         std::chrono::duration_cast<std::chrono::seconds>(joinWait).count());
  // They call Ops, whose owner lets it go once the engine is closed: what
  // still runs is waited for, and the file looks left running are cut off
  // from it.
  constexpr auto ever = std::chrono::nanoseconds::max();
  (void)autopsies.Close(ever);
  (void)looks.Close(ever);
  (void)peeks.Stop(ever);
  reach->Close();
}

}  // namespace qvl::engine::detail
