// A stand-in for the service behind the engine's Ops: answers from tables a
// test fills and records what the engine asked of it. Shared with the tests
// of the packages that drive an engine.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace qvl::engine::testing {

class FakeOps final : public Ops {
 public:
  mutable std::mutex mu;
  // Answers.
  std::map<uint32_t, int64_t> createTimes;
  std::set<uint32_t> elevated;
  std::set<std::string> self;  // images that are copies of the service
  std::map<uint32_t, std::string> commandLines;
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
  // What the engine did.
  int calls = 0;
  std::vector<alerts::Alert> saved, desktop, phone, autopsyNotices;
  std::vector<std::string> logs;
  std::vector<std::string> trail;               // every method called, in order
  std::vector<std::vector<uint32_t>> resumed;   // each Resume's list
  std::vector<std::chrono::nanoseconds> limits;  // each VerifyWithin's bound

  std::vector<procinfo::Ancestor> Ancestors(uint32_t) override { return note("Ancestors", std::vector<procinfo::Ancestor>{}); }
  std::optional<alerts::Autopsy> Autopsy(const autopsy::Case&) override { return note("Autopsy", std::optional<alerts::Autopsy>{}); }
  Status BlockProgram(const std::string&) override { return note("BlockProgram", Ok()); }
  Result<procinfo::BrowserInstance> Browser(uint32_t, const std::string&) override {
    return note("Browser", Result<procinfo::BrowserInstance>(std::unexpected(Error::New("not available on this system"))));
  }
  void ClearTest() override { note("ClearTest", 0); }
  std::string CommandLine(uint32_t pid) override { return note("CommandLine", at(commandLines, pid)); }
  int64_t CreateTime(uint32_t pid) override { return note("CreateTime", at(createTimes, pid)); }
  AdaptersOff DisableAdapters() override { return note("DisableAdapters", AdaptersOff{}); }
  bool Elevated(uint32_t pid) override {
    note("Elevated", 0);
    std::lock_guard g(mu);
    return elevated.contains(pid);
  }
  safefile::Facts Examine(const std::string&, const safefile::Options&) override {
    safefile::Facts f;
    f.Skip = std::string(safefile::kCantOpen);
    return note("Examine", f);
  }
  std::optional<std::string> FileID(const std::string&) override { return note("FileID", std::optional<std::string>{}); }
  void Forensics(uint32_t pid, alerts::Process& p) override {
    note("Forensics", 0);
    ProcessDetails(pid, p);
  }
  std::vector<procinfo::Holder> HandleHolders(const std::vector<uint32_t>&) override {
    return note("HandleHolders", std::vector<procinfo::Holder>{});
  }
  std::string Hash(const std::string& path) override { return note("Hash", at(hashes, path)); }
  void Hold(const std::vector<uint32_t>&) override { note("Hold", 0); }
  Result<std::string> ImagePath(uint32_t pid) override {
    const std::string image = at(images, pid);
    if (image.empty()) return note("ImagePath", Result<std::string>(std::unexpected(Error::New("no such process"))));
    return note("ImagePath", Result<std::string>(image));
  }
  Injection InjectedCode(uint32_t) override { return note("InjectedCode", Injection{}); }
  bool IsSelf(const std::string& path) override {
    note("IsSelf", 0);
    std::lock_guard g(mu);
    return self.contains(path);
  }
  Status Isolate() override { return note("Isolate", Ok()); }
  Status KillTree(uint32_t) override { return note("KillTree", Ok()); }
  std::vector<procinfo::Ancestor> Lineage(uint32_t, int64_t) override {
    return note("Lineage", std::vector<procinfo::Ancestor>{});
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
    std::lock_guard g(mu);
    resumed.push_back(pids);
  }
  void RetireDecoy(const std::string&, const std::string&) override { note("RetireDecoy", 0); }
  std::vector<uint32_t> RunningImage(const std::string&) override { return note("RunningImage", std::vector<uint32_t>{}); }
  Status SaveAlert(const alerts::Alert& a) override {
    keep(saved, a);
    std::lock_guard g(mu);
    if (saveError) return Fail(*saveError);
    return Ok();
  }
  std::vector<procinfo::Ancestor> Siblings(uint32_t) override { return note("Siblings", std::vector<procinfo::Ancestor>{}); }
  SideLoad SideLoaded(uint32_t, const std::string&, std::chrono::nanoseconds) override { return note("SideLoaded", SideLoad{}); }
  std::vector<uint32_t> SuspendMore(uint32_t, const std::vector<uint32_t>&) override {
    return note("SuspendMore", std::vector<uint32_t>{});
  }
  TreeFreeze SuspendTree(uint32_t pid) override {
    note("SuspendTree", 0);
    return suspend ? suspend(pid) : TreeFreeze{{pid}, Ok()};
  }
  std::vector<uint32_t> SuspendTreeSparing(uint32_t, const std::function<bool(uint32_t, const std::string&)>&) override {
    return note("SuspendTreeSparing", std::vector<uint32_t>{});
  }
  Status UpdateState(const std::function<Status(config::State&)>& change) override {
    note("UpdateState", 0);
    config::State st;
    {
      std::lock_guard g(mu);
      st = state;
    }
    Status err = change(st);
    if (!err) return err;
    std::lock_guard g(mu);
    state = std::move(st);
    return err;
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
  WindowShown VisibleWindow(const std::vector<uint32_t>&) override { return note("VisibleWindow", WindowShown{}); }

  int Calls() const {
    std::lock_guard g(mu);
    return calls;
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
