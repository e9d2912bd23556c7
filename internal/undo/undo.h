// Ransomware undo: local snapshot copies of the data volume taken on a
// schedule, held while an attack's alert is open, pruned by the person's
// settings, and the planned restore of the files an attack changed.
//
// Every process that takes, prunes, deletes or restores copies holds the undo
// lock while it does (Lock). A restore is two steps that a command runs under
// that lock:
//
//   auto unlock = undo::Lock(std::chrono::seconds(120));
//   undo::sysDarwin sys;
//   undo::Planned p = undo::PlanFor(sys, cfg, &state, &alert, "", {}, Now(), undo::ProcessStart);
//   if (p.err) ...                          // p.planned: p.plan may still be shown
//   undo::Outcome out = undo::Restore(p.plan, p.opened.Readers, undo::BaitTest(&state),
//                                     cfg.User.SID, false, 0, nullptr);
//   undo::Record(out);
//   if (undo::MayRelease(p.plan, out)) undo::ReleaseFor(alert.ID);
//   p.opened.Close();                       // unmounts the copies, before the lock goes
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "base/timeval.h"
#include "config/config.h"
#include "config/state.h"

namespace qvl::undo {

// ---- Hooks ---------------------------------------------------------------

// The service's log; lines begin "ransomware undo: ". Does nothing by default.
inline std::function<void(const std::string& line)> Logf = [](const std::string&) {};
// How the package reads and changes the state.
inline std::function<Result<config::State>()> LoadState = [] { return config::LoadState(); };
inline std::function<qvl::Status(const std::function<qvl::Status(config::State&)>&)> UpdateState =
    [](const std::function<qvl::Status(config::State&)>& change) { return config::UpdateState(change); };
// The Mac's data volume, whose snapshots are the copies. Tests move it to a
// loop-backed btrfs volume of their own.
inline std::function<std::string()> DataVolume = [] { return std::string("/System/Volumes/Data"); };
// Asked by the plan walk before each name and by the restore before each
// file: true stops them (a command's Ctrl+C). A plan stopped so is marked
// incomplete; a restore stopped so is marked unfinished.
inline std::function<bool()> Interrupted = [] { return false; };
// Whether names in a folder differ by case alone (false on file systems that
// fold case). Asked once per root.
bool KeepsCase(const std::string& dir);
inline std::function<bool(const std::string& dir)> CaseSensitive = KeepsCase;

// ---- Snapshot backend ----------------------------------------------------

// One copy as the system reports it.
struct Copy {
  std::string ID;      // "id": YYYY-MM-DD-HHMMSS
  std::string Volume;  // "volume": always "/" here
  std::string Device;  // "device", omitted when empty
  Time Created;        // "created": the time the ID spells, local
  bool Ours = false;   // "ours": made by this system
  std::string Kind;    // "kind": "QVL" or "Time Machine"
  // Not written out: when the copy had certainly been taken, for the copies
  // this system timed as it took them (zero for the others, which are known
  // only to the second their ID names).
  Time Taken;
};

// A volume's room. Only Total and Free are known here.
struct Space {
  int64_t Total = 0, Free = 0, Used = 0, Max = 0, Others = 0;
  bool Known = false;
};

// An opened (mounted) copy.
class Reader {
 public:
  virtual ~Reader() = default;
  // Where a live path's content lies in the copy; empty when it can't be there.
  virtual std::string Path(std::string_view live) const = 0;
  virtual qvl::Status Close() = 0;
};

class Supporter {
 public:
  virtual ~Supporter() = default;
  // No error when copies work here, else the reason.
  virtual qvl::Status Supported() const = 0;
};

class System : public Supporter {
 public:
  virtual Result<Copy> Create(const std::string& volume) = 0;
  virtual qvl::Status Delete(const Copy& c) = 0;
  // Whether the system itself may have removed copies that vanished together.
  virtual bool Evicted(const Time& oldest) = 0;
  virtual bool Gone(const Copy& c) = 0;
  virtual Result<std::vector<Copy>> List(const std::string& volume) = 0;
  virtual Result<std::unique_ptr<Reader>> Open(const Copy& c) = 0;
  virtual qvl::Status Resize(const std::string& volume, int64_t bytes) = 0;
  virtual Result<undo::Space> Space(const std::string& volume) = 0;
  virtual Result<std::string> VolumeOf(const std::string& path) = 0;
};

// The backend: tmutil, mount_apfs and umount through the program table.
class sysDarwin : public System {
 public:
  qvl::Status Supported() const override;
  Result<Copy> Create(const std::string& volume) override;
  qvl::Status Delete(const Copy& c) override;
  bool Evicted(const Time&) override { return true; }
  bool Gone(const Copy& c) override;
  Result<std::vector<Copy>> List(const std::string& volume) override;
  Result<std::unique_ptr<Reader>> Open(const Copy& c) override;
  qvl::Status Resize(const std::string&, int64_t) override { return Ok(); }
  Result<undo::Space> Space(const std::string& volume) override;
  Result<std::string> VolumeOf(const std::string& path) override;
};

// Mounted copies. Each process mounts its copies in a folder of its own
// under the data folder's undo-mount and unmounts them when done; a process
// that dies (killed, or the Mac went down) leaves its mounts behind.
//
// The mount points under a folder (any depth), innermost first.
std::vector<std::string> MountsUnder(const std::string& dir);
// Unmounts the copies that processes now gone left mounted: every undo
// command and the service's start run it.
qvl::Status SweepMounts();
// Unmounts whatever this process still has mounted (a command's last word).
qvl::Status UnmountOwn();
// Unmounts every copy mounted by anyone (the uninstall, before the data
// folder goes). A failure names each mount that stays.
qvl::Status UnmountAll();

// The snapshot ID in a text and its local time; nullopt when there is none.
struct Dated {
  std::string ID;
  Time At;
};
std::optional<Dated> parseDate(std::string_view text);

// ---- Journal and lock ----------------------------------------------------

std::string journalFile();
// Takes the undo lock, trying every 200 ms up to `limit` (0: one try). The
// returned function lets it go.
Result<std::function<void()>> Lock(std::chrono::milliseconds limit);
inline const Error ErrBusy =
    Error::Sentinel("QVL is busy with its copies (a copy is being taken, or a restore is running): try again in a minute",
                    ErrKind::Refusal);
// Puts copies the journal knows and the system still lists back on record;
// returns their IDs.
std::vector<std::string> Reconcile(System& sys);

// ---- Policy --------------------------------------------------------------

struct Policy {
  std::chrono::nanoseconds Every{0};
  std::chrono::nanoseconds Keep{0};
  int CapPercent = 0;
  int MinFreePercent = 10;
  int MaxCopies = 32;
  std::chrono::nanoseconds HoldTime{std::chrono::hours(24 * 14)};
};
Policy PolicyOf(const config::Undo& u);

struct Drop {
  config::UndoCopy Copy;
  std::string Why;
};

struct Scoped {
  std::vector<std::string> Roots;
  std::function<bool(const std::string& path)> Excluded;
};
Scoped Scope(const config::UserInfo& u);
// The path is the root or lies under it; `fold` compares without regard to
// case (only for file systems that fold case).
bool within(std::string_view path, std::string_view root, bool fold = false);
bool Due(const Policy& p, const std::string& volume, const std::vector<config::UndoCopy>& own, const Time& now);
std::string Room(const Policy& p, const undo::Space& s);
std::vector<Drop> Prune(const Policy& p, const std::string& volume, const std::vector<config::UndoCopy>& own,
                        const undo::Space& s, const Time& now);
std::string days(std::chrono::nanoseconds d);
std::vector<config::UndoCopy> Hold(const std::vector<config::UndoCopy>& own, const Time& start,
                                   const std::string& alert_id, const Time& until);

// The latest moment a copy can have been taken: the time recorded when this
// system took it, else the end of the second its ID names. A copy's record
// holds that exact time as its creation time when the taking was timed.
Time TakenBy(const Copy& c);
Time TakenBy(const config::UndoCopy& c);
// Whether a copy taken by `by` certainly holds the files as they were before
// something that began at `start` (a program's start, dated to one clock
// tick): a copy that can't be told apart from the start doesn't.
bool TakenBefore(const Time& by, const Time& start);

// ---- Taking and pruning --------------------------------------------------

Result<std::vector<std::string>> Volumes(System& sys, const config::UserInfo& u);
std::vector<config::UndoCopy> Copies();
struct Taken {
  std::vector<Copy> Made;
  std::vector<std::string> Skips;
  std::optional<Error> Err;  // the failures joined with "; "
};
Taken Take(System& sys, const config::Config& cfg, const Time& now);
bool DueNow(System& sys, const config::Config& cfg, const Time& now);
void NoteDisks(System& sys, const config::Config& cfg);
struct Pruned {
  std::vector<Drop> Deleted;
  std::optional<Error> Err;
};
Pruned PruneNow(System& sys, const config::Config& cfg, const Time& now);
struct VanishedCopies {
  std::vector<config::UndoCopy> Copies;
  bool Evicted = false;
};
VanishedCopies Vanished(System& sys, const config::Config& cfg);
std::string Refit(System& sys, const config::Config& cfg);

// ---- Holds, switching off, status ----------------------------------------

// A running process's start time and executable.
struct Started {
  Time Start;
  std::string Exe;
};
using StartLookup = std::function<std::optional<Started>(uint32_t pid)>;
// The lookup the command line and the service pass: the process table.
std::optional<Started> ProcessStart(uint32_t pid);


bool Offer(const alerts::Alert& a);
bool Ransomware(const alerts::Alert& a);
// Holds the copy from before the attack: the window's start is the
// program's own start when `lookup` finds it still running.
void HoldCopies(const alerts::Alert& a, const Time& now, const StartLookup& lookup = nullptr);
void ReleaseFor(const std::string& alert_id);
std::vector<std::string> Off(System& sys);
struct TurnedOff {
  std::vector<std::string> Lines;
  std::optional<Error> Err;
};
TurnedOff TurnOff(System& sys);
std::vector<std::string> PutLimitsBack(System& sys);

struct Choices {
  std::vector<int> EveryHours, KeepDays, CapPercent;
};
struct Status {
  bool Supported = false;
  std::string Why;
  bool On = false;
  int EveryHours = 0, KeepDays = 0, CapPercent = 0;
  int Copies = 0, Held = 0;
  Time Newest, Oldest;
  std::vector<config::UndoDisk> Disks;
  Time LastTry;
  std::string LastError, LastSkip;
  std::vector<config::UndoCopy> Vanished;
  std::string Problem, Warn;
  std::vector<std::string> Notes;
  undo::Choices Choices;
};
undo::Status StatusFrom(const Supporter& sup, const config::Config* cfg, const config::State* st, const Time& now);
undo::Status StatusOf(const config::Config* cfg, const config::State* st);
std::string MarshalStatus(const undo::Status& s);
std::string ago(std::chrono::nanoseconds d);
std::string Size(int64_t bytes);

// ---- Restore plan --------------------------------------------------------

struct Item {
  std::string Path;  // "path"
  std::string Kind;  // "kind"
  int64_t Size = 0;  // "size"
  Time Was;          // "was"
  Time Now;          // "now"
  int64_t NowSize = 0;
  std::string Copy;
  std::string Why;
};
struct Counts {
  int Restore = 0;
  int64_t Bytes = 0;
  int Unsure = 0, Kept = 0, New = 0, Skipped = 0;
};
struct RootInfo {
  std::string Path;
  std::string ID;
  bool Moved = false;
};
struct Plan {
  std::string Alert, Program;
  Time From, To;
  bool Stopped = false, Manual = false;
  std::vector<undo::Copy> Copies;
  std::vector<Item> Restore, Unsure, Kept, New, Skipped;  // at most 2000 each: what is shown
  undo::Counts Counts;
  std::vector<std::string> Notes;
  std::vector<RootInfo> Roots;
  std::string Digest;
  bool Truncated = false, Incomplete = false;
  int64_t Scanned = 0;
  // Everything a restore puts back, listed or not (never written out): a
  // restore of a long plan takes the whole of it, not only what was shown.
  std::vector<Item> RestoreAll, UnsureAll;

