// The engine's door to the system. The service's host operations come with
// later work; until then each answers its empty form: no facts, nothing
// frozen, nothing told. The log, the state and the alert store are real.
#include "alerts/alerts.h"
#include "paths/paths.h"
#include "service/server.h"

namespace qvl::service {

namespace {
Error notYet() { return Error::New("not available in the service yet"); }
}  // namespace

std::vector<procinfo::Ancestor> server::Ancestors(uint32_t) { return {}; }
Status server::BlockProgram(const std::string&) { return Fail(notYet()); }
// This system has no browser instances: the engine then makes no host plan.
Result<procinfo::BrowserInstance> server::Browser(uint32_t, const std::string&) { return Fail(engine::ErrNoBrowsers); }
void server::ClearTest() {}
std::string server::CommandLine(uint32_t) { return ""; }
int64_t server::CreateTime(uint32_t) { return 0; }
engine::AdaptersOff server::DisableAdapters() { return {{}, Fail(notYet())}; }
bool server::Elevated(uint32_t) { return false; }
safefile::Facts server::Examine(const std::string&, const safefile::Options&) {
  safefile::Facts f;
  f.Skip = std::string(safefile::kCantOpen);
  return f;
}
std::optional<std::string> server::FileID(const std::string&) { return std::nullopt; }
void server::Forensics(uint32_t, alerts::Process&) {}
std::vector<procinfo::Holder> server::HandleHolders(const std::vector<uint32_t>&) { return {}; }
std::string server::Hash(const std::string&) { return ""; }
void server::Hold(const std::vector<uint32_t>&) {}
Result<std::string> server::ImagePath(uint32_t) { return Fail(notYet()); }
engine::Injection server::InjectedCode(uint32_t) { return {}; }
bool server::IsSelf(const std::string& path) { return !selfExe.empty() && paths::Same(path, selfExe); }
Status server::Isolate() { return Fail(notYet()); }
Status server::KillTree(uint32_t) { return Fail(notYet()); }
std::vector<procinfo::Ancestor> server::Lineage(uint32_t, int64_t) { return {}; }
void server::Logf(std::string_view line) { log.Print(line); }
std::optional<std::vector<std::string>> server::Modules(uint32_t) { return std::nullopt; }
void server::NotifyDesktop(const alerts::Alert&) {}
void server::NotifyPhone(const alerts::Alert&) {}
std::optional<engine::TestRequest> server::PendingTest() { return std::nullopt; }
std::optional<alerts::Hosted> server::Resolve(const std::string&, const std::string&, const std::string&,
                                              const std::string&) {
  return std::nullopt;
}
void server::Resume(const std::vector<uint32_t>&) {}
void server::RetireDecoy(const std::string&, const std::string&) {}
std::vector<uint32_t> server::RunningImage(const std::string&) { return {}; }
Status server::SaveAlert(const alerts::Alert& a) {
  auto s = alerts::SaveFromService(a);
  publishSoon();
  undoOnAlert(a);
  return s;
}
std::vector<procinfo::Ancestor> server::Siblings(uint32_t) { return {}; }
engine::SideLoad server::SideLoaded(uint32_t, const std::string&, std::chrono::nanoseconds) { return {}; }
std::vector<uint32_t> server::SuspendMore(uint32_t, const std::vector<uint32_t>&) { return {}; }
engine::TreeFreeze server::SuspendTree(uint32_t) { return {{}, Fail(notYet())}; }
std::vector<uint32_t> server::SuspendTreeSparing(uint32_t, const std::function<bool(uint32_t, const std::string&)>&) {
  return {};
}
Status server::UpdateState(const std::function<Status(config::State&)>& change) {
  auto s = config::UpdateState(change);
  if (s) publishSoon();
  return s;
}
bool server::UserSession(uint32_t) { return false; }
provenance::Result server::Verify(const std::string&) { return {}; }
provenance::Result server::VerifyWithin(const std::string&, std::chrono::nanoseconds) { return {}; }
engine::WindowShown server::VisibleWindow(const std::vector<uint32_t>&) { return {}; }

}  // namespace qvl::service
