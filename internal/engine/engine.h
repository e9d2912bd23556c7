// The detection engine: decides, for every access to a decoy, whether a
// program took the bait, and drives freezing, alerts and the autopsy. It
// reaches the rest of the system only through its Ops interface.
//
// This header is the engine's API: the Ops contract the service implements,
// the pending self-test record and the Engine the service calls. What the
// engine's own parts share lives in engine/internal.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "autopsy/record.h"
#include "base/error.h"
#include "base/timeval.h"
#include "config/config.h"
#include "config/state.h"
#include "detect/detect.h"
#include "procinfo/procinfo.h"
#include "provenance/provenance.h"
#include "safefile/safefile.h"

namespace qvl::engine {

// ---- The pending self-test ---------------------------------------------------

// The pending test file ("pending-test.json" in the data folder), written by
// the command line's test command: the harmless reader the engine must
// recognise.
struct TestRequest {
  uint32_t PID = 0;        // "pid": the test reader
  int64_t CreateTime = 0;  // "createTime": its start time in microseconds, left out when 0
  std::string Nonce;       // "nonce"
  qvl::Time Since;         // "since": when the test began
  bool Clipboard = false;  // "clipboard", left out when false
  bool Miner = false;      // "miner", left out when false
};
std::string MarshalTestRequest(const TestRequest& r);
Status UnmarshalTestRequest(std::string_view text, TestRequest& r);

// The decoy name of a password-trap access: which of the Mac's passwords was
// gone for. `record` may be null.
std::string PasswordTrapName(const detect::Password* record);

// ---- The engine's door to the system -------------------------------------------

// What freezing a tree gives: the IDs held now (used even when Err is a
// failure), the error of freezing the root process itself, and those of the
// IDs that this service held already (another hold's, which the caller
// shares rather than made).
struct TreeFreeze {
  std::vector<uint32_t> PIDs;
  Status Err;
  std::vector<uint32_t> Already;
};

// What switching the network adapters off gives: the adapters switched off
// (kept even when Err is a failure) and the error.
struct AdaptersOff {
  std::vector<std::string> Names;
  Status Err;
};

// Code injected into a process: a note, and whether the finding is certain.
// An empty note is no finding.
struct Injection {
  std::string Note;
  bool Certain = false;
};

// A library a program loaded from its own folder that nothing vouches for:
// its path, why it is suspicious, and a note when the check was incomplete.
// An empty Module is no finding.
struct SideLoad {
  std::string Module;
  std::string Why;
  std::string Note;
};

// Whether a program shows a window: Visible means nothing unless Known.
struct WindowShown {
  bool Visible = false;
  bool Known = false;
};

// The answer of Browser on a system that has no browser instances: the
// engine makes no browser-host plan then. Compared by identity.
inline const Error ErrNoBrowsers = Error::Sentinel("not available on this system");

// Process IDs are unsigned 32-bit; start times are microseconds since 1970
// (0 unknown). The service implements every method and must accept calls
// from many tasks at once. Methods are grouped by role, by name within a group.
class Ops {
 public:
  virtual ~Ops() = default;

  // ---- Process facts: the processes, their programs and files --------------

