// A stand-in for the service behind the engine's Ops: answers from tables a
// test fills and records what the engine asked of it. Shared with the tests
// of the packages that drive an engine.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "procinfo/procinfo.h"

namespace qvl::engine::testing {

class FakeOps final : public Ops {
 public:
  mutable std::mutex mu;
  // Answers.
  std::map<uint32_t, int64_t> createTimes;
  std::set<uint32_t> elevated;
  std::set<std::string> self;  // images that are copies of the service
  std::map<uint32_t, std::string> commandLines;
  std::map<uint32_t, std::string> logins;  // Login; "" for the others
  std::map<std::string, std::string> hashes;
  std::set<uint32_t> userSessions;
  std::optional<Error> saveError;
  std::optional<TestRequest> pendingTest;
  std::map<uint32_t, std::string> images;  // ImagePath; an error for the others
  config::State state;                     // what UpdateState changes
  // Optional scripts: the freeze, the signature check, and a step run before
  // every answer with the method's name (it may throw).
  std::function<TreeFreeze(uint32_t)> suspend;
  std::function<provenance::Result(const std::string&)> verify;
  std::function<void(std::string_view method)> before;
  // Runs as a freeze returns, before the engine books what it froze: a
  // hold made here is made between a freeze and its booking.
  std::function<void(std::string_view method, const std::vector<uint32_t>& pids)> afterFreeze;
  // So many CreateTime calls for the pid fail (0) before one works; Gone
  // stays false for a pid with a start time.
  std::map<uint32_t, int> createTimeFails;
  // More scripts: the enforcement answers, the autopsy, the file looks and
  // the process table the widening walks.
  std::function<Status(uint32_t)> killTree;
  std::function<Status(const std::string&)> blockProgram;
  std::function<Status()> isolate;
  std::function<AdaptersOff()> adapters;
  std::function<std::optional<alerts::Autopsy>(const qvl::autopsy::Case&)> autopsyRun;
  std::function<std::optional<std::string>(const std::string&)> fileID;
  std::function<safefile::Facts(const std::string&, const safefile::Options&)> examine;
  std::function<std::vector<uint32_t>(uint32_t, const std::vector<uint32_t>&)> suspendMore;
  std::function<std::vector<uint32_t>(uint32_t, const std::vector<uint32_t>&)> holdStarted;  // HoldStartedBy
  std::function<void(uint32_t, alerts::Process&)> forensics;  // else the real process table
  // TakenFrom: the process whose open file of a decoy each reader reads
  // through, answered when it is among the holders asked about.
  std::map<uint32_t, uint32_t> takenFrom;
  std::map<uint32_t, std::vector<procinfo::Ancestor>> ancestors;
  std::map<std::string, std::vector<uint32_t>> running;  // RunningImage
  int failUpdates = 0;  // so many UpdateState (and LoadState) calls fail before the next one works
  // The browser instance of a process; by default this system's answer,
  // ErrNoBrowsers.
  std::function<Result<procinfo::BrowserInstance>(uint32_t, const std::string&)> browser;
  std::map<uint32_t, std::vector<procinfo::Ancestor>> lineage;  // Lineage by process
  std::map<uint32_t, Injection> injected;                       // InjectedCode by process
  std::optional<WindowShown> window;                            // VisibleWindow's answer
  // Freezing, thawing, ending and the process facts they need go to the real
  // process table instead (ancestors, running copies, start times, images).
  bool real = false;
  // The fake keeps which processes are frozen, as the service does: a freeze
  // of one frozen already answers it as held already rather than frozen
  // afresh (SuspendMore leaves it out), Resume and KillTree thaw.
  bool tellsHeld = false;
  std::set<uint32_t> frozenNow;
  // What the engine did.
  int calls = 0;
  std::vector<alerts::Alert> saved, desktop, phone, autopsyNotices;
  std::vector<std::string> logs;
  std::vector<std::string> trail;               // every method called, in order
  std::vector<std::vector<uint32_t>> resumed;   // each Resume's list
  std::vector<std::chrono::nanoseconds> limits;  // each VerifyWithin's bound
  std::vector<uint32_t> killed;                  // each KillTree's process
  std::vector<std::string> blockedPaths;         // each BlockProgram's path
  std::vector<std::vector<uint32_t>> cutOff;     // each CutOff's processes
  std::map<uint64_t, bool> settled;              // the waiting reads answered: let through or not
  std::vector<std::vector<uint32_t>> holds;      // each Hold's list
  std::vector<qvl::autopsy::Case> cases;             // each Autopsy's case
  std::vector<std::pair<std::string, std::string>> retired;  // RetireDecoy's decoy and reason

