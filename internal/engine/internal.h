// What the engine's own files and tests share: the engine's core with every
// outside effect and callback it was built with, the record it keeps between
// accesses behind its one lock, and the small operations its decisions share
// (decoy references, evasion marks, the touchable and own-copy tests, touch
// counts, notices).
#pragma once

#include <array>
#include <bitset>
#include <span>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <limits>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "autopsy/record.h"
#include "baits/catalog.h"
#include "base/guarded.h"
#include "base/taskgroup.h"
#include "classify/classifier.h"
#include "engine/crew.h"
#include "engine/engine.h"
#include "safefile/safefile.h"

namespace qvl::engine::detail {

// A file look that may hang, run on the shared file-work pool and waited for
// at most `limit`: the value when it came in time. A look that times out keeps
// running and its value is dropped, so it must own what it uses.
template <class F>
auto withinValue(std::chrono::nanoseconds limit, F look) {
  return safefile::Bounded(limit, std::move(look));
}

// The way to Ops for a file look that may outlive its caller (see
// withinValue): once the engine closes no call goes through, and the close
// waits for the calls in hand, so that Ops is never used after the engine
// ended and its owner let it go.
class OpsReach {
 public:
  explicit OpsReach(engine::Ops& ops) : ops_(&ops) {}
  OpsReach(const OpsReach&) = delete;
  OpsReach& operator=(const OpsReach&) = delete;

  // `call(ops)` while the engine is open; `closed` once it closed.
  template <class R, class F>
  R With(R closed, F call) {
    engine::Ops* ops = nullptr;
    {
      std::lock_guard g(mu_);
      if (!ops_) return closed;
      ops = ops_;
      ++inUse_;
    }
    struct Release {
      OpsReach* r;
      ~Release() { r->release(); }
    } release{this};
    return call(*ops);
  }
  // Lets no further call through and waits for those in hand.
  void Close() {
    std::unique_lock g(mu_);
    ops_ = nullptr;
    cv_.wait(g, [&] { return inUse_ == 0; });
  }

 private:
  void release() {
    std::lock_guard g(mu_);
    if (--inUse_ == 0) cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  engine::Ops* ops_;
  size_t inUse_ = 0;
};

// The marker error of a state look-up that must not write; callers ignore it.
inline const Error ErrReadOnly = Error::Sentinel("read only");

// Takes the pending records of `records` (by process ID and start time) out
// of the state; ErrReadOnly when there were none left (a decision recorded
// them as frozen meanwhile), so that the change writes nothing.
Status erasePending(config::State& st, const std::vector<config::FrozenProcess>& records);
// Some record of `records` is of the process (by process ID and start time).
bool among(const std::vector<config::FrozenProcess>& records, uint32_t pid, int64_t createTime);
// Adds the frozen records the state has not got yet: a process another alert
// recorded already keeps that one entry.
void addFrozen(config::State& st, const std::vector<config::FrozenProcess>& entries);
// Whether the state still holds a pending record of `records`.
bool pendingLeft(const config::State& st, const std::vector<config::FrozenProcess>& records);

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

// How far back a hit may join its process's open incident.
inline constexpr std::chrono::seconds kIncidentWindow{120};
// A finding told less than this long ago is a repeat.
inline constexpr std::chrono::hours kRepeatFor{12};
// The repeat record is pruned once it holds more findings than this.
inline constexpr size_t kMaxSeen = 4096;
// The user IDs of accessing processes start over past this many.
inline constexpr size_t kMaxSids = 4096;
// A pending self-test older than this names no reader any more.
inline constexpr std::chrono::seconds kTestLife{120};
// Every signature check on the decision's road is given at most this long,
// so that a hung check can't keep a frozen program waiting for ever.
inline constexpr std::chrono::seconds kCheckWithin{30};
// The longest a signature check may take on the road to the early freeze
// (the genuine-app tests, a tricks rule): a program not vouched for must not
// run on while its reader's check waits; one that ran out counts as unchecked.
inline constexpr std::chrono::seconds kRoadCheck{2};
// Long checks under way at once, across all decisions.
inline constexpr int32_t kMaxLongHolds = 4;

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

// The open incident of a process: further hits within the window join its
// alert instead of raising a new one. The alert is shared with the decision
// that registered it and changed only under the engine's lock.
struct incident {
  std::shared_ptr<alerts::Alert> alert;
  int64_t createTime = 0;  // the process's start time at registration; 0 unknown
  qvl::Time last;          // registration, or the last hit that joined
  bool wrecked = false;    // the registering decision had a wreck list of 2 or more folders
  bool quiet = false;      // the alert was only noted
  // What the alert judged and did: a read (not the making of a second name),
  // a verdict that wanted the program held, and whether it holds it. Only a
  // read that was let run or is held stands for the program's later reads: a
  // rename, a delete or a link says nothing of what reading the file is, and
  // a hold that failed holds nothing.
  bool read = false;
  bool wantedHold = false;
  bool holds = false;

