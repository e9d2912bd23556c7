// The process queries the classifier is handed as hooks. For now they answer
// what the service's own look-ups answer.
#include "engine/engine.h"

namespace qvl::engine {

bool Engine::userSession(uint32_t pid) const { return Ops->UserSession(pid); }

std::vector<procinfo::Ancestor> Engine::ancestors(uint32_t pid) const {
  if (pid == 0) return {};
  return Ops->Ancestors(pid);
}

}  // namespace qvl::engine