  std::vector<procinfo::Ancestor> Ancestors(uint32_t pid) override {
    if (real) {
      std::vector<procinfo::Ancestor> live;
      for (auto& a : procinfo::Ancestors(pid, 8))
        if (!a.Exited) live.push_back(a);
      return note("Ancestors", live);
    }
    return note("Ancestors", at(ancestors, pid));
  }
  std::optional<alerts::Autopsy> Autopsy(const qvl::autopsy::Case& c) override {
    note("Autopsy", 0);
    {
      std::lock_guard g(mu);
      cases.push_back(c);
    }
    return autopsyRun ? autopsyRun(c) : std::optional<alerts::Autopsy>{};
  }
  Status BlockProgram(const std::string& path) override {
    note("BlockProgram", 0);
    {
      std::lock_guard g(mu);
      blockedPaths.push_back(path);
    }
    return blockProgram ? blockProgram(path) : Ok();
  }
  Result<procinfo::BrowserInstance> Browser(uint32_t pid, const std::string& image) override {
    if (browser) return note("Browser", browser(pid, image));
    return note("Browser", Result<procinfo::BrowserInstance>(std::unexpected(ErrNoBrowsers)));
  }
  void ClearTest() override { note("ClearTest", 0); }
  std::string CommandLine(uint32_t pid) override { return note("CommandLine", at(commandLines, pid)); }
  std::string Login(uint32_t pid) override {
    if (real) return note("Login", procinfo::Login(pid));
    return note("Login", at(logins, pid));
  }
  int64_t CreateTime(uint32_t pid) override {
    if (real) return note("CreateTime", procinfo::CreateTime(pid).value_or(0));
    bool fails = false;
    {
      std::lock_guard g(mu);
      if (auto it = createTimeFails.find(pid); it != createTimeFails.end() && it->second > 0) {
        --it->second;
        fails = true;
      }
    }
    return note("CreateTime", fails ? int64_t{0} : at(createTimes, pid));
  }
  bool Gone(uint32_t pid) override {
    if (real) return note("Gone", !procinfo::CreateTime(pid));
    return note("Gone", at(createTimes, pid) == 0);
  }
  // The freeze's answer, after the hook between a freeze and its booking.
  TreeFreeze froze(std::string_view method, TreeFreeze t) {
    if (afterFreeze) afterFreeze(method, t.PIDs);
    return t;
  }
  AdaptersOff DisableAdapters() override {
    note("DisableAdapters", 0);
    return adapters ? adapters() : AdaptersOff{};
  }
  bool Elevated(uint32_t pid) override {
    note("Elevated", 0);
    std::lock_guard g(mu);
    return elevated.contains(pid);
  }
  safefile::Facts Examine(const std::string& path, const safefile::Options& o) override {
    note("Examine", 0);
    if (examine) return examine(path, o);
    safefile::Facts f;
    f.Skip = std::string(safefile::kCantOpen);
    return f;
  }
  std::optional<std::string> FileID(const std::string& path) override {
    note("FileID", 0);
    return fileID ? fileID(path) : std::optional<std::string>{};
  }
  void Forensics(uint32_t pid, alerts::Process& p) override {
    note("Forensics", 0);
    if (forensics) return forensics(pid, p);
    ProcessDetails(pid, p);
  }
  std::vector<procinfo::Holder> HandleHolders(const std::vector<uint32_t>&) override {
    return note("HandleHolders", std::vector<procinfo::Holder>{});
  }
  std::string Hash(const std::string& path) override { return note("Hash", at(hashes, path)); }
  void Hold(const std::vector<uint32_t>& pids) override {
    note("Hold", 0);
    std::lock_guard g(mu);
    holds.push_back(pids);
  }
  Result<std::string> ImagePath(uint32_t pid) override {
    if (real) return note("ImagePath", procinfo::ImagePath(pid));
    const std::string image = at(images, pid);
    if (image.empty()) return note("ImagePath", Result<std::string>(std::unexpected(Error::New("no such process"))));
    return note("ImagePath", Result<std::string>(image));
  }
  Injection InjectedCode(uint32_t pid) override { return note("InjectedCode", at(injected, pid)); }
  bool IsSelf(const std::string& path) override {
    note("IsSelf", 0);
    std::lock_guard g(mu);
    return self.contains(path);
  }
  bool RunsSelf(uint32_t pid) override {
    note("RunsSelf", 0);
    std::lock_guard g(mu);
    auto it = images.find(pid);
    return it != images.end() && self.contains(it->second);
  }
  Status Isolate() override {
    note("Isolate", 0);
    return isolate ? isolate() : Ok();
  }
  Status KillTree(uint32_t pid) override {
    note("KillTree", 0);
    {
      std::lock_guard g(mu);
      killed.push_back(pid);
    }
    if (real) return procinfo::KillTree(pid, 0);
    Status st = killTree ? killTree(pid) : Ok();
    if (st) {
      std::lock_guard g(mu);
      frozenNow.erase(pid);
    }
    return st;
  }
  std::vector<procinfo::Ancestor> Lineage(uint32_t pid, int64_t) override {
    return note("Lineage", at(lineage, pid));
  }
  void Logf(std::string_view line) override {
    note("Logf", 0);
    std::lock_guard g(mu);
    logs.emplace_back(line);
  }
  std::optional<std::vector<std::string>> Modules(uint32_t) override {
    return note("Modules", std::optional<std::vector<std::string>>{});
  }
  void NotifyAutopsy(const alerts::Alert& a) override { keep(autopsyNotices, a); }
  void NotifyDesktop(const alerts::Alert& a) override { keep(desktop, a); }
  void NotifyPhone(const alerts::Alert& a) override { keep(phone, a); }
  std::optional<TestRequest> PendingTest() override { return note("PendingTest", pendingTest); }
  std::optional<alerts::Hosted> Resolve(const std::string&, const std::string&, const std::string&,
                                        const std::string&) override {
    return note("Resolve", std::optional<alerts::Hosted>{});
  }
  void Resume(const std::vector<uint32_t>& pids) override {
    note("Resume", 0);
    if (real)
      for (uint32_t pid : pids) (void)procinfo::Resume(pid, 0);
    std::lock_guard g(mu);
    resumed.push_back(pids);
    for (uint32_t pid : pids) frozenNow.erase(pid);
  }
  void RetireDecoy(const std::string& id, const std::string& reason) override {
    note("RetireDecoy", 0);
    std::lock_guard g(mu);
    retired.emplace_back(id, reason);
  }
  std::vector<uint32_t> RunningImage(const std::string& path) override {
    if (real) return note("RunningImage", procinfo::RunningImage(path));
    return note("RunningImage", at(running, path));
  }
  Status SaveAlert(const alerts::Alert& a) override {
    keep(saved, a);
    std::lock_guard g(mu);
    if (saveError) return Fail(*saveError);
    return Ok();
  }
  void SettleReads(const std::vector<uint64_t>& tickets, bool allow) override {
    note("SettleReads", 0);
    std::lock_guard g(mu);
    for (uint64_t t : tickets) settled[t] = allow;
  }
  Status CutOff(const std::vector<uint32_t>& pids) override {
    note("CutOff", 0);
    std::lock_guard g(mu);
    cutOff.push_back(pids);
    return Ok();
  }
  std::vector<procinfo::Ancestor> Siblings(uint32_t) override { return note("Siblings", std::vector<procinfo::Ancestor>{}); }
  SideLoad SideLoaded(uint32_t, const std::string&, std::chrono::nanoseconds) override { return note("SideLoaded", SideLoad{}); }
  uint32_t TakenFrom(uint32_t pid, const std::string&, const std::vector<uint32_t>& holders) override {
    note("TakenFrom", 0);
    std::lock_guard g(mu);
    auto it = takenFrom.find(pid);
    return it != takenFrom.end() && std::ranges::find(holders, it->second) != holders.end() ? it->second : 0;
  }
  std::vector<uint32_t> SuspendMore(uint32_t pid, const std::vector<uint32_t>& frozen) override {
    return SuspendMoreTold(pid, frozen).PIDs;
  }
  TreeFreeze SuspendMoreTold(uint32_t pid, const std::vector<uint32_t>& frozen) override {
    note("SuspendMore", 0);
    if (real) {
      TreeFreeze t;
      t.PIDs = procinfo::SuspendTreeExcept(pid, std::set<uint32_t>(frozen.begin(), frozen.end()), nullptr, &t.Already);
      return t;
    }
    TreeFreeze t = heldAs(suspendMore ? suspendMore(pid, frozen) : std::vector<uint32_t>{});
    std::erase_if(t.PIDs, [&](uint32_t p) { return std::ranges::find(t.Already, p) != t.Already.end(); });
    return froze("SuspendMore", std::move(t));
  }
  TreeFreeze HoldStartedBy(uint32_t pid, const std::vector<uint32_t>& held) override {
    note("HoldStartedBy", 0);
    if (!real) return froze("HoldStartedBy", heldAs(holdStarted ? holdStarted(pid, held) : std::vector<uint32_t>{}));
    std::set<uint32_t> leave(held.begin(), held.end());
    TreeFreeze t;
    t.PIDs = procinfo::SuspendTreeExcept(pid, leave, nullptr, &t.Already);
    leave.insert(t.PIDs.begin(), t.PIDs.end());
    for (uint32_t p : procinfo::HoldGroupExcept(pid, leave, nullptr)) t.PIDs.push_back(p);
    t.PIDs.insert(t.PIDs.end(), t.Already.begin(), t.Already.end());
    return t;
  }
  // What a freeze of `pids` answers when the fake keeps what is frozen.
  TreeFreeze heldAs(std::vector<uint32_t> pids) {
    TreeFreeze t{std::move(pids), Ok(), {}};
    std::lock_guard g(mu);
    if (!tellsHeld) return t;
    for (uint32_t p : t.PIDs)
      if (!frozenNow.insert(p).second) t.Already.push_back(p);
    return t;
  }
  TreeFreeze HoldAtOpen(uint32_t pid) override { return freezeAs("HoldAtOpen", pid, procinfo::HoldAtOpen); }
  TreeFreeze SuspendTree(uint32_t pid) override { return freezeAs("SuspendTree", pid, procinfo::SuspendTree); }
  // The scripted freeze, else the real one in `real` mode, else the process alone.
  TreeFreeze freezeAs(std::string_view method, uint32_t pid, procinfo::TreeFreeze (*freeze)(uint32_t)) {
    note(method, 0);
    if (suspend) {
      TreeFreeze t = suspend(pid);
      TreeFreeze told = heldAs(t.PIDs);
      t.Already = told.Already;
      return froze(method, std::move(t));
    }
    if (!real) return froze(method, heldAs({pid}));
    procinfo::TreeFreeze tf = freeze(pid);
    (void)procinfo::CountHeldAlready(pid, tf);  // as the service counts it
    for (uint32_t p : tf.already)
      if (std::ranges::find(tf.pids, p) == tf.pids.end()) tf.pids.push_back(p);
    return TreeFreeze{tf.pids, tf.err, tf.already};
  }
  std::vector<uint32_t> SuspendTreeSparing(uint32_t, const std::function<bool(uint32_t, const std::string&)>&) override {
    return note("SuspendTreeSparing", std::vector<uint32_t>{});
  }
  Status UpdateState(const std::function<Status(config::State&)>& change) override {
    note("UpdateState", 0);
    config::State st;
    {
      std::lock_guard g(mu);
      if (failUpdates > 0) {
        --failUpdates;
        return Fail(Error::New("the state file is locked"));
      }
      st = state;
    }
    Status err = change(st);
    if (!err) return err;
    std::lock_guard g(mu);
    state = std::move(st);
    return err;
  }
  Result<std::shared_ptr<const config::State>> LoadState() override {
    note("LoadState", 0);
    std::lock_guard g(mu);
    if (failUpdates > 0) {  // the state can't be read either
      --failUpdates;
      return Fail(Error::New("the state file can't be read"));
    }
    return std::make_shared<const config::State>(state);
  }
  bool UserSession(uint32_t pid) override {
    note("UserSession", 0);
    std::lock_guard g(mu);
    return userSessions.contains(pid);
  }
  provenance::Result Verify(const std::string& path) override {
    note("Verify", 0);
    return verify ? verify(path) : provenance::Result{};
  }
  provenance::Result VerifyWithin(const std::string& path, std::chrono::nanoseconds limit) override {
    note("VerifyWithin", 0);
    {
      std::lock_guard g(mu);
      limits.push_back(limit);
    }
    return verify ? verify(path) : provenance::Result{};
  }
  WindowShown VisibleWindow(const std::vector<uint32_t>&) override {
    WindowShown w;
    {
      std::lock_guard g(mu);
      w = window.value_or(WindowShown{});
    }
    return note("VisibleWindow", w);
  }

  int Calls() const {
    std::lock_guard g(mu);
    return calls;
  }
  // One of the records above copied, or emptied, under the lock: the engine's
  // tasks (its autopsies and looks) may still be adding to it.
  template <class T>
  T Copy(const T& record) const {
    std::lock_guard g(mu);
    return record;
  }
  template <class T>
  void Clear(T& record) {
    std::lock_guard g(mu);
    record.clear();
  }

 private:
  template <class T>
  T note(std::string_view method, T value) {
    {
      std::lock_guard g(mu);
      ++calls;
      trail.emplace_back(method);
    }
    if (before) before(method);
    return value;
  }
  template <class K, class V>
  V at(const std::map<K, V>& m, const K& k) {
    std::lock_guard g(mu);
    auto it = m.find(k);
    return it == m.end() ? V{} : it->second;
  }
  void keep(std::vector<alerts::Alert>& list, const alerts::Alert& a) {
    std::lock_guard g(mu);
    ++calls;
    trail.emplace_back(&list == &saved ? "SaveAlert" : "Notify");
    list.push_back(a);
  }
};

}  // namespace qvl::engine::testing