  // A later read of the same process joins it without a judgement of its own.
  bool takesReads() const { return read && (holds || !wantedHold); }
  // A later decoy open of the same process is let through unheld: the read
  // was judged and the program let run on purpose.
  bool sparesOpens() const { return read && !wantedHold; }
};

// A process as the engine's records name it: its ID and its start time (0
// unknown). IDs come round again within minutes on a busy machine, and a
// decision may lag that long: a record of one process must never answer for
// a later one that got its ID.
using procKey = std::pair<uint32_t, int64_t>;

// Who holds a process this service froze: a decision (from its freeze until
// its verdict), the decoy gate (from the hold of an open until that open's
// decision takes it over) or an alert (until the person's answer or the
// alert's own release). `id` tells decisions and gate holds apart; an
// alert's is 0, since only the person lets an alert's processes go.
enum class holdKind : uint8_t { decision, gate, alert };
struct holder {
  holdKind kind = holdKind::decision;
  uint64_t id = 0;
  friend bool operator==(const holder&, const holder&) = default;
};
inline constexpr holder kAlertHold{holdKind::alert, 0};
// The owners a booking may take a process's entry from; an alert's entry is
// never taken.
enum takeFrom : unsigned { kFromNone = 0, kFromDecisions = 1, kFromGates = 2 };

// The one record of who holds each process, by process ID and start time (a
// record of one process never answers for a later one under its ID). Every
// let-go of the engine goes through it: an owner lets go only what it owns.
// Entries are made and freed outside the lock (the decoy gate books here
// while an opener waits).
struct holdEntry {
  holder who;
  qvl::Time at;      // when last booked
  uint64_t seq = 0;  // the booking's place in the engine's order of bookings
  // Its owner let it go, but the process's start time couldn't be read to
  // tell it still runs (too many open files, no memory): the prune tries
  // again, and lets it go once it can tell.
  bool leaving = false;
};
using holdMap = std::map<procKey, holdEntry>;

// The open incident of process `pid` started at `created`: the one of that
// very start, else one registered without a start time; with `created` 0
// (unknown), the latest of that ID. The caller holds the lock.
template <class M>
auto incidentOf(M& incidents, uint32_t pid, int64_t created) {
  if (created != 0) {
    if (auto it = incidents.find(procKey{pid, created}); it != incidents.end()) return it;
    return incidents.find(procKey{pid, 0});
  }
  auto best = incidents.end();
  for (auto it = incidents.lower_bound(procKey{pid, std::numeric_limits<int64_t>::min()});
       it != incidents.end() && it->first.first == pid; ++it)
    if (best == incidents.end() || best->second.last.Before(it->second.last)) best = it;
  return best;
}

// Whether the process that started at `created` (0: unknown, any of the
// ID) has an open incident, as incidentOf finds one.
inline bool incidentIn(const std::set<procKey>& incidents, uint32_t pid, int64_t created) {
  if (created != 0) return incidents.contains(procKey{pid, created}) || incidents.contains(procKey{pid, 0});
  auto it = incidents.lower_bound(procKey{pid, std::numeric_limits<int64_t>::min()});
  return it != incidents.end() && it->first == pid;
}

// One read of a decoy by some process, for noticing several processes that
// read decoys together.
struct teamRead {
  uint32_t pid = 0;
  int64_t createTime = 0;
  std::string unit;
  std::string image;
  qvl::Time at;
};

// What one program touched recently: a decoy unit (or a lower-cased folder)
// and when it was last seen.
struct sweep {
  int64_t createTime = 0;  // 0 unknown
  std::map<std::string, qvl::Time> baits;
};

// One answer about the browser instance a process belongs to.
struct hostSeen {
  std::optional<procinfo::BrowserInstance> inst;
  std::optional<Error> err;
  int64_t ct = 0;  // the process's start time when asked
  qvl::Time at;
};

// What started a browser instance, as judged.
enum class starterKind : int { unknown = 0, harmless = 1, warn = 2, critical = 3 };

// What to do with the browser instance a host read came from.
struct hostPlan {
  bool unsupported = false;  // the system has no browser instances
  bool gone = false;         // the instance could not be found
  procinfo::BrowserInstance inst;
  starterKind starter = starterKind::unknown;
  std::string starterWhy;
  int visible = 0;  // 0 not asked, 1 asked without an answer, 2 a window on the screen, 3 none
  bool stop = false;
  bool freezeStarter = false;
};

// One lock per browser instance, so that its processes' hits are decided one
// at a time.
struct hostLock {
  std::mutex mu;
  int n = 0;  // holders and waiters; changed under the engine's lock
};

// One case of the blind road: reports of one process join its alert.
struct blindCase {
  std::shared_ptr<alerts::Alert> alert;
  qvl::Time last;
};

// What the snapshot test knows of a regular file.
struct fileInfo {
  int64_t size = 0;
  qvl::Time mtime;
  qvl::Time born;
  std::string id;  // "%x:%x" of device and inode
};

// A team of programs: the distinct units they read and one read of each
// member. Both empty when there is no team.
struct Team {
  std::vector<std::string> units;
  std::vector<teamRead> members;
};

// The two answers of the home test.
struct Home {
  bool quiet = false;    // the access is the genuine app's own business
  std::string kind;      // the decoy kind whose home the program is in; "" none
};

// The classifier's two judgements, as the decision asks for them. Tests put a
// script in their place; by default they are the classifier's own.
struct Judge {
  std::function<classify::Verdict(const classify::Classifier&, const std::string& image, uint32_t pid,
                                  const classify::Bait&)>
      prelim;
  std::function<classify::Verdict(const classify::Classifier&, const std::string& image, uint32_t pid,
                                  const classify::Bait&, const provenance::Result&)>
      final;
};

// The working values of one decision, from the access to the final verdict,
// and what it holds that must be given back whichever way it ends.
struct Decision {
  explicit Decision(const detect::Access& a) : access(a) {}

  const detect::Access& access;
  qvl::Time entry;            // when the access entered the decision
  std::string baitID;         // the decoy hit
  std::string word;           // the kind word: "read", "delete", "write", "password", ...
  bool read = false;          // a read of the decoy, not the making of a second name for it
  bool trap = false;          // from a trap, not from a decoy file
  alerts::BaitHit hit;        // the hit as the alert shows it
  bool hostRead = false;      // a browser reading its own store
  Home home;                  // the home test's answers
  std::vector<std::string> sweep;  // units swept, when 3 or more and the process is sweepable
  bool scriptDeleter = false;      // a delete by a script host
  std::vector<std::string> wreck;  // folders wrecked, when 2 or more and the process is sweepable
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<const classify::Classifier> classifier;
  qvl::Time decided;          // the decision time of a new alert
  std::string image;          // the program, or the access's Image when unknown
  std::string startedAs;      // the name it was started under, when its file moved since
  bool test = false;          // the pending self-test's reader
  bool disguise = false;      // a copy of the service's program run by something else
  int64_t createTime = 0;     // the process's start time; 0 unknown
  classify::Bait bait;        // the decoy as the classifier sees it
  bool learning = false;
  bool touchable = false;
  std::string evasionWhy;     // the process's evasion mark, "" none
  bool evasive = false;
  std::optional<bool> tricksAllowed;  // asked at most once
  bool trick = false;
  std::vector<uint32_t> frozen;            // what this decision holds frozen
  std::map<uint32_t, int64_t> frozenTimes;  // their start times when frozen
  std::chrono::nanoseconds latency{0};     // from the access to the first freeze
  qvl::Time prelimAt, frozenAt;            // when the preliminary verdict and the early freeze were done
  qvl::Time finalAt, actedAt, recordedAt;  // the final verdict, the responses, the state written
  provenance::Result sig;
  classify::Verdict verdict;
  std::vector<teamRead> team;  // the other members of a team
  // The open incident of the process that a read may not join (another kind,
  // or a hold that failed): the read is judged, and its alert is this one.
  std::shared_ptr<alerts::Alert> joinAlert;
  bool heldFirst = false;  // the process was held on the decision's road (at the gate or stopped first)
  holder owner;            // this decision, as the record of holds names it
  // The held program whose open file of a decoy the process read through,
  // and the reason that says so: its verdict is critical whatever else it is.
  std::optional<procKey> tookFrom;
  std::string tookWhy;
  // A read judged and let run (by a rule, the snapshot path or its verdict):
  // its process's next decoy opens within the window are not held again.
  bool letRun = false;

