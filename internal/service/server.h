// Inside the service: the server record every part of the service hangs off,
// the main loop's sources, the small job pool, and the parts of the start-up,
// the event intake and the process holds.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "activity/activity.h"
#include "autopsy/run.h"
#include "base/error.h"
#include "base/guarded.h"
#include "baits/catalog.h"
#include "classify/prompts.h"
#include "base/task.h"
#include "base/timeval.h"
#include "config/config.h"
#include "config/secrets.h"
#include "config/state.h"
#include "detect/detect.h"
#include "engine/engine.h"
#include "eswatch/eswatch.h"
#include "base/taskgroup.h"
#include "logx/logx.h"
#include "netrec/netrec.h"
#include "notify/notify.h"
#include "session/session.h"
#include "recorder/recorder.h"
#include "service/dispatch.h"
#include "undo/undo.h"

namespace qvl::platform {
class OpenGate;
}  // namespace qvl::platform

namespace qvl::clientfix {
class Watch;
struct Person;
}  // namespace qvl::clientfix

namespace qvl::apphelp {
class Server;
}

namespace qvl::service {

using namespace std::chrono_literals;

class Shield;

// Limits of the service's life.
inline constexpr auto kReadyLimit = 25s;      // `ready` is written at the latest this long after start
inline constexpr auto kStopBudget = 15s;      // the stop sequence gets this long
inline constexpr auto kListenWait = 10s;      // the wait for the event subscription at start
inline constexpr auto kHandoffGrace = 2s;     // at stop, for engine calls in hand after the main task ended
inline constexpr auto kDecisionsGrace = 5s;   // at stop, for the decisions in hand before the gate closes
inline constexpr int kEventQueue = 1024;      // accesses waiting for the main task
inline constexpr int kControlQueue = 4;       // reload and check-now requests
inline constexpr int kSignalQueue = 8;        // signals waiting for Run's loop
inline constexpr int kMallocArenas = 8;       // allocator arenas shared by all the service's threads
inline constexpr rlim_t kOpenFiles = 4096;    // the soft limit of open files it runs, and starts programs, with
inline constexpr auto kMonitorPoll = 100ms;   // the watch monitor's pace
inline constexpr auto kGateJoin = 60s;        // how long the logger's line of a gate's open joins it
inline constexpr auto kLoggerUp = eswatch::kUpAfter;  // how long the logger runs before the watch counts as up
inline constexpr auto kAccessAlertAfter = 120s;  // a Full Disk Access wait this long raises an alert
// A script host counts as the sender of a copy by Finder's helper only when
// it started this shortly before the copy (the same span Finder's log keeps
// a sender for).
inline constexpr auto kScriptHostWindow = 10s;

// Sets the soft limit of open files to kOpenFiles, or to the hard limit
// where that is lower (the hard limit stays). Lowered: the programs the
// service runs for every catch (lsof among them) close every descriptor up
// to that limit as they start, and under a limit of a million each run
// costs a second of processor time. Raised: the decoy gate is given a
// descriptor for each event it reads, and where the kernel can't make one
// it refuses a person's open unseen; the common 1024 leaves the gate little
// beside what it holds (see OpenGate::kReserve).
void LimitOpenFiles();

// Why the flight recorder and the network record have nothing to say.
inline constexpr std::string_view kRecorderOff = "it's switched off (turn it on `qvl recorder on`)";

// A one-time signal: closed once, waited on by many.
class Latch {
 public:
  // True the first time.
  bool Close();
  bool Closed() const;
  // True when closed within `d`; false on time-out or a stop.
  bool Wait(std::stop_token st, std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool closed_ = false;
};

// What the main loop takes, one at a time.
struct Item {
  enum Kind { None, Tick30m, Tick60s, Tick5m, Control, Access, End } kind = None;
  int control = 0;
  detect::Access access;
};

// The main loop's sources, waited on all at once: the event queue, the
// control queue, three tickers and the end of the service context. When
// several are ready one is taken at random: none has priority.
class Mailbox {
 public:
  explicit Mailbox(std::stop_token ctx);
  // Never waits: false when the queue is full (or the pump refused it).
  bool PutAccess(detect::Access a);
  // From now on accesses skip the loop and go straight to `pump`, those
  // waiting first, in order: a decision never waits behind the loop's slow
  // periodic work (a health check under a flood takes many seconds) while
  // the program it is about sits held in its open. Once only: a second pump
  // is ignored.
  void Pump(std::function<bool(detect::Access)> pump);
  bool PutControl(int value);
  // Starts the tickers: each first fires one period from now; a tick missed
  // while the loop is busy is delivered once.
  void StartTickers(std::chrono::nanoseconds t30m, std::chrono::nanoseconds t60s, std::chrono::nanoseconds t5m);
  void StopTickers();
  // The next item; End once the context has ended.
  Item Next();

