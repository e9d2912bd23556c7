// The detection engine: decides, for every access to a decoy, whether a
// program took the bait, and drives freezing, alerts and the autopsy. It
// reaches the rest of the system only through its Ops interface.
//
// This header holds what the whole engine stands on: the Ops contract, the
// Engine record with everything kept between accesses, its configuration
// from the settings and the state, and the small shared operations (decoy
// look-ups, evasion marks, the touchable and own-copy tests, touch counts and
// alerts that have no program).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "alerts/alerts.h"
#include "autopsy/record.h"
#include "baits/catalog.h"
#include "base/error.h"
#include "base/timeval.h"
#include "classify/classifier.h"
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
  std::string Nonce;       // "nonce"
  qvl::Time Since;         // "since": when the test began
  bool Clipboard = false;  // "clipboard", left out when false
  bool Miner = false;      // "miner", left out when false
};
std::string MarshalTestRequest(const TestRequest& r);
Status UnmarshalTestRequest(std::string_view text, TestRequest& r);

// ---- The engine's door to the system -------------------------------------------

// Process IDs are unsigned 32-bit; start times are microseconds since 1970
// (0 unknown). The service implements every method and must accept calls
// from many tasks at once. Methods are in name order.
class Ops {
 public:
  virtual ~Ops() = default;

  // Up to 8 live ancestors, nearest first.
  virtual std::vector<procinfo::Ancestor> Ancestors(uint32_t pid) = 0;
  // Examines a caught program; nothing when it can't run.
  virtual std::optional<alerts::Autopsy> Autopsy(const autopsy::Case& c) = 0;
  virtual Status BlockProgram(const std::string& path) = 0;
  virtual Result<procinfo::BrowserInstance> Browser(uint32_t pid, const std::string& image) = 0;
  // Removes the pending self-test.
  virtual void ClearTest() = 0;
  // Empty when unreadable.
  virtual std::string CommandLine(uint32_t pid) = 0;
  // 0 when the process can't be read.
  virtual int64_t CreateTime(uint32_t pid) = 0;
  // The adapters switched off, and the error.
  virtual std::pair<std::vector<std::string>, Status> DisableAdapters() = 0;
  // Runs with root rights.
  virtual bool Elevated(uint32_t pid) = 0;
  virtual safefile::Facts Examine(const std::string& path, const safefile::Options& options) = 0;
  // The file's identity and whether it is known.
  virtual std::pair<std::string, bool> FileID(const std::string& path) = 0;
  // Fills an alert's program record.
  virtual void Forensics(uint32_t pid, alerts::Process& p) = 0;
  virtual std::vector<procinfo::Holder> HandleHolders(const std::vector<uint32_t>& pids) = 0;
  // SHA-256 in lower-case hex; empty when unreadable.
  virtual std::string Hash(const std::string& path) = 0;
  // Keeps frozen processes frozen.
  virtual void Hold(const std::vector<uint32_t>& pids) = 0;
  virtual Result<std::string> ImagePath(uint32_t pid) = 0;
  // The finding and whether there is one.
  virtual std::pair<std::string, bool> InjectedCode(uint32_t pid) = 0;
  // The program is a copy of the service's own executable.
  virtual bool IsSelf(const std::string& path) = 0;
  virtual Status Isolate() = 0;
  virtual Status KillTree(uint32_t pid) = 0;
  // Recorded ancestry of a process incarnation.
  virtual std::vector<procinfo::Ancestor> Lineage(uint32_t pid, int64_t create_time) = 0;
  // One line of the service log, already formatted.
  virtual void Logf(std::string_view line) = 0;
  // Loaded modules and whether they could be listed.
  virtual std::pair<std::vector<std::string>, bool> Modules(uint32_t pid) = 0;
  virtual void NotifyAutopsy(const alerts::Alert& a) = 0;
  virtual void NotifyDesktop(const alerts::Alert& a) = 0;
  virtual void NotifyPhone(const alerts::Alert& a) = 0;
  virtual std::optional<TestRequest> PendingTest() = 0;
  // What a script host runs; none on this system.
  virtual std::optional<alerts::Hosted> Resolve(const std::string& image, const std::string& command_line,
                                                const std::string& dir, const std::string& uid) = 0;
  virtual void Resume(const std::vector<uint32_t>& pids) = 0;
  virtual void RetireDecoy(const std::string& id, const std::string& reason) = 0;
  // Other running copies of a program.
  virtual std::vector<uint32_t> RunningImage(const std::string& path) = 0;
  virtual Status SaveAlert(const alerts::Alert& a) = 0;
  virtual std::vector<procinfo::Ancestor> Siblings(uint32_t pid) = 0;
  // A side-loaded library finding: three texts.
  virtual std::tuple<std::string, std::string, std::string> SideLoaded(uint32_t pid, const std::string& image,
                                                                      std::chrono::nanoseconds limit) = 0;
  // Freezes what the tree grew since the first freeze.
  virtual std::vector<uint32_t> SuspendMore(uint32_t pid, const std::vector<uint32_t>& frozen) = 0;
  // Freezes a process and its descendants: the IDs frozen and the error of
  // freezing the process itself.
  virtual std::pair<std::vector<uint32_t>, Status> SuspendTree(uint32_t pid) = 0;
  virtual std::vector<uint32_t> SuspendTreeSparing(
      uint32_t pid, const std::function<bool(uint32_t pid, const std::string& image)>& spare) = 0;
  // Read and change the state under its lock; a change that fails writes nothing.
  virtual Status UpdateState(const std::function<Status(config::State&)>& change) = 0;
  // Belongs to a regular user account.
  virtual bool UserSession(uint32_t pid) = 0;
  virtual provenance::Result Verify(const std::string& path) = 0;
  virtual provenance::Result VerifyWithin(const std::string& path, std::chrono::nanoseconds limit) = 0;
  // Shows a window, and whether that is known.
  virtual std::pair<bool, bool> VisibleWindow(const std::vector<uint32_t>& pids) = 0;
};

