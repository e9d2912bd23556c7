#include "respond/respond.h"

#include <optional>

#include <fmt/format.h>

#include "autopsy/run.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "netguard/netguard.h"
#include "paths/paths.h"
#include "procinfo/procinfo.h"
#include "svcctl/svcctl.h"

namespace qvl::respond {

namespace {

using config::BlockedProgram;
using config::FrozenProcess;

std::string lastElement(const std::string& image) { return image.empty() ? "" : std::string(BaseName(image)); }

bool finished(const std::optional<alerts::Autopsy>& a) { return a && !a->Finished.IsZero(); }

// What a state update took out of the records: the processes to let run and
// the programs to give their internet back once the records are written.
// Acting only after the write keeps the records and the processes in step:
// a write that fails lets nothing go, and the service never freezes again
// what the person let run.
struct letGo {
  std::vector<FrozenProcess> frozen;
  std::vector<BlockedProgram> blocked;
  bool empty() const { return frozen.empty() && blocked.empty(); }
};

// The records to keep: those of other alerts. The alert's records of live
// processes go to `go`; those of gone processes are dropped without a word.
std::vector<FrozenProcess> takeFrozen(const std::vector<FrozenProcess>& frozen, std::string_view id, letGo& go) {
  std::vector<FrozenProcess> keep;
  for (const auto& f : frozen) {
    if (!id.empty() && f.AlertID != id) keep.push_back(f);
    else if (procinfo::Alive(f.PID, f.CreateTime)) go.frozen.push_back(f);
  }
  return keep;
}

std::vector<BlockedProgram> takeBlocked(const std::vector<BlockedProgram>& blocked, std::string_view id, letGo& go) {
  std::vector<BlockedProgram> keep;
  for (const auto& b : blocked) {
    if (!id.empty() && b.AlertID != id) keep.push_back(b);
    else go.blocked.push_back(b);
  }
  return keep;
}

// Only the alert's records of one program go.
std::vector<BlockedProgram> takeBlockedOf(const std::vector<BlockedProgram>& blocked, std::string_view id,
                                          std::string_view image, letGo& go) {
  std::vector<BlockedProgram> keep;
  for (const auto& b : blocked) {
    if (b.AlertID == id && paths::Same(b.Path, image)) go.blocked.push_back(b);
    else keep.push_back(b);
  }
  return keep;
}

// Resumes and unblocks what the written update took out; returns what could
// not be let go (a process that has since ended is not among it).
letGo act(const letGo& go, Report& rep) {
  letGo failed;
  for (const auto& f : go.frozen) {
    if (auto s = procinfo::Resume(f.PID, f.CreateTime, f.HomeGroups); !s) {
      if (!procinfo::Alive(f.PID, f.CreateTime)) continue;
      rep.Errors.push_back(fmt::format("resume pid {}: {}", f.PID, s.error().Text()));
      failed.frozen.push_back(f);
    } else {
      rep.Lines.push_back(fmt::format("resumed {} (pid {})", lastElement(f.Image), f.PID));
    }
  }
  for (const auto& b : go.blocked) {
    if (auto s = netguard::Unblock(b.Path); !s) {
      rep.Errors.push_back(fmt::format("unblock {}: {}", b.Path, s.error().Text()));
      failed.blocked.push_back(b);
    } else {
      rep.Lines.push_back(fmt::format("internet restored for {}", b.Path));
    }
  }
  return failed;
}

// Puts the records of what could not be let go back, so that a later attempt
// can retry; says so when even that write fails.
void putBack(const letGo& failed, Report& rep) {
  if (failed.empty()) return;
  auto up = config::UpdateState([&](config::State& s) {
    s.Frozen.insert(s.Frozen.end(), failed.frozen.begin(), failed.frozen.end());
    s.Blocked.insert(s.Blocked.end(), failed.blocked.begin(), failed.blocked.end());
    return Ok();
  });
  if (!up)
    rep.Errors.push_back(fmt::format("couldn't put back QVL's records of what it couldn't let go ({})",
                                     up.error().Text()));
}

bool qualifies(const alerts::Alert& a) {
  if (a.Status != alerts::kOpen) return false;
  for (const auto& r : a.Actions)
    if (r.OK && (r.Action == config::kFreeze || r.Action == config::kIsolate || r.Action == config::kBlockProgram ||
                 r.Action == config::kDisableAdapters))
      return true;
  return false;
}

void markResolved(std::string_view id, const std::string& note) {
  auto mark = [&](alerts::Alert& a) {
    a.Status = alerts::kResolved;
    a.Note = note;
  };
  if (!id.empty()) {
    (void)alerts::Update(id, mark);
    return;
  }
  auto list = alerts::List(kResolveWindow);
  if (!list) return;
  for (const auto& a : *list)
    if (qualifies(a)) (void)alerts::Update(a.ID, mark);
}

std::string browserOf(const alerts::Alert& a) { return alerts::BrowserName(a.ExeName()); }

Result<alerts::Alert> waitAutopsy(std::string_view id, std::chrono::nanoseconds limit) {
  const Time deadline = Now().Add(limit);
  for (;;) {
    auto a = alerts::Load(id);
    if (!a) return a;
    if (finished(a->Autopsy) || deadline < Now()) return a;
    Sleep(std::chrono::milliseconds(500));
  }
}

}  // namespace

std::function<Status()> Reconcile = [] { return svcctl::Send(svcctl::kReconcile); };
std::function<Result<alerts::Alert>(std::string_view, std::chrono::nanoseconds)> WaitAutopsy = waitAutopsy;
std::function<Result<alerts::Autopsy>(const alerts::Alert&, const config::Config*, const config::State&)>
    AutopsyHere = [](const alerts::Alert& a, const config::Config* settings,
                     const config::State& state) -> Result<alerts::Autopsy> {
  auto c = autopsy::CaseFrom(a, settings, &state);
  if (!c) return Fail(c.error());
  // No flight recorder or network record here: only the service keeps them.
  const autopsy::RunOptions o = autopsy::HostOptions(!(settings && settings->NoMemoryImage));
  return autopsy::ToAlert(autopsy::Run(*c, o));
};

Report Release(std::string_view alertID) {
  const std::string id(alertID);
  Report rep;
  std::optional<config::State> st;
  if (auto s = config::LoadState()) st = std::move(*s);

  const bool giveBack = id.empty() || (st && st->Isolation && st->Isolation->AlertID == id);
  if (giveBack) {
    if (auto s = netguard::Unisolate(); !s) rep.Errors.push_back(fmt::format("remove isolation: {}", s.error().Text()));
    else rep.Lines.push_back("network isolation removed");
    // Tried even when the isolation couldn't be removed.
    if (st && !st->DisabledAdapters.empty()) {
      if (auto s = netguard::EnableAdapters(st->DisabledAdapters); !s)
        rep.Errors.push_back(fmt::format("re-enable adapters: {}", s.error().Text()));
      else rep.Lines.push_back("re-enabled adapters: " + JoinStrings(st->DisabledAdapters, ", "));
    }
  }

  letGo go;
  auto up = config::UpdateState([&](config::State& s) {
    go = {};
    if (giveBack) {
      s.Isolation.reset();
      s.DisabledAdapters.clear();
    }
    s.Frozen = takeFrozen(s.Frozen, id, go);
    s.Blocked = takeBlocked(s.Blocked, id, go);
    return Ok();
  });
  if (!up) {
    // The records stay as they were, and so do the programs they name: let
    // go now, they would be frozen again as soon as the service reads them.
    rep.Errors.push_back(fmt::format("couldn't update QVL's records ({}); {}what QVL froze or cut off stays so until "
                                     "they can be written",
                                     up.error().Text(), giveBack ? "the network was restored anyway, but " : ""));
    return rep;
  }
  putBack(act(go, rep), rep);
  (void)Reconcile();
  markResolved(id, "released");
  return rep;
}

void Preserve(const alerts::Alert& a, Report& report) {
  auto st = config::LoadState();
  if (!st) return;
  bool frozen = false;
  for (const auto& f : st->Frozen) frozen = frozen || (f.AlertID == a.ID && procinfo::Alive(f.PID, f.CreateTime));
  if (!frozen) return;
  if (finished(a.Autopsy) && !a.Autopsy->Evidence.empty()) return;

  // The service starts its own autopsy right after a catch: wait for it
  // rather than run a second one beside it.
  const bool running = (a.Autopsy && a.Autopsy->Finished.IsZero()) || Now().Sub(a.Time) < kFreshAlert;
  if (running) {
    auto w = WaitAutopsy(a.ID, kWaitForAutopsy);
    if (w && finished(w->Autopsy) && !w->Autopsy->Evidence.empty()) {
      report.Lines.push_back("evidence saved to " + w->Autopsy->Evidence);
      return;
    }
  }

  std::optional<config::Config> settings;
  if (auto c = config::LoadConfig()) settings = std::move(*c);
  auto found = AutopsyHere(a, settings ? &*settings : nullptr, *st);
  if (!found) return;
  (void)alerts::Update(a.ID, [&](alerts::Alert& stored) {
    if (finished(stored.Autopsy)) {
      stored.Autopsy->Evidence = found->Evidence;
      stored.Autopsy->MemoryImage = found->MemoryImage;
    } else {
      stored.Autopsy = *found;
    }
  });
  if (!found->Evidence.empty()) report.Lines.push_back("evidence saved to " + found->Evidence);
}

Outcome Kill(std::string_view alertID) {
  auto loaded = alerts::Load(alertID);
  if (!loaded) return {{}, Fail(loaded.error())};
  const alerts::Alert a = std::move(*loaded);
  Report rep;
  Preserve(a, rep);

  bool ownBlocked = false;
  int killed = 0;  // processes ended, whether or not the state could be written after
  auto up = config::UpdateState([&](config::State& s) {
    if (a.Process)
      for (const auto& b : s.Blocked) ownBlocked = ownBlocked || (b.AlertID == a.ID && paths::Same(b.Path, a.Process->Image));
    std::vector<FrozenProcess> keep;
    for (const auto& f : s.Frozen) {
      if (f.AlertID != a.ID) {
        keep.push_back(f);
        continue;
      }
      if (!procinfo::Alive(f.PID, f.CreateTime)) continue;
      // Its tree: a child it started (frozen with it or not) ends with it.
      if (auto k = procinfo::KillTree(f.PID, f.CreateTime); !k) {
        rep.Errors.push_back(fmt::format("kill pid {}: {}", f.PID, k.error().Text()));
        keep.push_back(f);
      } else {
        ++killed;
        rep.Lines.push_back(fmt::format("killed {} (pid {})", lastElement(f.Image), f.PID));
      }
    }
    s.Frozen = std::move(keep);
    return Ok();
  });
  (void)Reconcile();
  if (up && rep.Lines.empty() && rep.Errors.empty())
    rep.Lines.push_back("nothing frozen for this alert (already exited or released)");
  // The kills happen inside the update: when its write fails after them, the
  // programs are gone all the same, and the alert and the report both say
  // so. Their records stay until the service's health check finds the
  // processes gone.
  if (!up && killed > 0)
    rep.Errors.push_back(fmt::format("couldn't update QVL's records: {}", up.error().Text()));

  (void)alerts::Update(a.ID, [&](alerts::Alert& stored) {
    if (!up && killed == 0) {
      // Nothing was killed: the alert says so and stays open.
      stored.AddAction(config::kKill, &up.error(), "by you");
      return;
    }
    stored.AddAction(config::kKill, nullptr, "by you");
    stored.Status = alerts::kResolved;
    stored.Note = "killed";
    if (a.Verdict.KeepRunning && ownBlocked) {
      const std::string browser = browserOf(a);
      stored.Status = alerts::kOpen;
      stored.Note = "killed the program that put its code into " + browser + "; " + browser +
                    "'s internet stays cut until you give it back";
    }
  });
  return {std::move(rep), std::move(up)};
}

Outcome Resume(std::string_view alertID) {
  auto loaded = alerts::Load(alertID);
  if (!loaded) return {{}, Fail(loaded.error())};
  const alerts::Alert a = std::move(*loaded);
  Report rep;
  const bool hijacked = a.Verdict.KeepRunning;
  letGo go;
  auto up = config::UpdateState([&](config::State& s) {
    go = {};
    s.Frozen = takeFrozen(s.Frozen, a.ID, go);
    if (hijacked && a.Did(config::kKill) && a.Process) s.Blocked = takeBlockedOf(s.Blocked, a.ID, a.Process->Image, go);
    else s.Blocked = takeBlocked(s.Blocked, a.ID, go);
    return Ok();
  });
  // A failed write lets nothing go: the error says so, and the alert stays
  // as it was.
  if (up) putBack(act(go, rep), rep);
  else up = Fail(Wrap(up.error(), "couldn't update QVL's records, so nothing was let go"));
  (void)Reconcile();

  std::string note = "let run again by you (nothing trusted)";
  if (hijacked) {
    note = "you gave " + browserOf(a) + " its internet back (nothing trusted)";
    const auto injectors = alerts::InjectorNames(a);
    if (!injectors.empty() && !a.Did(config::kKill)) note += ", and let " + JoinStrings(injectors, ", ") + " run again";
  }
  // A failed update changed nothing: the alert stays as it was.
  if (up)
    (void)alerts::Update(a.ID, [&](alerts::Alert& stored) {
      stored.Status = alerts::kResolved;
      stored.Note = note;
    });
  return {std::move(rep), std::move(up)};
}

}  // namespace qvl::respond