  std::string digest() const;
  std::optional<RootInfo> rootFor(std::string_view path) const;
};
std::string MarshalPlan(const Plan& p);
// A list of copies as `undo list` hands it over ("[]" when empty).
std::string MarshalCopies(const std::vector<undo::Copy>& copies);

// The copies a plan reads from, mounted; Close unmounts them.
struct Opened {
  std::map<std::string, std::unique_ptr<Reader>> Readers;
  std::vector<std::string> Roots;
  void Close();
  ~Opened() { Close(); }
  Opened() = default;
  Opened(Opened&&) = default;
  Opened& operator=(Opened&&) = default;
};

struct Windowed {
  Time Start, End;
  bool Stopped = false, Known = false;
};
Windowed Window(const alerts::Alert& a, const Time& now);
// The same, starting at the program's own start when `lookup` (may be
// absent) finds it still running as the same program, before the alert.
Windowed WindowOf(const alerts::Alert& a, const Time& now, const StartLookup& lookup);
// The newest copy of the volume certainly taken before the time.
std::optional<undo::Copy> Choose(const std::vector<undo::Copy>& copies, const std::string& volume, const Time& before);
Result<std::vector<undo::Copy>> All(System& sys, const config::UserInfo& u);

// A plan and its opened copies. `err` is set when planning failed; with the
// two failures for want of a copy the plan is still filled (`planned`) and
// worth showing, but no copy stays open.
struct Planned {
  Plan plan;
  Opened opened;
  std::optional<Error> err;
  bool planned = false;
};
Planned PlanFor(System& sys, const config::Config& cfg, const config::State* st, const alerts::Alert* alert,
                const std::string& copy_id, const std::vector<std::string>& paths, const Time& now,
                const StartLookup& lookup);

using PathTest = std::function<bool(const std::string& path)>;
PathTest BaitTest(const config::State* st);
std::set<std::string> BaitIDs(const config::State* st);

// ---- Restoring -----------------------------------------------------------

struct Done {
  std::string Path, As, Kept, Err;
};
struct Outcome {
  std::string Alert;
  Time At;
  // Set in the record a restore keeps while it runs ("unfinished", left out
  // when empty): a restore killed half way leaves that record behind.
  std::string Unfinished;
  std::vector<Done> Restored, Failed;
  int64_t Bytes = 0;
  std::string Record;
};
// What the record of a restore that never finished says.
inline constexpr std::string_view kUnfinished =
    "this restore didn't finish (it was stopped, or the Mac went down): the files listed here were handled, the "
    "rest of the plan's files may not have been put back";
// While it runs, a restore rewrites its record this often.
inline constexpr auto kRecordEvery = std::chrono::seconds(10);
// Keeps the record file current as it goes (marked unfinished), so that a
// restore that is killed still says what it did; the caller's Record at the
// end replaces it with the finished one.
Outcome Restore(const Plan& plan, const std::map<std::string, std::unique_ptr<Reader>>& readers, const PathTest& bait,
                const std::string& sid, bool unsure, int min_free_percent,
                const std::function<void(int done, int total)>& progress);
void Record(Outcome& o);
std::string MarshalOutcome(const Outcome& o);
// Whether the alert's holds may end after this restore: nothing failed and
// the plan covered the whole attack (the walk was not cut short).
bool MayRelease(const Plan& plan, const Outcome& o);

}  // namespace qvl::undo
