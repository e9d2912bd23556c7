// The record of who holds each process the engine froze, and the locks that
// make a look at it and the freeze or resume that follows one step.
#include <algorithm>
#include <bitset>
#include <limits>
#include <set>

#include "base/hooks.h"
#include "engine/internal.h"

namespace qvl::engine::detail {

namespace {

using stripes_t = std::bitset<kHoldStripes>;

size_t stripeOf(uint32_t pid) { return pid % kHoldStripes; }

bool mayTake(const holder& owner, unsigned take) {
  return (owner.kind == holdKind::decision && (take & kFromDecisions)) ||
         (owner.kind == holdKind::gate && (take & kFromGates));
}

}  // namespace

Core::stripeGuard::stripeGuard(Core& core, std::span<const uint32_t> pids) : core_(core) {
  stripes_t want;
  for (uint32_t pid : pids) want.set(stripeOf(pid));
  // In ascending order, so that two guards over several processes never
  // wait for each other.
  for (size_t i = 0; i < kHoldStripes; ++i) {
    if (!want.test(i)) continue;
    if (core_.stripes[i].try_lock_for(kClaimWait)) {
      locked_.set(i);
      continue;
    }
    const auto it = std::ranges::find_if(pids, [&](uint32_t pid) { return stripeOf(pid) == i; });
    core_.claimTimedOut(it == pids.end() ? 0 : *it);
  }
}

Core::stripeGuard::~stripeGuard() {
  for (size_t i = kHoldStripes; i-- > 0;)
    if (locked_.test(i)) core_.stripes[i].unlock();
}

void Core::claimTimedOut(uint32_t pid) {
  const int64_t now_s = qvl::Now().UnixMicros() / 1000000;
  int64_t said = claimSaidAt.load();
  if (now_s - said < 60 || !claimSaidAt.compare_exchange_strong(said, now_s)) return;
  logf("holds: waited {} ms for pid {}'s freeze, booking or resume to end; going on without it",
       kClaimWait.count(), pid);
}

void Core::bookHeld(const holder& who, const std::vector<config::FrozenProcess>& fresh,
                    const std::vector<config::FrozenProcess>& shared, unsigned take) {
  const Time now = qvl::Now();
  // Built before the lock and freed after it: the decoy gate books here
  // while its opener waits.
  holdMap mine, maybe;
  for (const config::FrozenProcess& r : fresh)
    if (r.CreateTime != 0) mine.insert_or_assign(procKey{r.PID, r.CreateTime}, holdEntry{who, now});
  for (const config::FrozenProcess& r : shared)
    if (r.CreateTime != 0 && !mine.contains(procKey{r.PID, r.CreateTime}))
      maybe.try_emplace(procKey{r.PID, r.CreateTime}, holdEntry{who, now});
  auto h = holds.lock();
  for (auto it = mine.begin(); it != mine.end();) {
    const auto next = std::next(it);
    if (auto have = h->find(it->first); have != h->end()) {
      have->second = it->second;
    } else {
      h->insert(mine.extract(it));
    }
    it = next;
  }
  for (auto it = maybe.begin(); it != maybe.end();) {
    const auto next = std::next(it);
    if (auto have = h->find(it->first); have != h->end()) {
      if (mayTake(have->second.who, take)) have->second = it->second;
    } else {
      h->insert(maybe.extract(it));
    }
    it = next;
  }
}

std::vector<config::FrozenProcess> Core::takeHolds(const holder& who, const std::vector<config::FrozenProcess>& records,
                                                   unsigned take) {
  std::vector<uint32_t> pids;
  for (const config::FrozenProcess& r : records) pids.push_back(r.PID);
  stripeGuard guard(*this, pids);
  dropAnswered(records);
  std::vector<size_t> missing;
  missing.reserve(records.size());
  std::vector<bool> held(records.size(), false);
  {
    auto h = holds.lock();
    for (size_t i = 0; i < records.size(); ++i) {
      const config::FrozenProcess& r = records[i];
      if (r.CreateTime == 0) continue;
      auto it = h->find(procKey{r.PID, r.CreateTime});
      if (it == h->end()) {
        missing.push_back(i);
        continue;
      }
      if (mayTake(it->second.who, take)) it->second.who = who;
      held[i] = true;
    }
  }
  // No entry: its owner let it go between its hold and now (or it was held
  // before this service ran). Held again, if it is still that process.
  for (size_t i : missing) {
    const config::FrozenProcess& r = records[i];
    if (Ops.CreateTime(r.PID) != r.CreateTime) continue;
    const TreeFreeze tf = Ops.HoldAtOpen(r.PID);
    if (std::ranges::find(tf.PIDs, r.PID) == tf.PIDs.end()) continue;
    bookHeld(who, {}, {r}, take);
    held[i] = true;
  }
  std::vector<config::FrozenProcess> out;
  for (size_t i = 0; i < records.size(); ++i)
    if (held[i]) out.push_back(records[i]);
  return out;
}

void Core::dropAnswered(const std::vector<config::FrozenProcess>& records) {
  auto alerts = [&](const holdMap& h) {
    return std::ranges::any_of(records, [&](const config::FrozenProcess& r) {
      const auto it = h.find(procKey{r.PID, r.CreateTime});
      return it != h.end() && it->second.who == kAlertHold;
    });
  };
  if (!alerts(*holds.lock())) return;
  const auto st = Ops.LoadState();
  if (!st) return;  // no telling: the alerts keep them
  holdMap gone;
  auto h = holds.lock();
  for (const config::FrozenProcess& r : records) {
    const auto it = h->find(procKey{r.PID, r.CreateTime});
    if (it != h->end() && it->second.who == kAlertHold && !among((*st)->Frozen, r.PID, r.CreateTime))
      gone.insert(h->extract(it));
  }
}

void Core::takeOverGate(Decision& d, const std::shared_ptr<gateRecord>& r,
                        const std::vector<config::FrozenProcess>& records) {
  moveHolds(r->owner, d.owner);
  // What the gate met held already for an alert that the person has answered
  // since is held afresh, for nobody: this decision's.
  std::vector<uint32_t> pids;
  for (const config::FrozenProcess& x : records) pids.push_back(x.PID);
  stripeGuard guard(*this, pids);
  dropAnswered(records);
  bookHeld(d.owner, {}, records, kFromNone);
}

void Core::moveHolds(const holder& from, const holder& to) {
  if (from == to) return;
  auto h = holds.lock();
  for (auto& [key, e] : *h)
    if (e.who == from) e.who = to;
}

std::vector<uint32_t> Core::release(const holder& who, const std::vector<uint32_t>& pids) {
  if (pids.empty()) return {};
  stripeGuard guard(*this, pids);
  holdMap mine;
  {
    auto h = holds.lock();
    for (uint32_t pid : pids)
      for (auto it = h->lower_bound(procKey{pid, std::numeric_limits<int64_t>::min()});
           it != h->end() && it->first.first == pid;) {
        const auto next = std::next(it);
        if (it->second.who == who) mine.insert(h->extract(it));
        it = next;
      }
  }
  // Only the very process of the entry: its ID may name a later one now.
  std::vector<uint32_t> out;
  for (const auto& [key, e] : mine)
    if (Ops.CreateTime(key.first) == key.second) out.push_back(key.first);
  if (!out.empty()) Ops.Resume(out);
  return out;
}

bool Core::owns(const holder& who, uint32_t pid, int64_t created) {
  auto h = holds.lock();
  auto it = h->find(procKey{pid, created});
  return it != h->end() && it->second.who == who;
}

void Core::syncAlertHolds(const config::State& st, const qvl::Time& before) {
  std::set<procKey> recorded;
  holdMap made;
  const Time now = qvl::Now();
  for (const config::FrozenProcess& f : st.Frozen) {
    if (f.CreateTime == 0) continue;
    recorded.insert(procKey{f.PID, f.CreateTime});
    made.try_emplace(procKey{f.PID, f.CreateTime}, holdEntry{kAlertHold, now});
  }
  holdMap gone;
  auto h = holds.lock();
  for (auto it = h->begin(); it != h->end();) {
    const auto next = std::next(it);
    if (it->second.who == kAlertHold && !recorded.contains(it->first) && it->second.at.Before(before))
      gone.insert(h->extract(it));
    it = next;
  }
  h->merge(made);  // what the engine holds already keeps its owner
}

void Core::pruneHolds() {
  size_t n = holds.lock()->size();
  std::vector<procKey> keys;
  keys.reserve(n);
  {
    auto h = holds.lock();
    for (const auto& [key, e] : *h) {
      if (keys.size() == keys.capacity()) break;
      keys.push_back(key);
    }
  }
  std::vector<procKey> ended;
  for (const procKey& k : keys)
    if (Ops.CreateTime(k.first) != k.second) ended.push_back(k);
  if (ended.empty()) return;
  holdMap gone;
  auto h = holds.lock();
  for (const procKey& k : ended)
    if (auto it = h->find(k); it != h->end()) gone.insert(h->extract(it));
}

std::optional<config::FrozenProcess> Core::recordOf(uint32_t pid, const std::string& image) {
  const int64_t created = Ops.CreateTime(pid);
  if (created == 0) return std::nullopt;
  return config::FrozenProcess{.PID = pid, .CreateTime = created, .Image = image, .Since = qvl::Now()};
}

TreeFreeze Core::holdTree(const holder& who, uint32_t root, const std::string& image,
                          std::map<uint32_t, int64_t>& times) {
  stripeGuard one(*this, std::span(&root, 1));
  TreeFreeze tf = Ops.SuspendTree(root);
  std::vector<config::FrozenProcess> fresh, shared;
  for (uint32_t p : tf.PIDs) {
    auto rec = recordOf(p, image);
    times.emplace(p, rec ? rec->CreateTime : 0);
    if (rec) (std::ranges::find(tf.Already, p) == tf.Already.end() ? fresh : shared).push_back(std::move(*rec));
  }
  dropAnswered(shared);
  bookHeld(who, fresh, shared, kFromNone);
  return tf;
}

std::vector<uint32_t> Core::holdMore(Decision& d, uint32_t root, const std::string& image) {
  std::vector<uint32_t> more = Ops.SuspendMore(root, d.frozen);
  if (more.empty()) return more;
  std::vector<config::FrozenProcess> recs;
  for (uint32_t p : more)
    if (auto rec = recordOf(p, image)) {
      d.frozenTimes.emplace(p, rec->CreateTime);
      recs.push_back(std::move(*rec));
    }
  {
    stripeGuard guard(*this, more);
    bookHeld(d.owner, recs, {}, kFromNone);
  }
  d.frozen.insert(d.frozen.end(), more.begin(), more.end());
  return more;
}

}  // namespace qvl::engine::detail