 private:
  std::stop_token ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::stop_callback<std::function<void()>> wake_;
  std::deque<detect::Access> accesses_;
  std::function<bool(detect::Access)> pump_;
  std::atomic<bool> pumping_{false};  // pump_ is set and read without the lock
  std::deque<int> controls_;
  bool ticking_ = false;
  std::chrono::steady_clock::time_point next_[3];
  std::chrono::nanoseconds period_[3]{};
};

// A few workers for short background jobs (the origin judgement, background
// publishes, hold reconciliation, the access alert). The line is bounded; a
// job that finds it full is dropped.
class Jobs {
 public:
  // `nice`, when given, is the priority of its workers; else they run at the
  // program's own.
  explicit Jobs(size_t workers = 4, size_t line = 1024, std::optional<int> nice = std::nullopt);
  ~Jobs();
  // Runs `job` under the crash guard `name`; false when it was dropped.
  bool Go(std::string name, std::function<void()> job);
  // Ends the workers once the jobs in hand are done; the rest are dropped.
  void Stop();

 private:
  void work(std::stop_token st);
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::pair<std::string, std::function<void()>>> line_;
  size_t max_;
  bool done_ = false;
  std::vector<Task> workers_;
};

// The watch's state as the monitor reads it.
struct WatchState {
  bool running = false;
  Time since;
  std::optional<Error> err;
};

// The watch monitor's memory between polls.
struct Monitor {
  int64_t poll = 0;
  bool up = false;
  std::optional<Time> downAt;   // when the watch went down
  std::optional<Time> waitFrom;  // first poll of this wait for Full Disk Access
  bool alerted = false;         // this wait raised its alert
};

// When the undo loop's passes fall due: one maintenance pass a while after
// the start, then tripwire and maintenance passes on their own tickers (a
// tick missed while busy comes once), and a maintenance pass at each kick.
struct UndoPeriods {
  std::chrono::nanoseconds first = 120s, maintain = 30min, watch = 10min;
};
class UndoSchedule {
 public:
  enum Job { None, Maintain, Watch };
  UndoSchedule(Time start, UndoPeriods p);
  // The pass due at `now`, the first one before the tickers' and maintenance
  // before the tripwire; None when nothing is due. Marks it done.
  Job Due(Time now, bool kicked);
  // When the next pass falls due without a kick.
  Time Next() const;
  bool Started() const { return started_; }

 private:
  UndoPeriods p_;
  Time first_, maintain_, watch_;
  bool started_ = false;
};

class server final : public engine::Ops {
 public:
  explicit server(bool console);
  ~server() override;

  // ---- Start-up, main loop, stop (run.cpp) ----
  Status run(std::stop_token ctx);
  // What run does once the context ends; the system's DNS goes back first.
  void stopSequence();
  // At the stop: waits (up to kDecisionsGrace) for the decisions in hand.
  void endDecisions();
  // Asks every task of the server to end without waiting for them.
  void end();

  // ---- Settings and status (server.cpp) ----
  Status reload();
  void publish();
  void publishSoon();
  void publishLocked();
  bool once(const std::string& key, std::chrono::nanoseconds span);
  void safe(std::string_view name, const std::function<void()>& job);
  void markReady() { ready.Close(); }
  // The desktop app's link (applink.cpp): the app channel's server, the
  // alert shown in the app of the person at the screen, and the one-time
  // notice that the system has an app now.
  void startAppHelper(std::stop_token ctx);
  bool openApp(const alerts::Alert& a, const std::function<void(uint32_t uid)>& fallback);
  void appNewsStart();
  void appNewsCheck();
  void saveProgress();
  void refreshDial(std::stop_token ctx);
  std::shared_ptr<const config::Config> settings() const;

