#include "respond/respond.h"

#include <optional>

#include <fmt/format.h>

#include "autopsy/run.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/text.h"
#include "netguard/netguard.h"
#include "procinfo/procinfo.h"
#include "svcctl/svcctl.h"

namespace qvl::respond {

namespace {

using config::BlockedProgram;
using config::FrozenProcess;

std::string lastElement(const std::string& image) { return image.empty() ? "" : std::string(BaseName(image)); }

bool finished(const std::optional<alerts::Autopsy>& a) { return a && !a->Finished.IsZero(); }

// The records to keep: those of other alerts, and those whose process
// couldn't be resumed. Gone processes are dropped without a word.
std::vector<FrozenProcess> resumeWhere(const std::vector<FrozenProcess>& frozen, std::string_view id, Report& rep) {
  std::vector<FrozenProcess> keep;
  for (const auto& f : frozen) {
    if (!id.empty() && f.AlertID != id) {
      keep.push_back(f);
      continue;
    }
    if (!procinfo::Alive(f.PID, f.CreateTime)) continue;
    if (auto s = procinfo::Resume(f.PID, f.CreateTime); !s) {
      rep.Errors.push_back(fmt::format("resume pid {}: {}", f.PID, s.error().Text()));
      keep.push_back(f);
    } else {
      rep.Lines.push_back(fmt::format("resumed {} (pid {})", lastElement(f.Image), f.PID));
    }
  }
  return keep;
}

std::vector<BlockedProgram> unblockWhere(const std::vector<BlockedProgram>& blocked, std::string_view id,
                                         Report& rep) {
  std::vector<BlockedProgram> keep;
  for (const auto& b : blocked) {
    if (!id.empty() && b.AlertID != id) {
      keep.push_back(b);
      continue;
    }
    if (auto s = netguard::Unblock(b.Path); !s) {
      rep.Errors.push_back(fmt::format("unblock {}: {}", b.Path, s.error().Text()));
      keep.push_back(b);
    } else {
      rep.Lines.push_back(fmt::format("internet restored for {}", b.Path));
    }
  }
  return keep;
}

// Only the alert's records of one program are unblocked.
std::vector<BlockedProgram> unblockOnly(const std::vector<BlockedProgram>& blocked, std::string_view id,
                                        std::string_view image, Report& rep) {
  std::vector<BlockedProgram> mine, keep;
  for (const auto& b : blocked) {
    if (b.AlertID == id && EqualFold(b.Path, image)) mine.push_back(b);
    else keep.push_back(b);
  }
  for (auto& b : unblockWhere(mine, id, rep)) keep.push_back(std::move(b));
  return keep;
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

  auto up = config::UpdateState([&](config::State& s) {
    if (giveBack) {
      s.Isolation.reset();
      s.DisabledAdapters.clear();
    }
    s.Frozen = resumeWhere(s.Frozen, id, rep);
    s.Blocked = unblockWhere(s.Blocked, id, rep);
    return Ok();
  });
  if (!up) {
    // The records stay as they were, but the programs run again and get
    // their internet back.
    if (st) {
      (void)resumeWhere(st->Frozen, id, rep);
      (void)unblockWhere(st->Blocked, id, rep);
    }
    rep.Errors.push_back(
        fmt::format("couldn't update QVL's records ({}); the network was restored anyway", up.error().Text()));
    return rep;
  }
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
      for (const auto& b : s.Blocked) ownBlocked = ownBlocked || (b.AlertID == a.ID && EqualFold(b.Path, a.Process->Image));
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
  auto up = config::UpdateState([&](config::State& s) {
    s.Frozen = resumeWhere(s.Frozen, a.ID, rep);
    if (hijacked && a.Did(config::kKill) && a.Process) s.Blocked = unblockOnly(s.Blocked, a.ID, a.Process->Image, rep);
    else s.Blocked = unblockWhere(s.Blocked, a.ID, rep);
    return Ok();
  });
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
