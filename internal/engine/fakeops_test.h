// A stand-in for the service behind the engine's Ops: answers from tables a
// test fills and records what the engine asked of it. Shared with the tests
// of the packages that drive an engine.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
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
  // What the engine did.
  int calls = 0;
  std::vector<alerts::Alert> saved, desktop, phone, autopsyNotices;
  std::vector<std::string> logs;

  std::vector<procinfo::Ancestor> Ancestors(uint32_t) override { return note(std::vector<procinfo::Ancestor>{}); }
  std::optional<alerts::Autopsy> Autopsy(const autopsy::Case&) override { return note(std::optional<alerts::Autopsy>{}); }
  Status BlockProgram(const std::string&) override { return note(Ok()); }
  Result<procinfo::BrowserInstance> Browser(uint32_t, const std::string&) override {
    return note(Result<procinfo::BrowserInstance>(std::unexpected(Error::New("not available on this system"))));
  }
  void ClearTest() override { note(0); }
  std::string CommandLine(uint32_t pid) override { return note(at(commandLines, pid)); }
  int64_t CreateTime(uint32_t pid) override { return note(at(createTimes, pid)); }
  AdaptersOff DisableAdapters() override { return note(AdaptersOff{}); }
  bool Elevated(uint32_t pid) override {
    std::lock_guard g(mu);
    ++calls;
    return elevated.contains(pid);
  }
  safefile::Facts Examine(const std::string&, const safefile::Options&) override {
    safefile::Facts f;
    f.Skip = std::string(safefile::kCantOpen);
    return note(f);
  }
  std::optional<std::string> FileID(const std::string&) override { return note(std::optional<std::string>{}); }
  void Forensics(uint32_t pid, alerts::Process& p) override {
    note(0);
    ProcessDetails(pid, p);
  }
  std::vector<procinfo::Holder> HandleHolders(const std::vector<uint32_t>&) override {
    return note(std::vector<procinfo::Holder>{});
  }
  std::string Hash(const std::string& path) override { return note(at(hashes, path)); }
  void Hold(const std::vector<uint32_t>&) override { note(0); }
  Result<std::string> ImagePath(uint32_t) override {
    return note(Result<std::string>(std::unexpected(Error::New("no such process"))));
  }
  Injection InjectedCode(uint32_t) override { return note(Injection{}); }
  bool IsSelf(const std::string& path) override {
    std::lock_guard g(mu);
    ++calls;
    return self.contains(path);
  }
  Status Isolate() override { return note(Ok()); }
  Status KillTree(uint32_t) override { return note(Ok()); }
  std::vector<procinfo::Ancestor> Lineage(uint32_t, int64_t) override {
    return note(std::vector<procinfo::Ancestor>{});
  }
  void Logf(std::string_view line) override {
    std::lock_guard g(mu);
    ++calls;
    logs.emplace_back(line);
  }
  std::optional<std::vector<std::string>> Modules(uint32_t) override {
    return note(std::optional<std::vector<std::string>>{});
  }
  void NotifyAutopsy(const alerts::Alert& a) override { keep(autopsyNotices, a); }
  void NotifyDesktop(const alerts::Alert& a) override { keep(desktop, a); }
  void NotifyPhone(const alerts::Alert& a) override { keep(phone, a); }
  std::optional<TestRequest> PendingTest() override { return note(pendingTest); }
  std::optional<alerts::Hosted> Resolve(const std::string&, const std::string&, const std::string&,
                                        const std::string&) override {
    return note(std::optional<alerts::Hosted>{});
  }
  void Resume(const std::vector<uint32_t>&) override { note(0); }
  void RetireDecoy(const std::string&, const std::string&) override { note(0); }
  std::vector<uint32_t> RunningImage(const std::string&) override { return note(std::vector<uint32_t>{}); }
  Status SaveAlert(const alerts::Alert& a) override {
    keep(saved, a);
    std::lock_guard g(mu);
    if (saveError) return Fail(*saveError);
    return Ok();
  }
  std::vector<procinfo::Ancestor> Siblings(uint32_t) override { return note(std::vector<procinfo::Ancestor>{}); }
  SideLoad SideLoaded(uint32_t, const std::string&, std::chrono::nanoseconds) override { return note(SideLoad{}); }
  std::vector<uint32_t> SuspendMore(uint32_t, const std::vector<uint32_t>&) override {
    return note(std::vector<uint32_t>{});
  }
  TreeFreeze SuspendTree(uint32_t pid) override { return note(TreeFreeze{{pid}, Ok()}); }
  std::vector<uint32_t> SuspendTreeSparing(uint32_t, const std::function<bool(uint32_t, const std::string&)>&) override {
    return note(std::vector<uint32_t>{});
  }
  Status UpdateState(const std::function<Status(config::State&)>& change) override {
    note(0);
    config::State st;
    return change(st);
  }
  bool UserSession(uint32_t pid) override {
    std::lock_guard g(mu);
    ++calls;
    return userSessions.contains(pid);
  }
  provenance::Result Verify(const std::string&) override { return note(provenance::Result{}); }
  provenance::Result VerifyWithin(const std::string&, std::chrono::nanoseconds) override {
    return note(provenance::Result{});
  }
  WindowShown VisibleWindow(const std::vector<uint32_t>&) override { return note(WindowShown{}); }

  int Calls() const {
    std::lock_guard g(mu);
    return calls;
  }

 private:
  template <class T>
  T note(T value) {
    std::lock_guard g(mu);
    ++calls;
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
    list.push_back(a);
  }
};

}  // namespace qvl::engine::testing