  // ---- Process holds (server.cpp) ----
  void resumePending(config::State& st, const std::function<bool(uint32_t, int64_t)>& alive);
  // What the state says is in force, checked against what runs: a freeze
  // holds only while its process runs, a cut-off (the sockets of the copies
  // that ran at the catch shut down) only while one of those copies runs.
  // What no longer holds leaves the state, and its alert says so.
  void checkInForce();
  void rehold();
  void reconcileHolds();
  void afterRelease();

  // ---- Event intake (intake.cpp) ----
  void prepare();
  void baitsChanged(const config::State& st);
  void startWatching(std::stop_token child);
  void stopWatching();
  // The decoy gate (where the kernel has one): programs that open a decoy
  // are frozen while the open waits, on a task of the watch.
  void openGate();
  // The gate held a program in its open: hands the open on to the decision.
  void gateHeld(const detect::Access& a);
  // Its two halves: the note the event logger's line of the open finds
  // (made before the open is answered), and the hand-over (after).
  void noteGateOpen(const detect::Access& a);
  void handGateOpen(const detect::Access& a);
  // The event logger's line of an open the gate handed on already.
  bool gateHanded(uint32_t pid, const std::string& path, const Time& at);
  // At start: every member of the frozen group that no record names was held
  // by a service that ended before it recorded it: let go, and logged.
  void releaseUnrecorded();
  // At the stop: the gate asks no more and refuses every read still waiting
  // or asked from then on (opens go on); then what it holds is let go.
  void closeGate();
  void monitorPoll(Monitor& m, const WatchState& ws, Time now);
  void onEvent(eswatch::Event e);
  void onExec(eswatch::Exec x);
  void onStoreOpen(eswatch::Event e);
  // The event logger said the kernel dropped file events between `from` and
  // `to` (on the watch's reader task). Everything that must answer such a
  // loss hangs off this one call.
  void onLost(Time from, Time to, const std::string& why);
  // Queues the access for the dispatcher; false when a full queue dropped it.
  bool enqueue(detect::Access a);
  void flushDrops();
  std::string userName(uint32_t uid);
  // The access's user ID and name: its process's effective user, or
  // `event_uid` when the process can't be read.
  void setUser(detect::Access& a, uint32_t event_uid);
  struct Found {
    uint32_t pid = 0;
    std::string image;
    std::string how;
  };
  std::optional<Found> finderSender(const Time& at);
  std::optional<Found> liveAncestor(uint32_t pid);
  void handoff(const detect::Access& a);

  // ---- Ransomware undo (undojobs.cpp) ----
  void undoLoop(std::stop_token ctx);
  void undoMaintain();
  void undoWatch();
  void undoWatchLocked();
  void undoTake(const config::Config& cfg, const std::string& reason);
  void undoNoticeOff(const config::Config& cfg);
  void undoOnAlert(const alerts::Alert& a);
  void undoHealth(const std::function<void(std::string_view item, bool ok, std::string_view text)>& add);
  std::shared_ptr<const config::Config> undoCfg() const;
  // Asks for a maintenance pass; at most one waits.
  void undoKick();
  // Takes the waiting kick, if any.
  bool undoKicked();
  // Ends and joins the catch copies' tasks.
  void undoStop();

  // ---- Automatic updates (updateloop.cpp) ----
  // Starts the update loop on a task of the server.
  void startUpdates(std::stop_token ctx);
  void updateLoop(std::stop_token ctx);
  void checkForUpdate(std::stop_token ctx);

  // ---- Flight recorder, network record and the autopsy (recorder.cpp, autopsy.cpp) ----
  // Starts a background sync of the recorder, the store watch and the
  // network record with the settings and `st`; returns at once.
  void syncRecorder(const config::State& st);
  void syncRecorderNow(const config::State& st);
  // Store ID → why it cannot be watched; empty when the event reader is up.
  std::map<std::string, std::string> watchStores(const std::vector<baits::Store>& stores);
  void netOn();
  void netOff(std::string_view why);
  void recorderHealth(const std::function<void(std::string_view item, bool ok, std::string_view text)>& add);
  // The case as the service completes it before an autopsy, and the run's
  // options.
  autopsy::Case autopsyCase(const autopsy::Case& c, const config::Config& cfg);
  autopsy::RunOptions autopsyOptions(const config::Config& cfg);

