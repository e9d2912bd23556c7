// The engine's door to the system: each operation forwards to the package
// that does the work, or answers the fixed empty form of a facility this
// system doesn't have. The operations with logic of their own (freezing,
// notices, the test request, the own-program test) are in hostops.cpp, the
// decoy retirement in retire.cpp.
#include <algorithm>
#include <tuple>
#include <vector>

#include "engine/engine.h"
#include "platform/freezer.h"
#include "platform/proc.h"
#include "procinfo/procinfo.h"
#include "provenance/provenance.h"
#include "safefile/safefile.h"
#include "service/server.h"
#include "service/service.h"

namespace qvl::service {

std::vector<procinfo::Ancestor> server::Ancestors(uint32_t pid) { return procinfo::Ancestors(pid, 8); }
Status server::BlockProgram(const std::string& path) { return hooks::BlockProgram(path); }
Status server::CutOff(const std::vector<uint32_t>& pids) { return hooks::CutOff(pids); }
// This system has no browser instances: the engine then makes no host plan.
Result<procinfo::BrowserInstance> server::Browser(uint32_t, const std::string&) { return Fail(engine::ErrNoBrowsers); }
std::string server::CommandLine(uint32_t pid) { return procinfo::CommandLine(pid).value_or(""); }
int64_t server::CreateTime(uint32_t pid) { return procinfo::CreateTime(pid).value_or(0); }
bool server::Gone(uint32_t pid) { return platform::ProcessGone(pid); }
std::string server::Login(uint32_t pid) { return procinfo::Login(pid); }
engine::AdaptersOff server::DisableAdapters() {
  auto d = hooks::DisableAdapters();
  return {std::move(d.names), std::move(d.err)};
}
bool server::Elevated(uint32_t pid) { return procinfo::Elevated(pid); }
safefile::Facts server::Examine(const std::string&, const safefile::Options&) {
  safefile::Facts f;
  f.Skip = std::string(safefile::kCantOpen);
  return f;
}
std::optional<std::string> server::FileID(const std::string&) { return std::nullopt; }
void server::Forensics(uint32_t pid, alerts::Process& p) { engine::ProcessDetails(pid, p); }
std::vector<procinfo::Holder> server::HandleHolders(const std::vector<uint32_t>&) { return {}; }
std::string server::Hash(const std::string& path) { return path.empty() ? "" : hashFile(path); }
Result<std::string> server::ImagePath(uint32_t pid) { return procinfo::ImagePath(pid); }
engine::Injection server::InjectedCode(uint32_t) { return {}; }
bool server::IsSelf(const std::string& path) { return !path.empty() && isSelf(path); }

bool server::RunsSelf(uint32_t pid) {
  auto id = platform::ExecutableIdentity(pid);
  if (!id) return false;
  for (const Print* p : {&own.self, &own.cli})
    if (p->size >= 0 && p->dev == id->dev && p->ino == id->ino) return true;
  return false;
}
Status server::Isolate() { return hooks::Isolate(selfExe); }
std::vector<procinfo::Ancestor> server::Lineage(uint32_t, int64_t) { return {}; }
void server::Logf(std::string_view line) { log.Print(line); }
std::optional<std::vector<std::string>> server::Modules(uint32_t) { return std::nullopt; }
std::optional<alerts::Hosted> server::Resolve(const std::string&, const std::string&, const std::string&,
                                              const std::string&) {
  return std::nullopt;
}
std::vector<uint32_t> server::RunningImage(const std::string& path) { return procinfo::RunningImage(path); }
std::vector<procinfo::Ancestor> server::Siblings(uint32_t) { return {}; }
engine::SideLoad server::SideLoaded(uint32_t, const std::string&, std::chrono::nanoseconds) { return {}; }
uint32_t server::TakenFrom(uint32_t pid, const std::string& path, const std::vector<uint32_t>& holders) {
  return platform::SharedOpenFile(pid, path, holders);
}
std::vector<uint32_t> server::SuspendTreeSparing(uint32_t, const std::function<bool(uint32_t, const std::string&)>&) {
  return {};
}
Status server::UpdateState(const std::function<Status(config::State&)>& change) {
  auto s = config::UpdateState([&](config::State& st) -> Status {
    // The records already there were looked at when they were added: only
    // the ones this change adds are. Looking at every record on every change
    // made each write of a burst of decisions cost a look at /proc per held
    // process ever recorded.
    using Key = std::tuple<const void*, uint32_t, int64_t>;  // its list, its process
    std::vector<Key> had;
    for (const auto* list : {&st.Frozen, &st.Pending})
      for (const config::FrozenProcess& f : *list)
        if (f.HomeGroups.empty()) had.emplace_back(list, f.PID, f.CreateTime);
    std::ranges::sort(had);
    if (Status c = change(st); !c) return c;
    // Each new hold record keeps the groups its process came from, while this
    // run still knows them: a command or a later run that lets it go puts it
    // back there.
    for (auto* list : {&st.Frozen, &st.Pending})
      for (config::FrozenProcess& f : *list)
        if (f.HomeGroups.empty() && !std::ranges::binary_search(had, Key{list, f.PID, f.CreateTime}) &&
            procinfo::Alive(f.PID, f.CreateTime))
          f.HomeGroups = platform::HomeGroups(f.PID);
    return Ok();
  });
  publishSoon();
  return s;
}
Result<std::shared_ptr<const config::State>> server::LoadState() { return config::LoadStateShared(); }
bool server::UserSession(uint32_t pid) { return procinfo::UserSession(pid); }
provenance::Result server::Verify(const std::string& path) { return provenance::Verify(path); }
provenance::Result server::VerifyWithin(const std::string& path, std::chrono::nanoseconds limit) {
  return safefile::Signature(path, limit);
}
engine::WindowShown server::VisibleWindow(const std::vector<uint32_t>&) { return {}; }

}  // namespace qvl::service
