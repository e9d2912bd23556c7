#include <signal.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/hooks.h"
#include "procinfo/internal.h"

namespace qvl::procinfo {

namespace {

// Never frozen, killed or cut off: the kernel, launchd's stand-in and this
// program itself.
bool untouchable(uint32_t pid) { return pid == 0 || pid == 1 || pid == static_cast<uint32_t>(getpid()); }

Error refusal(std::string_view verb, uint32_t pid) {
  return Error::Refusal(fmt::format("refusing to {} pid {}", verb, pid));
}

constexpr std::chrono::milliseconds kStopWait{100};

Error gone(uint32_t pid) { return Error::New(fmt::format("pid {} is gone", pid)); }

// The processes this program froze and has not thawed or killed since, with
// the create time each had then.
struct FrozenRecord {
  std::mutex mu;
  std::map<uint32_t, int64_t> byPID;
};
FrozenRecord& frozen() {
  static FrozenRecord r;
  return r;
}

struct hold {
  uint32_t pid;
  int64_t ct;
  Time at;
};
struct HoldTable {
  std::mutex mu;
  std::map<std::string, hold> byKey;
};
HoldTable& holds() {
  static HoldTable t;
  return t;
}

// Checks that a process still is the one that started at `want` (0: any).
Status isStill(uint32_t pid, int64_t want) {
  auto ct = CreateTime(pid);
  if (!ct) return Fail(ct.error());
  if (want != 0 && *ct != want) return Fail(gone(pid));
  return Ok();
}

// Sends `sig` once the process is pinned and `verify` (when given) accepts
// it; verify's errors come back as they are. When the process can't even be
// pinned and `explain` is set, its create-time error says why. A refusal of
// the signal itself is wrapped in `words` ("<words> pid <pid>: <cause>").
Status signalVerified(uint32_t pid, int sig, const std::function<Status()>& verify, bool explain,
                      std::string_view words) {
  enum { kNotRun, kRefused, kPassed } stage = kNotRun;
  Status st = SendSignal(pid, sig, [&]() -> Status {
    Status v = verify ? verify() : Ok();
    stage = v ? kPassed : kRefused;
    return v;
  });
  if (st) return Ok();
  if (stage == kRefused) return st;
  if (stage == kNotRun && explain)
    if (auto ct = CreateTime(pid); !ct) return Fail(ct.error());
  if (words.empty()) return st;
  return Fail(Error::Wrapping(fmt::format("{} pid {}: {}", words, pid, st.error().Text()), st.error()));
}

// Freezes the process if it still is the one that started at `want` (0:
// any).
Status suspendAs(uint32_t pid, int64_t want) {
  if (untouchable(pid)) return Fail(refusal("freeze", pid));
  FrozenRecord& r = frozen();
  std::lock_guard lock(r.mu);
  int64_t ct = 0;
  bool already = false;
  Status st = signalVerified(
      pid, SIGSTOP,
      [&]() -> Status {
        auto rec = kernelRecord(pid);
        if (!rec) return Fail(rec.error());
        auto c = createTimeOf(*rec);
        if (!c) return Fail(c.error());
        if (want != 0 && *c != want) return Fail(gone(pid));
        ct = *c;
        auto it = r.byPID.find(pid);
        if (it == r.byPID.end() || it->second != ct) return Ok();
        already = true;
        // Whoever may signal the process can continue it; then it is stopped
        // again, but never counted twice.
        return rec->Stopped() ? Fail(errFrozenAlready) : Ok();
      },
      true, "freeze");
  if (!st) return already ? Fail(errFrozenAlready) : st;
  // The kernel's suspend is done when it returns; a stop signal lands a
  // moment later. Waiting for it keeps "frozen" true when it is answered.
  platform::WaitStopped(pid, kStopWait);
  if (already) return Fail(errFrozenAlready);
  r.byPID[pid] = ct;
  return Ok();
}

// One pass over the tree of `root` in a fresh snapshot: `fn` gets each member
// not seen yet (then marked as seen) that is neither below 2 nor this
// program.
template <class Fn>
Status eachNewMember(uint32_t root, std::set<uint32_t>& seen, Fn&& fn) {
  auto snap = Snapshot();
  if (!snap) return Fail(snap.error());
  const auto self = static_cast<uint32_t>(getpid());
  for (uint32_t pid : Tree(*snap, root)) {
    if (seen.count(pid) || pid < 2 || pid == self) continue;
    seen.insert(pid);
    fn(pid);
  }
  return Ok();
}

}  // namespace

std::optional<int64_t> frozenCreateTime(uint32_t pid) {
  FrozenRecord& r = frozen();
  std::lock_guard lock(r.mu);
  auto it = r.byPID.find(pid);
  if (it == r.byPID.end()) return std::nullopt;
  return it->second;
}

void setFrozen(uint32_t pid, int64_t create_time) {
  FrozenRecord& r = frozen();
  std::lock_guard lock(r.mu);
  r.byPID[pid] = create_time;
}

Status Suspend(uint32_t pid) { return suspendAs(pid, 0); }

Status Resume(uint32_t pid, int64_t create_time) {
  {
    FrozenRecord& r = frozen();
    std::lock_guard lock(r.mu);
    // An entry of another process that had this ID stays.
    if (auto it = r.byPID.find(pid); it != r.byPID.end() && (create_time == 0 || it->second == create_time))
      r.byPID.erase(it);
  }
  // The resume call here is SIGCONT itself, so there is no plainer signal to
  // fall back on: its refusal is the failure.
  return signalVerified(pid, SIGCONT, [&] { return isStill(pid, create_time); }, true, "unfreeze");
}

Status Kill(uint32_t pid, int64_t create_time) {
  if (untouchable(pid)) return Fail(refusal("kill", pid));
  std::function<Status()> verify;
  if (create_time != 0) verify = [&] { return isStill(pid, create_time); };
  if (Status st = signalVerified(pid, SIGKILL, verify, false, ""); !st) return st;
  // A stopped process dies of SIGKILL here; nothing needs continuing.
  FrozenRecord& r = frozen();
  std::lock_guard lock(r.mu);
  r.byPID.erase(pid);
  return Ok();
}

TreeFreeze SuspendTree(uint32_t root) {
  TreeFreeze out;
  if (untouchable(root)) {
    out.err = Fail(refusal("freeze", root));
    return out;
  }
  std::set<uint32_t> seen{root};
  if (Status st = Suspend(root); st)
    out.pids.push_back(root);
  else
    out.err = st;
  // The second pass on a fresh table catches children started meanwhile.
  for (int pass = 0; pass < 2; ++pass) {
    Status st = eachNewMember(root, seen, [&](uint32_t pid) {
      if (Suspend(pid)) out.pids.push_back(pid);
    });
    if (!st) {
      out.err = st;
      return out;
    }
  }
  return out;
}

std::vector<uint32_t> SuspendTreeExcept(uint32_t root, const std::set<uint32_t>& leave,
                                        const std::function<bool(uint32_t)>& filter) {
  std::vector<uint32_t> out;
  if (untouchable(root)) return out;
  std::set<uint32_t> seen = leave;
  for (int pass = 0; pass < 2; ++pass) {
    Status st = eachNewMember(root, seen, [&](uint32_t pid) {
      if (filter && !filter(pid)) return;
      if (Suspend(pid)) out.push_back(pid);
    });
    if (!st) break;
  }
  return out;
}

Status KillTree(uint32_t root, int64_t create_time) {
  if (untouchable(root)) return Fail(refusal("kill", root));
  // A root whose ID now belongs to another process takes no tree with it.
  if (create_time != 0)
    if (Status st = isStill(root, create_time); !st) return st;
  auto snap = Snapshot();
  if (!snap) return Fail(snap.error());
  const std::vector<uint32_t> tree = Tree(*snap, root);
  const auto self = static_cast<uint32_t>(getpid());
  Status root_err;
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    const uint32_t pid = *it;
    if (pid == self) continue;
    if (pid == root) {
      root_err = Kill(pid, create_time);
      continue;
    }
    auto e = snap->find(pid);
    (void)Kill(pid, e == snap->end() ? 0 : e->second.CreateTime);
  }
  return root_err;
}

