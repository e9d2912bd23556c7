// What launchctl says when something fails: launchd's error numbers, their
// words, and the lines every subcommand prints for them.
#pragma once

#include <string>
#include <string_view>

namespace qvl::launchctl {

// launchd's error numbers.
enum Code { kPerm = 1, kNoEnt = 2, kIO = 5, kInval = 22, kInProgress = 36, kNoService = 113, kNoDomain = 125 };

std::string_view Words(int code);

// A value as printed: control characters escaped, so that no argument can
// add lines of its own to a description.
std::string Shown(std::string_view s);

// "<verb> failed: <code>: <words>" and the detail, if any, on standard
// error; returns the code.
int Failed(std::string_view verb, int code, std::string_view detail = {});

// launchd's answer for a job that isn't loaded; returns 113.
int NotFound(std::string_view domain, std::string_view label);

}  // namespace qvl::launchctl