// The marker error of a state look-up that must not write; callers ignore it.
inline const Error errReadOnly = Error::Sentinel("read only");

// The lower-case file names of a browser's own store files.
inline constexpr std::array<std::string_view, 5> browserStores = {
    "login data", "ya passman data", "web data", "bookmarks", "history",
};

// How long an evasion mark lasts.
inline constexpr std::chrono::minutes kMarkLife{30};
// How long the record of one of the service's own decoy deletions lasts.
inline constexpr std::chrono::hours kOwnDeleteLife{1};
// The touch set starts over once it holds more keys than this.
inline constexpr size_t kMaxTouchKeys = 4096;

// A test always goes to the phone; otherwise the tier must reach the minimum.
bool PhoneToo(std::string_view tier, std::string_view min_tier, bool test);

// Fills an alert's program record from the process table: Exited when the
// process is gone, its command line (Dir cleared), its parents (4 levels),
// its tree and the tree's connections (the process's alone without a tree).
void ProcessDetails(uint32_t pid, alerts::Process& p);

// ---- The engine -----------------------------------------------------------------

// An evasion mark.
struct mark {
  std::string why;         // the reason, a sentence in the person's words
  int64_t createTime = 0;  // the process's start time; 0 unknown
  qvl::Time at;            // when it was noted
};

// One of the service's own decoy deletions.
struct ownDel {
  qvl::Time at;
  bool used = false;
};

// One engine lives as long as the service. The exported fields are set by the
// service before the first Configure; everything from `mu` down is guarded
// by it (but `longHolds`, which is atomic). It is never held across a call
// into Ops, a hook, a file operation or a wait.
struct Engine {
  engine::Ops* Ops = nullptr;  // every outside effect
  uint32_t SelfPID = 0;        // the service's own process; its accesses are never judged
  // Counts one decoy touch in the daily activity log; empty: nothing counted.
  std::function<void(const qvl::Time& at, bool quiet)> Touched;
  // Passed unchanged to the classifier.
  std::function<std::string(const std::string&)> Armed;
  std::function<std::optional<std::string>(const std::string&, const std::string&)> TaskBorn;
  std::atomic<int32_t> longHolds{0};  // long holds in progress

