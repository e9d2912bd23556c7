#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/hooks.h"
#include "platform/freezer.h"
#include "procinfo/internal.h"

namespace qvl::procinfo {

namespace {

// Never frozen, killed or cut off: the kernel, launchd's stand-in and this
// program itself.
bool untouchable(uint32_t pid) { return pid == 0 || pid == 1 || pid == static_cast<uint32_t>(getpid()); }

// The parent of a process, 0 when it can't be read.
uint32_t parentOf(uint32_t pid) {
  auto r = platform::ProcessStat(pid, 0);
  return r ? r->ppid : 0;
}

// Nor anything of this program's own line: a process it started (its event
// source, its log follower, a stand-in, a command it runs) or one of its own
// parents. Freezing those stops the watch itself, or whatever keeps this
// program running. Only the roots of a freeze or kill are looked at: a tree
// below a process outside the line holds none of the line.
bool ownLine(uint32_t pid) { return OwnLine(pid); }

}  // namespace

bool OwnLine(uint32_t pid) {
  if (untouchable(pid)) return true;
  const auto self = static_cast<uint32_t>(getpid());
  for (uint32_t p = parentOf(self), n = 0; p > 1 && n < 256; p = parentOf(p), ++n)
    if (p == pid) return true;
  if (!SpareOwnChildren.load(std::memory_order_relaxed)) return false;
  for (uint32_t p = parentOf(pid), n = 0; p > 1 && n < 256; p = parentOf(p), ++n)
    if (p == self) return true;
  return false;
}

namespace {

Error refusal(std::string_view verb, uint32_t pid) {
  return Error::Refusal(fmt::format("refusing to {} pid {}", verb, pid));
}

// How long a freeze waits for its stop to land: far longer than a scheduled
// process takes, short enough that a stuck one can't hold a tree freeze up.
constexpr std::chrono::milliseconds kStopWait{100};

Error gone(uint32_t pid) { return Error::New(fmt::format("pid {} is gone", pid)); }

// The processes this program froze and has not thawed or killed since, with
// the create time each had then and whether a stop signal was sent (a
// process held only in the frozen group is invisible to its shell's job
// control, and must not be sent a SIGCONT it never needed).
struct frozenEntry {
  int64_t ct = 0;
  bool stopped = false;
};
using FrozenRecord = Guarded<std::map<uint32_t, frozenEntry>>;
FrozenRecord& frozen() {
  static FrozenRecord r;
  return r;
}

// One lock per process ID, held across a whole operation on that process (the
// look at it, its signal, its move into the frozen group, the wait for its
// stop to land), so that two operations on one process never interleave. The
// record above is only ever locked for a look or a change. A freeze that waits
// on a busy machine (a stop that lands late, a slow move into the group) thus
// keeps no other process's freeze waiting: a thief held at the decoy gate
// waits in its open until its own hold is done, and a burst of decisions
// freezing others must not stand in front of it.
class pidLock {
 public:
  // The slot's entry is made before the table's lock is taken and freed
  // after it (see PutOutsideLock): the gate takes this lock too.
  explicit pidLock(uint32_t pid) : pid_(pid) {
    std::map<uint32_t, slot> made;
    made.try_emplace(pid);
    auto node = made.extract(made.begin());
    {
      auto m = slots().lock();
      auto put = m->insert(std::move(node));
      slot_ = &put.position->second;  // a map's entries stay where they are while others come and go
      ++slot_->users;
      node = std::move(put.node);
    }
    slot_->mu.lock();
  }
  ~pidLock() {
    slot_->mu.unlock();
    std::map<uint32_t, slot>::node_type gone;
    auto m = slots().lock();
    if (--slot_->users == 0) gone = m->extract(pid_);
  }
  pidLock(const pidLock&) = delete;
  pidLock& operator=(const pidLock&) = delete;

