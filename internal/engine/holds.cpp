// The record of who holds each process the engine froze. No lock is held
// across a freeze or a resume: bookings are ordered instead, so that a
// booking knows what was booked after its freeze began, and a let-go what
// was booked while it resumed.
#include <algorithm>
#include <limits>
#include <set>

#include "base/hooks.h"
#include "engine/internal.h"

namespace qvl::engine::detail {

namespace {

bool mayTake(const holder& owner, unsigned take) {
  return (owner.kind == holdKind::decision && (take & kFromDecisions)) ||
         (owner.kind == holdKind::gate && (take & kFromGates));
}

}  // namespace

int64_t Core::startOf(uint32_t pid, bool* unknown) {
  if (unknown) *unknown = false;
  // A read that fails for want of a descriptor or memory is tried once more
  // before it counts.
  for (int i = 0; i < 2; ++i)
    if (const int64_t t = Ops.CreateTime(pid); t != 0) return t;
  if (unknown) *unknown = !Ops.Gone(pid);
  return 0;
}

void Core::bookHeld(const holder& who, const std::vector<config::FrozenProcess>& fresh,
                    const std::vector<config::FrozenProcess>& shared, unsigned take, uint64_t since) {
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
  const uint64_t seq = bookings.fetch_add(1) + 1;
  for (auto it = mine.begin(); it != mine.end();) {
    const auto next = std::next(it);
    it->second.seq = seq;
    if (auto have = h->find(it->first); have != h->end()) {
      // Booked while this freeze went on: that hold was made on a process
      // this one had frozen, and stays its own.
      if (have->second.seq <= since || have->second.who == who || mayTake(have->second.who, take))
        have->second = it->second;
    } else {
      h->insert(mine.extract(it));
    }
    it = next;
  }
  for (auto it = maybe.begin(); it != maybe.end();) {
    const auto next = std::next(it);
    it->second.seq = seq;
    if (auto have = h->find(it->first); have != h->end()) {
      if (have->second.who == who || mayTake(have->second.who, take)) have->second = it->second;
    } else {
      h->insert(maybe.extract(it));
    }
    it = next;
  }
}

std::vector<config::FrozenProcess> Core::takeHolds(const holder& who, const std::vector<config::FrozenProcess>& records,
                                                   unsigned take) {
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
      if (mayTake(it->second.who, take)) {
        it->second.who = who;
        it->second.at = qvl::Now();
        it->second.seq = bookings.fetch_add(1) + 1;
      }
      held[i] = true;
    }
  }
  // No entry: its owner let it go between its hold and now (or it was held
  // before this service ran). Held again, if it is still that process.
  for (size_t i : missing) {
    const config::FrozenProcess& r = records[i];
    if (Ops.CreateTime(r.PID) != r.CreateTime) continue;
    const uint64_t since = bookingMark();
    const TreeFreeze tf = Ops.HoldAtOpen(r.PID);
    if (std::ranges::find(tf.PIDs, r.PID) == tf.PIDs.end()) continue;
    bookHeld(who, {}, {r}, take, since);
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
  const uint64_t since = bookingMark();
  dropAnswered(records);
  bookHeld(d.owner, {}, records, kFromNone, since);
}

void Core::moveHolds(const holder& from, const holder& to) {
  if (from == to) return;
  const uint64_t since = bookingMark();
  const Time now = qvl::Now();
  std::vector<procKey> moved;
  {
    auto h = holds.lock();
    const uint64_t seq = bookings.fetch_add(1) + 1;
    for (auto& [key, e] : *h)
      if (e.who == from) {
        e = holdEntry{to, now, seq, e.leaving};
        if (to == kAlertHold) moved.push_back(key);
      }
  }
  // Kept frozen by its alert: its reads, and those that waited for its
  // verdict, are refused; its verdict pends no more.
  if (moved.empty()) return;
  forgetHeldFor(moved, since, true, true);
  settleReads(moved, false);
}

std::vector<uint32_t> Core::release(const holder& who, const std::vector<uint32_t>& pids, const std::string& judged) {
  if (pids.empty()) return {};
  const uint64_t since = bookingMark();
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
  // Only the very process of the entry: its ID may name a later one now. A
  // start time that can't be read is no end: the entry goes back, to be let
  // go by the prune once it can tell.
  std::vector<uint32_t> out;
  for (auto it = mine.begin(); it != mine.end();) {
    const auto next = std::next(it);
    bool unknown = false;
    if (startOf(it->first.first, &unknown) == it->first.second) {
      out.push_back(it->first.first);
    } else if (unknown) {
      it->second.leaving = true;
      auto node = mine.extract(it);
      auto h = holds.lock();
      (void)h->insert(std::move(node));  // booked again meanwhile: that entry stands
    }
    it = next;
  }
  if (out.empty()) return out;
  Ops.Resume(out);
  // Held again while it was let go (the gate held it at an open; its hold
  // saw it frozen still): it is held again now, as that hold is booked.
  std::vector<uint32_t> again;
  {
    auto h = holds.lock();
    for (uint32_t pid : out)
      for (auto it = h->lower_bound(procKey{pid, std::numeric_limits<int64_t>::min()});
           it != h->end() && it->first.first == pid; ++it)
        if (it->second.seq > since && !it->second.leaving) {
          again.push_back(pid);
          break;
        }
  }
  for (uint32_t pid : again) (void)Ops.HoldAtOpen(pid);
  std::erase_if(out, [&](uint32_t pid) { return std::ranges::find(again, pid) != again.end(); });
  // It runs again: its verdict answers the reads it made of the decoy that
  // verdict judged; its other reads, and those that waited for its verdict,
  // are judged afresh.
  std::vector<procKey> running;
  for (const auto& [key, e] : mine)
    if (std::ranges::find(out, key.first) != out.end()) running.push_back(key);
  forgetHeldFor(running, since, true);
  settleReads(running, true, false, judged);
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
  holdMap gone;  // freed outside the lock
  {
    auto h = holds.lock();
    for (auto it = h->begin(); it != h->end();) {
      const auto next = std::next(it);
      if (it->second.who == kAlertHold && !recorded.contains(it->first) && it->second.at.Before(before))
        gone.insert(h->extract(it));
      it = next;
    }
    h->merge(made);  // what the engine holds already keeps its owner
  }
  // The person answered their alerts: they run for good.
  std::vector<procKey> answered;
  for (const auto& [key, e] : gone) answered.push_back(key);
  bookAnswered(answered);
}

