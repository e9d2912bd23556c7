// The process queries of the sweep and team rules. For now they answer
// what the service's own look-ups answer.
#include "engine/internal.h"

namespace qvl::engine::detail {

bool Core::userSession(uint32_t pid) const { return Ops.UserSession(pid); }

std::vector<procinfo::Ancestor> Core::ancestors(uint32_t pid) const {
  if (pid == 0) return {};
  return Ops.Ancestors(pid);
}

}  // namespace qvl::engine::detail