  // Given back when the decision ends: the long-check slot, then the
  // pending records.
  std::function<void()> releaseSlot;
  std::function<void()> releasePending;
  // The browser instance's lock, when the decision holds one.
  std::function<void()> releaseHost;
};

// What the after-alert look learned; all empty when nothing.
struct found {
  std::vector<procinfo::Parent> parents;  // the parent list with signers filled in
  std::optional<origin::Origin> origin;
  std::string sha256;                     // lower-case hex
  std::optional<provenance::Result> signature;

  bool empty() const { return parents.empty() && !origin && sha256.empty() && !signature; }
};

// The processes a decision keeps frozen until the autopsy has run, and the
// start times of all it froze, to tell which of them a kill ended.
struct Kept {
  std::vector<uint32_t> pids;              // to end after the autopsy
  std::vector<uint32_t> frozen;            // everything the decision held frozen
  std::map<uint32_t, int64_t> times;       // their start times when frozen
};

// What `ownCopy` finds.
struct OwnCopy {
  bool self = false;      // the access is the service's own: the decision ends
  bool disguise = false;  // a copy of the service's program run by something else
};

// A process that was stopped on its first read of a decoy, judged as a read
// and let run: its further opens and reads of that decoy within the incident
// window are not stopped first. Nothing else books it: a process held for a rename, a delete or a
// link was never judged for what reading a decoy is.
struct letRun {
  int64_t createTime = 0;
  qvl::Time at;
};
inline constexpr size_t kMaxLetRun = 4096;

// The pending record of a hold at the decoy gate: written off the gate's
// task once the open is answered, taken away by whoever ends the hold. The
// two may come in either order; the lock keeps a record from being written
// after its hold ended.
struct gateRecord {
  std::mutex mu;
  bool written = false;
  bool ended = false;
  // What the opener started before its open was held (or the hold ended
  // first): it is done once, by whichever of the two comes first.
  bool widened = false;
  holder owner;  // the gate's hold, as the record of holds names it
  std::vector<config::FrozenProcess> records;
};

// What the decoy gate holds, until the decision of that open takes it over.
struct gated {
  int64_t createTime = 0;
  std::string image;
  std::vector<uint32_t> pids;
  qvl::Time at;
  qvl::Time offered;                   // when it was last handed on
  // The open, as handed to the decision; shared, so that handing it on again
  // copies nothing under the gate's lock.
  std::shared_ptr<const detect::Access> offer;
  std::shared_ptr<gateRecord> record;  // its pending record
};
// A held open not taken over this long after it was handed on is handed on
// again (its first hand-over was dropped by a full queue).
inline constexpr std::chrono::seconds kGateReoffer{3};
// The programs held at the gate at once that a sweep hands on again in one
// round; past this many the gate still holds each opener, and says once a
// minute that decisions fall behind.
inline constexpr size_t kMaxGates = 1024;
// What the decoy gate reads on its way to a hold, made whole by Configure
// and read without the engine's lock.
struct gateView {
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<const classify::Classifier> classifier;
  std::shared_ptr<const std::map<std::string, std::string>> index;  // cleaned path to decoy ID, watched files only
};

// A decoy read waiting in the kernel under its ticket, for the verdict on a
// held process: its reader's own, or that of a program held for its open or
// read of the decoy, for which the reader may read (it shares or took that
// program's descriptor). Only that verdict answers it.
struct waitingRead {
  std::string path;  // the decoy's path, as the gate asks about it
  bool kernelSide = false;
  procKey holder;   // whose verdict it waits for; the reader itself when it is held
  qvl::Time since;  // when booked
};
// By reader, decoy ID and ticket: a let-go answers the reads of the decoy its
// verdict judged, and every other read of its process is judged afresh.
using readKey = std::tuple<procKey, std::string, uint64_t>;
using readBook = std::map<readKey, waitingRead>;
// The gate refuses a read itself once it waited this long, and keeps no more
// than 256 waiting (asking about none past that): a booking older than this
// was answered already, and a book past its bound holds stale tickets, so
// that a read booked then is refused.
inline constexpr std::chrono::seconds kLongestReadWait{60};
inline constexpr size_t kMaxWaitingReads = 512;

// A process held at an open of a decoy, or held while its read of one is
// decided: until its verdict, a read of that decoy by a process not let run
// for it waits for that verdict (it may share or have taken the held
// program's descriptor, whatever its own program is).
struct heldFor {
  unsigned deciding = 0;  // decisions of its reads of the decoy under way
  uint64_t seq = 0;       // when last noted, in the order of bookings
};
// By decoy ID and process.
using heldForMap = std::map<std::pair<std::string, procKey>, heldFor>;

// What the decoy gate shares with the decisions: the processes it holds and
// those it must spare. The opener of a decoy waits in its open until the gate
// is done, so the gate never takes the engine's lock, whose holders make and
// free memory and call out (and on a busy machine can wait seconds for a
// starved thread that holds the allocator's own lock). This book has a lock of
// its own, and nothing is made, freed or asked while it is held: entries are
// built before and dropped after.
struct gateBook {
  std::map<procKey, gated> gates;            // frozen at the gate, not yet taken over
  // Stopped first at a read of a decoy, judged and let run: by process ID
  // and the decoy judged, which alone the judgement spares.
  std::map<std::pair<uint32_t, std::string>, letRun> letRunning;
  std::set<procKey> incidents;               // the processes whose open incident spares their opens
  std::set<procKey> cut;                     // held processes whose connections were cut at their hold
  readBook waitingReads;                     // decoy reads waiting in the kernel for a verdict
  heldForMap heldFor;                        // held processes whose verdict on a decoy's open or read is pending
  // Held for a decoy and kept frozen by an alert since: what reads through
  // their open file of it reads for them. Forgotten once no alert holds them.
  heldForMap keptFor;
  // The processes that read a decoy through the open file of a program held
  // for it (they took or were passed its descriptor, or share its descriptor
  // table), and that program: what they read, it gets. Each is judged with
  // that program as a link of its chain nothing vouches for.
  std::map<procKey, procKey> readingFor;
  // Let go by the person (the state stopped recording its alert's hold): it
  // reads what it opened while it was held, and only a new open of a decoy
  // is judged afresh.
  std::set<procKey> answered;
};

// How often the record of holds forgets processes that ended, and the size
// past which it does so at the next sweep of the gate.
inline constexpr std::chrono::seconds kPruneEvery{10};
inline constexpr size_t kMaxHoldEntries = 16384;

// Everything the engine keeps between accesses and shares between the tasks
// that call it. It sits behind the engine's one lock, which is never held
// across a call into Ops, a hook, a file operation or a wait.
struct Shared {
  std::shared_ptr<const config::Config> cfg;               // the settings of the last Configure
  std::shared_ptr<const classify::Classifier> classifier;  // rebuilt whole by Configure
  std::map<std::string, std::string> baitNames;            // decoy ID to name, retired ones included
  std::set<std::string> touchSeen;                         // touches already counted
  std::map<std::string, qvl::Time> seen;                   // when a finding was last told
  std::map<procKey, incident> incidents;                   // the open incident of each process
  std::map<uint32_t, std::string> sids;                    // user ID each accessing process carried
  std::map<uint32_t, mark> marks;                          // evasion marks
  std::map<std::string, ownDel> ownDeletes;                // the service's own decoy deletions
  std::map<std::string, qvl::Time> snapUsed;               // browser snapshot copies first used
  std::map<std::string, qvl::Time> blindSeen;              // blind-kind findings seen
  std::map<uint32_t, sweep> touched;                       // units each program read or wrote recently
  std::map<uint32_t, sweep> wrecked;                       // folders each program changed decoys in recently
  std::vector<teamRead> team;                              // recent decoy reads of all programs, oldest first
  std::map<uint32_t, hostSeen> hosts;                      // the last browser-instance answer per process
  std::map<std::string, std::shared_ptr<hostLock>> hostLocks;  // per browser instance, "%d-%x"
  std::map<std::string, std::shared_ptr<blindCase>> blindCases;  // open blind cases, "w%d:%d"
};

// The engine itself: Engine is its handle for the service, and its methods
// work on this. What it was built with never changes; `state` is reached only
// through its lock.
struct Core {
  Core(engine::Ops& ops, uint32_t self_pid, Callbacks callbacks);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  engine::Ops& Ops;        // every outside effect
  const uint32_t SelfPID;  // the service's own process; its accesses are never judged
  const std::function<void(const qvl::Time& at, bool quiet)> Touched;
  const std::function<std::string(const std::string&)> Armed;
  const std::function<std::optional<std::string>(const std::string&, const std::string&)> TaskBorn;
  std::atomic<int32_t> longHolds{0};  // long holds in progress
  std::atomic<int64_t> gateFullSaidAt{0};  // when the gate last said its table is past kMaxGates, in s
  std::atomic<bool> closing{false};        // the gate closes with the service: nothing is judged afresh