 private:
  struct slot {
    std::mutex mu;
    int users = 0;
  };
  static Guarded<std::map<uint32_t, slot>>& slots() {
    static Guarded<std::map<uint32_t, slot>> s;
    return s;
  }
  uint32_t pid_;
  slot* slot_ = nullptr;
};

// The record's entry for `pid`, if it names the process that started at `ct`.
bool recorded(uint32_t pid, int64_t ct) {
  auto record = frozen().lock();
  auto it = record->find(pid);
  return it != record->end() && it->second.ct == ct;
}

struct hold {
  uint32_t pid;
  int64_t ct;
  Time at;
};
using HoldTable = Guarded<std::map<std::string, hold>>;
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

// Stops sent without waiting for them (a tree walk's members, a process held
// in an open at the decoy gate) land a moment later: one worker moves each
// into the frozen group once its stop shows, or after a second at most. A
// process resumed meanwhile (no longer in the frozen record) is left alone.
void settleLater(uint32_t pid) {
  struct Settler {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<std::pair<uint32_t, std::chrono::steady_clock::time_point>> q;
    std::jthread worker{[this](std::stop_token st) {
      for (;;) {
        std::pair<uint32_t, std::chrono::steady_clock::time_point> item;
        {
          std::unique_lock l(mu);
          if (!cv.wait(l, st, [&] { return !q.empty(); })) return;
          item = q.front();
          q.pop_front();
        }
        const auto left = item.second - std::chrono::steady_clock::now();
        if (left > std::chrono::steady_clock::duration::zero())
          platform::WaitStopped(item.first, std::chrono::duration_cast<std::chrono::microseconds>(left));
        pidLock one(item.first);
        if (frozen().lock()->contains(item.first)) (void)platform::HoldInFreezer(item.first);
      }
    }};
  };
  static Settler s;
  {
    std::lock_guard g(s.mu);
    if (s.q.size() > 65536) return;  // a freeze storm: their stops still hold them
    s.q.emplace_back(pid, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }
  s.cv.notify_one();
}

// How a freeze ends: when the stop has landed (the plain freeze), or as soon
// as it is sent (a tree walk, which waits for the whole pass at once so that
// a fast-forking tree is not given a stop's delay per member).
enum class Landing { kWait, kSend };

// Freezes the process if it still is the one that started at `want` (0:
// any).
Status suspendAs(uint32_t pid, int64_t want, Landing landing = Landing::kWait) {
  if (untouchable(pid)) return Fail(refusal("freeze", pid));
  pidLock one(pid);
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
        if (!recorded(pid, ct)) return Ok();
        already = true;
        // Whoever may signal the process can continue it; then it is stopped
        // again, but never counted twice. One held only in the frozen group
        // gets its stop now.
        return rec->Stopped() ? Fail(errFrozenAlready) : Ok();
      },
      true, "freeze");
  if (!st) {
    if (!already) return st;
    (void)platform::HoldInFreezer(pid);  // a no-op when it is held there already
    return Fail(errFrozenAlready);
  }
  // The kernel's suspend is done when it returns; a stop signal lands a
  // moment later. Waiting for it keeps "frozen" true when it is answered.
  // The stop alone is undone by any SIGCONT of the same account: the frozen
  // group holds it, once the stop has landed (a process moved there first
  // would wait in the group with its stop still pending, and neither it nor
  // its parent would see it stopped). Where no freezer is mounted the stop
  // still stands.
  // One held in the group already keeps its stop pending until it is let
  // out (a frozen task takes no signal), so nothing waits for it to land.
  if (landing == Landing::kWait) {
    if (!platform::InFreezer(pid)) platform::WaitStopped(pid, kStopWait);
    (void)platform::HoldInFreezer(pid);
  } else if (!(already && platform::InFreezer(pid))) {
    settleLater(pid);
  }
  PutOutsideLock(frozen(), pid, frozenEntry{ct, true});
  if (already) return Fail(errFrozenAlready);
  return Ok();
}

// How a process was held.
enum class HeldBy { kNone, kGroup, kStop };

// Holds the process in the frozen group without a stop signal, if it still
// is the one that started at `want` (0: any): its shell sees nothing, and no
// SIGCONT of its account sets it running. The move is done when this
// returns, so a tree walk needs no wait for it to land. Where no freezer is
// mounted, the stop signal is all there is (sent without waiting when
// `landing` says so). At the gate (`at_open`) nothing waits for the group to
// report it frozen: the process freezes as its open returns.
Result<HeldBy> holdAs(uint32_t pid, int64_t want, Landing landing, bool at_open) {
  if (untouchable(pid)) return Fail(refusal("freeze", pid));
  {
    pidLock one(pid);
    auto rec = kernelRecord(pid);
    if (!rec) return Fail(rec.error());
    auto c = createTimeOf(*rec);
    if (!c) return Fail(c.error());
    if (want != 0 && *c != want) return Fail(gone(pid));
    if (recorded(pid, *c)) {
      (void)platform::HoldInFreezer(pid, false);  // a no-op when it is held there already
      return Fail(errFrozenAlready);
    }
    if (platform::HoldInFreezer(pid, !at_open && landing == Landing::kWait)) {
      // The ID may have been taken by another process between the look and
      // the move: that one goes back at once.
      auto again = kernelRecord(pid);
      auto now = again ? createTimeOf(*again) : Result<int64_t>(Fail(again.error()));
      if (!now || *now != *c) {
        (void)platform::LetOutOfFreezer(pid);
        return Fail(gone(pid));
      }
      PutOutsideLock(frozen(), pid, frozenEntry{*c, false});
      return HeldBy::kGroup;
    }
  }
  if (Status st = suspendAs(pid, want, landing); !st) return Fail(st.error());
  return HeldBy::kStop;
}

// Waits, all in one stop's wait, until the processes show as stopped.
void waitLanded(const std::vector<uint32_t>& pids) {
  const auto end = std::chrono::steady_clock::now() + kStopWait;
  for (uint32_t pid : pids) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
    platform::WaitStopped(pid, std::max(left, std::chrono::microseconds(0)));
  }
}

