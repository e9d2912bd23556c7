// The service's side of the DNS shield: the one resolver and listener of the
// running service, applying the settings, keeping the lists downloaded,
// switching the system's DNS to the shield and back, watching the system's
// DNS servers and programs that take them over, checking that lookups really
// pass through the shield, its statistics and its health item.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "base/taskgroup.h"
#include "base/timeval.h"
#include "config/config.h"
#include "virozurav/virozurav.h"

namespace qvl::service {

class Shield {
 public:
  // What the shield needs of the service and of the system; the defaults
  // (set by the service) are the real ones, tests replace them.
  struct Deps {
    std::function<void(const std::string&)> log;
    // The service's rate limiter: true when `key` wasn't said within `span`.
    std::function<bool(const std::string&, std::chrono::nanoseconds)> once;
    // The service's current settings.
    std::function<std::shared_ptr<const config::Config>()> settings;
    // Host names the shield must never block (the phone channel's).
    std::function<std::vector<std::string>()> protect;
    // Whether the settings on disk want the shield.
    std::function<bool()> wanted;
    std::function<Result<bool>(const std::vector<std::string>&)> engage = virozurav::Engage;
    std::function<std::string()> lost = virozurav::Lost;
    std::function<Result<bool>()> disengage = virozurav::Disengage;
    std::function<std::string()> conflict = virozurav::Conflict;
    std::function<Result<virozurav::Discovered>()> discover = virozurav::Discover;
    std::function<bool()> supported = virozurav::Supported;
    // The addresses the system's own resolver gives for a name (5 s limit).
    std::function<Result<std::vector<std::string>>(const std::string&)> lookup;
    // A list download run.
    std::function<virozurav::Updated(const virozurav::RunCtx&, const std::vector<std::string>&, bool,
                                     const virozurav::LogFn&)>
        update = virozurav::Update;
    std::string addr = std::string(virozurav::kShieldAddr);
    uint16_t port = 53;
    std::chrono::nanoseconds watchEvery = std::chrono::seconds(5);
  };

  explicit Shield(Deps d);
  ~Shield();
  Shield(const Shield&) = delete;
  Shield& operator=(const Shield&) = delete;

  // Applies the settings (virOzurav).
  void Apply(const config::Config& cfg);
  // Switches the shield out as the service stops (virOzuravStop).
  void Stop();
  // Starts (on) or stops (off) the listener (dnsListen): its address, or "".
  std::string Listen(bool on);
  std::string At();
  // The listener's handler.
  void Handle(const virozurav::ContextPtr& ctx, virozurav::View query, bool tcp, virozurav::Reply done);
  // The health item "VirOzurav".
  void Health(const std::function<void(std::string_view item, bool ok, std::string_view text)>& add);
  struct Today {
    std::string day;
    int64_t blocked = 0;
    bool in = false;
  };
  Today ShieldToday();
  void SaveStats();
  // Ends the tasks (the watcher, a path check, a download) and waits for
  // them, at most kCloseWait; the rest are joined when the shield goes.
  void Close();
  static constexpr auto kCloseWait = std::chrono::seconds(20);

 private:
  friend class ShieldTestPeer;
  void engageLocked(const std::string& at);
  void disengageLocked(const std::string& why);
  void shieldOffLocked(const std::string& why);
  void saveStatsLocked();
  void stopWatchingLocked();
  void fetchLists(const std::vector<std::string>& cats);
  void checkPath();
  void watchUpstreams(std::stop_token st);
  bool dnsNeeded();

  Deps d_;
  std::mutex mu_;  // the shield mutex
  std::shared_ptr<virozurav::Resolver> resolver_;
  std::atomic<std::shared_ptr<virozurav::Resolver>> published_;
  bool engaged_ = false, stoodBack_ = false, pathRunning_ = false, pathPassed_ = false;
  std::string lastReason_;
  Time lastPath_, retryAt_;
  int failedChecks_ = 0;
  std::vector<std::string> appliedCats_;
  std::string appliedStamp_;
  // The watcher's own stop: the shield switched out ends it while the rest
  // of the group runs on.
  std::stop_source watchStop_;
  bool watching_ = false;
  std::atomic<bool> fetching_{false};

  std::mutex listenMu_;  // the listener mutex
  std::unique_ptr<virozurav::Server> listener_;
  std::string listenErr_;

  // The watcher, path checks and downloads. A group joins what ended as the
  // next one starts, so a service that checks every few minutes for months
  // holds only the tasks that still run. Last, so that it is joined before
  // anything its tasks use goes.
  TaskGroup tasks_;
};

}  // namespace qvl::service
