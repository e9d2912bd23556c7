// The engine's record: configuration, decoy look-ups, evasion marks, the
// touchable and own-copy tests, touch counts and alerts without a program.
#include "engine/engine.h"

#include <algorithm>

#include "engine/internal.h"

#include "baits/embedded.h"
#include "baits/plant.h"
#include "base/hooks.h"
#include "base/jsonf.h"
#include "base/text.h"
#include "classify/agents.h"
#include "paths/paths.h"

namespace qvl::jsonf {

template <>
struct TableOf<engine::TestRequest> {
  static constexpr const char* kName = "TestRequest";
  static const Table<engine::TestRequest>& Get() {
    using engine::TestRequest;
    static const Table<TestRequest> t = {
        F("pid", &TestRequest::PID),
        F("createTime", &TestRequest::CreateTime, Mode::OmitEmpty),
        F("nonce", &TestRequest::Nonce),
        F("since", &TestRequest::Since),
        F("clipboard", &TestRequest::Clipboard, Mode::OmitEmpty),
        F("miner", &TestRequest::Miner, Mode::OmitEmpty),
    };
    return t;
  }
};

}  // namespace qvl::jsonf

namespace qvl::engine {

std::string MarshalTestRequest(const TestRequest& r) { return jsonf::Marshal(r); }
Status UnmarshalTestRequest(std::string_view text, TestRequest& r) { return jsonf::Unmarshal(text, r); }

bool PhoneToo(std::string_view tier, std::string_view min_tier, bool test) {
  return test || config::Rank(tier) >= config::Rank(min_tier);
}

void ProcessDetails(uint32_t pid, alerts::Process& p) {
  if (!procinfo::CreateTime(pid)) p.Exited = true;
  auto cmd = procinfo::CommandLine(pid);
  p.CommandLine = cmd ? *cmd : std::string();
  p.Dir.clear();
  if (auto snap = procinfo::Snapshot()) {
    p.Parents = procinfo::ParentChain(*snap, pid, 4);
    p.TreePIDs = procinfo::Tree(*snap, pid);
  }
  auto conns = procinfo::Connections(p.TreePIDs.empty() ? std::vector<uint32_t>{pid} : p.TreePIDs);
  p.Connections = conns ? std::move(*conns) : std::vector<procinfo::Conn>();
}

// ---- The handle ----------------------------------------------------------------

Engine::Engine(Ops& ops, uint32_t self_pid, Callbacks callbacks)
    : core_(std::make_unique<detail::Core>(ops, self_pid, std::move(callbacks))) {}
void Engine::Close() { core_->closeChores(); }
// The autopsies and looks it started end before it does.
Engine::~Engine() { Close(); }

void Engine::Configure(const config::Config& settings, const config::State& state) {
  // Programs installed or removed since: their names are learnt again.
  classify::LearnProgramNames();
  detail::Core* core = core_.get();
  auto s = core->state.lock();
  s->cfg = std::make_shared<const config::Config>(settings);
  classify::TrustAgents(!settings.NoAgentTrust);

  auto c = std::make_shared<classify::Classifier>();
  c->Ignore = settings.Ignore;
  c->Hash = [core](const std::string& path) { return core->Ops.Hash(path); };
  c->CommandLine = [core](uint32_t pid) { return core->Ops.CommandLine(pid); };
  c->Armed = core->Armed;
  c->TaskBorn = core->TaskBorn;
  s->classifier = std::move(c);

  s->baitNames.clear();
  for (const auto& [id, bait] : state.Baits) s->baitNames[id] = bait.Name;

  std::shared_ptr<const detail::gateView> v = std::make_shared<const detail::gateView>(detail::gateView{
      .cfg = s->cfg,
      .classifier = s->classifier,
      .index = std::make_shared<const std::map<std::string, std::string>>(baits::Index(state))});
  std::swap(*core->view.lock(), v);  // the old view goes outside the view's lock
  // What the state records as frozen is its alerts' to let go; what it no
  // longer records, the person let go (entries of the last moments may be
  // newer than the state read here, and stay).
  core->syncAlertHolds(state, qvl::Now().Add(-std::chrono::seconds(10)));
}

std::optional<std::string> Engine::IsBait(std::string_view path) const { return core_->IsBait(path); }

void Engine::NoteEvasion(uint32_t pid, const std::string& why) {
  const int64_t created = core_->Ops.CreateTime(pid);
  const Time now = qvl::Now();
  auto s = core_->state.lock();
  std::erase_if(s->marks, [&](const auto& kv) { return now.Sub(kv.second.at) > detail::kMarkLife; });
  s->marks[pid] = detail::mark{why, created, now};
}

void Engine::HandleAccess(const detect::Access& access) {
  if (access.Op == detect::Op::Blind) {
    if (access.Blind) core_->handleBlind(access);
    return;
  }
  // While a read of a decoy is decided, what its reader is held for pends:
  // another process's read of that decoy waits for the verdict.
  struct Noted {
    detail::Core& core;
    std::string id;
    detail::procKey key{0, 0};
    uint64_t since = 0;
    ~Noted() {
      if (key.second != 0) core.endDeciding(id, key, since);
    }
  } noted{*core_};
  if (access.Op == detect::Op::Read && !access.Link && access.PID != core_->SelfPID)
    if (auto id = core_->IsBait(access.Path)) {
      noted.key = {access.PID, access.CreateTime != 0 ? access.CreateTime : core_->Ops.CreateTime(access.PID)};
      noted.id = std::move(*id);
      noted.since = core_->noteHeldFor(noted.id, noted.key, true);
    }
  core_->handle(access, {});
}

std::optional<GateHold> Engine::GateOpen(uint32_t pid, const std::string& path, bool kernelSide) {
  return core_->gateOpen(pid, path, kernelSide);
}

GateReadAnswer Engine::GateRead(uint32_t pid, const std::string& path, bool kernelSide, uint64_t ticket) {
  return core_->gateRead(pid, path, kernelSide, ticket);
}

std::vector<detect::Access> Engine::GateSweep() {
  core_->sweepReads();  // first: a reader it holds afresh is handed on in this sweep
  return core_->gateSweep();
}

void Engine::GateRelease() {
  core_->closing = true;
  core_->gateRelease();
}

void Engine::Answered(const config::State& state, const qvl::Time& read) { core_->syncAlertHolds(state, read); }

alerts::Alert Engine::SystemAlertReport(const std::string& kind, const config::Tier& tier, const std::string& title,
                                        const std::string& summary, const std::vector<alerts::BaitHit>& hits,
                                        const std::optional<alerts::Autopsy>& autopsy) {
  const Time now = qvl::Now();
  alerts::Alert a;
  a.ID = alerts::NewID(now);
  a.Time = now;
  a.Kind = kind;
  a.Tier = tier;
  a.Title = title;
  a.Summary = summary;
  a.Baits = hits;
  a.Status = std::string(alerts::kOpen);
  a.Verdict.Tier = tier;
  a.Verdict.Reasons = {summary};
  a.Autopsy = autopsy;
  (void)core_->Ops.SaveAlert(a);  // told and returned even when it couldn't be stored
  core_->tell(a);
  return a;
}

bool Engine::OwnDeleted(const std::string& id) {
  const Time now = qvl::Now();
  auto s = core_->state.lock();
  std::erase_if(s->ownDeletes, [&](const auto& kv) { return now.Sub(kv.second.at) > detail::kOwnDeleteLife; });
  auto it = s->ownDeletes.find(id);
  if (it == s->ownDeletes.end() || it->second.used) return false;
  it->second.used = true;
  return true;
}

// ---- The core ------------------------------------------------------------------

namespace detail {

Core::Core(engine::Ops& ops, uint32_t self_pid, Callbacks callbacks)
    : Ops(ops),
      SelfPID(self_pid),
      Touched(std::move(callbacks.Touched)),
      Armed(std::move(callbacks.Armed)),
      TaskBorn(std::move(callbacks.TaskBorn)) {
  judge.prelim = [](const classify::Classifier& c, const std::string& image, uint32_t pid, const classify::Bait& b) {
    return c.Prelim(image, pid, b);
  };
  judge.final = [](const classify::Classifier& c, const std::string& image, uint32_t pid, const classify::Bait& b,
                   const provenance::Result& sig) { return c.Final(image, pid, b, sig); };
}

// Exact, letter case included, as the watch compares: on this case-sensitive
// system a name that differs from a decoy's only in case is another file.
std::optional<std::string> Core::IsBait(std::string_view path) const {
  const std::string key = paths::Lexical(path);
  const auto v = gateViewNow();
  if (!v || !v->index) return std::nullopt;
  if (auto it = v->index->find(key); it != v->index->end()) return it->second;
  return std::nullopt;
}

std::shared_ptr<const classify::Classifier> Core::currentClassifier() const {
  const auto v = gateViewNow();
  return v ? v->classifier : nullptr;
}

std::shared_ptr<const gateView> Core::gateViewNow() const { return *view.lock(); }

void Core::bookIncidents(const Shared& s) {
  std::set<procKey> keys;
  for (const auto& [key, inc] : s.incidents)
    if (inc.sparesOpens()) keys.insert(key);
  book.lock()->incidents.swap(keys);
}  // the old list is freed here, outside the book's lock

void Core::bookLetRun(uint32_t pid, const std::string& bait_id, letRun r, bool keep) {
  // Made and freed outside the book's lock: the gate reads it while an
  // opener waits.
  std::map<std::pair<uint32_t, std::string>, letRun> made{{{pid, bait_id}, r}}, full;
  auto node = made.extract(made.begin());
  auto b = book.lock();
  if (!keep) {
    if (auto it = b->letRunning.find(node.key()); it != b->letRunning.end()) node = b->letRunning.extract(it);
    return;
  }
  if (b->letRunning.size() >= kMaxLetRun) full.swap(b->letRunning);
  auto put = b->letRunning.insert(std::move(node));
  if (!put.inserted) put.position->second = r;
  node = std::move(put.node);
}

std::optional<gated> Core::takeGate(const procKey& key, std::string_view path) {
  // A hold the gate is making still is not waited for: its book follows its
  // freeze within moments, and the sweep hands it to a decision again.
  std::map<procKey, gated>::node_type node;
  {
    auto b = book.lock();
    if (auto it = b->gates.find(key);
        it != b->gates.end() && (path.empty() || (it->second.offer && it->second.offer->Path == path)))
      node = b->gates.extract(it);
  }
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

bool Core::elevatedNow(uint32_t pid) const { return Ops.CreateTime(pid) != 0 && Ops.Elevated(pid); }

bool Core::programPID(uint32_t pid) const {
  // 0 and 4 are never programs: the kernel's own process IDs on the systems
  // this rule was written for (here 4 is one of the kernel's threads).
  return pid != 0 && pid != 4 && pid != SelfPID;
}

bool Core::touchable(uint32_t pid, const std::string& image) const {
  if (!programPID(pid)) return false;
  const auto c = currentClassifier();
  return !c || !c->ProtectedProcess(image);
}

bool Core::touchableAtGate(uint32_t pid, const std::string& image, const classify::Classifier& c) const {
  return programPID(pid) && !c.ProtectedAtGate(image);
}

OwnCopy Core::ownCopy(uint32_t pid, const std::string& image) const {
  if (!Ops.IsSelf(image)) return {};
  if (elevatedNow(pid)) return {.self = true};
  return {.disguise = true};
}

std::string Core::evasion(uint32_t pid) const {
  mark m;
  {
    auto s = state.lock();
    auto it = s->marks.find(pid);
    if (it == s->marks.end()) return {};
    m = it->second;
  }
  if (qvl::Now().Sub(m.at) > kMarkLife) return {};
  const int64_t created = Ops.CreateTime(pid);
  if (created != 0 && m.createTime != 0 && created != m.createTime) return {};
  return m.why;
}

bool Core::adopted(const baits::Spec& spec, const config::UserInfo& person) const {
  const std::string list = baits::ProfilesIndex(spec, person);
  if (!list.empty() && IsBait(list)) return false;
  return baits::Adopted(spec, person);
}

classify::Bait Core::baitRef(const std::string& id) const {
  classify::Bait b;
  b.ID = id;
  const std::optional<baits::Spec> found = baits::ByID(id);
  if (!found) return b;
  const baits::Spec& spec = *found;
  b.OwnerExes = spec.OwnerExes;
  b.OwnerSigner = spec.Signer;
  b.SharedSDK = spec.SharedSDK;
  std::optional<config::UserInfo> person;
  {
    auto s = state.lock();
    if (s->cfg) person = s->cfg->User;
  }
  if (!person) return b;
  b.OwnerDirs = baits::OwnerDirs(spec, *person);
  if (spec.Inside) b.Unadopted = !adopted(spec, *person);
  return b;
}

void Core::touchCount(const detect::Access& access, bool quiet) {
  if (!Touched) return;
  const Time at = access.Time.IsZero() ? qvl::Now() : access.Time;
  const std::string key = fmt::format("{}|{}|{}", access.PID, paths::Clean(access.Path), at.UnixSec());
  bool fresh = false;
  {
    auto s = state.lock();
    if (s->touchSeen.size() > kMaxTouchKeys) s->touchSeen.clear();
    fresh = s->touchSeen.insert(key).second;
  }
  if (fresh) Touched(at, quiet);
}


void Core::tell(const alerts::Alert& a) {
  Ops.NotifyDesktop(a);
  std::string min;
  {
    auto s = state.lock();
    if (s->cfg) min = s->cfg->PhoneMinTier;
  }
  if (min.empty()) min = config::kWarn;
  if (PhoneToo(a.Tier, min, a.Test)) Ops.NotifyPhone(a);
}

}  // namespace detail
}  // namespace qvl::engine
