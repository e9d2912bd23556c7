// The engine's insides, for its own tests: its parts and its record.
#pragma once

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

}  // namespace qvl::engine