  // Waits of the decisions; tests shorten them before the first access.
  // Pause before asking whether a real browser adopted a fake profile, so
  // that a browser opening it has had time to list it.
  std::chrono::nanoseconds adoptWait = std::chrono::milliseconds(1500);
  // Time allowed for the after-alert look at the program, and for each of
  // its steps, so that one slow file can't hold the alert back.
  std::chrono::nanoseconds detailsWait = std::chrono::seconds(10);
  std::chrono::nanoseconds stepWait = std::chrono::seconds(3);
  // Longest wait for a real browser to take a fake profile over.
  std::chrono::nanoseconds takeWait = std::chrono::seconds(15);
  // Longest the snapshot check looks for a matching copy of a browser store.
  std::chrono::nanoseconds snapWait = std::chrono::seconds(2);

  // The classifier's judgements; a test may script them before the first access.
  Judge judge;
  // Tests watch what reaches containment.
  std::function<void(const Decision&)> onFinal;

  Guarded<Shared> state;
  Guarded<std::shared_ptr<const gateView>> view;
  Guarded<gateBook> book;  // after `state` when both are held, never before
  Guarded<holdMap> holds;  // who holds each frozen process; taken alone
  std::atomic<uint64_t> owners{0};            // the last decision or gate hold ID given
  // The order of bookings: a freeze takes a mark before it freezes, and an
  // entry booked after it began has a later `seq`. No lock is held across a
  // freeze, a walk of the process table or a resume: the gate never waits
  // for a decision's slow work, and the marks tell what was booked meanwhile.
  std::atomic<uint64_t> bookings{0};
  std::atomic<int64_t> prunedAt{0};           // when the record of holds last forgot ended processes, in s

  // The gate's view as Configure left it (empty before).
  std::shared_ptr<const gateView> gateViewNow() const;
  // Brings the book's list of processes with an open incident up to date;
  // called with `state` held after every change of its incidents.
  void bookIncidents(const Shared& s);
  // Notes the process as judged for a read of the decoy and let run just
  // now; `keep` false takes the note back (its verdict froze it after all).
  void bookLetRun(uint32_t pid, const std::string& bait_id, letRun r, bool keep = true);
  // Books the decision's read as judged and let run, when it was held for
  // it; before the resume, so that the read it makes the moment it runs is
  // not held and refused again.
  void bookRun(const Decision& d);
  // Takes the gate's hold of the process over, if there is one (waiting
  // first for a hold the gate is making); with `path`, only a hold of its
  // open of that file.
  std::optional<gated> takeGate(const procKey& key, std::string_view path = {});

  // ---- Shared by the engine's parts ----

  // Engine::IsBait, which the adoption test asks too.
  std::optional<std::string> IsBait(std::string_view path) const;

