// Other processes as this kernel shows them: the process table and one
// process's record from /proc, start times that every process computes alike,
// the argument area in the layout the system's parser reads, freezing and
// signalling through a descriptor that pins the process, cutting its sockets,
// and reading its memory through /proc/<pid>/mem.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qvl::platform {

// ---- Start times -----------------------------------------------------------

// This boot's identity (/proc/sys/kernel/random/boot_id), "" when unreadable.
std::string BootID();

// The moment this machine booted, in microseconds since 1970, reckoned from
// the real-time and boot clocks and kept to the millisecond (so that
// processes reckoning for themselves agree). When `cache_file` is not
// empty and its folder exists, the first process of a boot records the value
// there keyed by the boot ID and every later process, before or after a
// restart, takes the recorded value, so that all of them date a process
// alike and a clock step later in the boot does not move start times.
int64_t BootTime(const std::string& cache_file);
// The same in nanoseconds.
int64_t BootTimeNanos(const std::string& cache_file);
// The moment this machine booted as the real-time clock has it now, in
// microseconds since 1970. Unlike BootTime it moves with every step of the
// clock: a start time is compared with times read from the live clock (a
// copy's, a cut-off's) only after it is moved into this frame.
int64_t BootTimeNow();

// A process's start time in microseconds since 1970 from its start in clock
// ticks after boot (field 22 of /proc/<pid>/stat). The kernel counts the
// start in whole ticks, so the process started within one tick after it.
int64_t StartMicros(int64_t boot, uint64_t start_ticks);
// How far a start time may lie from the real start: one clock tick.
std::chrono::nanoseconds StartUncertainty();

// ---- The process table -----------------------------------------------------

struct ProcRecord {
  uint32_t pid = 0;   // the process the kernel answered for (its thread group)
  uint32_t ppid = 0;
  std::string comm;   // the kernel's short command name (at most 15 bytes here)
  char state = 0;     // R, S, D, T, t, Z, X, ...
  uint64_t start_ticks = 0;
  int64_t create_time = 0;  // microseconds since 1970
  int64_t tty = -1;         // controlling terminal's device number, -1 for none
  // From /proc/<pid>/status; ProcessTable leaves them unread (0) and
  // has_ids false.
  bool has_ids = false;
  uint32_t ruid = 0, euid = 0;
  // The record is of a thread other than its process's first, read by the
  // thread's own ID (which the stat text shows as its pid): no process has
  // that ID.
  bool thread = false;

  bool Zombie() const { return state == 'Z' || state == 'X' || state == 'x'; }
  bool Stopped() const { return state == 'T' || state == 't'; }
};

// Parses the text of /proc/<pid>/stat (and, when not empty, of status).
// Malformed text gives "unreadable process record".
Result<ProcRecord> ParseProcRecord(std::string_view stat, std::string_view status, int64_t boot);

// One process's record with its user IDs. A process that does not exist fails
// with the errno error "no such process". A thread's ID answers with the
// record of its process (pid then differs from the ID asked for).
Result<ProcRecord> ProcessRecord(uint32_t pid, int64_t boot);

// Every process alive while /proc is read (user IDs unread). Processes that
// vanish during the walk are left out; only an unreadable /proc fails.
Result<std::vector<ProcRecord>> ProcessTable(int64_t boot);
// The IDs of the processes alive while /proc is read, without their records:
// much quicker than the table when only what is new matters.
Result<std::vector<uint32_t>> ProcessIDs();
// No process has the ID any more (a zombie still has it). Asks the kernel
// without opening anything, so that it answers when /proc can't be read
// (no descriptor or memory left).
bool ProcessGone(uint32_t pid);
// One process's record as the table reads it (user IDs unread).
Result<ProcRecord> ProcessStat(uint32_t pid, int64_t boot);

// ---- Paths and arguments ---------------------------------------------------

// The executable (/proc/<pid>/exe, without " (deleted)"), working folder and
// standard input's path. Standard input that is not a file in the tree (a
// pipe, a socket) fails with "not a file".
Result<std::string> ExecutablePath(uint32_t pid);
// The device and inode of the executable, from a look at /proc/<pid>/exe
// that opens nothing: it never waits on a watcher of the file.
struct FileIdentity {
  uint64_t dev = 0, ino = 0;
};
Result<FileIdentity> ExecutableIdentity(uint32_t pid);
Result<std::string> WorkingFolder(uint32_t pid);
Result<std::string> StdinPath(uint32_t pid);

