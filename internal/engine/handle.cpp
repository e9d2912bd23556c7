// The per-access decisions. Until the decision is built, an access is taken
// in and nothing is done with it.
#include "engine/engine.h"

namespace qvl::engine {

void Engine::handle(const detect::Access&, std::vector<uint32_t>) {}

void Engine::handleBlind(const detect::Access&) {}

}  // namespace qvl::engine