  // The decoy reference for the classifier.
  classify::Bait baitRef(const std::string& id) const;
  // The real app registered the kind's fake profile (a profile list that is
  // itself a decoy proves nothing).
  bool adopted(const baits::Spec& spec, const config::UserInfo& person) const;
  // The reason the process counts as evasive, or "".
  std::string evasion(uint32_t pid) const;
  // The engine may freeze the process at all.
  bool touchable(uint32_t pid, const std::string& image) const;
  // Neither the kernel's nor the service's own.
  bool programPID(uint32_t pid) const;
  OwnCopy ownCopy(uint32_t pid, const std::string& image) const;
  // Counts a touch for the activity chart: once per process, path (any case)
  // and second.
  void touchCount(const detect::Access& access, bool quiet);
  // The start time is known and the process runs elevated.
  bool elevatedNow(uint32_t pid) const;
  // The desktop and phone notice of one alert.
  void tell(const alerts::Alert& a);
  // The classifier of the last Configure; none before.
  std::shared_ptr<const classify::Classifier> currentClassifier() const;

  // Process queries of the sweep and team rules.
  bool userSession(uint32_t pid) const;
  std::vector<procinfo::Ancestor> ancestors(uint32_t pid) const;

  // The decisions: every kind but blind, with processes frozen in advance;
  // and the blind kind's own road.
  void handle(const detect::Access& access, std::vector<uint32_t> frozen);
  void handleBlind(const detect::Access& access);

  // ---- The decision's road (handle.cpp) ----

  // Steps up to the final verdict; false when the decision ended on the way.
  bool toFinal(Decision& d);
  // From the entry to the early freeze; false when it ended on the way.
  bool early(Decision& d);
  // Whether a further hit joins the open incident (and did); under the lock.
  bool joined(Decision& d);
  // From the signature check to the final verdict.
  bool final(Decision& d);
  // Freezes the process tree and writes the pending records at once.
  void freeze(Decision& d);
  // Freezes at once, before anything slow is asked, a program that nothing
  // vouches for by the cheap facts (it sits where the person can change it,
  // or is a shell, interpreter or tool running someone's code), unless the
  // settings never freeze, a rule ignores it, it has an open incident or it
  // was judged and let run lately. The early freeze keeps it or lets it go.
  void stopFirst(Decision& d);
  // The program process `pid`, started at `created` (0 unknown), runs when
  // the decision would stop it first for an access of decoy `bait_id`, else
  // "" (stopFirst's conditions). Only that start's incident or let-go
  // spares it.
  // `atGate`: asked by the decoy gate, which opens no file (see Ops::RunsSelf).
  // `taken`: it reads the decoy through a held program's open file, for that
  // program: nothing of its own (its program, a rule, its incident or a
  // let-go) spares it then.
  std::string imageToHold(uint32_t pid, int64_t created, const std::string& access_image, const std::string& bait_id,
                          bool atGate = false, bool taken = false);
  // touchable as the gate can tell it: a protected program by its name and
  // place, its signature unchecked.
  bool touchableAtGate(uint32_t pid, const std::string& image, const classify::Classifier& c) const;
  // The decoy gate's hold, its sweep and its end (Engine::GateOpen,
  // GateSweep, GateRelease). `taken` as for imageToHold.
  std::optional<GateHold> gate(uint32_t pid, const std::string& path, bool kernelSide = false, bool taken = false);
  GateReadAnswer gateRead(uint32_t pid, const std::string& path, bool kernelSide, uint64_t ticket);
  // The gate's hold of an opener (gate()), noted as held for that decoy.
  std::optional<GateHold> gateOpen(uint32_t pid, const std::string& path, bool kernelSide);
  // A read of a decoy as the gate asks about it.
  struct askedRead {
    procKey reader;
    std::string id;  // the decoy
    std::string path;
    bool kernelSide = false;
    uint64_t ticket = 0;
  };
  // Answers a read: refused, waiting for a held process's verdict, or let
  // through (its reader held at it first, when the gate would hold its open).
  // Judged again when the verdict it waited for came as it was booked.
  GateReadAnswer judgeRead(const askedRead& r, int tries = 0);
  // Books a read that waits for the verdict on `holder`; false when the book
  // is full (the read is refused).
  bool bookWaitingRead(const askedRead& r, const procKey& holder);
  // Takes the booking of a read back; false when a verdict answered it first.
  bool unbookRead(const askedRead& r);
  // Answers the reads made by these processes or waiting for their verdict
  // (every read, with `all`). Refused, when they are kept frozen or ended;
  // when they were let run, their reads of the decoy `judged` that waited
  // for their own verdict are let through and every other read is judged
  // afresh, as a new read.
  void settleReads(const std::vector<procKey>& keys, bool allow, bool all = false, const std::string& judged = {});
  // Judges taken reads afresh and answers those that wait no more.
  void judgeAfresh(readBook& reads);
  // Drops the bookings the gate answered itself (too old), refuses the reads
  // of processes that ended, judges afresh the reads whose holder is held no
  // more, and forgets the stale notes of what is held for a decoy. Called
  // with the gate's sweep.
  void sweepReads();
  // Who holds the process now: nothing when no one does.
  std::optional<holder> holderOf(const procKey& key);
  // Held by the gate or a decision: its verdict is pending.
  bool pendingNow(const procKey& key);
  // A process other than `reader` held for decoy `id` whose verdict is
  // pending.
  std::optional<procKey> pendingHolder(const std::string& id, const procKey& reader);
  // The reason of a decision whose reader read through a held program's
  // open file (d.tookFrom), naming the reader, the decoy and that program.
  std::string tookFromWhy(const Decision& d);
  // The process was judged for a read of the decoy and let run lately.
  bool letRunFor(const procKey& key, const std::string& id);
  // The process held for decoy `id` (its verdict pending, or kept frozen by
  // an alert) whose open file of it the reader reads through
  // (Ops::TakenFrom; asked only while some program other than the reader is
  // held so), booked as such for the reader's decision; nothing when none.
  // The reader's start time is read once a holder is found, when 0.
  std::optional<procKey> takenFrom(procKey reader, const std::string& id, const std::string& path);
  // The held program whose open file of a decoy the process read through,
  // as the gate booked it; nothing when it read none so.
  std::optional<procKey> readingFor(const procKey& key);
  // Notes the process as held for the decoy (`deciding`: a decision of its
  // read of it is under way, until endDeciding); answers the note's place in
  // the order of bookings.
  uint64_t noteHeldFor(const std::string& id, const procKey& key, bool deciding);
  // The decision noted at `since` ended: the note goes, unless something
  // noted the process for the decoy again since.
  void endDeciding(const std::string& id, const procKey& key, uint64_t since);
  // Forgets what these processes were noted as held for before `since`:
  // their verdict came (`decided`), or they are held no more and nothing
  // decides their read (the notes of decisions under way stay). `kept`: the
  // verdict keeps them frozen, and the notes go to the book's keptFor.
  void forgetHeldFor(const std::vector<procKey>& keys, uint64_t since, bool decided, bool kept = false);
  // The process is held by this service now, by any owner; an alert's hold
  // that the state no longer records was let go by the person.
  bool heldNow(const procKey& key);
  // The person let the process go: its alert's hold is one the state no
  // longer records, or was so when it was dropped. Books it when the entry
  // says so first.
  bool letGoByPerson(const procKey& key);
  // Books these processes as let go by the person and lets the reads they
  // have waiting through.
  void bookAnswered(const std::vector<procKey>& keys);
  // Cuts the connections of a held process whose kernel I/O threads reach a
  // decoy: what it queued in the kernel runs on after its threads stop. Once
  // per process.
  void cutAtHold(uint32_t pid, int64_t created, const std::string& image);
  std::vector<detect::Access> gateSweep();
  void gateRelease();
  // Writes the gate's pending record unless its hold ended already; ends the
  // hold's record (taking it away when it was written).
  void writeGateRecord(const std::shared_ptr<gateRecord>& r);
  // Holds what the opener started before its open and adds it to the hold's
  // record, unless that was done or the hold ended; the records of what the
  // hold covers now, the opener first.
  std::vector<config::FrozenProcess> widenGate(const std::shared_ptr<gateRecord>& r);
  void endGateRecord(const std::shared_ptr<gateRecord>& r);
  // Lets a gate hold go with its record, saying why.
  void letGateGo(gated& g, std::string_view why);
  // Lets what the decision owns of what it froze run again, and forgets all
  // it froze.
  void letGo(Decision& d);
  // Merges the gate's hold of the process into the decision, which keeps it.
  void adoptGate(Decision& d);
  // A decision that joined an incident whose alert holds the program hands
  // what it holds to that alert: recorded as frozen and held.
  void handOver(Decision& d, const std::string& alert_id);
  // Makes the decision the owner of what it holds frozen, taken from any
  // decision or gate hold; its frozen list keeps only what is held now.
  void takeFrozen(Decision& d);
  // At the end, whichever way: resumes what containment did not record as
  // frozen, gives back the long-check slot, removes the pending records.
  void finish(Decision& d) noexcept;
  // The responses of a tier in this decision.
  std::vector<config::Action> actionsFor(const Decision& d, std::string_view tier) const;
  // The pending self-test names this process: same process ID and start time,
  // its nonce that ID in decimal, at most 120 s old.
  bool testNames(uint32_t pid) const;
  // One signature check, bounded.
  provenance::Result verify(const std::string& image) const;

