/*
 * Decides when a weekly summary may go out, counts the week and puts it into words. Due and Tried
 * share one slot and one rule for stale times, so the count of attempts starts again with each new
 * slot. This fills a Week and Message turns it into text. Nothing is kept between calls: the clock
 * and the stored record come in as arguments, and the caller has to store what Tried returns.
 */
#include "weekly/weekly.h"

#include <time.h>

#include <chrono>

#include <fmt/format.h>

#include "base/text.h"
#include "config/config.h"

namespace qvl::weekly {

using namespace std::chrono_literals;

namespace {

// 18:00 local on the civil date of `days` (days from 1970).
Time localSlotOn(int64_t days) {
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  struct tm tm {};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(m) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = kSlotHour;
  // Lets mktime work out whether summer time applies on that date; a fixed 0 would shift the slot
  // by an hour in summer.
  tm.tm_isdst = -1;
  return Time::Unix(mktime(&tm)).Local();
}

// Adding 7 keeps days before 1970 from going negative, and 4 moves Sunday to 0: day 3, 1970-01-04,
// gives 14 % 7 = 0.
bool isSunday(int64_t days) { return ((days % 7) + 7 + 4) % 7 == 0; }  // 1970-01-01 was a Thursday

// A count of things: "1 bait" or "12 baits".
std::string count(int64_t n, std::string_view one, std::string_view many) {
  return n == 1 ? "1 " + std::string(one) : num(n) + " " + std::string(many);
}

// A stored time that is before the slot, or more than a day ahead of the
// clock (the clock went back): it does not count for this slot.
bool stale(const Time& t, const Time& slot, const Time& now) { return t.Before(slot) || t.Sub(now) > 24h; }

}  // namespace

Time Slot(const Time& t) {
  const Civil c = t.Local().Fields();
  int64_t day = DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
  // Steps back by calendar days, not by 168 hours, so the slot stays at 18:00 across a clock
  // change. On a Sunday before 18:00 that day's slot is still ahead, and the loop goes on to the
  // Sunday before.
  for (;; --day) {
    if (!isSunday(day)) continue;
    const Time s = localSlotOn(day);
    if (!s.After(t)) return s;
  }
}

bool Due(const Time& now, const Time& since, const config::WeeklyState& w) {
  if (since.IsZero()) return false;
  const Time slot = Slot(now);
  if (since.After(slot)) return false;
  if (now.Sub(slot) > std::chrono::hours(kWindowHours)) return false;
  const int hour = now.Local().Fields().hour;
  // Compares whole hours, so 20:59 still passes and 21:00 doesn't.
  if (hour < kFirstHour || hour > kLastHour) return false;
  if (!stale(w.Sent, slot, now)) return false;
  // An attempt from another slot doesn't hold this one back, whatever its count. After a third try
  // at 12:00, 12:30 is too early and 13:00 is allowed.
  return stale(w.Tried, slot, now) || (w.Tries < kMaxTries && now.Sub(w.Tried) >= 1h);
}

config::WeeklyState Tried(const config::WeeklyState& w, bool ok, const Time& now) {
  const int tries = stale(w.Tried, Slot(now), now) ? 0 : w.Tries;
  // A failed attempt keeps the old Sent, so Due can still allow another try in this slot.
  return config::WeeklyState{.Sent = ok ? now : w.Sent, .Tried = now, .Tries = tries + 1};
}

bool Caught(const alerts::Alert& a) {
  if (a.Test || !a.Process || a.Status == "noted") return false;
  const std::string note = ToLower(a.Note);
  // The person's own answer outweighs the tier and the actions below.
  if (note.find("trusted this program") != std::string::npos || note.find("said it was yours") != std::string::npos)
    return false;
  return a.Tier == config::kCritical || a.Did(config::kFreeze) || a.Did(config::kBlockProgram) ||
         a.Did(config::kIsolate) || a.Did(config::kKill);
}

Week This(const Time& now, const config::State& st, const std::vector<alerts::Alert>& list, bool shield,
          const std::vector<activity::Day>& days) {
  Week w;
  for (const auto& [id, b] : st.Baits) {
    if (b.Status == "retired") continue;
    ++w.Baits;
    if (b.Status == "ok") ++w.Healthy;
  }
  const Time from = now.Add(-168h);
  for (const alerts::Alert& a : list) {
    // The window leaves out its start and includes now: an alert exactly 168 hours old doesn't
    // count.
    if (a.Time.After(from) && !a.Time.After(now) && Caught(a)) ++w.Catches;
    // Has no time limit, so an older alert that still waits is counted too.
    if (!alerts::Answers(a, st).empty()) ++w.Waiting;
  }
  for (const activity::Day& d : days) {
    w.Quiet += d.Quiet;
    w.Blocked += d.Blocked;
  }
  w.Shield = shield;
  return w;
}

Text Message(const Week& w, std::string_view platform) {
  Text t;
  t.Title = "QVL weekly summary";
  if (!w.Device.empty()) t.Title += " (" + w.Device + ")";
  std::vector<std::string> parts;
  if (w.Baits == 0) {
    parts.push_back("no baits planted");
  } else if (w.Healthy < w.Baits) {
    const int64_t short_by = w.Baits - w.Healthy;
    parts.push_back(fmt::format("{} of {} baits armed ({})", num(w.Healthy), num(w.Baits),
                                short_by == 1 ? std::string("1 needs a look") : num(short_by) + " need a look"));
  } else {
    parts.push_back(count(w.Baits, "bait armed", "baits armed"));
  }
  parts.push_back(count(w.Catches, "catch", "catches"));
  if (w.Quiet > 0) parts.push_back(count(w.Quiet, "harmless touch noted", "harmless touches noted"));
  if (w.Shield) parts.push_back("VirOzurav blocked " + count(w.Blocked, "unwanted site", "unwanted sites"));
  // Harmless touches don't spoil a quiet week, but having no baits does.
  const bool quiet = w.Catches == 0 && w.Waiting == 0 && w.Baits > 0 && w.Healthy == w.Baits;
  t.Body = std::string(quiet ? "All quiet this week: " : "This week: ") + JoinStrings(parts, ", ") + ".";
  if (w.Waiting > 0)
    t.Body += " " + std::string(w.Waiting == 1 ? "1 alert waits" : num(w.Waiting) + " alerts wait") +
              " for your answer on the " + std::string(platform) + ".";
  else if (w.Catches > 0)
    t.Body += " The reports are in QVL on the " + std::string(platform) + ".";
  return t;
}

std::string num(int64_t n) {
  if (n < 0) return std::to_string(n);
  const std::string d = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < d.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gets one with 6 left
    // and one with 3 left.
    if (i > 0 && (d.size() - i) % 3 == 0) out += ',';
    out += d[i];
  }
  return out;
}

}  // namespace qvl::weekly
