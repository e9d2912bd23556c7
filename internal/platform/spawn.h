// Starting a program beside the caller. A program the service starts to read
// from (the event logger, the log follower) must not outlive it: here it is
// tied to the thread that starts it and is killed when that thread ends, and
// so also when the whole process ends, however it ends (SIGKILL included).
//
// Example:
//   auto pid = platform::Spawn({.argv = {platform::Program("/usr/bin/log"), "stream"}, .out = pipeEnd});
//   if (!pid) return Fail(pid.error());   // "fork/exec <path>: <cause>"
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace qvl::platform {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program's absolute path
  // Descriptors for standard input, output and error; -1: /dev/null.
  int in = -1, out = -1, err = -1;
  bool group = true;  // in a process group of its own
  // Killed (SIGKILL) when the thread that started it ends. Start tied
  // programs from a thread that lives as long as the program is wanted.
  bool tied = true;
};

// Starts the program with this process's environment, every signal
// unblocked and SIGPIPE at its default. Fails only when it could not be
// started ("fork/exec <path>: <cause>"); the caller waits for it.
Result<pid_t> Spawn(const SpawnOptions& o);

}  // namespace qvl::platform
