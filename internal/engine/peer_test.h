// The engine's insides, for its own tests: its parts and its record.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/internal.h"

namespace qvl::engine {

class EngineTestPeer {
 public:
  explicit EngineTestPeer(Engine& e) : core_(*e.core_) {}
  detail::Core* operator->() const { return &core_; }
  // The record, locked while the handle lives. The decoy gate's list of open
  // incidents follows what a test changed there once the handle goes.
  class Record {
   public:
    explicit Record(detail::Core& core) : core_(core), s_(core.state.lock()) {}
    ~Record() { core_.bookIncidents(*s_); }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    detail::Shared* operator->() const { return &*s_; }
    detail::Shared& operator*() const { return *s_; }

   private:
    detail::Core& core_;
    Guarded<detail::Shared>::Locked<detail::Shared> s_;
  };
  Record State() const { return Record(core_); }
  // What the decoy gate holds and spares, locked while the handle lives.
  auto Book() const { return core_.book.lock(); }

 private:
  detail::Core& core_;
};

// Scripts both of the classifier's judgements to answer what `verdict` gives
// at the time of asking.
inline void Judged(EngineTestPeer& peer, std::function<classify::Verdict()> verdict) {
  peer->judge.prelim = [verdict](const classify::Classifier&, const std::string&, uint32_t, const classify::Bait&) {
    return verdict();
  };
  peer->judge.final = [verdict](const classify::Classifier&, const std::string&, uint32_t, const classify::Bait&,
                                const provenance::Result&) { return verdict(); };
}

// A decoy as the state holds it, with its files and whether each is audited.
inline config::BaitState bait(std::string id, std::string name, std::string status,
                                std::vector<std::pair<std::string, bool>> files) {
  config::BaitState b;
  b.ID = std::move(id);
  b.Name = std::move(name);
  b.Status = std::move(status);
  for (auto& [path, audit] : files) {
    config::BaitFile f;
    f.Path = path;
    f.Audit = audit;
    b.Files.push_back(f);
  }
  return b;
}

// The process, decoy and program most decision tests use.
inline constexpr uint32_t kPID = 100;
inline const std::string kDecoy = "/Users/ann/Documents/Passwords.txt";
inline const std::string kImage = "/Users/ann/Downloads/stealer";

// A scripted verdict.
inline classify::Verdict V(std::string tier, std::vector<std::string> reasons = {"scripted"}) {
  classify::Verdict v;
  v.Tier = std::move(tier);
  v.Reasons = std::move(reasons);
  return v;
}

// The list holds the text (a method in the fake's trail, a log line).
inline bool Has(const std::vector<std::string>& list, std::string_view s) {
  return std::ranges::find(list, s) != list.end();
}

// Index of the first call of a method in the trail; -1 when never called.
inline long First(const std::vector<std::string>& trail, std::string_view m) {
  auto it = std::ranges::find(trail, m);
  return it == trail.end() ? -1 : it - trail.begin();
}

}  // namespace qvl::engine
