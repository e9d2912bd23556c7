// The network responses to a catch and their undoing: cutting the Mac off the
// network with packet-filter rules in an anchor of the system's own, closing
// a program's connections, and switching network services off and on.
//
// Nothing is kept in memory; the only file is the token file, which holds
// the filter's enable reference while the isolation holds it. Run as root.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qvl::netguard {

// The anchor under the system's own, which its main ruleset already
// evaluates; the main ruleset is never edited.
inline constexpr std::string_view kAnchor = "com.apple/250.BrisVane";

// The macOS programs run (see platform::Programs).
inline constexpr std::string_view kPfctl = "/sbin/pfctl";
inline constexpr std::string_view kNetworksetup = "/usr/sbin/networksetup";

// Loads the isolation rules (loopback, address assignment, ICMPv6, and TCP
// from root to the phone channels' cached addresses; everything else
// dropped) and makes sure the filter is enabled under this package's
// reference. `self` is the service's executable (the rules don't use it).
Status Isolate(const std::string& self);

// Empties the anchor and gives the reference back. An anchor that was never
// loaded is no failure.
Status Unisolate();

// Closes every socket of every running process of the executable. Fails only
// when no process could be handled.
Status BlockProgram(const std::string& path);
// Closes the connections of these processes alone.
Status CutOff(const std::vector<uint32_t>& pids);

// Closing sockets leaves nothing to undo: always succeeds.
Status UnblockProgram(const std::string& path);
// How the response actions unblock a program; UnblockProgram by default.
inline std::function<Status(const std::string& path)> Unblock = UnblockProgram;

struct FilterStatus {
  bool active = false;  // the anchor holds rules
  int count = 0;        // rule lines in the anchor
};
Result<FilterStatus> GetStatus();

// What DisableAdapters turned off (sorted) and every failure joined.
struct Disabled {
  std::vector<std::string> names;
  Status err;
};
Disabled DisableAdapters();

Status EnableAdapters(const std::vector<std::string>& names);

}  // namespace qvl::netguard