// One pass over the tree of `root` in `snap`, brought up to date first (read
// whole when empty): `freeze` gets each member not seen yet (then marked as
// seen) that is neither below 2 nor this program, parents before children,
// and answers whether it sent a stop; the pass ends once those stops have
// landed, so that the next look shows only what was born before them.
// Answers how many members were new.
template <class Fn>
Result<size_t> eachNewMember(uint32_t root, Snap& snap, std::set<uint32_t>& seen, Fn&& freeze) {
  if (snap.empty()) {
    auto whole = Snapshot();
    if (!whole) return Fail(whole.error());
    snap = std::move(*whole);
  } else if (Status st = refreshSnapshot(snap); !st) {
    return Fail(st.error());
  }
  const auto self = static_cast<uint32_t>(getpid());
  size_t fresh = 0;
  std::vector<uint32_t> sent;
  for (uint32_t pid : Tree(snap, root)) {
    if (seen.count(pid) || pid < 2 || pid == self) continue;
    seen.insert(pid);
    ++fresh;
    if (freeze(pid)) sent.push_back(pid);
  }
  waitLanded(sent);
  return fresh;
}

// How a tree walk ended.
struct Walk {
  bool whole = false;  // a pass found no new member
  Status err;          // reading the process table failed
};

// Passes over the tree until one finds no member not seen yet, at most
// `passes` of them: a child forked while the pass before was freezing its
// parent shows only in a later look. The first pass reads the whole process
// table; later ones only what started since, so that a pass stays shorter
// than the time a fast-forking tree needs to grow.
// A member moved into the frozen group runs on until it can be stopped, and
// a fork it is in the middle of ends with a child born in the group (frozen,
// but named by no hold, so no let-go would ever free it) after the look that
// found nothing new. So a quiet pass counts only once the group has said
// that every member is frozen, when no fork is under way any more.
template <class Fn>
Walk walkTree(uint32_t root, Snap& snap, std::set<uint32_t>& seen, int passes, Fn&& freeze) {
  bool still = false;
  for (int pass = 0; pass < passes; ++pass) {
    auto fresh = eachNewMember(root, snap, seen, freeze);
    if (!fresh) return {false, Fail(fresh.error())};
    if (*fresh != 0) {
      still = false;
    } else if (still) {
      return {true, Ok()};
    } else {
      // A group that stays busy (a member asleep in the kernel) is not
      // waited for past a stop's wait: the next quiet pass then counts.
      (void)platform::WaitFreezerStill(kStopWait);
      still = true;
    }
  }
  return {};
}

}  // namespace

std::optional<int64_t> frozenCreateTime(uint32_t pid) {
  pidLock one(pid);
  auto record = frozen().lock();
  auto it = record->find(pid);
  if (it == record->end()) return std::nullopt;
  return it->second.ct;
}

void setFrozen(uint32_t pid, int64_t create_time) {
  pidLock one(pid);
  frozen().lock()->insert_or_assign(pid, frozenEntry{create_time, true});
}

Status Suspend(uint32_t pid) {
  if (ownLine(pid)) return Fail(refusal("freeze", pid));
  return suspendAs(pid, 0);
}

namespace {

// A resume counts only once the process is out of the frozen group: another
// program of this installation (the service, when a command resumes) may
// have held it again meanwhile.
Status outOfTheGroup(uint32_t pid) {
  if (platform::InFreezer(pid)) return Fail(fmt::format("unfreeze pid {}: it is held in the frozen group again", pid));
  return Ok();
}

}  // namespace

