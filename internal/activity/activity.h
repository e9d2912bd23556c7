// The daily activity log: for each of the last 35 local calendar days, how
// many decoy touches raised no alert (quiet), how many belonged to an alert,
// and how many lookups the DNS shield blocked. The service keeps one Recorder
// for its whole life; the engine counts every distinct touch into it, the
// 60-second job adds the shield's count and writes `activity.json`, and the
// weekly summary reads the last seven days from it.
//
// Example:
//   auto rec = activity::Recorder::Open(activity::File(), [] { return alerts::List(500); }, Now(),
//                                       [&](std::string_view line) { log.Print(std::string(line)); });
//   rec->Touch(Now(), /*quiet=*/true);
//   rec->Flush();  // writes the file when anything changed
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "base/timeval.h"

namespace qvl::activity {

inline constexpr int kVersion = 1;
inline constexpr int64_t kMaxCount = 10'000'000;  // every count stops here
inline constexpr size_t kMaxDays = 35;
inline constexpr int kKeepBack = 34;         // days before today that are kept
inline constexpr size_t kMaxFile = 65536;   // larger files are refused

// One local calendar day ("YYYY-MM-DD").
struct Day {
  std::string Date;    // "date"
  int64_t Quiet = 0;   // "quiet", left out when 0: touches that raised no alert
  int64_t Alerts = 0;  // "alerts", left out when 0: touches that belonged to an alert
  int64_t Blocked = 0;  // "blocked", left out when 0: lookups the shield blocked

  int64_t Touches() const { return Quiet + Alerts; }
  friend bool operator==(const Day&, const Day&) = default;
};

// The log: days ascending by date, each date once, at most 35, counts within
// 0 … 10,000,000, none more than 34 days before the time it was tidied for.
struct Log {
  int Version = kVersion;  // "version"
  Time Since;              // "since": when the log was started or rebuilt
  bool Seeded = false;     // "seeded", left out when false: rebuilt from the stored alerts
  std::vector<Day> Days;   // "days", [] when empty

  // Counts on t's calendar date, in t's own zone; negative counts are
  // ignored.
  void Add(const Time& t, int64_t quiet, int64_t alerts);
  // Raises the date's blocked count to n (never adds); nothing for n ≤ 0 or
  // a date that is not a valid "YYYY-MM-DD".
  void SetBlocked(std::string_view date, int64_t n, const Time& now);
  // n days, oldest first, ending with now's date (in now's zone); days the
  // log lacks have zero counts.
  std::vector<Day> Last(int n, const Time& now) const;

  // The record of the date, inserted with zero counts when missing.
  Day& day(std::string_view date);
  // Restores the invariant as of now.
  void tidy(const Time& now);
};

// ".../Data/activity.json".
std::string File();
// Reads and checks a log file, then tidies it as of now. An open error is
// returned unchanged (a missing file answers IsNotExist).
Result<Log> Load(const std::string& path);
// Compact JSON without a final line end, written to path + ".tmp" (0600)
// and renamed over the path; missing folders are made (0755).
Status Save(const std::string& path, const Log& log);
// A log rebuilt from stored alerts: each non-test alert of the last 35
// calendar days that hit a decoy adds its decoy count (to quiet when noted,
// else to alerts).
Log Seed(const std::vector<alerts::Alert>& list, const Time& now);

// "YYYY-MM-DD" of the time in its own zone.
std::string DateOf(const Time& t);

// The stored alerts to seed from; may be empty.
using AlertSource = std::function<Result<std::vector<alerts::Alert>>()>;
// Receives one formatted line about a problem; may be empty.
using Logf = std::function<void(std::string_view line)>;

// The service's log in memory, safe to use from many tasks.
class Recorder {
 public:
  // A recorder on the file at `path`: the stored log when it reads; seeded
  // from `source` when there is no file; otherwise a fresh log, with
  // "activity log: <error>: starting it again" logged. Unless the file was
  // read, the next Flush writes it.
  static std::unique_ptr<Recorder> Open(std::string path, const AlertSource& source, const Time& now, Logf errf);

  // One touch on t's local calendar date.
  void Touch(const Time& t, bool quiet);
  // The shield's count for a date: only ever raises the stored count.
  void Blocked(std::string_view date, int64_t n);
  // When anything changed: tidies as of the local now and writes the file;
  // a failure is logged as "activity log: <error>" and retried next time.
  void Flush();
  // A copy of the log.
  Log Snapshot() const;

 private:
  Recorder(std::string path, Log log, bool dirty, Logf errf)
      : path_(std::move(path)), log_(std::move(log)), dirty_(dirty), errf_(std::move(errf)) {}
  mutable std::mutex mu_;
  std::string path_;
  Log log_;
  bool dirty_ = false;
  Logf errf_;
};

}  // namespace qvl::activity
