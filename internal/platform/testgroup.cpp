// Linked into every test program: a frozen group of its own, named by the
// build for the program (QVL_TEST_FREEZER_GROUP) and by the process, so that
// tests running side by side (ctest starts each test of a program as a
// process of its own), and a service running on the machine, never share one:
// a test that lets its group's members go must never let go of another's.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/freezer.h"

namespace {

pid_t owner = 0;
// Never freed: a thread still running at exit may ask for it.
const std::string* groupName = nullptr;

// Takes the group away at exit where it is empty, wherever the hierarchies
// are usually mounted: the unified one at the top or, on a hybrid layout,
// below it; the v1 freezer. (Not every test program links the freezer's
// code, so this names the places rather than asking it.)
void removeGroup() {
  // Only the test program itself, never a forked child that calls exit.
  if (getpid() != owner) return;
  for (const char* top : {"/sys/fs/cgroup/", "/sys/fs/cgroup/unified/", "/sys/fs/cgroup/freezer/"})
    (void)rmdir((top + *groupName).c_str());
}

const bool named = [] {
  owner = getpid();
  groupName = new std::string(std::string(QVL_TEST_FREEZER_GROUP) + "-" + std::to_string(owner));
  qvl::platform::FreezerGroupName = [] { return *groupName; };
  std::atexit(removeGroup);
  return true;
}();

}  // namespace
