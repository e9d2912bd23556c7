// What the server's files and tests share: its private state.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "apphelp/apphelp.h"
#include "base/guarded.h"
#include "base/task.h"

namespace qvl::alerts {
struct Alert;
}
namespace qvl::appapi {
struct Source;
}

namespace qvl::apphelp {

struct Server::State {
  struct Slots {
    int rootOpen = 0, grantedOpen = 0, otherOpen = 0;
    std::map<uint32_t, int> perUID;
  };
  Guarded<Slots> slots;

  // Grants, the alert queue and the shown marks sit under one lock.
  std::mutex mu;
  struct Grants {
    bool loaded = false;
    std::map<std::string, Grant> map;  // ticket key -> grant
  } grants;
  std::map<uint32_t, std::vector<std::string>> pending;
  std::set<std::string> shown;  // "%d/%s"
  std::unique_lock<std::mutex> lockGrants() { return std::unique_lock<std::mutex>(mu); }

  std::atomic<bool> busy{false};

  // The waiters of running commands; they end on their own, or give up
  // waiting when the server goes.
  std::mutex waitersMu;
  struct Waiter {
    std::shared_ptr<std::atomic<bool>> done;
    Task task;
  };
  std::vector<Waiter> waiters;
};

namespace detail {
inline constexpr auto kActionLimit = std::chrono::seconds(1200);
// How long an action's command may run before it is killed: kActionLimit, or
// the app's own wait for that kind when it is longer (a restore of many
// files), so that the service never ends a command the app still waits for.
std::chrono::nanoseconds ActionLimit(std::string_view kind);

// One view the app may ask for: what it needs loaded beyond the view source,
// and its builder (unset: not made by this copy).
struct ViewRow {
  bool needsAlert = false;  // the request's id, loaded as an alert
  bool needsPlan = false;   // the decoy plan
  std::function<Result<std::string>(const appapi::Source&, const alerts::Alert*)> build;
};
const std::map<std::string, ViewRow, std::less<>>& viewTable();

// The defaults of the Data, WhatsNew and Reveal hooks.
Result<std::string> loadData(const std::string& op, const Request& r,
                             const std::map<std::string, ViewRow, std::less<>>& table = viewTable());
std::string realWhatsNew(const std::string& version, bool welcome);
std::string realReveal(const Request& r);
}  // namespace detail

}  // namespace qvl::apphelp
