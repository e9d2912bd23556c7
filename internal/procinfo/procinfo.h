// What the system knows of other processes (table, start time, executable,
// arguments with secrets masked, environment, user, parents and descendants,
// open files and connections, what the event stream told of programs that
// started) and its hand on them: freezing, thawing and killing processes and
// trees, keeping holds, cutting sockets and reading memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/timeval.h"
#include "machmem/machmem.h"
#include "platform/proc.h"

namespace qvl::procinfo {

// ---- Records -------------------------------------------------------------

// A process is its ID together with its create time: the kernel's start time
// in microseconds since 1970. A create time of 0 is unknown and matches any
// process with that ID.

// One row of the process table.
struct Entry {
  uint32_t PID = 0;
  uint32_t PPID = 0;
  std::string Exe;  // the kernel's short command name
  int64_t CreateTime = 0;
};

// Every process alive at one moment, by ID; zombies are left out.
using Snap = std::map<uint32_t, Entry>;

struct Ancestor {
  uint32_t PID = 0;
  std::string Image;
  int64_t CreateTime = 0;
  bool Exited = false;
  std::string CmdLine;
};

// A parent in an alert's process record.
struct Parent {
  uint32_t PID = 0;
  std::string Image;
  std::string CommandLine;
  bool Exited = false;
  std::string Signer;
};

// One open network connection as the file lister prints it.
struct Conn {
  uint32_t PID = 0;
  std::string Proto;  // tcp, udp; tcp6, udp6 for IPv6
  std::string Local;
  std::string Remote;
  std::string State;
};

// What an exec event told about a program that started.
struct RecentProcess {
  uint32_t PID = 0;
  uint32_t PPID = 0;
  std::string Image;
  std::vector<std::string> Args;  // masked
  std::string Cwd;
  std::string Stdin;
  bool Platform = false;
  std::string TeamID;
  std::string SignID;
  uint32_t CSFlags = 0;
  Time at;  // when it was stored (set by Remember)
};

// A browser's group of processes, and a process holding another open. Nothing
// builds them on this system; they keep the engine's interface the same
// everywhere.
struct BrowserInstance {
  uint32_t Main = 0;
  int64_t MainCreate = 0;
  std::string Image;
  std::string CommandLine;
  std::vector<uint32_t> PIDs;
  bool CreatedSuspended = false;
  std::vector<std::string> Hidden;
  std::vector<std::string> Flags;
  uint32_t Starter = 0;
  std::string StarterImage;
  int64_t StarterCreate = 0;
  bool StarterGone = false;