  // Up to 8 live ancestors, nearest first.
  virtual std::vector<procinfo::Ancestor> Ancestors(uint32_t pid) = 0;
  // Examines a caught program; nothing when it can't run.
  virtual std::optional<alerts::Autopsy> Autopsy(const autopsy::Case& c) = 0;
  virtual Result<procinfo::BrowserInstance> Browser(uint32_t pid, const std::string& image) = 0;
  // Empty when unreadable.
  virtual std::string CommandLine(uint32_t pid) = 0;
  // 0 when the process can't be read.
  virtual int64_t CreateTime(uint32_t pid) = 0;
  // No process has the ID any more: a start time of 0 from CreateTime may
  // only mean it couldn't be read.
  virtual bool Gone(uint32_t pid) { return CreateTime(pid) == 0; }
  // The account and, where it has one, the login session a process runs in,
  // as one text ("501", "501/7"); empty when unreadable.
  virtual std::string Login(uint32_t pid) = 0;
  // Runs with root rights.
  virtual bool Elevated(uint32_t pid) = 0;
  virtual safefile::Facts Examine(const std::string& path, const safefile::Options& options) = 0;
  // The file's identity; nothing when it can't be examined.
  virtual std::optional<std::string> FileID(const std::string& path) = 0;
  // Fills an alert's program record.
  virtual void Forensics(uint32_t pid, alerts::Process& p) = 0;
  virtual std::vector<procinfo::Holder> HandleHolders(const std::vector<uint32_t>& pids) = 0;
  // SHA-256 in lower-case hex; empty when unreadable.
  virtual std::string Hash(const std::string& path) = 0;
  virtual Result<std::string> ImagePath(uint32_t pid) = 0;
  virtual Injection InjectedCode(uint32_t pid) = 0;
  // The program is a copy of the service's own executable.
  virtual bool IsSelf(const std::string& path) = 0;
  // The process runs the service's own executable file (the file itself, not
  // a copy), told without opening it: the decoy gate asks this while the
  // process waits in its open, and a program whose file is a decoy would make
  // an open of it wait on the gate itself.
  virtual bool RunsSelf(uint32_t pid) = 0;
  // Recorded ancestry of a process incarnation.
  virtual std::vector<procinfo::Ancestor> Lineage(uint32_t pid, int64_t create_time) = 0;
  // Loaded modules; nothing when they can't be listed.
  virtual std::optional<std::vector<std::string>> Modules(uint32_t pid) = 0;
  // What a script host runs; none on this system.
  virtual std::optional<alerts::Hosted> Resolve(const std::string& image, const std::string& command_line,
                                                const std::string& dir, const std::string& uid) = 0;
  // Other running copies of a program.
  virtual std::vector<uint32_t> RunningImage(const std::string& path) = 0;
  virtual std::vector<procinfo::Ancestor> Siblings(uint32_t pid) = 0;
  virtual SideLoad SideLoaded(uint32_t pid, const std::string& image, std::chrono::nanoseconds limit) = 0;
  // Of the processes `holders`, the first whose open file of the decoy at
  // `path` the process reads through: it took or was passed that very
  // descriptor, or shares that process's descriptor table; 0 when none. The
  // decoy gate asks this while the process waits in its open or read, so it
  // opens nothing; where it can't tell, it answers the holder.
  virtual uint32_t TakenFrom(uint32_t pid, const std::string& path, const std::vector<uint32_t>& holders) = 0;
  // Belongs to a regular user account.
  virtual bool UserSession(uint32_t pid) = 0;
  virtual provenance::Result Verify(const std::string& path) = 0;
  virtual provenance::Result VerifyWithin(const std::string& path, std::chrono::nanoseconds limit) = 0;
  virtual WindowShown VisibleWindow(const std::vector<uint32_t>& pids) = 0;

  // ---- Freezing and enforcement -------------------------------------------

