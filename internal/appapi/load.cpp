// The view source: everything a view may read, gathered in one pass per
// request. Nothing is cached: each request sees the files as they are now.
#include <set>

#include "appapi/views.h"
#include "base/hooks.h"
#include "paths/paths.h"
#include "svcctl/svcctl.h"

namespace qvl::appapi {

namespace {

// What a Source without settings or state stands for.
const config::Config& DefaultConfig() {
  // Function-local statics are built once, on first use, so references and pointers to them stay
  // good for the life of the process.
  static const config::Config c = config::Defaults();
  return c;
}

const config::State& EmptyState() {
  static const config::State s;
  return s;
}

}  // namespace

// The index, stats and engaged flag are read even where the shield is unsupported, so a view must
// check Supported before showing them as live.
ShieldData LoadShield() {
  ShieldData d;
  d.Supported = virozurav::Supported();
  if (!d.Supported) d.Why = "VirOzurav needs macOS's scutil, which isn't on this Mac";
  d.Index = virozurav::LoadIndex();
  d.Stats = virozurav::LoadStats();
  d.Engaged = virozurav::Engaged();
  return d;
}

// Settings, state and alerts are required: the first to fail ends the request with its error.
// Secrets and the activity log are extras, left unset when unreadable, so views must test for
// them.
Result<Source> Load(std::string_view version) {
  auto cfg = config::LoadConfig();
  if (!cfg) return Fail(cfg.error());
  auto st = config::LoadState();
  if (!st) return Fail(st.error());
  auto list = alerts::List(500);
  if (!list) return Fail(list.error());

  Source s;
  s.Now = Now();
  // Judged on the caller's version, not on the service version that a "dev" build takes over
  // below.
  s.Updatable = parseVersion(version).has_value();
  s.Version = std::string(version);
  s.Config = std::move(*cfg);
  s.State = std::move(*st);
  s.Alerts = std::move(*list);
  s.Newer = [](std::string_view a, std::string_view b) { return appapi::Newer(a, b); };
  s.Shield = LoadShield();
  s.ServiceRunning = svcctl::Status() == svcctl::kRunning;
  if (auto sec = config::LoadSecrets()) {
    s.PhoneVia = sec->Phone.Kind;
    s.Secrets = std::move(*sec);
  }
  if (auto log = activity::Load(activity::File())) s.Activity = std::move(*log);
  if (version == "dev" && !s.State->ServiceVersion.empty()) s.Version = s.State->ServiceVersion;
  return s;
}

// Needs State and Config in place first. Without State, `ours` is empty and the plan is made as if
// no bait were placed.
void Source::LoadPlan() {
  std::set<std::string> ours;
  if (State)
    for (const auto& [id, b] : State->Baits)
      if (b.Status != "retired") ours.insert(id);
  Plan = baits::Plan(ours, Config ? Config->User : config::UserInfo{});
}

// A supplied function overrides the real system check.
qvl::Status undoSupport::Supported() const {
  if (fn_) return fn_();
  return undo::sysDarwin().Supported();
}

undo::Status Source::undoStatus() const {
  const undoSupport sup(UndoSupported);
  return undo::StatusFrom(sup, Config ? &*Config : &DefaultConfig(), State ? &*State : &EmptyState(), Now);
}

}  // namespace qvl::appapi
