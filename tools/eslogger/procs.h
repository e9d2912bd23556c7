// The processes the eslogger stand-in reports on. File events name only a
// process ID, and the process may be gone by the time the event is read (a
// quick `cat` has long exited), so the stand-in keeps a table of processes fed
// by the kernel's process connector (fork, exec, user changes, exit) and by
// the program files the kernel opens for exec, falling back to /proc for
// processes it has not seen start.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/files.h"
#include "base/task.h"
#include "lines.h"

namespace qvl::eslogger {

// The path of a terminal from its device number as /proc/<pid>/stat gives it;
// "" when none or unknown.
std::string TerminalPath(int64_t dev);

// Code-signing facts of an executable, as the codesign stand-in sees them:
// a seal in its registry (of the file or of the bundle it is the main
// program of), or a root-owned file Debian installed under /usr (a platform
// binary), else unsigned. The first look at a program (package lists, a
// digest of the file) takes tens of milliseconds, so it is done on a task of
// its own and the answers are remembered per file identity; the event loop
// only asks what is known.
class Signer {
 public:
  Signer();
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // The facts of the file as it is now when known; else they are asked for
  // and nothing is given, and `asked_at` is when they were first asked for.
  // An empty path is unsigned.
  std::optional<Signing> Known(const std::string& exe, uint64_t* asked_at = nullptr);
  // Readable when answers came since the last Clear.
  int Fd() const { return ready_.Fd(); }
  void Clear();

  // The facts worked out on the calling thread (for tests).
  static Signing Look(const std::string& exe);

 private:
  struct State;
  std::unique_ptr<State> state_;
  File ready_;
  Task worker_;
};

// A program start, ready to print or still waiting for its image.
struct ExecNote {
  ProcFacts caller;  // the process as it was before the exec (when known)
  ProcFacts target;  // the new program
  std::vector<std::string> args;
  std::string cwd;
  nlohmann::json fds = nlohmann::json::array();
  bool complete = false;  // read from /proc while the process lived
  timespec when{};
  uint64_t mono = 0;
};

class Processes {
 public:
  explicit Processes(uint32_t self);
  Processes(const Processes&) = delete;
  Processes& operator=(const Processes&) = delete;

  // Subscribes to the process connector; fails with the errno error.
  Status OpenConnector();
  int ConnectorFd() const { return conn_.Fd(); }

  // Reads every waiting connector message and updates the table; program
  // starts of other processes are added to `execs` when `want_exec`.
  void DrainConnector(std::vector<ExecNote>& execs, bool want_exec);

  // An exec's image from the file the kernel opened for it (`fd`, a
  // descriptor of that file; `path` its name). Scripts and the ELF
  // interpreter named by the program are passed over.
  void NoteExecOpen(uint32_t pid, int fd, const std::string& path);

  // Fills in an exec whose process was gone before /proc could be read;
  // false when its image is still unknown.
  bool Complete(ExecNote& note);

  // The process's facts for an event happening now. Its user IDs are read
  // afresh from /proc while it lives, so that a change of identity the
  // connector has not told yet counts from its first event on; once it is
  // gone, the last IDs known are used only when no news of the connector
  // was lost since, else they are left unknown.
  ProcFacts Lookup(uint32_t pid);
  // What the table already knows of a live process whose start and program
  // are known, without reading /proc; null otherwise. A pid used again is
  // told by the connector's fork message, which gives the entry a new start.
  const ProcFacts* Known(uint32_t pid) const;

  // True once when the connector dropped messages (its queue overflowed)
  // since the last call.
  bool TakeLost() { return std::exchange(lost_, false); }

  // Forgets processes that exited a while ago.
  void Prune(uint64_t mono_now);

 private:
  struct Entry {
    ProcFacts facts;
    ProcFacts before;          // facts before the last image change seen in the file stream
    int images_since_exec = 0;  // image changes from the file stream since the last exec message
    dev_t interp_dev = 0;      // the ELF interpreter the last image names
    ino_t interp_ino = 0;
    uint64_t exited = 0;  // CLOCK_MONOTONIC nanoseconds of its exit, 0 while alive
    uint64_t seen = 0;    // when last used
    bool ids_sure = false;  // its user IDs were read or told after every change
  };

  bool ReadProc(uint32_t pid, ProcFacts& f);
  Entry& Get(uint32_t pid);
  void OnFork(uint32_t parent, uint32_t child, uint64_t mono);
  void OnExec(uint32_t pid, uint64_t mono, std::vector<ExecNote>& execs, bool want_exec);

  uint32_t self_;
  File conn_;
  int64_t boot_ = 0;
  std::unordered_map<uint32_t, Entry> table_;
  uint64_t last_prune_ = 0;
  bool lost_ = false;
};

// Monotonic and real clocks, now.
uint64_t MonoNow();
timespec RealNow();

}  // namespace qvl::eslogger