  // ---- The Discord startup-file watch (clientwatch.cpp) ----
  // The one watch, made at the first use.
  clientfix::Watch& clientWatch();
  // Every 5 minutes: checks everyone's startup files, raises the alerts for
  // new findings and adds the "Discord" health line.
  void clientHealth(const std::function<void(std::string_view item, bool ok, std::string_view text)>& add);
  // After a catch: the fixes that belong to it; an older injected file found
  // now raises an alert of its own.
  std::vector<alerts::ClientFix> clientsAfterCatch(const config::Config& cfg, Time since,
                                                   const std::vector<uint32_t>& pids);
  void clientAlert(const std::vector<alerts::ClientFix>& findings, const config::Tier& tier);
  void clientUnreadAlert(const std::vector<alerts::ClientFix>& findings);

  // ---- The DNS shield (shield.cpp) ----
  Shield& shieldSide();
  // Applies the settings: at start-up and on each reload.
  void shieldApply();
  // Every 60 s: applies the current settings and saves the statistics.
  void shieldTick();
  // At the stop: the system's DNS back, statistics saved, listener closed
  // (the shield's tasks are waited for at the end of the stop).
  void shieldEnd();

  template <class... A>
  void logf(fmt::format_string<A...> format, A&&... args) {
    log.Print(fmt::format(format, std::forward<A>(args)...));
  }

  // ---- Host operations beyond the Ops (hostops.cpp) ----
  // The program at `path` is a copy of the service's own (selfExe or cliExe).
  bool isSelf(const std::string& path);
  // Lower-case hex SHA-256 of an ordinary file, cached by identity; "" when
  // it can't be read.
  std::string hashFile(const std::string& path);
  // Notes the start time of each frozen process, so that later signals never
  // reach a process that took over its ID.
  void noteFrozen(const std::vector<uint32_t>& pids);
  // The start time noted at the freeze, 0 when none was noted.
  int64_t frozenAt(uint32_t pid);
  // Runs `qvl notify` in the console person's session with the input.
  Result<bool> runNotify(std::string_view input);
  void sendPhone(config::PhoneConfig phone, std::shared_ptr<notify::DialCache> dial, notify::Message m,
                 std::string id, bool test, std::stop_token st);

  // ---- Decoy retirement and trusted programs (retire.cpp) ----
  bool mayRetire(int count, const std::string& id, const std::string& name);
  bool appRunning(const baits::Spec& spec);
  std::optional<baits::Spec> specOf(const config::Config* cfg, const std::string& id);
  std::vector<std::string> closeTrusted(const config::Config& cfg, const config::State& st,
                                        const std::vector<alerts::Alert>& list);
  // Moves fake browser profiles that are in a browser's way (health.cpp):
  // the server's settings, else `given`; true when any moved.
  bool moveCrowdedProfiles(const config::Config* given = nullptr);

  // ---- Health check and self-repair (health.cpp) ----
  using HealthSink = std::function<void(std::string_view item, bool ok, std::string_view text)>;
  void healthCheck(bool startup);
  void detectionHealth(bool startup, const HealthSink& add);
  void freezeHealth(const config::Config& cfg, const HealthSink& add);
  // Puts the watch's health items ("Watching baits", "Instant freeze",
  // "Flight recorder") as they are now into the saved health, where a check
  // has put them already.
  void refreshWatchHealth();
  // Plants the decoys that waited for Full Disk Access; true when one was
  // planted (the settings were reloaded).
  bool plantWaiting();
  // Decoy ID -> why its fake profile must move.
  std::map<std::string, std::string> profilesToMove(const config::Config& cfg, const config::State& st);
  bool moveProfiles(const std::map<std::string, std::string>& moves);

  // ---- Password-prompt trap (password.cpp) ----
  bool mayBePassword(const eswatch::Exec& x);
  void onPassword(const eswatch::Exec& x);

  // ---- Activity log, learning notice and weekly summary (activityjobs.cpp) ----
  // The engine's touch callback: one decoy touch into the activity log.
  void touched(const Time& at, bool quiet);
  void startActivity();
  void saveActivity();
  void learningCheck();
  void weeklyCheck();

