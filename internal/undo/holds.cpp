// Which alerts undo serves, holding and releasing copies, switching off, and
// the status record.
#include <algorithm>

#include "base/hooks.h"
#include "base/jsonf.h"
#include "base/text.h"
#include "config/tables.h"
#include "undo/internal.h"

namespace qvl::undo {

using namespace std::chrono_literals;
using jsonf::Json;

// Picks the alerts that undo serves, puts holds on copies and lifts them, deletes the copies when
// undo is turned off, and builds the status. Holds live in the copy records under alert IDs;
// pruning respects them, but TurnOff deletes held copies too. TurnOff empties the record first,
// then deletes, and puts back what the system wouldn't delete. For the status, StatusOf hands the
// live system and clock to StatusFrom, and MarshalStatus turns the result into JSON.
bool Offer(const alerts::Alert& a) {
  return !a.Test && a.Tier == config::kCritical && a.Process &&
         (a.Kind == "read" || a.Kind == "write" || a.Kind == "delete");
}

// Wider than Offer in needing no process, and narrower in leaving out reads, which change no
// files.
bool Ransomware(const alerts::Alert& a) {
  return !a.Test && a.Tier == config::kCritical && (a.Kind == "write" || a.Kind == "delete");
}

void HoldCopies(const alerts::Alert& a, const Time& now, const StartLookup& lookup) {
  // Worked out once, outside the state change, because that function may run several times.
  const Windowed w = WindowOf(a, now, lookup);
  // No settings are passed in, so the hold time is that of a default Undo, not of the user's
  // configuration.
  const Policy p = PolicyOf(config::Undo{});
  detail::update([&](config::UndoState& u) { u.Copies = Hold(u.Copies, w.Start, a.ID, now.Add(p.HoldTime)); });
}

void ReleaseFor(const std::string& alert_id) {
  detail::update([&](config::UndoState& u) {
    for (auto& c : u.Copies) {
      const size_t before = c.HeldFor.size();
      std::erase(c.HeldFor, alert_id);
      // A copy held for alerts 1 and 2 keeps its hold when 1 is released and loses it with 2. The
      // size check leaves alone a copy that wasn't held for this alert, even if its list is
      // already empty.
      if (c.HeldFor.size() != before && c.HeldFor.empty()) c.Held = Time();
    }
  });
}

// Changes nothing: it just says what stays behind. TurnOff is the one that deletes.
std::vector<std::string> Off(System&) {
  const auto own = detail::ownCopies();
  if (own.empty()) return {};
  if (own.size() == 1) return {"QVL's copy stays until it ages out"};
  return {fmt::format("QVL's {} copies stay until they age out", own.size())};
}

std::vector<std::string> PutLimitsBack(System&) {
  // Nothing is ever recorded under storage here.
  return {};
}

TurnedOff TurnOff(System& sys) {
  TurnedOff out;
  auto st = LoadState();
  if (!st) {
    out.Err = st.error();
    return out;
  }
  // Copies known just from the journal are put back on the record first, so that they are deleted
  // as well. The state read above is then out of date and is read again.
  if (!Reconcile(sys).empty()) {
    st = LoadState();
    if (!st) {
      out.Err = st.error();
      return out;
    }
  }
  if (!st->Undo) {
    out.Lines = {"there were none"};
    return out;
  }
  detail::logf("ransomware undo: turning off, deleting QVL's {} copies", st->Undo->Copies.size());
  std::vector<config::UndoCopy> was;
  // Without the state's lock nothing is known to be deleted: that is said,
  // never "there were none".
  if (auto taken = detail::updateErr([&](config::UndoState& u) -> qvl::Status {
        // Assigned rather than appended, so a retry starts over. This list, not the earlier read,
        // decides what is deleted, as the copies may have changed in between.
        was = u.Copies;
        u.Copies.clear();
        return Ok();
      });
      !taken) {
    out.Err = Wrap(taken.error(), "QVL's copies weren't deleted");
    return out;
  }
  std::vector<config::UndoCopy> aside;
  std::vector<std::string> fails;
  int deleted = 0;
  for (const auto& c : was) {
    if (auto s = sys.Delete(detail::asCopy(c)); !s) {
      fails.push_back(s.error().Text());
      aside.push_back(c);
      continue;
    }
    // Noted after the delete has worked: if the run stops halfway, the remaining "made" lines let
    // Reconcile find the copies still there.
    detail::note("deleted", c);
    ++deleted;
  }
  if (!aside.empty())
    if (auto back = detail::updateErr([&](config::UndoState& u) -> qvl::Status {
          // Added to the list rather than replacing it, which keeps a copy recorded in the
          // meantime.
          u.Copies.insert(u.Copies.end(), aside.begin(), aside.end());
          return Ok();
        });
        !back)
      fails.push_back(Wrap(back.error(), "the copies left couldn't be noted").Text());
  if (deleted > 0) out.Lines.push_back(fmt::format("deleted QVL's {} cop{}", deleted, deleted == 1 ? "y" : "ies"));
  for (auto& l : PutLimitsBack(sys)) out.Lines.push_back(l);
  if (out.Lines.empty()) out.Lines.push_back("there were none");
  if (auto cfg = config::LoadConfig()) NoteDisks(sys, *cfg);
  if (!fails.empty()) out.Err = Error::New(JoinStrings(fails, "; "));
  return out;
}

// Whole units, rounded down: 47 hours stays "47 hours", while 71 hours becomes "2 days".
std::string ago(std::chrono::nanoseconds d) {
  const auto h = std::chrono::duration_cast<std::chrono::hours>(d).count();
  if (h < 48) return fmt::format("{} hours", h);
  return fmt::format("{} days", h / 24);
}

// Steps of 1024. KB are cut to whole numbers, so 1536 bytes gives "1 KB", while 1572864 bytes
// gives "1.5 MB".
std::string Size(int64_t b) {
  if (b >= (int64_t(1) << 30)) return fmt::format("{:.1f} GB", static_cast<double>(b) / (1 << 30));
  if (b >= (1 << 20)) return fmt::format("{:.1f} MB", static_cast<double>(b) / (1 << 20));
  if (b >= 1024) return fmt::format("{} KB", b / 1024);
  return fmt::format("{} bytes", b);
}

// Both cfg and st may be null; their part of the status then keeps its defaults.
undo::Status StatusFrom(const Supporter& sup, const config::Config* cfg, const config::State* st, const Time& now) {
  undo::Status s;
  s.Supported = true;
  s.Choices = {{std::begin(config::kEveryChoices), std::end(config::kEveryChoices)},
               {std::begin(config::kKeepChoices), std::end(config::kKeepChoices)},
               {std::begin(config::kCapChoices), std::end(config::kCapChoices)}};
  if (auto e = sup.Supported(); !e) {
    s.Supported = false;
    s.Why = e.error().Text();
  }
  if (cfg) {
    // Undo that is switched on but not supported counts as off, so the checks at the end are
    // passed over and Why carries the reason.
    s.On = cfg->Undo.On && s.Supported;
    s.EveryHours = static_cast<int>(cfg->Undo.Every().count());
    s.KeepDays = static_cast<int>(cfg->Undo.Keep().count() / 24);
    s.CapPercent = cfg->Undo.Cap();
  }
  if (st && st->Undo) {
    const auto& u = *st->Undo;
    s.Copies = static_cast<int>(u.Copies.size());
    for (const auto& c : u.Copies) {
      // A hold that has run out still stands in the record but isn't counted.
      s.Held += c.Held.After(now);
      if (s.Newest.IsZero() || c.Created.After(s.Newest)) s.Newest = c.Created;
      if (s.Oldest.IsZero() || c.Created.Before(s.Oldest)) s.Oldest = c.Created;
    }
    s.Disks = u.Disks;
    s.LastTry = u.LastTry, s.LastError = u.LastError, s.LastSkip = u.LastSkip;
    for (const auto& v : u.Vanished)
      if (now.Sub(v.Created) < 24h * 7) s.Vanished.push_back(v);
  }
  if (!s.On) return s;
  // The order decides which problem is told: a failed copy comes before a missing one, and that
  // before an old one.
  if (!s.LastError.empty()) {
    s.Problem = "the last copy failed: " + s.LastError;
  } else if (s.Copies == 0) {
    // A known skip reason is told at once; otherwise a newly switched-on undo gets an hour before
    // the lack of a copy is a problem.
    if (!s.LastTry.IsZero() && !s.LastSkip.empty())
      s.Problem = "no copy yet: " + s.LastSkip;
    else if (cfg && (cfg->Undo.OnSince.IsZero() || now.Sub(cfg->Undo.OnSince) > 1h))
      s.Problem = "it's on, but there's no copy yet";
  } else if (const auto age = now.Sub(s.Newest); age > std::chrono::hours(s.EveryHours * 2) + 1h) {
    // Two intervals and an hour may pass first: with a copy every 24 hours, one aged 49 hours is
    // still fine and one of 50 is "2 days old".
    s.Problem = "the newest copy is " + ago(age) + " old";
  }
  if (s.Problem.empty() && !s.LastSkip.empty()) s.Warn = "the last copy was skipped: " + s.LastSkip;
  return s;
}

undo::Status StatusOf(const config::Config* cfg, const config::State* st) {
  return StatusFrom(sysDarwin(), cfg, st, Now());
}

// Empty texts, zero times and an empty vanished list are left out, but "disks" is there even as an
// empty array, so readers must expect the others to be absent.
std::string MarshalStatus(const undo::Status& s) {
  Json j = Json::object();
  j["supported"] = s.Supported;
  if (!s.Why.empty()) j["why"] = s.Why;
  j["on"] = s.On;
  j["everyHours"] = s.EveryHours;
  j["keepDays"] = s.KeepDays;
  j["capPercent"] = s.CapPercent;
  j["copies"] = s.Copies;
  j["held"] = s.Held;
  if (!s.Newest.IsZero()) j["newest"] = s.Newest.RFC3339();
  if (!s.Oldest.IsZero()) j["oldest"] = s.Oldest.RFC3339();
  j["disks"] = Json::array();
  for (const auto& d : s.Disks) j["disks"].push_back(jsonf::Encode(d));
  if (!s.LastTry.IsZero()) j["lastTry"] = s.LastTry.RFC3339();
  if (!s.LastError.empty()) j["lastError"] = s.LastError;
  if (!s.LastSkip.empty()) j["lastSkip"] = s.LastSkip;
  if (!s.Vanished.empty()) {
    j["vanished"] = Json::array();
    for (const auto& v : s.Vanished) j["vanished"].push_back(jsonf::Encode(v));
  }
  if (!s.Problem.empty()) j["problem"] = s.Problem;
  if (!s.Warn.empty()) j["warn"] = s.Warn;
  if (!s.Notes.empty()) j["notes"] = s.Notes;
  j["choices"] = Json::object();
  j["choices"]["everyHours"] = s.Choices.EveryHours;
  j["choices"]["keepDays"] = s.Choices.KeepDays;
  j["choices"]["capPercent"] = s.Choices.CapPercent;
  return jsonf::Dump(j, 2);
}

}  // namespace qvl::undo
