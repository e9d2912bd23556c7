/*
 * Keeps a per-day count of events in a JSON file. Recorder::Open reads that file, or builds a
 * starting log when it can't; Touch and Blocked then change the log in memory under a lock and
 * mark it dirty, and Flush writes it out. Days are keyed by "YYYY-MM-DD" text, whose plain string
 * order is also date order, and the sorting and age checks rely on that. Every change made through
 * Log ends in tidy, which restores the rules: valid dates, capped counts, one entry per date,
 * oldest first.
 */
#include "activity/activity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/hooks.h"
#include "base/jsonf.h"
#include "paths/paths.h"

namespace qvl {
namespace jsonf {
template <>
struct TableOf<activity::Day> {
  static constexpr const char* kName = "Day";
  static const Table<activity::Day>& Get() {
    static const Table<activity::Day> t = {
        F("date", &activity::Day::Date),
        F("quiet", &activity::Day::Quiet, Mode::OmitEmpty),
        F("alerts", &activity::Day::Alerts, Mode::OmitEmpty),
        F("blocked", &activity::Day::Blocked, Mode::OmitEmpty),
    };
    return t;
  }
};
template <>
struct TableOf<activity::Log> {
  static constexpr const char* kName = "Log";
  static const Table<activity::Log>& Get() {
    static const Table<activity::Log> t = {
        F("version", &activity::Log::Version),
        F("since", &activity::Log::Since),
        F("seeded", &activity::Log::Seeded, Mode::OmitEmpty),
        F("days", &activity::Log::Days, Mode::AlwaysSet),
    };
    return t;
  }
};
}  // namespace jsonf

namespace activity {

namespace {

int64_t clamp(int64_t n) { return std::clamp<int64_t>(n, 0, kMaxCount); }
// Adds before capping, so both sides must be small enough not to overflow: tidy clamps its counts
// first and Add caps the new one.
int64_t capSum(int64_t a, int64_t b) { return std::min(a + b, kMaxCount); }

std::string dateText(int64_t days) {
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  // The zero padding keeps text order equal to date order: "2024-03-09" sorts before "2024-03-10",
  // while "2024-3-9" would sort after "2024-3-10".
  return fmt::format("{:04d}-{:02d}-{:02d}", y, m, d);
}

// Days from 1970 of t's calendar date in t's own zone.
int64_t dayNumber(const Time& t) {
  const Civil c = t.Fields();
  return DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
}

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A real calendar date written "YYYY-MM-DD".
bool validDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // Must come before std::stoi, which throws on text without a number and would accept "+1" as a
  // month.
  if (!digits(s.substr(0, 4)) || !digits(s.substr(5, 2)) || !digits(s.substr(8, 2))) return false;
  const int y = std::stoi(std::string(s.substr(0, 4)));
  const int m = std::stoi(std::string(s.substr(5, 2)));
  const int d = std::stoi(std::string(s.substr(8, 2)));
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // For 2024-02-29 the limit is 28 + 1, so it passes; 1900 divides by 100 but not by 400, so
  // 1900-02-29 fails.
  return d <= kLen[m - 1] + (m == 2 && leap ? 1 : 0);
}

Log fresh(const Time& now) {
  Log l;
  l.Since = now;
  return l;
}

}  // namespace

std::string DateOf(const Time& t) { return dateText(dayNumber(t)); }

std::string File() { return JoinPath(paths::DataDir(), "activity.json"); }

// Finds the entry for a date or adds an empty one. The reference points into Days, so it is dead
// once tidy or another insertion runs.
Day& Log::day(std::string_view date) {
  for (Day& d : Days)
    if (d.Date == date) return d;
  Days.push_back(Day{.Date = std::string(date)});
  std::stable_sort(Days.begin(), Days.end(), [](const Day& a, const Day& b) { return a.Date < b.Date; });
  // The sort may have moved the new entry away from the end, so it is looked up again.
  for (Day& d : Days)
    if (d.Date == date) return d;
  return Days.back();  // not reached
}

void Log::tidy(const Time& now) {
  const std::string cut = dateText(dayNumber(now) - kKeepBack);
  std::vector<Day> kept;
  for (Day d : Days) {
    // The day equal to the cutoff stays, and so do days later than now.
    if (!validDate(d.Date) || d.Date < cut) continue;
    d.Quiet = clamp(d.Quiet);
    d.Alerts = clamp(d.Alerts);
    d.Blocked = clamp(d.Blocked);
    kept.push_back(std::move(d));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Day& a, const Day& b) { return a.Date < b.Date; });
  std::vector<Day> merged;
  for (Day& d : kept) {
    // Equal dates are neighbours after the sort. Quiet and Alerts are increments and add up, but
    // Blocked is a running total, so the larger wins: 3 and 5 give 8 for Quiet and 5 for Blocked.
    if (!merged.empty() && merged.back().Date == d.Date) {
      Day& m = merged.back();
      m.Quiet = capSum(m.Quiet, d.Quiet);
      m.Alerts = capSum(m.Alerts, d.Alerts);
      m.Blocked = std::max(m.Blocked, d.Blocked);
      continue;
    }
    merged.push_back(std::move(d));
  }
  if (merged.size() > kMaxDays) merged.erase(merged.begin(), merged.end() - kMaxDays);
  Days = std::move(merged);
}

