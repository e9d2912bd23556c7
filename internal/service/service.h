// The background service: `qvl service run`, started by launchd as root. It
// watches the decoys through the event logger, hands every decoy access to
// the detection engine, answers the command line's control signals, runs the
// periodic jobs and keeps the public status file current.
//
// Example (the program's entry):
//   int main(int argc, char** argv) {
//     qvl::service::BlockSignals();                 // before any thread starts
//     qvl::cli::hooks::ServiceRun = qvl::service::Run;
//     ...
//   }
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "detect/detect.h"
#include "netguard/netguard.h"

namespace qvl::service {

// The program's version as the command line reports it ("dev" until set).
inline std::string Version = "dev";

// Runs the service until SIGTERM or SIGINT. Without root it returns at once
// "the service needs root: it's started by launchd, or with sudo for
// debugging" and touches nothing. `console` echoes the service log to
// standard output and opens no crash log.
Status Run(bool console);

// Blocks the control signals (TERM, INT, HUP, USR1, USR2) in the calling
// thread, so that every thread started after it leaves them to the service's
// one signal reader. The program's entry calls it before any thread starts.
void BlockSignals();

namespace hooks {
// Where a queued decoy access goes; empty: the engine's HandleAccess. Tests
// record what arrives.
inline std::function<void(const detect::Access&)> Handoff;
// The network guard's responses to a catch: closing a program's connections,
// cutting the Mac off (given the service's own program) and switching the
// network services off.
inline std::function<Status(const std::string& path)> BlockProgram = netguard::BlockProgram;
inline std::function<Status(const std::vector<uint32_t>& pids)> CutOff = netguard::CutOff;
inline std::function<Status(const std::string& self)> Isolate = netguard::Isolate;
inline std::function<netguard::Disabled()> DisableAdapters = netguard::DisableAdapters;
}  // namespace hooks

}  // namespace qvl::service