void Core::maybePruneHolds() {
  const int64_t now_s = qvl::Now().UnixMicros() / 1000000;
  if (int64_t last = prunedAt.load();
      (now_s - last >= kPruneEvery.count() || holds.lock()->size() > kMaxHoldEntries) &&
      prunedAt.compare_exchange_strong(last, now_s))
    pruneHolds();
}

void Core::pruneHolds() {
  size_t n = holds.lock()->size();
  std::vector<std::pair<procKey, holdEntry>> entries;
  entries.reserve(n);
  {
    auto h = holds.lock();
    for (const auto& [key, e] : *h) {
      if (entries.size() == entries.capacity()) break;
      entries.emplace_back(key, e);
    }
  }
  std::shared_ptr<const config::State> st;
  if (std::ranges::any_of(entries, [](const auto& x) { return x.second.who == kAlertHold; }))
    if (auto loaded = Ops.LoadState(); loaded) st = *loaded;
  std::vector<procKey> ended, answered;
  std::vector<std::pair<procKey, uint64_t>> letGo;  // entries whose let-go waited, and their booking
  for (const auto& [key, e] : entries) {
    bool unknown = false;
    const int64_t t = startOf(key.first, &unknown);
    if (unknown) continue;  // tried again at the next prune
    if (t != key.second) {
      ended.push_back(key);
    } else if (e.leaving) {
      letGo.emplace_back(key, e.seq);
    } else if (e.who == kAlertHold && st && !among(st->Frozen, key.first, key.second)) {
      answered.push_back(key);  // the person answered its alert
    }
  }
  settleReads(ended, false);
  std::vector<uint32_t> resume;
  {
    holdMap gone;  // freed outside the lock
    auto h = holds.lock();
    for (const auto* keys : {&ended, &answered})
      for (const procKey& k : *keys)
        if (auto it = h->find(k); it != h->end()) gone.insert(h->extract(it));
    for (const auto& [k, seq] : letGo)
      if (auto it = h->find(k); it != h->end() && it->second.leaving && it->second.seq == seq) {
        gone.insert(h->extract(it));
        resume.push_back(k.first);
      }
  }
  bookAnswered(answered);
  if (resume.empty()) return;
  Ops.Resume(resume);
  std::vector<procKey> running;
  for (const auto& [k, seq] : letGo)
    if (std::ranges::find(resume, k.first) != resume.end()) running.push_back(k);
  settleReads(running, true);
}

std::optional<config::FrozenProcess> Core::recordOf(uint32_t pid, const std::string& image) {
  const int64_t created = startOf(pid);
  if (created == 0) return std::nullopt;
  return config::FrozenProcess{.PID = pid, .CreateTime = created, .Image = image, .Since = qvl::Now()};
}

TreeFreeze Core::holdTree(const holder& who, uint32_t root, const std::string& image,
                          std::map<uint32_t, int64_t>& times) {
  const uint64_t since = bookingMark();
  TreeFreeze tf = Ops.SuspendTree(root);
  std::vector<config::FrozenProcess> fresh, shared;
  for (uint32_t p : tf.PIDs) {
    auto rec = recordOf(p, image);
    times.emplace(p, rec ? rec->CreateTime : 0);
    if (rec) (std::ranges::find(tf.Already, p) == tf.Already.end() ? fresh : shared).push_back(std::move(*rec));
  }
  dropAnswered(shared);
  bookHeld(who, fresh, shared, kFromNone, since);
  return tf;
}

std::vector<uint32_t> Core::holdMore(Decision& d, uint32_t root, const std::string& image) {
  const uint64_t since = bookingMark();
  const TreeFreeze tf = Ops.SuspendMoreTold(root, d.frozen);
  std::vector<uint32_t> more = tf.PIDs;
  std::vector<config::FrozenProcess> recs, shared;
  for (uint32_t p : more)
    if (auto rec = recordOf(p, image)) {
      d.frozenTimes.emplace(p, rec->CreateTime);
      recs.push_back(std::move(*rec));
    }
  bookHeld(d.owner, recs, {}, kFromNone, since);
  // What another decision holds already (a parent whose own rename is being
  // decided) is this decision's from here on: that decision's mild verdict
  // would let it run while this one holds its tree.
  for (uint32_t p : tf.Already)
    if (std::ranges::find(d.frozen, p) == d.frozen.end())
      if (auto rec = recordOf(p, image)) shared.push_back(std::move(*rec));
  for (const config::FrozenProcess& r : takeHolds(d.owner, shared, kFromDecisions)) {
    d.frozenTimes.emplace(r.PID, r.CreateTime);
    more.push_back(r.PID);
  }
  d.frozen.insert(d.frozen.end(), more.begin(), more.end());
  return more;
}

}  // namespace qvl::engine::detail
