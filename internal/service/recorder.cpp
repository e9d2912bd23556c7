// The flight recorder and the network record kept in step with the settings
// and the planted decoys, and the recorder's health line.
#include <memory>

#include "baits/stores.h"
#include "base/hooks.h"
#include "platform/platform.h"
#include "service/server.h"

namespace qvl::service {

namespace {

constexpr std::string_view kReaderDown = "eslogger isn't running";

// The IDs of the decoys that still stand where a real app's data would be.
std::set<std::string> planted(const config::State& st) {
  std::set<std::string> ids;
  for (const auto& [id, b] : st.Baits)
    if (b.Status != "retired") ids.insert(id);
  return ids;
}

}  // namespace

void server::syncRecorder(const config::State& st) {
  // The task owns its copy: the caller's state is gone by the time it runs.
  auto copy = std::make_shared<const config::State>(st);
  // The health item follows the sync at once, not at the next check.
  if (!recJobs.Go("flight recorder", [this, copy] {
        syncRecorderNow(*copy);
        refreshWatchHealth();
      }))
    log.Print("flight recorder: too many syncs waiting; this one is dropped");
}

void server::syncRecorderNow(const config::State& st) {
  std::lock_guard one(recMu);
  auto cfg = settings();
  if (!cfg) return;
  if (cfg->NoRecorder) {
    rec.SetStores({}, nullptr);
    (void)watchStores({});
    netOff(kRecorderOff);
    return;
  }
  netOn();
  std::vector<baits::Store> stores = baits::RealStores(planted(st), cfg->User);
  rec.SetStores(stores, [this](std::string_view path) { return eng.IsBait(path).has_value(); });
  const Time now = Now();
  const auto why = watchStores(stores);
  for (const auto& s : stores) {
    if (s.Dirs().empty()) {
      rec.Absent(s.ID, now);
    } else if (auto it = why.find(s.ID); it != why.end()) {
      rec.NotWatching(s.ID, now, it->second);
    } else {
      rec.Watching(s.ID, static_cast<int64_t>(s.Resolve().size()), now);
    }
  }
  rec.Prune();
}

std::map<std::string, std::string> server::watchStores(const std::vector<baits::Store>& stores) {
  if (auto s = baits::StoreListErr(); !s && once("store-list", std::chrono::hours(6)))
    logf("flight recorder: {}; watching only the real files a bait stands in for", s.error().Text());
  std::vector<std::string> prefixes;
  for (const auto& s : stores) {
    auto p = s.Prefixes();
    prefixes.insert(prefixes.end(), p.begin(), p.end());
  }
  if (watchers.es) watchers.es->SyncStores(prefixes);

  const auto stop = ctx.get_token();
  (void)waitUp(watchState, std::chrono::seconds(10), [&](std::chrono::nanoseconds d) { (void)sleep(stop, d); });
  const WatchState ws = watchState();
  std::map<std::string, std::string> why;
  if (watchUp(ws, Now())) return why;
  std::string reason(kReaderDown);
  if (ws.err) reason += ": " + ws.err->Text();
  for (const auto& s : stores) why[s.ID] = reason;
  return why;
}

void server::netOn() {
  std::lock_guard g(netMu);
  if (netCancel) return;
  auto task = std::make_shared<Task>("network record", [this](std::stop_token st) {
    for (;;) {
      auto s = netrec::Watch(st, net, [this](std::string_view line) { log.Print(line); });
      if (st.stop_requested()) return;
      // Where the platform keeps no record the watcher has said so in the
      // record, and trying again would change nothing.
      if (s || Is(s.error(), platform::ErrNotSupported)) return;
      logf("network record: {}; trying again in a minute", s.error().Text());
      if (!Task::Wait(st, std::chrono::minutes(1))) return;
    }
  });
  netCancel = [task] { task->Stop(); };
}

void server::netOff(std::string_view why) {
  std::function<void()> cancel;
  {
    std::lock_guard g(netMu);
    cancel = std::move(netCancel);
    netCancel = nullptr;
  }
  if (!cancel) return;
  cancel();
  net.Stopped(Now(), why);
}

void server::recorderHealth(const std::function<void(std::string_view, bool, std::string_view)>& add) {
  auto cfg = settings();
  if (!cfg) return;
  constexpr std::string_view kName = "Flight recorder";
  if (cfg->NoRecorder) {
    add(kName, true,
        "off (turn it on `qvl recorder on`): after a catch, QVL can't say whether the program had been at your real "
        "data");
    return;
  }
  const recorder::Status s = rec.Status();
  if (s.Stores == 0) {
    add(kName, true, "on; QVL found none of your browsers, wallets or keys to watch");
    return;
  }
  add(kName, s.Watched > 0,
      fmt::format("on, watching {} of the {} places your passwords, cookies, wallets and keys are kept (it never "
                  "alerts on its own)",
                  s.Watched, s.Stores - s.Absent));
}

}  // namespace qvl::service