  // Small functions the containment and the browser rules share.
  bool repeat(const std::string& image, const std::string& id, const qvl::Time& at);
  // Adds the hit unless the alert has it; a copy of the alert when added.
  // The caller holds the lock (`s`).
  static std::optional<alerts::Alert> addHit(alerts::Alert& alert, const alerts::BaitHit& hit);
  void closeIncident(const std::shared_ptr<alerts::Alert>& alert);
  bool partOfIt(const classify::Classifier& c, uint32_t pid, const std::string& image) const;
  // The running copies of a program. For a shell or interpreter, which runs
  // much else of the person's, only those running the very command line of
  // `caught` (none without one).
  std::vector<uint32_t> copiesOf(const std::string& image, uint32_t caught) const;
  bool goneButPartOfIt(const classify::Classifier& c, const std::string& image) const;
  // The state records the process as frozen (read without writing).
  bool isFrozen(uint32_t pid, int64_t createTime) const;
  // A long-check slot: its release, or nothing when 4 are in use.
  std::optional<std::function<void()>> longHold();
  // Writes one pending record per process; the function removes them.
  std::function<void()> pendingHold(const std::vector<uint32_t>& pids, const std::string& image,
                                    std::map<uint32_t, int64_t>* times);
  // Takes the pending records of `records` out of the state, if any are left.
  void dropPending(const std::vector<config::FrozenProcess>& records);

  // ---- Who holds what (holds.cpp) ----

  // A new owner ID for a decision or a gate hold.
  holder newOwner(holdKind kind) { return holder{kind, owners.fetch_add(1) + 1}; }
  // A mark of the order of bookings, taken before a freeze or a let-go:
  // what is booked after it has a later `seq`.
  uint64_t bookingMark() { return bookings.fetch_add(1) + 1; }
  // Books for `who` what a freeze of its own holds, the freeze having begun
  // at `since` (a bookingMark). What it froze itself (`fresh`) is its own:
  // an entry booked before its freeze began was let go outside the engine
  // meanwhile; one booked after (the gate held the process while the tree
  // was frozen) stays its owner's unless `take` names that owner. What was
  // held already (`shared`) it takes from an owner that `take` names or from
  // none, and leaves to any other. Records without a start time are of
  // processes gone: nothing is booked for them.
  void bookHeld(const holder& who, const std::vector<config::FrozenProcess>& fresh,
                const std::vector<config::FrozenProcess>& shared, unsigned take, uint64_t since);
  // Makes `who` the owner of the processes that an owner `take` names holds;
  // a process whose entry is gone (let go meanwhile by
  // its owner) is held again first, and one held for an alert stays the
  // alert's. Answers the processes held now, whoever holds them.
  std::vector<config::FrozenProcess> takeHolds(const holder& who, const std::vector<config::FrozenProcess>& records,
                                               unsigned take);
  // Hands every entry of `from` on to `to`.
  void moveHolds(const holder& from, const holder& to);
  // Forgets the alert entries of these processes that the state (as last
  // written) no longer records: the person let them go, through a command
  // that does not tell the engine.
  void dropAnswered(const std::vector<config::FrozenProcess>& records);
  // Takes a gate's hold over for the decision of its open: the gate's
  // entries are the decision's, and so is what the gate met held for an
  // alert the person has answered since (`records`: what the hold covers).
  void takeOverGate(Decision& d, const std::shared_ptr<gateRecord>& r,
                    const std::vector<config::FrozenProcess>& records);
  // Lets go of those of the processes that `who` owns; answers the
  // processes resumed. One that another owner booked while it was let go
  // (the gate held it at an open) is held again at once. `judged`: the
  // decoy whose read the verdict let run, whose waiting reads by those
  // processes go through; their other waiting reads are judged afresh.
  std::vector<uint32_t> release(const holder& who, const std::vector<uint32_t>& pids, const std::string& judged = {});
  // Whether `who` holds the process.
  bool owns(const holder& who, uint32_t pid, int64_t created);
  // The alert entries of the state's frozen list: made for what the state
  // records and the engine has no entry for (held again after a restart);
  // dropped where the state no longer records them (the person answered) and
  // were booked before `before`.
  void syncAlertHolds(const config::State& st, const qvl::Time& before);
  // Drops the entries of processes that ended and the alert entries the
  // state no longer records (the person answered), lets go of those whose
  // let-go waited for a start time; every kPruneEvery, at once past
  // kMaxHoldEntries.
  void pruneHolds();
  void maybePruneHolds();
  // The process's start time, tried again once when it can't be read; 0
  // when it is gone or still can't be read (`unknown` says which).
  int64_t startOf(uint32_t pid, bool* unknown = nullptr);
  // Freezes the process and its descendants for `who` and books what it
  // holds; the start times of all it holds go into
  // `times`.
  TreeFreeze holdTree(const holder& who, uint32_t root, const std::string& image,
                      std::map<uint32_t, int64_t>& times);
  // Freezes what the tree of `root` grew since the decision's freeze, books
  // it as the decision's and adds it to its frozen list; answers what it
  // froze.
  std::vector<uint32_t> holdMore(Decision& d, uint32_t root, const std::string& image);
  // The process's start time and its record: nothing when it is gone.
  std::optional<config::FrozenProcess> recordOf(uint32_t pid, const std::string& image);

