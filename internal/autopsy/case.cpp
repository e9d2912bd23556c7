#include <charconv>

#include "alerts/alerts.h"
#include "autopsy/run.h"
#include "base/hooks.h"
#include "base/text.h"
#include "paths/paths.h"
#include "config/state.h"
#include "procinfo/procinfo.h"

namespace qvl::autopsy {

namespace {

// The process ID at the end of "name (pid N)"; 0 when there is none.
uint32_t injectorPID(std::string_view name) {
  const size_t at = name.rfind("(pid ");
  if (at == std::string_view::npos) return 0;
  std::string_view rest = name.substr(at + 5);
  if (rest.ends_with(")")) rest.remove_suffix(1);
  uint32_t pid = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (ec != std::errc() || p != rest.data() + rest.size()) return 0;
  return pid;
}

}  // namespace

Result<Case> CaseFrom(const alerts::Alert& a, const config::Config* cfg, const config::State* st) {
  if (!a.Process || a.Process->PID == 0) return Fail(Error::Refusal("this alert isn't about a program"));
  if (!validAlertID(a.ID)) return Fail(Error::Refusal("not an alert ID: " + Quote(a.ID)));
  Case c;
  for (const auto& act : a.Actions) {
    if (act.Action == config::kBlockProgram) {
      c.Blocked = act.OK;
      break;
    }
  }
  c.AlertID = a.ID;
  c.Test = a.Test;
  c.PID = a.Process->PID;
  c.Image = a.Process->Image;
  c.Tree = a.Process->TreePIDs;
  c.Conns = a.Process->Connections;
  c.NoBaitReads = true;
  c.BaitAt = !a.Baits.empty() && !a.Baits[0].Time.IsZero() ? a.Baits[0].Time : a.Time;
  static constexpr std::string_view kWallet = "the address it swapped in (the attacker's): ";
  for (const auto& r : a.Verdict.Reasons)
    if (r.starts_with(kWallet)) c.Wallet = r.substr(kWallet.size());

  const bool hijacked = a.Verdict.KeepRunning;
  uint32_t injector = 0;
  if (hijacked) {
    c.PID = 0;
    c.Image.clear();
    c.Tree.clear();
    c.Conns.clear();
    c.Blocked = false;
    if (!a.Baits.empty()) c.Hijacked = a.Baits[0].ID;
    c.HijackedName = alerts::BrowserName(a.ExeName());
    const auto names = alerts::InjectorNames(a);
    if (!names.empty()) injector = injectorPID(names[0]);
  }

  std::set<std::string> planted;
  if (st) {
    for (const auto& fp : st->Frozen) {
      if (fp.AlertID != a.ID || !procinfo::Alive(fp.PID, fp.CreateTime)) continue;
      c.Frozen.push_back(fp.PID);
      if (c.PID == 0 || (injector != 0 && fp.PID == injector)) {
        c.PID = fp.PID;
        c.Image = fp.Image;
      }
    }
    for (const auto& b : st->Blocked)
      if (hijacked && b.AlertID == a.ID && paths::Same(b.Path, c.Image)) c.Blocked = true;
    for (const auto& [id, b] : st->Baits) {
      if (b.Status != "retired") planted.insert(id);
      for (const auto& f : b.Files) c.BaitFiles[f.Path] = b.Name;
    }
  }
  if (c.PID == 0) return Fail(Error::Refusal("nothing frozen for this alert is left to look into"));
  if (cfg) {
    c.User = cfg->User;
    c.Stores = qvl::baits::RealStores(planted, c.User);
  }
  return c;
}

Result<alerts::Alert> Wait(std::string_view id, std::chrono::nanoseconds limit,
                           const std::function<Result<alerts::Alert>(std::string_view)>& load) {
  const Time deadline = Now().Add(limit);
  for (;;) {
    auto a = load(id);
    if (!a) return a;
    if (a->Autopsy && !a->Autopsy->Finished.IsZero()) return a;
    // Due at the deadline itself, so that a zero limit loads once.
    if (!Now().Before(deadline)) return a;
    Sleep(std::chrono::milliseconds(500));
  }
}

}  // namespace qvl::autopsy