  virtual Status BlockProgram(const std::string& path) = 0;
  // Cuts these processes off the network (their connections closed): the
  // block of a script, whose interpreter runs much else of the person's.
  virtual Status CutOff(const std::vector<uint32_t>& pids) {
    (void)pids;
    return Ok();
  }
  // Answers decoy reads that wait for their reader's verdict (tickets of
  // Engine::GateRead): let through once it runs again, refused once an
  // alert keeps it frozen.
  virtual void SettleReads(const std::vector<uint64_t>& tickets, bool allow) {
    (void)tickets;
    (void)allow;
  }
  virtual AdaptersOff DisableAdapters() = 0;
  // Keeps frozen processes frozen.
  virtual void Hold(const std::vector<uint32_t>& pids) = 0;
  virtual Status Isolate() = 0;
  virtual Status KillTree(uint32_t pid) = 0;
  virtual void Resume(const std::vector<uint32_t>& pids) = 0;
  // Freezes what the tree grew since the first freeze.
  virtual std::vector<uint32_t> SuspendMore(uint32_t pid, const std::vector<uint32_t>& frozen) = 0;
  // SuspendMore, also naming (in `Already`, not in `PIDs`) what of the tree
  // this service held already, for another decision say.
  virtual TreeFreeze SuspendMoreTold(uint32_t pid, const std::vector<uint32_t>& frozen) {
    return TreeFreeze{SuspendMore(pid, frozen), Ok(), {}};
  }
  // Freezes a process and its descendants.
  virtual TreeFreeze SuspendTree(uint32_t pid) = 0;
  // Holds the one process in the middle of an open at the decoy gate, in the
  // frozen group and without a signal: it freezes as its open returns, so
  // nothing waits for it. What it started is held by HoldStartedBy.
  virtual TreeFreeze HoldAtOpen(uint32_t pid) { return SuspendTree(pid); }
  // Holds, the way HoldAtOpen does, what a process held at the gate started
  // before its open: its descendants and the other members of its process
  // group (its own ancestors excepted), leaving `held` alone. Those this
  // service held already are listed too, as such.
  virtual TreeFreeze HoldStartedBy(uint32_t pid, const std::vector<uint32_t>& held) {
    return TreeFreeze{SuspendMore(pid, held), Ok(), {}};
  }
  virtual std::vector<uint32_t> SuspendTreeSparing(
      uint32_t pid, const std::function<bool(uint32_t pid, const std::string& image)>& spare) = 0;

  // ---- Notices --------------------------------------------------------------

  // One line of the service log, already formatted.
  virtual void Logf(std::string_view line) = 0;
  virtual void NotifyAutopsy(const alerts::Alert& a) = 0;
  virtual void NotifyDesktop(const alerts::Alert& a) = 0;
  virtual void NotifyPhone(const alerts::Alert& a) = 0;

  // ---- Storage --------------------------------------------------------------