// A negative count is ignored. The cutoff is counted back from t, not from the clock.
void Log::Add(const Time& t, int64_t quiet, int64_t alerts) {
  Day& d = day(DateOf(t));
  if (quiet >= 0) d.Quiet = capSum(d.Quiet, std::min(quiet, kMaxCount));
  if (alerts >= 0) d.Alerts = capSum(d.Alerts, std::min(alerts, kMaxCount));
  tidy(t);
}

// Takes the day's total so far, not an increment, so a repeated or lower total changes nothing.
void Log::SetBlocked(std::string_view date, int64_t n, const Time& now) {
  if (n <= 0 || !validDate(date)) return;
  Day& d = day(date);
  d.Blocked = std::max(d.Blocked, std::min(n, kMaxCount));
  tidy(now);
}

// Gives n days ending today, oldest first, with zero counts where the log has no entry. With n = 3
// on 2024-03-01 that is 02-28, 02-29 and 03-01; n of 0 or less gives none.
std::vector<Day> Log::Last(int n, const Time& now) const {
  std::vector<Day> out;
  const int64_t today = dayNumber(now);
  for (int i = n - 1; i >= 0; --i) {
    Day d{.Date = dateText(today - i)};
    for (const Day& have : Days)
      if (have.Date == d.Date) d = have;
    out.push_back(std::move(d));
  }
  return out;
}

Result<Log> Load(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Path("open", path, errno));
  ::qvl::File f(fd, path);
  // One byte over the limit, so a file that is too big shows itself without being read whole.
  std::string data(kMaxFile + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Path("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxFile)
    return Fail(Error::New(fmt::format("{} is too big to be QVL's ({} bytes or more)", path, kMaxFile)));
  data.resize(got);
  Log l;
  if (auto st = jsonf::Unmarshal(data, l); !st)
    return Fail(Error::Wrapping(path + ": " + st.error().Text(), st.error()));
  if (l.Version != kVersion)
    return Fail(Error::New(fmt::format("{}: version {}, not {}", path, l.Version, kVersion)));
  l.tidy(Now());
  return l;
}

Status Save(const std::string& path, const Log& log) {
  // Flushed to disk before it replaces the old file, under a name of its
  // own: a power cut or a second writer never leaves an empty or mixed log.
  return WriteFileAtomic(path, jsonf::Dump(jsonf::Encode(log), -1));
}

Log Seed(const std::vector<alerts::Alert>& list, const Time& now) {
  Log l = fresh(now);
  const int64_t today = dayNumber(now);
  for (const alerts::Alert& a : list) {
    if (a.Test || a.Baits.empty() || a.Time.After(now)) continue;
    // Moved to now's offset so that days are split as today is: 23:30 at UTC falls on the next day
    // at +02:00.
    const Time at = a.Time.In(now.Offset());
    // Add tidies against the alert's own time, so the age limit against now has to be applied
    // here.
    if (dayNumber(at) < today - static_cast<int64_t>(kMaxDays)) continue;
    const auto n = static_cast<int64_t>(a.Baits.size());
    if (a.Status == "noted") l.Add(at, n, 0);
    else l.Add(at, 0, n);
  }
  l.Seeded = true;
  return l;
}

// ---- The recorder -------------------------------------------------------------------

std::unique_ptr<Recorder> Recorder::Open(std::string path, const AlertSource& source, const Time& now, Logf errf) {
  auto loaded = Load(path);
  if (loaded) return std::unique_ptr<Recorder>(new Recorder(std::move(path), std::move(*loaded), false, std::move(errf)));
  // Only a missing file is seeded from past alerts, and a failing source just leaves that list
  // empty. A file that exists but can't be used is reported and replaced by an empty log.
  if (IsNotExist(loaded.error())) {
    std::vector<alerts::Alert> list;
    if (source)
      if (auto got = source()) list = std::move(*got);
    return std::unique_ptr<Recorder>(new Recorder(std::move(path), Seed(list, now), true, std::move(errf)));
  }
  if (errf) errf(fmt::format("activity log: {}: starting it again", loaded.error().Text()));
  return std::unique_ptr<Recorder>(new Recorder(std::move(path), fresh(now), true, std::move(errf)));
}

void Recorder::Touch(const Time& t, bool quiet) {
  std::lock_guard g(mu_);
  log_.Add(t.Local(), quiet ? 1 : 0, quiet ? 0 : 1);
  dirty_ = true;
}

void Recorder::Blocked(std::string_view date, int64_t n) {
  std::lock_guard g(mu_);
  // A total already reached leaves the log clean, so repeating it causes no write.
  for (const Day& d : log_.Days)
    if (d.Date == date && d.Blocked >= n) return;
  log_.SetBlocked(date, n, Now().Local());
  dirty_ = true;
}

void Recorder::Flush() {
  std::lock_guard g(mu_);
  if (!dirty_) return;
  log_.tidy(Now().Local());
  if (auto st = Save(path_, log_); !st) {
    if (errf_) errf_(fmt::format("activity log: {}", st.error().Text()));
    // dirty_ stays set, so the next Flush tries again and the counts remain in memory.
    return;
  }
  dirty_ = false;
}

Log Recorder::Snapshot() const {
  std::lock_guard g(mu_);
  return log_;
}

}  // namespace activity
}  // namespace qvl