  // ---- Rules of the decision still to be written (rules.cpp) ----
  // They have their final shape and answer "no" or nothing until then.

  std::vector<std::string> touch(uint32_t pid, const std::string& id, const qvl::Time& now);
  std::vector<std::string> wreck(uint32_t pid, const std::string& id, const std::string& path, const qvl::Time& now);
  bool sweepable(uint32_t pid) const;
  Team joinTeam(uint32_t pid, const std::string& id, const std::string& image, const qvl::Time& now);
  classify::Verdict sweepVerdict(const std::vector<std::string>& units, const classify::Verdict& earlier) const;
  classify::Verdict wreckVerdict(const std::vector<std::string>& folders, std::string_view word,
                                 const classify::Verdict& earlier) const;
  classify::Verdict teamVerdict(const std::vector<std::string>& units, size_t programs,
                                const classify::Verdict& earlier) const;
  Home quietAccess(const std::string& image, uint32_t pid, const std::string& id, const std::string& path);
  bool hostRead(const detect::Access& access, const std::string& id);
  bool snapshotReader(const detect::Access& access) const;
  std::string snapshotCopy(const std::string& id, const std::string& path, const qvl::Time& at);
  std::string snapshotWhy(const std::string& image, const std::string& path, const std::string& copy) const;
  bool embedded(const std::string& id) const;
  classify::Verdict tookVerdict(const std::string& image, const std::string& id) const;
  bool undone(const alerts::Alert& alert) const;
  // The browser instance of a process, or why there is none; asked of the
  // service at most once per process incarnation within 120 s.
  Result<procinfo::BrowserInstance> hostFacts(uint32_t pid, const std::string& image);
  // The decoy a trap kind's record stands for; nothing for the kinds not yet
  // handled.
  std::optional<alerts::BaitHit> trapHit(const detect::Access& access) const;
  // The verdict of a trap kind other than the password trap.
  classify::Verdict trapVerdict(const Decision& d, const classify::Verdict& earlier) const;
  // Containment, the alert, state and hand-offs, from the final verdict.
  void contain(Decision& d);
  // One log line with the stages of a catch, from the event's line to the
  // saved alert, in microseconds ("-" for a stage it didn't pass).
  void logTiming(const Decision& d, const std::string& id);

  // ---- After the final verdict (contain.cpp, describe.cpp, look.cpp) ----

  // Sets the alert's title and summary from its kind, first hit and verdict.
  void describe(alerts::Alert& alert, const classify::Verdict& v) const;
  // The engine's autopsy step, on a task of the autopsy crew (a test's on the
  // deciding task): the look, the autopsy, its record saved, then the kept
  // processes ended.
  void autopsy(const std::shared_ptr<alerts::Alert>& alert, const Kept& kept, const autopsy::Case& c);
  // Ends the kept processes after the autopsy (or when it can't run) and
  // takes the ended ones out of the state's frozen list.
  void endKept(const std::shared_ptr<alerts::Alert>& alert, const Kept& kept);
  // The second, bounded look at the caught program: true when it wrote facts
  // into the alert.
  bool afterAlert(const std::shared_ptr<alerts::Alert>& alert, bool held, const autopsy::Case& c);
  // The look itself, over a private copy of the program record.
  found look(alerts::Process p, bool held, const qvl::Time& deadline);
  // File identity to decoy ID, for the examinations of a look.
  std::map<std::string, std::string> baitIDs();
  // Saves a copy of the alert taken under the lock.
  void saveCopy(const std::shared_ptr<alerts::Alert>& alert, std::string_view phrase);
  // The genuine owner apps among the processes: ID to the decoy kind.
  std::map<uint32_t, std::string> ownApps(const classify::Classifier& c, const std::vector<uint32_t>& pids) const;
  // Changes the state, once more when the first try fails.
  Status record(const std::function<Status(config::State&)>& change);
  // Of the processes, those that ended: gone, or their ID names another start.
  std::vector<uint32_t> ended(const std::vector<uint32_t>& pids, const std::map<uint32_t, int64_t>& times);
  // Refuses new background work and waits for what runs: `joinWait` before
  // it says in the log that it still waits, then however long it takes.
  void closeChores();

  // How long the engine's end waits for its autopsies and looks.
  std::chrono::nanoseconds joinWait = std::chrono::seconds(30);
  // How long an ended process may take to be gone from the process table.
  std::chrono::nanoseconds endWait = std::chrono::milliseconds(500);
  // The autopsies, one after another on a few tasks; the after-alert looks
  // started by decisions; the look tasks that afterAlert waits for.
  Crew autopsies{"autopsy", 2, 32};
  Crew looks{"after-alert look", 2, 64};
  TaskGroup peeks;
  // Ops for the file looks of the after-alert looks, which may outlive them.
  const std::shared_ptr<OpsReach> reach = std::make_shared<OpsReach>(Ops);