// The argument area in the other system's layout: a 4-byte little-endian
// argument count, the executable path and a zero byte, zero bytes up to a
// multiple of 8, each argument and each environment string ending in a zero
// byte, then an empty string.
std::string BuildProcArgs(std::string_view exe, std::string_view cmdline, std::string_view environ);
// The same from /proc/<pid>/exe, cmdline and environ (an unreadable
// executable or environment stays empty; an unreadable cmdline fails).
Result<std::string> ProcArgs(uint32_t pid);

// ---- Descriptors -------------------------------------------------------------

// The most descriptors of one process that a look at its descriptors reads;
// a process with more is answered for as if the look found what it sought.
inline constexpr size_t kMaxDescriptorsLooked = 4096;

// Of the processes `others`, the first whose file at `path` the process
// `pid` reads through that process's own open file: it shares that
// process's descriptor table, or one of its descriptors naming the file is
// the very open file of one of that process's descriptors naming it (taken
// with pidfd_getfd, passed over a socket, inherited); 0 when none. A pair of
// descriptors the kernel can't compare (no right, no such look) counts as
// one open file, and so does a process with more than kMaxDescriptorsLooked
// descriptors: the caller holds what reads for another, and fails closed.
// Reads only the links under /proc/<pid>/fd and compares in the kernel:
// nothing a descriptor names is opened or looked at, so that it never waits
// on a watcher of the file or on a file system that does not answer.
uint32_t SharedOpenFile(uint32_t pid, std::string_view path, std::span<const uint32_t> others);

// ---- Signals and sockets ---------------------------------------------------

// Sends `sig` to the process through a descriptor that pins it, so that a
// process ID reused in between is never signalled. `check`, when given, runs
// once the process is pinned and can refuse: its error is returned and
// nothing is sent. Failures are errno errors ("no such process").
Status Signal(uint32_t pid, int sig, const std::function<Status()>& check = {});

// Freezing and thawing: SIGSTOP and SIGCONT.
Status SuspendProcess(uint32_t pid, const std::function<Status()>& check = {});
Status ResumeProcess(uint32_t pid, const std::function<Status()>& check = {});

// Waits until the process shows as stopped (true), or is gone, or `limit`
// has passed (false). A stop signal takes effect a moment after it is sent.
bool WaitStopped(uint32_t pid, std::chrono::microseconds limit);

// The process is stopped, or a stop signal waits for it: a frozen group
// holds a stop sent to its member pending until the member leaves, so this
// is read before a let-go, while the group still holds it. Unreadable counts
// as stopped: a SIGCONT too many is harmless next to a program left stopped
// for good.
bool StopPending(uint32_t pid);

// Continues the process and waits, at most `limit`, until it is seen running
// (no longer stopped by a signal); a stop that lands after the first SIGCONT
// (one pending as it left a frozen group) is continued again. False when it
// is still stopped at the end; a process that is gone counts as let go.
// `check` as for Signal.
bool ContinueUntilRunning(uint32_t pid, std::chrono::milliseconds limit, const std::function<Status()>& check = {});

// Shuts down (both directions) every socket the process has open, through
// copies of its descriptors. Sockets that can't be shut down (not connected,
// closed meanwhile) are passed over; a process that can't be reached fails.
Status ShutdownSockets(uint32_t pid);

// ---- Memory ------------------------------------------------------------------

// One mapping as /proc/<pid>/maps lists it.
struct MemRegion {
  uint64_t start = 0, end = 0;
  int32_t prot = 0;  // 1 read, 2 write, 4 execute
  bool shared = false;
};
std::vector<MemRegion> ParseMaps(std::string_view maps);

// Result codes of the memory functions: 0 or an errno value; kNoRegion when
// no region lies at or after the address asked for.
inline constexpr int kNoRegion = 1;

// An examined process: its memory file and its mappings as they were when
// it was opened.
struct MemTask;

// Opens the process's memory (this needs the right to trace it).
int TaskForPid(uint32_t pid, MemTask** task);
// The region at or after *address: moves *address to its start and stores its
// size, protection and whether it is shared; on failure stores nothing.
int TaskRegion(MemTask* task, uint64_t* address, uint64_t* size, int32_t* prot, int32_t* shared);
// Copies up to `size` bytes at `address` into `buffer`; *got is what was read.
int TaskRead(MemTask* task, uint64_t address, uint64_t size, void* buffer, uint64_t* got);
void TaskDone(MemTask* task);

}  // namespace qvl::platform