  mutable std::mutex mu;
  std::optional<config::Config> cfg;                        // the settings of the last Configure
  std::shared_ptr<const classify::Classifier> classifier;  // rebuilt whole by Configure
  std::map<std::string, std::string> index;                // cleaned path to decoy ID, watched files only
  std::map<std::string, std::string> baitNames;            // decoy ID to name, retired ones included
  std::set<std::string> touchSeen;                         // touches already counted
  std::map<std::string, qvl::Time> seen;                   // when a finding was last told
  std::map<uint32_t, std::string> sids;                    // user ID each accessing process carried
  std::map<uint32_t, engine::mark> marks;                  // evasion marks
  std::map<std::string, engine::ownDel> ownDeletes;        // the service's own decoy deletions
  std::map<std::string, qvl::Time> snapUsed;               // browser snapshot copies first used
  std::map<std::string, qvl::Time> blindSeen;              // blind-kind findings seen
  std::chrono::nanoseconds adoptWait = std::chrono::milliseconds(1500);
  std::chrono::nanoseconds detailsWait = std::chrono::seconds(10);
  std::chrono::nanoseconds stepWait = std::chrono::seconds(3);
  std::chrono::nanoseconds takeWait = std::chrono::seconds(15);
  std::chrono::nanoseconds snapWait = std::chrono::seconds(2);

  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Called by the service ----

  // Rebuilds the classifier and the decoy look-ups from freshly loaded
  // settings and state.
  void Configure(const config::Config& settings, const config::State& state);
  // The decoy ID of a watched decoy file, found without regard to case.
  std::pair<std::string, bool> IsBait(std::string_view path) const;
  // Marks a process as evasive for 30 minutes.
  void NoteEvasion(uint32_t pid, const std::string& why);
  // Decides on one access; every effect goes through Ops.
  void HandleAccess(const detect::Access& access);
  // Raises, saves and tells an alert that has no program.
  alerts::Alert SystemAlertReport(const std::string& kind, const config::Tier& tier, const std::string& title,
                                  const std::string& summary, const std::vector<alerts::BaitHit>& hits,
                                  const std::optional<alerts::Autopsy>& autopsy);
  // True once for a recorded own deletion of the decoy not yet used (and
  // marks it used); records older than an hour are dropped first.
  bool OwnDeleted(const std::string& id);

  // ---- Shared by the engine's parts ----

  // The decoy reference for the classifier.
  classify::Bait baitRef(const std::string& id) const;
  // The real app registered the kind's fake profile (a profile list that is
  // itself a decoy proves nothing).
  bool adopted(const baits::Spec& spec, const config::UserInfo& person) const;
  // The reason the process counts as evasive, or "".
  std::string evasion(uint32_t pid) const;
  // The engine may freeze the process at all.
  bool touchable(uint32_t pid, const std::string& image) const;
  // (the access is the service's own, the program is a disguised copy of
  // the service's executable).
  std::pair<bool, bool> ownCopy(uint32_t pid, const std::string& image) const;
  // Counts a touch for the activity chart: once per process, path (any case)
  // and second.
  void touchCount(const detect::Access& access, bool quiet);
  // The start time is known and the process runs elevated.
  bool elevatedNow(uint32_t pid) const;
  // The desktop and phone notice of one alert.
  void tell(const alerts::Alert& a);
  // The classifier of the last Configure; none before.
  std::shared_ptr<const classify::Classifier> currentClassifier() const;

  // Process queries handed to the classifier as hooks.
  bool userSession(uint32_t pid) const;
  std::vector<procinfo::Ancestor> ancestors(uint32_t pid) const;

  // The decisions: every kind but blind, with processes frozen in advance;
  // and the blind kind's own road.
  void handle(const detect::Access& access, std::vector<uint32_t> frozen);
  void handleBlind(const detect::Access& access);

  // Formats and writes one line to the service log.
  template <class... A>
  void logf(fmt::format_string<A...> format, A&&... args) const {
    Ops->Logf(fmt::format(format, std::forward<A>(args)...));
  }
};

}  // namespace qvl::engine
