// The doctor: looks the installation over and says, one line per finding,
// what is well and what needs attention, with the command or instruction
// that repairs it; and repairs what can be repaired without asking. It runs
// in the command line's process, never inside the service, and reads
// everything afresh on each call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timeval.h"
#include "config/config.h"
#include "config/state.h"
#include "procinfo/procinfo.h"
#include "undo/undo.h"

namespace qvl::doctor {

using Level = int;
inline constexpr Level kOK = 0;
inline constexpr Level kNotice = 1;
inline constexpr Level kWarning = 2;
inline constexpr Level kFailure = 3;

// One finding.
struct Result {
  doctor::Level Level = kOK;
  std::string Name;    // the check's short name; several lines may share one
  std::string Detail;  // one plain sentence
  std::string Fix;     // a command line or a settings instruction; empty: none
  friend bool operator==(const Result&, const Result&) = default;
};

// The Full Disk Access instructions: for decoys that wait, and for the watch.
inline constexpr std::string_view kWaitingAccessFix =
    "System Settings > Privacy & Security > Full Disk Access: switch on \"Brisvane\" (QVL's background service)";
inline constexpr std::string_view kWatchAccessFix =
    "System Settings > Privacy & Security > Full Disk Access: switch on \"Brisvane\" (QVL's background service; "
    "`sudo qvl doctor --fix` opens it)";

// Every finding in its fixed order. Never fails: what can't be read is
// skipped or reported as a line.
std::vector<Result> Run();
// One repair carried out: its sentence, and whether it failed.
struct Repair {
  std::string Text;
  bool Failed = false;
  friend bool operator==(const Repair&, const Repair&) = default;
};
// Carries out the repairs in their fixed order: one per repair done or
// failed; empty when nothing needed doing.
std::vector<Repair> Repairs();
// "%dh left" (at most 48 hours away) or "%d days left".
std::string Until(const Time& t);

// The sync and backup clients: a process's short command name, lower case,
// to the product's name.
const std::map<std::string, std::string>& SyncClients();

// What the doctor looks at and acts through; empty ones are the real
// system's (tests put their own).
namespace hooks {
inline std::function<bool()> IsRoot;
inline std::function<std::string()> ServiceStatus;
inline std::function<qvl::Result<std::string>()> ServiceProgram;
inline std::function<bool()> Watching;
inline std::function<qvl::Result<procinfo::Snap>()> Processes;
inline std::function<qvl::Result<std::string>()> SelfPath;
inline std::function<std::shared_ptr<undo::System>()> UndoSystem;
inline std::function<bool()> ShieldSupported;
inline std::function<bool()> ShieldHeld;
inline std::function<std::string()> ShieldConflict;
inline std::function<qvl::Result<bool>()> ShieldDisengage;
inline std::function<qvl::Status()> OpenFullDiskAccess;
inline std::function<qvl::Status(int signal)> Send;
inline std::function<qvl::Status(const std::string& program)> InstallOrUpdate;
inline std::function<qvl::Status()> Stop;
inline std::function<qvl::Status()> Start;
inline std::function<qvl::Result<bool>()> EnsureAgent;
}  // namespace hooks

}  // namespace qvl::doctor
