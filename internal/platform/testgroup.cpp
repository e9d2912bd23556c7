// Linked into every test program: the frozen group of its own that the build
// names for it (QVL_TEST_FREEZER_GROUP), so that test programs running side by
// side, and a service running on the machine, never share one.
#include "platform/freezer.h"

namespace {

const bool named = [] {
  qvl::platform::FreezerGroupName = [] { return std::string(QVL_TEST_FREEZER_GROUP); };
  return true;
}();

}  // namespace
