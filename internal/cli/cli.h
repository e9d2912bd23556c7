// The `qvl` command line: one run of the command tree with its exit code, the
// hidden global options --json and --yes, and the seams through which the
// packages that are built later (the background service, the DNS guard)
// plug their entry points in.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/tree.h"

namespace qvl::cli {

// The program's version ("dev" until the entry sets it).
inline std::string Version = "dev";

namespace hooks {
// `service run`: the background service's entry, set by the service package.
inline std::function<Status(bool console)> ServiceRun;
// `service virozurav-guard`: the DNS filter's guard process, set by its package.
inline std::function<Status()> GuardRun;
// Receivers of the version before any command runs (the service's reported
// version, the installer's recorded one).
inline std::vector<std::function<void(const std::string&)>> VersionSinks;
// Extra commands added to the tree after it is built (test programs).
inline std::function<void(Command& root)> Extend;
}  // namespace hooks

// Runs the command tree once over argv (argv[0] is the program as invoked) and
// returns the exit code: 0 on success, 1 on a failure, or the status of a
// failed re-run under sudo (which ends the process itself).
int Execute(int argc, char** argv);

// The whole tree, built afresh.
std::unique_ptr<Command> newRoot();

}  // namespace qvl::cli