std::string HoldKey(uint32_t pid, int64_t create_time) {
  return fmt::format("{}-{:x}", pid, static_cast<uint64_t>(create_time));
}

Status Hold(uint32_t pid, int64_t create_time) {
  if (!Alive(pid, create_time)) return Fail(gone(pid));
  // Freezing through Suspend ties the hold to this very process: a record
  // left by an earlier process with the same ID doesn't count.
  if (Status st = suspendAs(pid, create_time); !st && !Is(st.error(), errFrozenAlready)) return st;
  HoldTable& t = holds();
  std::lock_guard lock(t.mu);
  t.byKey.insert_or_assign(HoldKey(pid, create_time), hold{pid, create_time, Now()});
  return Ok();
}

size_t Held() {
  HoldTable& t = holds();
  std::lock_guard lock(t.mu);
  return t.byKey.size();
}

void DropHolds(const Time& before, const std::function<bool(const std::string& key)>& keep) {
  HoldTable& t = holds();
  std::lock_guard lock(t.mu);
  std::erase_if(t.byKey, [&](const auto& kv) { return kv.second.at.Before(before) && !(keep && keep(kv.first)); });
}

Status ShutdownSockets(uint32_t pid) {
  if (untouchable(pid)) return Fail(refusal("touch", pid));
  return platform::ShutdownSockets(pid);
}

Result<int64_t> ReadMemory(uint32_t pid, int64_t limit, const machmem::Deliver& fn) {
  return machmem::Read(pid, limit, fn);
}

}  // namespace qvl::procinfo
