// The watch over everyone's startup files: the periodic check and the check
// right after a catch. It puts injected files back (giving up on one that
// keeps being written again), and tells each finding once.
#include <fmt/format.h>

#include "base/hooks.h"
#include "base/text.h"
#include "clientfix/internal.h"

namespace qvl::clientfix {

namespace {

// Health and AfterCatch walk people and their files, take a reading with Look and act on its
// verdict, sending injected ones through restore. Both hold mu_ throughout, because they share
// said_ (what was told) and tries_ (failed restores); the helpers touch these without locking, so
// they must be called under it. Content keys join path and hash, so a file with new content starts
// afresh.
constexpr size_t kSaidMax = 1000;
constexpr int kMaxTries = 3;
constexpr auto kCatchWindow = std::chrono::seconds(5);

// The content hash of a reading for the once-only keys.
std::string contentHash(const Reading& r) { return !r.Hash.empty() ? r.Hash : Sum(r.Data ? *r.Data : std::string()); }

std::string restoredWord(bool b) { return b ? "true" : "false"; }

}  // namespace

Time Watch::now() const { return hooks_.Now ? hooks_.Now() : qvl::Now(); }

void Watch::logf(const std::string& line) const {
  if (hooks_.Logf) hooks_.Logf(line);
}

bool Watch::busy(const std::string& path) const { return hooks_.Busy && hooks_.Busy(path); }

void Watch::fresh() {
  // Dropping everything past 1000 keys bounds the memory used; the price is that a finding still
  // standing is told once more.
  if (said_.size() > kSaidMax) said_.clear();
}

// The second value tells the caller whether a restore was attempted. A reading with neither data
// nor hash can't be counted, so it is tried each time.
std::pair<alerts::ClientFix, bool> Watch::restore(const Reading& r, const IO& io) {
  const bool keyed = r.Data.has_value() || !r.Hash.empty();
  const std::string key = keyed ? r.Path + "|" + contentHash(r) : std::string();
  if (keyed) {
    auto it = tries_.find(key);
    if (it != tries_.end() && it->second >= kMaxTries) {
      alerts::ClientFix rec = Fix(r, now());
      rec.Problem = "QVL tried 3 times, and something put it straight back or wouldn't let it be written";
      return {rec, false};
    }
  }
  alerts::ClientFix rec = Restore(r, io);
  if (keyed) {
    if (rec.Restored) {
      // Only failures in a row count: three bring the count to 1, 2 and 3, and the next call with
      // the same content stops above; a success in between starts over.
      tries_.erase(key);
    } else if (++tries_[key] == kMaxTries) {
      logf(fmt::format("discord check: {} couldn't be put back {} times ({}): not tried again while it holds the same",
                       r.Path, kMaxTries, rec.Problem));
    }
  }
  return {rec, true};
}

bool Watch::tellInjected(const alerts::ClientFix& rec) {
  const std::string key = rec.Path + "|" + rec.SHA256;
  const bool wasSaid = said_.contains(key);
  said_[key] = true;
  // Forgotten once put back, so the same code coming back is told again. Two failures and then a
  // success return true, false, true.
  if (rec.Restored) said_.erase(key);
  return rec.Restored || !wasSaid;
}

Checkup Watch::Health(const std::vector<Person>& people) {
  std::lock_guard g(mu_);
  fresh();
  Checkup c;
  for (const auto& p : people) {
    for (const auto& f : p.Files) {
      ++c.Checked;
      if (busy(f.Path)) {
        logf(fmt::format("discord check: {} was just written: left to the look at that write", f.Path));
        continue;
      }
      const Reading r = Look(f, p.IO);
      if (r.Err) {
        const int fails = ++unreadable_[f.Path];
        logf(fmt::format("discord check: {}: {}", f.Path, r.Err->Text()));
        // A blocked read counts at once; another error counts from the second round in a row, so
        // one brief failure isn't told.
        const bool counts = (p.IO.Blocked && p.IO.Blocked(*r.Err)) || fails >= 2;
        if (!counts) continue;
        ++c.Unreadable;
        const std::string key = f.Path + "|unreadable";
        if (said_.contains(key)) continue;
        said_[key] = true;
        alerts::ClientFix rec;
        rec.Client = f.Client, rec.Path = f.Path, rec.Found = "unreadable";
        rec.Problem = p.IO.why(*r.Err), rec.Time = now();
        c.NewUnreadable.push_back(std::move(rec));
        continue;
      }
      // A good reading ends the streak, so a later failure is counted and told anew.
      unreadable_.erase(f.Path);
      said_.erase(f.Path + "|unreadable");
      if (r.Found == "empty") {
        logf(fmt::format("discord check: {} is empty (being written?): looked at again next time", f.Path));
      } else if (r.Found == "loader") {
        ++c.Loaders;
        const std::string key = f.Path + "|" + contentHash(r);
        // Loaders counts it each round, NewLoaders once per path and content while the key is
        // kept.
        if (said_.contains(key)) continue;
        said_[key] = true;
        logf(fmt::format("discord check: {} loads {}", f.Path, JoinStrings(r.Loads, ", ")));
        c.NewLoaders.push_back(Fix(r, now()));
      } else if (r.Found == "injected") {
        ++c.Injected;
        auto [rec, attempted] = restore(r, p.IO);
        if (attempted)
          logf(fmt::format("discord check: code was written into {} (sha256 {}); put back: {} {}; evidence {}", f.Path,
                           rec.SHA256, restoredWord(rec.Restored), rec.Problem, rec.Evidence));
        if (tellInjected(rec)) c.Fixed.push_back(std::move(rec));
      }
    }
  }
  return c;
}

CatchFindings Watch::AfterCatch(const std::vector<Person>& people, Time since, const std::vector<uint32_t>&) {
  std::lock_guard g(mu_);
  fresh();
  CatchFindings out;
  const Time from = since.Add(-kCatchWindow);
  for (const auto& p : people) {
    for (const auto& f : p.Files) {
      if (busy(f.Path)) continue;
      const Reading r = Look(f, p.IO);
      if (r.Err) continue;
      // With since at 100 s, a change at 96 s belongs to this catch and one at 95 s doesn't. A
      // zero time on either side rules it out.
      const bool thisCatch = !since.IsZero() && !r.Changed.IsZero() && r.Changed.After(from);
      if (r.Found == "injected") {
        auto [rec, attempted] = restore(r, p.IO);
        if (attempted)
          logf(fmt::format("after a catch: {} held code (sha256 {}); put back: {} {}; evidence {}", f.Path, rec.SHA256,
                           restoredWord(rec.Restored), rec.Problem, rec.Evidence));
        if (thisCatch) out.Catch.push_back(std::move(rec));
        else if (tellInjected(rec)) out.Other.push_back(std::move(rec));
      } else if ((r.Found == "loader" || r.Found == "mod") && thisCatch) {
        // A mod is reported only here; Health passes over it in silence.
        out.Catch.push_back(Fix(r, now()));
      }
    }
  }
  return out;
}

}  // namespace qvl::clientfix