Status Resume(uint32_t pid, int64_t create_time, const std::vector<std::string>& home) {
  std::optional<bool> stopped;
  {
    pidLock one(pid);  // a freeze of it under way ends first
    auto record = frozen().lock();
    // An entry of another process that had this ID stays.
    if (auto it = record->find(pid); it != record->end() && (create_time == 0 || it->second.ct == create_time)) {
      stopped = it->second.stopped;
      record->erase(it);
    }
  }
  // Without a record (a hold of an earlier run of the service, or of the
  // service when a command resumes), the kernel says whether a stop was
  // sent: while the group holds it, a stop stays pending, so this is read
  // before it is let out.
  if (!stopped) stopped = platform::StopPending(pid);
  // Out of the frozen group first (only when it is still the same process),
  // then SIGCONT: the signal alone would leave it held.
  if (Status st = isStill(pid, create_time); !st) return st;
  if (Status out = platform::LetOutOfFreezer(pid, home); !out)
    return Fail(Error::Wrapping(fmt::format("unfreeze pid {}", pid), out.error()));
  // Held only in the group, it runs again now: a SIGCONT would reach a
  // program its shell may have stopped for the person.
  if (!*stopped) {
    if (Status st = isStill(pid, create_time); !st) return st;
    return outOfTheGroup(pid);
  }
  // The resume call here is SIGCONT itself, so there is no plainer signal to
  // fall back on: its refusal is the failure. A stop pending as it left the
  // group lands after the first SIGCONT; it counts as resumed only once it is
  // seen running.
  if (Status st = signalVerified(pid, SIGCONT, [&] { return isStill(pid, create_time); }, true, "unfreeze"); !st)
    return st;
  if (!platform::ContinueUntilRunning(pid, platform::kContinueWait, [&] { return isStill(pid, create_time); }))
    return Fail(fmt::format("unfreeze pid {}: it is still stopped", pid));
  return outOfTheGroup(pid);
}

namespace {

Status killAs(uint32_t pid, int64_t create_time) {
  if (untouchable(pid)) return Fail(refusal("kill", pid));
  std::function<Status()> verify;
  if (create_time != 0) verify = [&] { return isStill(pid, create_time); };
  if (Status st = signalVerified(pid, SIGKILL, verify, false, ""); !st) return st;
  // A stopped process dies of SIGKILL; one held in the v1 freezer only once
  // it is let out, so the kill is followed by leaving the group.
  (void)platform::LetOutOfFreezer(pid);
  pidLock one(pid);
  frozen().lock()->erase(pid);
  return Ok();
}

}  // namespace

Status Kill(uint32_t pid, int64_t create_time) {
  if (ownLine(pid)) return Fail(refusal("kill", pid));
  return killAs(pid, create_time);
}

TreeFreeze suspendTreeWithin(uint32_t root, int passes) { return suspendTreeLanding(root, passes, true); }

TreeFreeze suspendTreeLanding(uint32_t root, int passes, bool wait_root) {
  TreeFreeze out;
  if (ownLine(root)) {
    out.err = Fail(refusal("freeze", root));
    return out;
  }
  std::set<uint32_t> seen{root};
  if (auto held = holdAs(root, 0, wait_root ? Landing::kWait : Landing::kSend, false); held)
    out.pids.push_back(root);
  else
    out.err = Fail(held.error());
  Snap snap;
  Walk w = walkTree(root, snap, seen, passes, [&](uint32_t pid) {
    auto held = holdAs(pid, 0, Landing::kSend, false);
    if (!held) {
      if (Is(held.error(), errFrozenAlready)) out.already.push_back(pid);
      return false;
    }
    out.pids.push_back(pid);
    return *held == HeldBy::kStop;
  });
  if (!w.err) {
    out.err = w.err;
    return out;
  }
  if (w.whole) return out;
  // Still growing after the last pass: what a last look shows unreached
  // keeps running, and the freeze says so rather than report success.
  (void)eachNewMember(root, snap, seen, [&](uint32_t pid) {
    out.running.push_back(pid);
    return false;
  });
  if (out.err && !out.running.empty())
    out.err = Fail(fmt::format("pid {}'s tree kept starting processes: {} still running", root, out.running.size()));
  return out;
}

TreeFreeze SuspendTree(uint32_t root) { return suspendTreeWithin(root, kFreezePasses); }

TreeFreeze HoldAtOpen(uint32_t root) {
  // The root alone: its open waits for this answer, and every moment spent
  // walking the process table here is a moment longer before its stop lands.
  // What it started is held once the open is answered.
  TreeFreeze out;
  if (ownLine(root)) {
    out.err = Fail(refusal("freeze", root));
    return out;
  }
  if (auto held = holdAs(root, 0, Landing::kSend, true); held)
    out.pids.push_back(root);
  else
    out.err = Fail(held.error());
  return out;
}