  // ---- The engine's Ops (ops.cpp) ----
  std::vector<procinfo::Ancestor> Ancestors(uint32_t pid) override;
  std::optional<alerts::Autopsy> Autopsy(const autopsy::Case& c) override;
  Status BlockProgram(const std::string& path) override;
  Status CutOff(const std::vector<uint32_t>& pids) override;
  void SettleReads(const std::vector<uint64_t>& tickets, bool allow) override;
  Result<procinfo::BrowserInstance> Browser(uint32_t pid, const std::string& image) override;
  void ClearTest() override;
  std::string CommandLine(uint32_t pid) override;
  std::string Login(uint32_t pid) override;
  int64_t CreateTime(uint32_t pid) override;
  bool Gone(uint32_t pid) override;
  engine::AdaptersOff DisableAdapters() override;
  bool Elevated(uint32_t pid) override;
  safefile::Facts Examine(const std::string& path, const safefile::Options& options) override;
  std::optional<std::string> FileID(const std::string& path) override;
  void Forensics(uint32_t pid, alerts::Process& p) override;
  std::vector<procinfo::Holder> HandleHolders(const std::vector<uint32_t>& pids) override;
  std::string Hash(const std::string& path) override;
  void Hold(const std::vector<uint32_t>& pids) override;
  Result<std::string> ImagePath(uint32_t pid) override;
  engine::Injection InjectedCode(uint32_t pid) override;
  bool IsSelf(const std::string& path) override;
  bool RunsSelf(uint32_t pid) override;
  Status Isolate() override;
  Status KillTree(uint32_t pid) override;
  std::vector<procinfo::Ancestor> Lineage(uint32_t pid, int64_t create_time) override;
  void Logf(std::string_view line) override;
  std::optional<std::vector<std::string>> Modules(uint32_t pid) override;
  void NotifyAutopsy(const alerts::Alert& a) override;
  void NotifyDesktop(const alerts::Alert& a) override;
  void NotifyPhone(const alerts::Alert& a) override;
  std::optional<engine::TestRequest> PendingTest() override;
  std::optional<alerts::Hosted> Resolve(const std::string& image, const std::string& command_line,
                                        const std::string& dir, const std::string& uid) override;
  void Resume(const std::vector<uint32_t>& pids) override;
  void RetireDecoy(const std::string& id, const std::string& reason) override;
  std::vector<uint32_t> RunningImage(const std::string& path) override;
  Status SaveAlert(const alerts::Alert& a) override;
  std::vector<procinfo::Ancestor> Siblings(uint32_t pid) override;
  engine::SideLoad SideLoaded(uint32_t pid, const std::string& image, std::chrono::nanoseconds limit) override;
  uint32_t TakenFrom(uint32_t pid, const std::string& path, const std::vector<uint32_t>& holders) override;
  // A process a freeze may take with the one caught (SuspendMore, HoldStartedBy).
  bool freezable(uint32_t pid);
  std::vector<uint32_t> SuspendMore(uint32_t pid, const std::vector<uint32_t>& frozen) override;
  engine::TreeFreeze SuspendMoreTold(uint32_t pid, const std::vector<uint32_t>& frozen) override;
  engine::TreeFreeze SuspendTree(uint32_t pid) override;
  engine::TreeFreeze HoldAtOpen(uint32_t pid) override;
  engine::TreeFreeze HoldStartedBy(uint32_t pid, const std::vector<uint32_t>& held) override;
  // A freeze's answer for the engine: what it froze and what was held already.
  static engine::TreeFreeze heldNow(procinfo::TreeFreeze t);
  std::vector<uint32_t> SuspendTreeSparing(uint32_t pid,
                                           const std::function<bool(uint32_t, const std::string&)>& spare) override;
  Status UpdateState(const std::function<Status(config::State&)>& change) override;
  Result<std::shared_ptr<const config::State>> LoadState() override;
  bool UserSession(uint32_t pid) override;
  provenance::Result Verify(const std::string& path) override;
  provenance::Result VerifyWithin(const std::string& path, std::chrono::nanoseconds limit) override;
  engine::WindowShown VisibleWindow(const std::vector<uint32_t>& pids) override;

