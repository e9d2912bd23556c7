// The per-access decisions. Until the decision is built, an access is taken
// in and nothing is done with it.
#include "engine/internal.h"

namespace qvl::engine::detail {

void Core::handle(const detect::Access&, std::vector<uint32_t>) {}

void Core::handleBlind(const detect::Access&) {}

}  // namespace qvl::engine::detail