  // Removes the pending self-test.
  virtual void ClearTest() = 0;
  virtual std::optional<TestRequest> PendingTest() = 0;
  virtual void RetireDecoy(const std::string& id, const std::string& reason) = 0;
  virtual Status SaveAlert(const alerts::Alert& a) = 0;
  // Read and change the state under its lock; a change that fails writes nothing.
  virtual Status UpdateState(const std::function<Status(config::State&)>& change) = 0;
  // The state as last written, read without its lock: for a look that
  // changes nothing, which then waits for no one's write.
  virtual Result<std::shared_ptr<const config::State>> LoadState() = 0;
};

// A test always goes to the phone; otherwise the tier must reach the minimum.
bool PhoneToo(std::string_view tier, std::string_view min_tier, bool test);

// Fills an alert's program record from the process table: Exited when the
// process is gone, its command line (Dir cleared), its parents (4 levels),
// its tree and the tree's connections (the process's alone without a tree).
void ProcessDetails(uint32_t pid, alerts::Process& p);

// ---- The engine -----------------------------------------------------------------

// A program held at the decoy gate.
struct GateHold {
  detect::Access access;         // the open, to be decided like any access
  std::function<void()> record;  // writes its pending record
};

// The gate's answer to a read of a decoy.
struct GateReadAnswer {
  bool deny = false;             // the read is refused
  bool wait = false;             // the read waits for its reader's verdict (its ticket is booked)
  std::optional<GateHold> hold;  // the reader was held at this read: handed on as an open is
};

namespace detail {
struct Core;
}  // namespace detail

// The engine's hooks into the service, fixed at construction.
struct Callbacks {
  // Counts one decoy touch in the daily activity log; empty: nothing counted.
  std::function<void(const qvl::Time& at, bool quiet)> Touched;
  // Passed unchanged to the classifier; nothing sets them on this system.
  std::function<std::string(const std::string&)> Armed;
  std::function<std::optional<std::string>(const std::string&, const std::string&)> TaskBorn;
};

// One engine lives as long as the service, which calls it from many tasks at
// once. Everything it keeps between accesses is private.
class Engine {
 public:
  // `ops` must outlive the engine, or its close; `self_pid` is the
  // service's own process, whose accesses are never judged.
  Engine(Ops& ops, uint32_t self_pid, Callbacks callbacks = {});
  // Closes it.
  ~Engine();
  // Starts no further autopsy or look and waits for those that run, however
  // long that takes: once it returns the engine calls Ops only from calls
  // made into it. An owner whose Ops goes before the engine closes it first.
  void Close();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Rebuilds the classifier and the decoy look-ups from freshly loaded
  // settings and state.
  void Configure(const config::Config& settings, const config::State& state);
  // The decoy ID of a watched decoy file, found without regard to case;
  // nothing when the path is no watched decoy.
  std::optional<std::string> IsBait(std::string_view path) const;
  // Marks a process as evasive for 30 minutes.
  void NoteEvasion(uint32_t pid, const std::string& why);
  // Decides on one access; every effect goes through Ops.
  void HandleAccess(const detect::Access& access);
  // A decoy is being opened and the open waits for this answer: a program
  // that the decision would stop first is held now (in the frozen group,
  // without a stop signal), before it can read what it opened. The answer
  // is the open as an access, which the caller hands to the decision (only
  // that decision lets the hold go), and the writing of its pending record,
  // to run off the gate's task once the open is answered. An opener that
  // holds the very open file of a program held for that decoy (an open of
  // /dev/fd/N of a descriptor it took) is held whatever its program, and
  // judged critical as GateRead's reader through it is.
  // `kernelSide`: the open is made by one of the kernel's own I/O threads
  // of the process (an io_uring worker or polling submitter), which run what
  // it queued whether or not it is frozen: its connections are cut at its
  // hold, before the open is answered.
  std::optional<GateHold> GateOpen(uint32_t pid, const std::string& path, bool kernelSide = false);
  // A decoy's content is being read, through whatever descriptor, and the
  // read waits for this answer. A process held by this service reads
  // nothing of it until a verdict lets it run (what works for it in the
  // kernel goes on after its threads stop, and its connections are cut
  // when that is what reads): its read waits for that verdict (under
  // `ticket`, answered through Ops::SettleReads), refused at once when an
  // alert holds it already or no ticket is given. A reader that is not held
  // and reads through the very open file of a program held for that decoy
  // (it took or was passed its descriptor, or shares its descriptor table:
  // Ops::TakenFrom) reads for that program, whatever its own: it is held,
  // its read waits for that program's verdict (refused when an alert keeps
  // the program frozen), and its own verdict is critical, naming the
  // program. Another reader not held is judged as an opener is: held now,
  // its read waiting, when the gate would hold its open; else, while a
  // program held for that decoy waits for its verdict, its read waits for
  // that verdict, whatever its own program (refused when the verdict keeps
  // the program frozen, asked about again when it lets it run).
  GateReadAnswer GateRead(uint32_t pid, const std::string& path, bool kernelSide = false, uint64_t ticket = 0);
  // The held opens whose hand-over no decision took within a few seconds, to
  // be handed on again; holds of programs that ended are dropped. Called
  // about once a second.
  std::vector<detect::Access> GateSweep();
  // The service stops: lets go of every gate hold no decision took over,
  // with its pending record.
  void GateRelease();
  // The person answered alerts (a command changed the state, read at
  // `read`): what an alert held before then and the state no longer records
  // frozen runs for good, its waiting decoy reads let through, and nothing
  // but a new open of a decoy holds it again.
  void Answered(const config::State& state, const qvl::Time& read);
  // Raises, saves and tells an alert that has no program.
  alerts::Alert SystemAlertReport(const std::string& kind, const config::Tier& tier, const std::string& title,
                                  const std::string& summary, const std::vector<alerts::BaitHit>& hits,
                                  const std::optional<alerts::Autopsy>& autopsy);
  // True once for a recorded own deletion of the decoy not yet used (and
  // marks it used); records older than an hour are dropped first.
  bool OwnDeleted(const std::string& id);

 private:
  friend class EngineTestPeer;
  std::unique_ptr<detail::Core> core_;
};

}  // namespace qvl::engine
