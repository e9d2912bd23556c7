// Linked into every test program: a frozen group of its own, named by the
// build for the program (QVL_TEST_FREEZER_GROUP) and by the process, so that
// tests running side by side (ctest starts each test of a program as a
// process of its own), and a service running on the machine, never share one:
// a test that lets its group's members go must never let go of another's.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
// A group still holds the test's children that were killed but not yet
// reaped (a fork storm's last members): they are reaped here, and the group
// is asked again for up to 2 s, since no one else would take it away.
void removeGroup() {
  // Only the test program itself, never a forked child that calls exit.
  if (getpid() != owner) return;
  for (int tries = 0; tries < 200; ++tries) {
    bool busy = false;
    for (const char* top : {"/sys/fs/cgroup/", "/sys/fs/cgroup/unified/", "/sys/fs/cgroup/freezer/"})
      if (rmdir((top + *groupName).c_str()) != 0 && errno == EBUSY) busy = true;
    if (!busy) return;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    usleep(10000);
  }
}

const bool named = [] {
  owner = getpid();
  groupName = new std::string(std::string(QVL_TEST_FREEZER_GROUP) + "-" + std::to_string(owner));
  qvl::platform::FreezerGroupName = [] { return *groupName; };
  std::atexit(removeGroup);
  return true;
}();

}  // namespace