  // ---- The record ----
  logx::Logger log;
  engine::Engine eng;
  struct InForce {
    std::shared_ptr<const config::Config> cfg;
    config::Secrets secrets;
    std::shared_ptr<notify::DialCache> dial;  // the phone channels' addresses
    std::map<std::string, Time> said;
    std::map<std::string, std::string> retireLater;  // decoy ID -> reason: put off while its app runs
  };
  Guarded<InForce> mu;
  std::string cliExe, selfExe;
  std::stop_source ctx;  // the service context; Run ends it
  Mailbox box{ctx.get_token()};
  Latch listening, ready;
  std::mutex pubMu;
  std::atomic<bool> pubQueued{false};
  std::atomic<int> publishes{0};  // status writes, for tests
  std::atomic<uint64_t> lostEvents{0};  // losses of file events the logger told
  struct Watchers {
    std::unique_ptr<eswatch::Watcher> es;
    std::unique_ptr<eswatch::FinderLog> finder;
  } watchers;
  Guarded<std::map<uint32_t, std::string>> users;
  Guarded<std::shared_ptr<platform::OpenGate>> gateMu;
  // What the gate marks of the decoy files known (health's "Instant
  // freeze"), and the files it could not mark as last told in the log.
  struct GateCounts {
    size_t marked = 0;
    size_t known = 0;
    std::set<std::string> unmarked;
  };
  Guarded<GateCounts> gateCounts;
  // Opens the gate handed to the decision itself, by process and decoy: the
  // event logger's line of the same open joins it (is dropped) instead of
  // making a second access.
  Guarded<std::map<std::pair<uint32_t, std::string>, Time>> gateOpens;
  recorder::Recorder rec;
  netrec::Record net;
  Jobs jobs;
  // The gate's pending records, on workers of their own: the shared line
  // fills with the file events' jobs under a flood, and a record written on
  // the gate's task would keep the next opener waiting in its open. Several,
  // so that the records of a burst are written together and what one opener
  // started is held without waiting behind the state writes of the others.
  // The records of the gate's holds, and the holds of what their openers
  // started, are the decisions' own first steps: they run at their priority.
  Jobs gateRecords{4, 8192, kDecisionPriority};
  std::unique_ptr<Dispatcher> disp;
  Guarded<DropCount> queueDrops;
  // The watch's state; a seam for tests of the monitor.
  std::function<WatchState()> watchState;
  // The ticker periods (30 min, 60 s, 5 min); tests shorten them.
  std::chrono::nanoseconds periods[3] = {30min, 60s, 5min};
  // Tasks of the watch (the logger's reader, the monitor) and of the server
  // (the watchdog, the update and undo loops).
  std::vector<Task> tasks;
  std::stop_source child;  // the watch's context; ends when run returns
  // Ransomware undo: the snapshot backend (tests put their own), the loop's
  // periods, the undo mutex (always taken before the cross-process undo
  // lock), the kick and the alerts already handled.
  std::shared_ptr<undo::System> undoSys = std::make_shared<undo::sysDarwin>();
  UndoPeriods undoPeriods;
  // The flight recorder's part: one sync at a time (recMu), on a worker of
  // its own so that a sync waiting for the event reader holds up no other
  // job; the network record's task and its stop (netCancel under netMu).
  std::mutex recMu, netMu;
  std::function<void()> netCancel;
  Jobs recJobs{1, 16};
  // Seams of the desktop notices: the offer to the desktop app (true when an
  // app took the alert; the fallback gets each person whose app cannot show
  // it; none: no app takes it) and the notify command in the console user's
  // session (none: the installed program's `notify`).
  std::function<bool(const alerts::Alert&, const std::function<void(uint32_t uid)>& fallback)> offerApp;
  std::function<Result<bool>(std::string_view input)> notifyCommand;
  std::function<Result<bool>(uint32_t uid, std::string_view input)> notifyCommandFor;
  std::function<Status(const config::PhoneConfig&, notify::DialCache&, const notify::Message&)> phoneSend;
  struct UndoJobs {
    std::mutex mu;
    std::mutex kickMu;
    std::condition_variable_any kickCv;
    bool kick = false;
    Guarded<std::set<std::string>> seen;
    TaskGroup catches;  // the catch copies; ended ones are joined as the next starts
  } undoJobs;
  std::shared_ptr<Shield> shield;  // made at the first use
  std::once_flag clientOnce;
  std::shared_ptr<clientfix::Watch> clientW;  // the Discord startup-file watch, made at the first use
  // The service's own programs (selfExe and cliExe): identity and size
  // taken at construction, the hashes made off the decisions' road at start
  // (hashOwn) and only waited for when a file of the very same size turns up.
  struct Print {
    uint64_t dev = 0, ino = 0;
    int64_t size = -1;  // -1: unreadable
    std::string hash;
  };
  struct Fingerprint {
    std::once_flag once;
    Print self, cli;
  } own;
  void knowOwn();
  void hashOwn();
  // Start times noted at each freeze, pid -> microseconds.
  Guarded<std::map<uint32_t, int64_t>> frozen;
  // The file-hash cache: identity key -> hash.
  Guarded<std::map<std::string, std::string>> hashes;
  // The health check's: one planting of waiting decoys and one profile move
  // at a time.
  std::mutex plantMu, moveMu;
  // The phone senders and the password-trap tasks, one per item.
  TaskGroup phones, traps;
  // The activity log (set once at start-up; the engine's touches may come
  // before it) and whether a weekly summary is being sent.
  std::atomic<std::shared_ptr<activity::Recorder>> act;
  std::atomic<bool> weeklySending{false};
  // The waits for an open app to show an alert; last, so that they end first.
  struct AppWatch {
    std::shared_ptr<std::atomic<bool>> done;
    Task task;
  };
  Guarded<std::vector<AppWatch>> appWatches;
};

// The own-program test keys a file by its device, inode, size and times;
// past this many entries the cache is replaced wholesale.
inline constexpr size_t kHashCacheMax = 4096;
// A test request's "since" this far ahead of the clock is stale.
inline constexpr auto kTestAhead = 5s;
inline constexpr auto kTestFresh = 120s;

// "started by <image> (pid N)" or "<image> (pid N)": who ran a prompt tool.
std::string passwordWho(const std::vector<classify::PromptKey>& keys, const std::vector<std::string>& images,
                        const std::string& image, uint32_t pid);
// Whether a trust rule covers the alert's program.
bool trustedBy(const std::vector<config::IgnoreRule>& rules, const alerts::Alert& a);
// A span in Go's form ("1.5s", "2m3.004s", "120ms", "0s").
std::string goDuration(std::chrono::nanoseconds d);

// The key of a hold: the process ID in decimal, a dash, the start time in
// lower-case hex.
std::string holdKey(uint32_t pid, int64_t create_time);
// The pending entries to resume: not also frozen with the same ID and start
// time, and alive with that start time.
std::vector<config::FrozenProcess> letGo(const std::vector<config::FrozenProcess>& pending,
                                         const std::vector<config::FrozenProcess>& frozen,
                                         const std::function<bool(uint32_t, int64_t)>& alive);
// Waits until `status` reports the watch running for more than 1 s, pausing
// 200 ms between looks, counting the pauses up to `span`.
// Whether the watch is up: the logger has run for kLoggerUp. The `watching`
// file, the health items and the flight recorder all go by this one test.
bool watchUp(const WatchState& ws, Time now);
// Takes off `st` the freezes and cut-offs that no longer hold: `alive` says
// whether a process (ID, start time) runs, `ranAt` whether a copy of the
// program that started no later than the given time runs. Per alert, the
// sentence that says what ended.
std::map<std::string, std::string> EndedSinceRestart(
    config::State& st, const std::function<bool(uint32_t, int64_t)>& alive,
    const std::function<bool(const std::string& path, const Time& at)>& ranAt);
bool waitUp(const std::function<WatchState()>& status, std::chrono::nanoseconds span,
            const std::function<void(std::chrono::nanoseconds)>& pause);
// Waits `d` or until the context ends: true when the whole time passed.
bool sleep(std::stop_token ctx, std::chrono::nanoseconds d);

// Whose Discord startup files are checked: the protected person, then every
// decoy owner with a home of its own.
std::vector<config::UserInfo> clientPeople(const config::Config& cfg);
// Their startup files, each person with file operations run as that person.
std::vector<clientfix::Person> clientFiles(const config::Config& cfg);

// The app channel's server while it serves, else none; whether the installed
// desktop app may be started (applink.cpp).
std::shared_ptr<apphelp::Server> helper();
Status appReady();

// The crash log (crash.cpp): opens crash.log in the data folder for
// appending (moving a full one aside first), writes the start line and
// routes fatal signals and uncaught exceptions there as well as to standard
// error. False when it could not be opened.
bool OpenCrashLog(const std::string& version);

}  // namespace qvl::service
