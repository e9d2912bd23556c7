/*
 * Remembers which processes opened files of the listed stores and when each store was being
 * watched, then answers questions about a set of processes and a time window. An open goes from
 * Note through Match to NoteStore, which merges repeated opens into one entry. SetStores has to
 * list a store before Watching, NotWatching or Absent have any effect on it. Query joins entries,
 * watch spans and lapses into one result, including what was forgotten. One mutex guards all of
 * this, and methods ending in Locked expect it to be held.
 */
#include "recorder/recorder.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/hooks.h"

namespace qvl::recorder {

using namespace std::chrono_literals;

namespace {

constexpr auto kDay = 24h;
// Opens without a start time this far apart are told apart as two runs.
constexpr auto kRunGap = 600s;
// Slack for event times against process start times.
constexpr auto kSlack = 50ms;
// Two start times closer than this name the same process.
constexpr auto kSameStart = 1s;

// Both ends count as inside.
bool within(Time t, Time from, Time to) { return !t.Before(from) && !t.After(to); }

// Exactly one second apart already counts as two processes.
bool sameStart(Time a, Time b) {
  auto d = a.Sub(b);
  return d < kSameStart && d > -kSameStart;
}

// Older than a day before now (exactly a day old is too old as well).
bool dayOld(Time t, Time now) { return now.Sub(t) >= kDay; }

}  // namespace

std::unique_ptr<Recorder> New() { return std::make_unique<Recorder>(); }

// Start is cut to whole seconds, so opens by one process share a key. A different parent PID makes
// a separate entry.
std::string entryKey(std::string_view store, const Open& open) {
  return fmt::format("{}|{}|{}|{}|{}", store, open.Path, open.PID, static_cast<uint32_t>(open.Start.UnixSec()),
                     open.PPID);
}

// Ends the running span but keeps it for later queries. If none is running, only the reason
// changes.
void Recorder::cover::close(Time t, std::string_view reason) {
  if (watching()) spans.back().to = t;
  why = reason;
}

// A repeated call leaves the running span and its start alone. A zero end marks a span as still
// running.
void Recorder::cover::open(Time t) {
  if (watching()) return;
  spans.push_back(span{t, Time()});
  why.clear();
}

// Gives null for a store that was never listed; callers then do nothing.
Recorder::cover* Recorder::coverLocked(std::string_view id) {
  auto it = covers_.find(std::string(id));
  return it == covers_.end() ? nullptr : &it->second;
}

void Recorder::SetStores(std::vector<baits::Store> stores, BaitTest isBait) {
  auto next = std::make_shared<listing>();
  next->stores = std::move(stores);
  next->isBait = std::move(isBait);
  std::lock_guard lock(mu_);
  const Time t = Now();
  // Updates the store's details but keeps its spans. Delisted stores stay in covers_ too, so Query
  // can still name them for older opens.
  for (const auto& s : next->stores) covers_[s.ID].store = s;
  for (auto& [id, c] : covers_) {
    bool listed = std::any_of(next->stores.begin(), next->stores.end(), [&](const auto& s) { return s.ID == id; });
    if (!listed) c.close(t, kDelisted);
  }
  // The listing is replaced whole, never edited, so a Match still using the old one is not
  // disturbed.
  list_ = std::move(next);
}

std::vector<baits::Store> Recorder::Stores() const {
  std::lock_guard lock(mu_);
  return list_->stores;
}

void Recorder::Watching(std::string_view id, int64_t files, Time t) {
  std::lock_guard lock(mu_);
  if (cover* c = coverLocked(id)) {
    // The file count is refreshed even when the store is already being watched.
    c->files = files;
    c->open(t);
  }
}

void Recorder::NotWatching(std::string_view id, Time t, std::string_view why) {
  std::lock_guard lock(mu_);
  if (cover* c = coverLocked(id)) c->close(t, why);
}

void Recorder::Absent(std::string_view id, Time t) {
  std::lock_guard lock(mu_);
  if (cover* c = coverLocked(id)) {
    c->close(t, kAbsent);
    c->files = 0;
  }
}

// forgot_ ends up as the latest time among dropped entries; Query uses it to say that its answer
// may be incomplete.
void Recorder::dropLocked(const entry& e) {
  if (e.last.After(forgot_)) forgot_ = e.last;
}

void Recorder::Prune() {
  std::lock_guard lock(mu_);
  const Time t = Now();
  std::erase_if(byKey_, [&](const auto& kv) {
    if (t.Sub(kv.second.last) <= kDay) return false;
    dropLocked(kv.second);
    return true;
  });
  for (auto& [id, c] : covers_) {
    // A running span stays however old it is; an ended one goes a day after its end.
    std::erase_if(c.spans, [&](const span& s) { return !s.to.IsZero() && dayOld(s.to, t); });
  }
}

void Recorder::Lost(Time from, Time to, std::string_view why) {
  std::lock_guard lock(mu_);
  if (!lapses_.empty()) {
    Lapse& last = lapses_.back();
    // Joins a lapse to the last one if the reason is the same and it starts at most a second after
    // that one's end: 10:00:00-10:00:05 and 10:00:06-10:00:09 become 10:00:00-10:00:09.
    if (last.Why == why && !from.After(last.To.Add(1s))) {
      if (to.After(last.To)) last.To = to;
      return;
    }
  }
  lapses_.push_back(Lapse{from, to, std::string(why)});
  // Drops from the front, so the lapses recorded last remain.
  if (lapses_.size() > kMaxLapses) lapses_.erase(lapses_.begin(), lapses_.end() - kMaxLapses);
}

void Recorder::Note(const Open& open) {
  if (const auto store = Match(open.Path)) NoteStore(store->ID, open);
}

// Holds the lock just long enough to share the listing, so the bait test and the path matching
// don't block other calls. The first matching store in list order wins.
std::optional<baits::Store> Recorder::Match(std::string_view path) const {
  std::shared_ptr<const listing> list;
  {
    std::lock_guard lock(mu_);
    list = list_;
  }
  // Decoys planted inside a real store's folder never count as opens of it.
  if (list->isBait && list->isBait(path)) return std::nullopt;
  for (const auto& s : list->stores) {
    if (s.Matches(path)) return s;
  }
  return std::nullopt;
}

void Recorder::NoteStore(std::string_view id, const Open& open) {
  const Time at = open.At.IsZero() ? Now() : open.At;
  std::string key = entryKey(id, open);
  std::lock_guard lock(mu_);
  auto it = byKey_.find(key);
  if (it != byKey_.end() && open.Start.IsZero() && at.Sub(it->second.last) > kRunGap) {
    // Opens without a start time by one PID long apart are most likely two
    // programs that had the same number: file the old run aside.
    entry old = std::move(it->second);
    byKey_.erase(it);
    std::string aside = key + "#" + old.first.RFC3339();
    while (byKey_.contains(aside)) aside += "#";
    // The stored key must follow the map key, because trimLocked erases by it.
    old.key = aside;
    byKey_.emplace(std::move(aside), std::move(old));
    // Makes the code below start a new entry under the original key.
    it = byKey_.end();
  }
  if (it != byKey_.end()) {
    entry& e = it->second;
    ++e.count;
    // Opens may arrive out of order, so either end of the range can move.
    if (at.Before(e.first)) e.first = at;
    if (at.After(e.last)) e.last = at;
    if (e.open.Image.empty()) e.open.Image = open.Image;
    return;
  }
  entry e{open, at, at, 1, std::string(id), key};
  e.open.At = at;
  byKey_.emplace(std::move(key), std::move(e));
  if (byKey_.size() > kMaxEntries) trimLocked(Now());
}

// Drops the oldest entries down to kKeepEntries, then goes on through any that are a day old. With
// 10 entries and 7 to keep, the first 3 go regardless of age.
void Recorder::trimLocked(Time now) {
  std::vector<const entry*> all;
  all.reserve(byKey_.size());
  for (const auto& [k, e] : byKey_) all.push_back(&e);
  std::sort(all.begin(), all.end(), [](const entry* a, const entry* b) { return a->last.Before(b->last); });
  const size_t newest = all.size() > kKeepEntries ? all.size() - kKeepEntries : 0;
  std::vector<std::string> drop;
  for (size_t i = 0; i < all.size(); ++i) {
    // Sorted by last open, so once one entry is young enough the rest are too.
    if (i >= newest && !dayOld(all[i]->last, now)) break;
    dropLocked(*all[i]);
    // Copied, because erase would otherwise be handed a key living inside the entry it destroys.
    drop.push_back(all[i]->key);
  }
  for (const auto& k : drop) byKey_.erase(k);
}

namespace {

// How one entry relates to the queried processes.
struct verdict {
  enum { kUnrelated, kRead, kDoubt } kind = kUnrelated;
  const Member* member = nullptr;  // the deciding member of a read
  std::string text;                // Via of a read, Why of a doubt
};

// Looks for the opener among the members first and for its parent only after that. A member with
// the right number but a different start time is passed over, since the PID was used again.
verdict attribute(uint32_t pid, uint32_t ppid, Time start, Time first, Time last, const std::vector<Member>& members) {
  if (pid == 0) return {verdict::kDoubt, nullptr, "the system couldn't say which program opened it"};
  for (const auto& m : members) {
    if (m.PID != pid) continue;
    if (!m.Start.IsZero() && !start.IsZero()) {
      if (sameStart(start, m.Start)) return {verdict::kRead, &m, ""};
      continue;
    }
    if (!m.Start.IsZero()) {                            // the entry has no start time
      // For a member started at 12:00:00.000, a last open at 11:59:59.900 belongs to an earlier
      // program, one at 12:00:00.020 is in doubt, and one from 12:00:00.050 on is a read.
      if (last.Before(m.Start.Add(-kSlack))) continue;  // an earlier program with that number
      if (last.Before(m.Start.Add(kSlack)))
        return {verdict::kDoubt, &m,
                fmt::format("opened within a moment of process {} starting, too close to tell it from the program "
                            "that had that number before",
                            pid)};
      return {verdict::kRead, &m, ""};
    }
    return {verdict::kDoubt, &m,
            fmt::format("process {} had exited by the time QVL looked, so it can't be sure no other program had "
                        "that number then",
                        pid)};
  }
  if (ppid != 0) {
    for (const auto& m : members) {
      if (m.PID != ppid) continue;
      if (!m.Start.IsZero()) {
        // An open before this point can't be pinned on the member, as the parent's number may have
        // been an earlier program's.
        if (!first.Before(m.Start.Add(kSlack))) return {verdict::kRead, &m, fmt::format("started by pid {}", m.PID)};
        continue;
      }
      return {verdict::kDoubt, &m,
              fmt::format("opened by a program process {} started, which had exited by the time QVL looked", ppid)};
    }
  }
  return {};
}

std::string clock(Time t) {
  Civil c = t.Local().Fields();
  return fmt::format("{:02d}:{:02d}:{:02d}", c.hour, c.minute, c.second);
}

}  // namespace

Result Recorder::Query(const recorder::Query& q) const {
  Result r;
  std::lock_guard lock(mu_);
  // Widened a little, since event times and process start times don't agree exactly.
  const Time from = q.From.Add(-kSlack);
  for (const auto& [key, e] : byKey_) {
    // An entry counts if its first or its last open falls in the window.
    if (!within(e.first, from, q.To) && !within(e.last, from, q.To)) continue;
    std::string name = e.store, kind;
    if (auto c = covers_.find(e.store); c != covers_.end()) {
      name = c->second.store.Name;
      kind = c->second.store.Kind;
    }
    verdict v = attribute(e.open.PID, e.open.PPID, e.open.Start, e.first, e.last, q.Members);
    if (v.kind == verdict::kRead) {
      Read rd{e.store, name, kind, e.open.Path, e.first, e.last, e.count, e.open.PID, e.open.Image, v.text};
      // The range began before this member started, so the last open is given as the first one
      // known to be its own.
      if (!v.member->Start.IsZero() && e.first.Before(v.member->Start)) rd.First = e.last;
      // The member's program stands in only for an open by the member itself:
      // a process it started may well run another program.
      if (rd.Image.empty() && v.text.empty()) rd.Image = v.member->Image;
      r.Reads.push_back(std::move(rd));
    } else if (v.kind == verdict::kDoubt) {
      r.Doubts.push_back(Doubt{e.store, name, e.open.Path, e.first, e.open.PID, v.text});
    }
  }
  std::sort(r.Reads.begin(), r.Reads.end(), [](const Read& a, const Read& b) { return a.First.Before(b.First); });
  std::sort(r.Doubts.begin(), r.Doubts.end(), [](const Doubt& a, const Doubt& b) { return a.At.Before(b.At); });

  for (const auto& s : list_->stores) {
    Coverage cv{s.ID, s.Name, s.Kind};
    auto it = covers_.find(s.ID);
    if (it == covers_.end()) {
      cv.Why = "QVL wasn't watching it";
      r.Stores.push_back(std::move(cv));
      continue;
    }
    const cover& c = it->second;
    cv.Files = c.files;
    if (c.watching()) cv.Since = c.spans.back().from;
    // A single span must cover the whole window; two spans with a gap between them don't add up.
    cv.Watched = std::any_of(c.spans.begin(), c.spans.end(), [&](const span& sp) {
      return !sp.from.After(q.From) && (sp.to.IsZero() || !sp.to.Before(q.To));
    });
    if (!cv.Watched) {
      // Never watched and absent needs no explanation. If it was watched earlier, the reader is
      // told that the files have gone since.
      if (c.why == kAbsent && c.spans.empty()) {
        cv.Absent = true;
      } else if (c.why == kAbsent) {
        cv.Absent = true;
        cv.Why = "its files are gone now";
      } else if (!cv.Since.IsZero()) {
        cv.Why = "QVL only started watching it at " + clock(cv.Since) + ", after the program started";
      } else if (!c.why.empty()) {
        cv.Why = c.why;
      } else {
        cv.Why = "QVL wasn't watching it";
      }
    }
    r.Stores.push_back(std::move(cv));
  }
  std::stable_sort(r.Stores.begin(), r.Stores.end(),
                   [](const Coverage& a, const Coverage& b) { return a.Name < b.Name; });

  for (const auto& l : lapses_) {
    // A lapse that merely touches the window is reported too.
    if (!l.To.Before(q.From) && !l.From.After(q.To)) r.Lapses.push_back(l);
  }
  if (forgot_.After(q.From)) r.Forgot = forgot_;
  return r;
}

// Listed stores that are neither watched nor absent show up only in the total. Oldest is the
// earliest start among the running spans.
recorder::Status Recorder::Status() const {
  recorder::Status st;
  std::lock_guard lock(mu_);
  st.Stores = static_cast<int64_t>(list_->stores.size());
  for (const auto& s : list_->stores) {
    auto it = covers_.find(s.ID);
    if (it == covers_.end()) continue;
    const cover& c = it->second;
    if (c.watching()) {
      ++st.Watched;
      const Time since = c.spans.back().from;
      if (st.Oldest.IsZero() || since.Before(st.Oldest)) st.Oldest = since;
    } else if (c.why == kAbsent) {
      ++st.Absent;
    }
  }
  st.Entries = static_cast<int64_t>(byKey_.size());
  return st;
}

}  // namespace qvl::recorder
