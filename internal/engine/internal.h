// What the engine's own files and tests share: the engine's core with every
// outside effect and callback it was built with, the record it keeps between
// accesses behind its one lock, and the small operations its decisions share
// (decoy references, evasion marks, the touchable and own-copy tests, touch
// counts, notices).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "baits/catalog.h"
#include "base/guarded.h"
#include "classify/classifier.h"
#include "engine/engine.h"

namespace qvl::engine::detail {

// The marker error of a state look-up that must not write; callers ignore it.
inline const Error ErrReadOnly = Error::Sentinel("read only");

// The lower-case file names of a browser's own store files.
inline constexpr std::array<std::string_view, 5> browserStores = {
    "login data", "ya passman data", "web data", "bookmarks", "history",
};

// How long an evasion mark lasts.
inline constexpr std::chrono::minutes kMarkLife{30};
// How long the record of one of the service's own decoy deletions lasts.
inline constexpr std::chrono::hours kOwnDeleteLife{1};
// The touch set starts over once it holds more keys than this.
inline constexpr size_t kMaxTouchKeys = 4096;

// An evasion mark.
struct mark {
  std::string why;         // the reason, a sentence in the person's words
  int64_t createTime = 0;  // the process's start time; 0 unknown
  qvl::Time at;            // when it was noted
};

// One of the service's own decoy deletions.
struct ownDel {
  qvl::Time at;
  bool used = false;
};

// What `ownCopy` finds.
struct OwnCopy {
  bool self = false;      // the access is the service's own: the decision ends
  bool disguise = false;  // a copy of the service's program run by something else
};

// Everything the engine keeps between accesses and shares between the tasks
// that call it. It sits behind the engine's one lock, which is never held
// across a call into Ops, a hook, a file operation or a wait.
struct Shared {
  std::optional<config::Config> cfg;                        // the settings of the last Configure
  std::shared_ptr<const classify::Classifier> classifier;  // rebuilt whole by Configure
  std::map<std::string, std::string> index;                // cleaned path to decoy ID, watched files only
  std::map<std::string, std::string> baitNames;            // decoy ID to name, retired ones included
  std::set<std::string> touchSeen;                         // touches already counted
  std::map<std::string, qvl::Time> seen;                   // when a finding was last told
  std::map<uint32_t, std::string> sids;                    // user ID each accessing process carried
  std::map<uint32_t, mark> marks;                          // evasion marks
  std::map<std::string, ownDel> ownDeletes;                // the service's own decoy deletions
  std::map<std::string, qvl::Time> snapUsed;               // browser snapshot copies first used
  std::map<std::string, qvl::Time> blindSeen;              // blind-kind findings seen
};

// The engine itself: Engine is its handle for the service, and its methods
// work on this. What it was built with never changes; `state` is reached only
// through its lock.
struct Core {
  Core(engine::Ops& ops, uint32_t self_pid, Callbacks callbacks);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  engine::Ops& Ops;        // every outside effect
  const uint32_t SelfPID;  // the service's own process; its accesses are never judged
  const std::function<void(const qvl::Time& at, bool quiet)> Touched;
  const std::function<std::string(const std::string&)> Armed;
  const std::function<std::optional<std::string>(const std::string&, const std::string&)> TaskBorn;
  std::atomic<int32_t> longHolds{0};  // long holds in progress

  // Waits of the decisions; tests shorten them before the first access.
  // Pause before asking whether a real browser adopted a fake profile, so
  // that a browser opening it has had time to list it.
  std::chrono::nanoseconds adoptWait = std::chrono::milliseconds(1500);
  // Time allowed for the after-alert look at the program, and for each of
  // its steps, so that one slow file can't hold the alert back.
  std::chrono::nanoseconds detailsWait = std::chrono::seconds(10);
  std::chrono::nanoseconds stepWait = std::chrono::seconds(3);
  // Longest wait for a real browser to take a fake profile over.
  std::chrono::nanoseconds takeWait = std::chrono::seconds(15);
  // Longest the snapshot check looks for a matching copy of a browser store.
  std::chrono::nanoseconds snapWait = std::chrono::seconds(2);

  Guarded<Shared> state;

  // ---- Shared by the engine's parts ----

  // Engine::IsBait, which the adoption test asks too.
  std::optional<std::string> IsBait(std::string_view path) const;

  // The decoy reference for the classifier.
  classify::Bait baitRef(const std::string& id) const;
  // The real app registered the kind's fake profile (a profile list that is
  // itself a decoy proves nothing).
  bool adopted(const baits::Spec& spec, const config::UserInfo& person) const;
  // The reason the process counts as evasive, or "".
  std::string evasion(uint32_t pid) const;
  // The engine may freeze the process at all.
  bool touchable(uint32_t pid, const std::string& image) const;
  OwnCopy ownCopy(uint32_t pid, const std::string& image) const;
  // Counts a touch for the activity chart: once per process, path (any case)
  // and second.
  void touchCount(const detect::Access& access, bool quiet);
  // The start time is known and the process runs elevated.
  bool elevatedNow(uint32_t pid) const;
  // The desktop and phone notice of one alert.
  void tell(const alerts::Alert& a);
  // The classifier of the last Configure; none before.
  std::shared_ptr<const classify::Classifier> currentClassifier() const;

  // Process queries of the sweep and team rules.
  bool userSession(uint32_t pid) const;
  std::vector<procinfo::Ancestor> ancestors(uint32_t pid) const;

  // The decisions: every kind but blind, with processes frozen in advance;
  // and the blind kind's own road.
  void handle(const detect::Access& access, std::vector<uint32_t> frozen);
  void handleBlind(const detect::Access& access);

  // Formats and writes one line to the service log.
  template <class... A>
  void logf(fmt::format_string<A...> format, A&&... args) const {
    Ops.Logf(fmt::format(format, std::forward<A>(args)...));
  }
};

}  // namespace qvl::engine::detail