  bool Has(uint32_t pid) const;
};
struct Holder {
  uint32_t PID = 0, Target = 0, Access = 0;
};

// ---- Process facts -----------------------------------------------------

Result<Snap> Snapshot();
// Fails with "process %d: %w" when the kernel has no record, "process %d has
// exited" for a zombie.
Result<int64_t> CreateTime(uint32_t pid);
// When the process started by the real-time clock as it reads now (a local
// time), for comparing with times read from that clock. It differs from the
// create time, which is reckoned from the boot time recorded once per boot,
// by any step of the clock since then.
Result<Time> StartedAt(uint32_t pid);
// The process lives and, unless `create_time` is 0, is the one that started
// then.
bool Alive(uint32_t pid, int64_t create_time);

Result<std::string> ImagePath(uint32_t pid);
Result<std::vector<std::string>> Args(uint32_t pid);
Result<std::string> CommandLine(uint32_t pid);
// Arguments joined with blanks, each quoted for a shell where it needs it.
std::string JoinArgs(const std::vector<std::string>& args);
// name=value strings; empty on any failure.
std::vector<std::string> Environ(uint32_t pid);
std::string Cwd(uint32_t pid);
std::string Stdin(uint32_t pid);
// The controlling terminal's device number, 0 when none or unknown.
int64_t TTY(uint32_t pid);
uint32_t ParentPID(uint32_t pid);
// The create time, parent and terminal as CreateTime (0 when it fails),
// ParentPID and TTY give them, from one read of the kernel's short record:
// what a walk up a start chain needs of each process, where every decoy open
// waits for the walk.
struct Brief {
  int64_t CreateTime = 0;
  uint32_t PPID = 0;
  int64_t TTY = 0;
};
Brief BriefOf(uint32_t pid);
// True also when the process can't be looked at.
bool Elevated(uint32_t pid);
// Runs as a person.
bool UserSession(uint32_t pid);
// The effective user ID as decimal text.
Result<std::string> UserID(uint32_t pid);
// The account (effective user ID) and, when the process belongs to a login
// session, that session's ID: "1000" or "1000/7". Empty when unreadable.
std::string Login(uint32_t pid);
// The user ID (decimal text) is a system account's; false for unparsable text.
bool ServiceAccount(std::string_view uid);

// Parents nearest first, at most `depth`, for an alert.
std::vector<Parent> ParentChain(const Snap& snap, uint32_t pid, int depth);
// Parents nearest first, at most `depth`, from a fresh snapshot.
std::vector<Ancestor> Ancestors(uint32_t pid, int depth);
// The process and its descendants, depth first, children by ascending ID.
std::vector<uint32_t> Tree(const Snap& snap, uint32_t pid);
// The processes running the executable at `path`.
std::vector<uint32_t> RunningImage(std::string_view path);

// The cache of programs the event stream saw start (120 s).
void Remember(RecentProcess p);
std::optional<RecentProcess> Recent(uint32_t pid);

// From the file lister: open ordinary files, code files (the executable and
// what it mapped), and network connections.
Result<std::vector<std::string>> OpenFiles(uint32_t pid);
Result<std::vector<std::string>> CodeFiles(uint32_t pid);
Result<std::vector<Conn>> Connections(const std::vector<uint32_t>& pids);
// Another system's fact; always empty here.
std::string WorkingDir(uint32_t pid);

// Notes on browser switches that hide a browser or let another program drive
// it.
std::vector<std::string> BrowserFlags(std::string_view command_line);
// Lower-case hexadecimal SHA-256 of an ordinary file.
Result<std::string> FileSHA256(const std::string& path);
// The same of a file already open, read from its current position.
Result<std::string> FileSHA256(const File& f);

// The mask put in place of a secret.
inline constexpr std::string_view kHidden = "\u2039hidden\u203a";
// Passwords and passphrases given on a command line replaced by kHidden.
std::vector<std::string> RedactSecrets(const std::vector<std::string>& args);

// ---- Freezing, killing, holds, memory ------------------------------------

// Suspend's answer for a process this program has frozen already.
inline const Error errFrozenAlready = Error::Sentinel("it's frozen already");

// The process is 0, 1, this program, one of its parents or (with
// SpareOwnChildren) one it started: never frozen or killed (the roots of
// freezes, kills and holds are refused).
bool OwnLine(uint32_t pid);
// Set by the service, whose children are its event source, log follower and
// stand-ins; a test program freezes children of its own.
inline std::atomic<bool> SpareOwnChildren{false};

// Freezes the process (never one of OwnLine's): a stop signal at once, then
// held in the frozen control group so that a SIGCONT from its own account
// leaves it frozen. One held in the group already gets its stop (pending
// while the group holds it).
Status Suspend(uint32_t pid);
// Thaws the process (out of the frozen group, to its group in `home` when
// given, as platform::HomeGroups kept it; then SIGCONT when a stop was sent or
// is pending, until it is seen running; one held only in the group gets
// none); `create_time` (0: any) guards against a reused ID. Fails when the
// process stays held or stopped.
Status Resume(uint32_t pid, int64_t create_time, const std::vector<std::string>& home = {});
// Kills the process; `create_time` (0: any) guards against a reused ID.
Status Kill(uint32_t pid, int64_t create_time);

// What one tree freeze did.
struct TreeFreeze {
  std::vector<uint32_t> pids;  // frozen by this call, in the order they were frozen
  // The root's error; else a snapshot's; else, when the tree kept growing
  // past the last pass, that it is not all frozen.
  Status err;
  std::vector<uint32_t> running;  // descendants the walk never reached (only when it gave up)
  // Members this program held already (by another hold of its own): not
  // frozen by this call, and listed in `pids` only when the root is one.
  std::vector<uint32_t> already;
};
// The most walks a tree freeze makes: each catches the children born during
// the one before, and a tree whose members keep forking is still ended.
inline constexpr int kFreezePasses = 32;
// Holds the process and its descendants in the frozen group, parents before
// children, walking the tree again until a walk finds no member it hasn't
// tried. No stop signal is sent (a freeze before the verdict shows the
// program's shell nothing; Hold adds the stop once the verdict freezes);
// where no freezer is mounted, the stop signal is the hold.
TreeFreeze SuspendTree(uint32_t root);
// For a process held in the kernel in the middle of an open (at the decoy
// gate): the process alone, moved into the frozen group before the open is
// answered, so that it freezes as the open returns and no SIGCONT at any
// moment sets it running; no signal is sent where a freezer is mounted. What
// it started is held once the open is answered (SuspendTreeExcept,
// HoldGroupExcept).
TreeFreeze HoldAtOpen(uint32_t root);
// A root this program holds already (at the decoy gate, or for another
// decision) is frozen: the caller shares that hold rather than be told the
// freeze failed. Puts the root first among `t`'s pids and clears the error
// (`already` names it); answers whether the root was held already.
bool CountHeldAlready(uint32_t root, TreeFreeze& t);
// The same walk, leaving alone the pids in `leave` and those `filter` (when
// given) answers false for; only what it froze is listed, and what this
// program held already goes to `already` when given.
std::vector<uint32_t> SuspendTreeExcept(uint32_t root, const std::set<uint32_t>& leave,
                                        const std::function<bool(uint32_t)>& filter,
                                        std::vector<uint32_t>* already = nullptr);
// The most members of a process group held with the one caught. Each is a
// program of the person's kept waiting until the verdict and a line of the
// pending record written once the open is answered: a pipeline or a shell's
// jobs are a handful, while a group of hundreds (a build's compilers, a
// program that forks to flood the hold) would stall the person's other work
// and keep that record waiting on the walk.
inline constexpr size_t kMaxGroupHold = 64;
// What a hold of a process group did.
struct GroupHold {
  std::vector<uint32_t> pids;  // held by this call, in the order they were held
  size_t otherAccount = 0;     // members left running because they run as another account than the root
  size_t refused = 0;          // members the filter refused
  size_t overBound = 0;        // members left running once `most` were held
  std::vector<uint32_t> already;  // members this program held already (not counted against `most`)
};
// Holds, the same way, the other members of the root's process group (the
// rest of its pipeline, what it started and moved out of its tree) that run
// as the root's account (its effective user), at most `most` of them, except
// the root's ancestors: a shell without job control shares its children's
// group. Leaves `leave` and what `filter` refuses alone.
GroupHold HoldGroup(uint32_t root, const std::set<uint32_t>& leave, const std::function<bool(uint32_t)>& filter,
                    size_t most = kMaxGroupHold);
// HoldGroup's held processes alone.
std::vector<uint32_t> HoldGroupExcept(uint32_t root, const std::set<uint32_t>& leave,
                                      const std::function<bool(uint32_t)>& filter);
// Kills the tree, children before parents; reports only the root's failure.
Status KillTree(uint32_t root, int64_t create_time);

// "%d-%x": the hold key of a process.
std::string HoldKey(uint32_t pid, int64_t create_time);
// Keeps the process frozen, freezing it first when this program hasn't, and
// adds the stop signal to a hold that had none.
Status Hold(uint32_t pid, int64_t create_time);
size_t Held();
// Forgets the holds taken before `before` that `keep` answers false for (the
// processes stay as they are). `keep` must not call into this package.
void DropHolds(const Time& before, const std::function<bool(const std::string& key)>& keep);

// Cuts the process off the network by shutting down all its sockets.
Status ShutdownSockets(uint32_t pid);

// The process's private writable memory to `fn` (see machmem::Read).
Result<int64_t> ReadMemory(uint32_t pid, int64_t limit, const machmem::Deliver& fn);

// How signals reach other processes; replaceable so that tests can watch the
// order of a tree kill. The default pins the process while `check` runs.
inline std::function<Status(uint32_t pid, int sig, const std::function<Status()>& check)> SendSignal =
    platform::Signal;

}  // namespace qvl::procinfo
