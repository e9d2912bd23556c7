// The engine's insides, for its own tests: its parts and its record.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/internal.h"

namespace qvl::engine {

class EngineTestPeer {
 public:
  explicit EngineTestPeer(Engine& e) : core_(*e.core_) {}
  detail::Core* operator->() const { return &core_; }
  // The record, locked while the handle lives.
  auto State() const { return core_.state.lock(); }

 private:
  detail::Core& core_;
};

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

}  // namespace qvl::engine