bool CountHeldAlready(uint32_t root, TreeFreeze& t) {
  if (t.err || !Is(t.err.error(), errFrozenAlready)) return false;
  if (std::ranges::find(t.pids, root) == t.pids.end()) t.pids.insert(t.pids.begin(), root);
  if (std::ranges::find(t.already, root) == t.already.end()) t.already.insert(t.already.begin(), root);
  t.err = Ok();
  return true;
}

std::vector<uint32_t> SuspendTreeExcept(uint32_t root, const std::set<uint32_t>& leave,
                                        const std::function<bool(uint32_t)>& filter, std::vector<uint32_t>* already) {
  std::vector<uint32_t> out;
  if (ownLine(root)) return out;
  std::set<uint32_t> seen = leave;
  Snap snap;
  (void)walkTree(root, snap, seen, kFreezePasses, [&](uint32_t pid) {
    if (filter && !filter(pid)) return false;
    auto held = holdAs(pid, 0, Landing::kSend, false);
    if (!held) {
      if (already && Is(held.error(), errFrozenAlready)) already->push_back(pid);
      return false;
    }
    out.push_back(pid);
    return *held == HeldBy::kStop;
  });
  return out;
}

GroupHold HoldGroup(uint32_t root, const std::set<uint32_t>& leave, const std::function<bool(uint32_t)>& filter,
                    size_t most) {
  GroupHold out;
  if (ownLine(root)) return out;
  const pid_t group = getpgid(static_cast<pid_t>(root));
  if (group <= 1) return out;
  // A process group is inherited across a change of account: what the root
  // started through sudo or su, or another account's program that shares a
  // terminal's job, stays in it without being the root's to hold.
  auto owner = kernelRecord(root);
  if (!owner) return out;
  std::set<uint32_t> skip = leave;
  skip.insert(root);
  for (uint32_t p = ParentPID(root), n = 0; p > 1 && n < 64; p = ParentPID(p), ++n) skip.insert(p);
  auto pids = platform::ProcessIDs();
  if (!pids) return out;
  for (uint32_t pid : *pids) {
    if (skip.contains(pid) || getpgid(static_cast<pid_t>(pid)) != group) continue;
    auto rec = kernelRecord(pid);
    if (!rec) continue;
    if (rec->euid != owner->euid) {
      ++out.otherAccount;
    } else if (filter && !filter(pid)) {
      ++out.refused;
    } else if (out.pids.size() >= most) {
      ++out.overBound;
    } else if (auto held = holdAs(pid, rec->create_time, Landing::kSend, false); held) {
      out.pids.push_back(pid);
    } else if (Is(held.error(), errFrozenAlready)) {
      out.already.push_back(pid);
    }
  }
  return out;
}

std::vector<uint32_t> HoldGroupExcept(uint32_t root, const std::set<uint32_t>& leave,
                                      const std::function<bool(uint32_t)>& filter) {
  return HoldGroup(root, leave, filter).pids;
}

Status KillTree(uint32_t root, int64_t create_time) {
  if (ownLine(root)) return Fail(refusal("kill", root));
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
      root_err = killAs(pid, create_time);
      continue;
    }
    auto e = snap->find(pid);
    (void)killAs(pid, e == snap->end() ? 0 : e->second.CreateTime);
  }
  return root_err;
}

std::string HoldKey(uint32_t pid, int64_t create_time) {
  return fmt::format("{}-{:x}", pid, static_cast<uint64_t>(create_time));
}

Status Hold(uint32_t pid, int64_t create_time) {
  if (!Alive(pid, create_time)) return Fail(gone(pid));
  if (ownLine(pid)) return Fail(refusal("freeze", pid));
  // Freezing through Suspend ties the hold to this very process: a record
  // left by an earlier process with the same ID doesn't count.
  if (Status st = suspendAs(pid, create_time); !st && !Is(st.error(), errFrozenAlready)) return st;
  holds().lock()->insert_or_assign(HoldKey(pid, create_time), hold{pid, create_time, Now()});
  return Ok();
}

size_t Held() { return holds().lock()->size(); }

void DropHolds(const Time& before, const std::function<bool(const std::string& key)>& keep) {
  std::erase_if(*holds().lock(), [&](const auto& kv) { return kv.second.at.Before(before) && !(keep && keep(kv.first)); });
}

Status ShutdownSockets(uint32_t pid) {
  if (untouchable(pid)) return Fail(refusal("touch", pid));
  return platform::ShutdownSockets(pid);
}

Result<int64_t> ReadMemory(uint32_t pid, int64_t limit, const machmem::Deliver& fn) {
  return machmem::Read(pid, limit, fn);
}

}  // namespace qvl::procinfo