  // ---- Sweeps, wrecking and teams (sweeps.cpp) ----

  // Elevated by a trick the person did not see; never on this system.
  bool tricked(uint32_t pid) const;
  // The parent chain up to its first ancestor that is gone.
  std::vector<procinfo::Ancestor> liveAncestors(uint32_t pid) const;
  // Fills in missing command lines of the ancestors whose parent is a service host.
  void withCommandLines(std::vector<procinfo::Ancestor>& list) const;
  // Display names of units, in the same order.
  std::vector<std::string> unitNames(const std::vector<std::string>& units) const;

  // ---- Genuine apps (genuine.cpp) ----

  std::vector<baits::Spec> browserCandidates(const std::string& image) const;
  std::vector<baits::Spec> homeCandidates(const std::string& image, const std::string& id,
                                          const std::string& path) const;
  bool probeFile(const std::string& id, const std::string& path, const std::vector<baits::Spec>& candidates) const;
  // A copy of the decoy in a browser's version snapshot, and whether any
  // version folder was born near the read.
  struct SnapMatch {
    std::string copy;
    bool seen = false;
  };
  SnapMatch matchSnapshot(const std::string& path, const qvl::Time& at, const qvl::Time& deadline,
                          const baits::Spec& kind, const config::UserInfo& person);
  // True the first time a copy is used within 30 minutes.
  bool useSnapshot(const std::string& key);

  // ---- Browser-host plans (hostplan.cpp) ----

  hostPlan hostPlanFor(const classify::Classifier& c, uint32_t pid, const std::string& image, bool askWindow);
  std::pair<starterKind, std::string> judgeStarter(const classify::Classifier& c,
                                                   const procinfo::BrowserInstance& inst);
  classify::Verdict goneVerdict(const std::string& image, const classify::Verdict& v) const;
  classify::Verdict stopVerdict(const hostPlan& plan, const std::string& image, const classify::Verdict& v) const;
  classify::Verdict keepVerdict(const hostPlan& plan, const std::string& image, const classify::Verdict& v) const;
  // Before a keep plan: the fake profile is still not the browser's own (for
  // a read after adoptWait; for a change after polling up to takeWait).
  bool stillUnadopted(const Decision& d);
  // Holds the instance's lock until the returned function runs.
  std::function<void()> lockHost(const procinfo::BrowserInstance& inst);

  // ---- The other access kinds (kinds.cpp, blind.cpp) ----

  // What an elevate shortcut would start, and the processes of it the trick
  // started, earliest first.
  struct TrickStart {
    std::string program;
    std::vector<uint32_t> pids;
  };
  TrickStart trickStarted(const detect::Access& access) const;
  // Code injected into the process now.
  bool injectedNow(uint32_t pid) const;
  // The blind road's alert, from the verdict on.
  void blindAlert(const detect::Access& a, const detect::Blind& b, uint32_t pid, bool alive,
                  const std::string& image, const classify::Verdict& v, const std::string& key);

  // Formats and writes one line to the service log.
  template <class... A>
  void logf(fmt::format_string<A...> format, A&&... args) const {
    Ops.Logf(fmt::format(format, std::forward<A>(args)...));
  }
};

// Attacker-chosen text (a program's name, a link's name, what a trap saw)
// made safe to show: Visible, then cut to kShownMax bytes on a character
// boundary with "…".
inline constexpr size_t kShownMax = 256;
std::string shown(std::string_view text);
// The list without any of the words; the rest keep their order.
std::vector<config::Action> without(std::vector<config::Action> actions, std::initializer_list<std::string_view> words);
// Appends each name not in the list yet, letter case aside.
std::vector<std::string> appendUnique(std::vector<std::string> list, const std::vector<std::string>& names);
// Whether the caught program gets an autopsy.
bool wantsAutopsy(const alerts::Alert& alert, const std::vector<uint32_t>& frozen, const classify::Verdict& v);

// ---- Verdicts and names of the other access kinds (kinds.cpp) ----

// The decoy unit of a decoy: "files" for the catalog's plain decoy files.
std::string sweepUnit(const std::string& id);
classify::Verdict swapVerdict(const detect::Swap* r);
classify::Verdict mineVerdict(const detect::Mine* r, const std::string& image, bool system);
classify::Verdict injectVerdict(const detect::Inject* r, const std::string& image, const std::string& path);
classify::Verdict elevateVerdict(const detect::Elevate* r);
std::string MinePlace(const detect::Mine* r);
std::string clientTrapName(const detect::Inject* r);
// The alert kind of a trap's access word ("clipper", "miner", "read",
// "elevate"); "" for the other words.
std::string trapAlertKind(std::string_view word);
// The title of an alert of a trap kind; "" for the other alerts.
// `name` is the program's name as titles show it.
std::string kindTitle(const alerts::Alert& a, const classify::Verdict& v, const std::string& name);
// A run-as-administrator shortcut point: its name, where it sits, the
// system's programs that read it and whether ordinary programs use it too.
struct ShortcutPoint {
  std::string_view name;
  std::string_view place;
  std::vector<std::string_view> programs;
  bool shared = false;
};
const std::vector<ShortcutPoint>& shortcutPoints();

// The signature is valid and its signer contains `signer` (any case).
bool signedBy(const provenance::Result& sig, std::string_view signer);

// ---- The blind road (blind.cpp) ----

std::vector<std::string> blindReasons(const detect::Blind& b, const std::string& image, std::string_view tier);
// Sets the title and summary of a blind alert.
void describeBlind(alerts::Alert& a, const detect::Blind& b, bool system, const classify::Verdict& v);
// "Chrome", "Edge" or "Brave" for a file in that browser's install folder,
// else "the browser".
std::string browserOfFile(std::string_view path);

// Removes the responses that stop a program when the verdict says never to.
std::vector<config::Action> keepGoing(std::vector<config::Action> actions, const classify::Verdict& v);
// Whether an alert is only noted, with no notice.
bool quietly(const alerts::Alert& alert, const classify::Verdict& v);
// The access happened before the alert.
bool oldNews(const qvl::Time& at, const alerts::Alert& alert);
// The password trap's verdict and an alert's title; `record` may be null.
classify::Verdict passwordVerdict(const detect::Password* record);
std::string passwordTitle(const alerts::Alert& alert, const classify::Verdict& v);

}  // namespace qvl::engine::detail
