// The service's automatic updates: the schedule of the checks, one check
// with its hand-over to the downloaded program, and the seams tests use.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "update/update.h"

namespace qvl::service::updates {

// The first check comes 5 min plus a random time below 15 min after the
// start, each later one 24 h plus a random time below 2 h after the last.
std::chrono::nanoseconds FirstWait();
std::chrono::nanoseconds NextWait();

// Starts the program with the arguments in a session of its own, standard
// input and output on /dev/null, without waiting for it.
Status StartDetached(const std::string& program, const std::vector<std::string>& args);

namespace hooks {
inline std::function<Status(const std::string& program, const std::vector<std::string>& args)> StartInstaller =
    StartDetached;
inline std::function<void(const update::Ctx&, const std::string& version, const update::LogFunc&,
                          const std::function<void()>& installed)>
    KeepApp = update::KeepApp;
}  // namespace hooks

}  // namespace qvl::service::updates
