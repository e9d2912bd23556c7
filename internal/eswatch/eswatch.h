// The file-event watch: keeps the event logger (/usr/bin/eslogger) running,
// drops the lines that concern no watched path before parsing them, and hands
// decoy accesses, read-opens of the real secret stores and program starts to
// the service through callbacks. Beside it, a follower of Finder's Apple-event
// log learns which program asked Finder to copy files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/task.h"
#include "base/timeval.h"

namespace qvl::eswatch {

// The watch's own access kinds. The service turns them into the engine's
// (delete and write stay, read and link become read).
enum class Op : int {
  None = 0,
  Read = 1,
  Delete = 2,
  Link = 3,  // a hard link made to a watched file
  Write = 4,
};

// The acting (or started) process as the logger describes it.
struct Process {
  uint32_t PID = 0;
  uint32_t PPID = 0;
  uint32_t UID = 0;  // effective user ID
  std::string Image;
  bool Platform = false;  // a platform binary
  std::string TeamID;
  std::string SigningID;
  uint32_t CSFlags = 0;
  // The line carried the signing facts: a logger that couldn't learn them in
  // time leaves them out, and zero flags then mean nothing.
  bool SignKnown = false;
  std::string TTY;  // controlling terminal's path, "" when none
  Time Started;     // zero when the logger's text doesn't parse
};

// One access to a watched file (or, for the store callback, to a file under
// a real store).
struct Event {
  Time At;   // the event's own time stamp, or Got when that doesn't parse
  Time Got;  // when the line was received
  eswatch::Op Op = Op::None;
  std::string Kind;   // the logger's event name: "open", "rename", ...
  std::string Path;   // the watched file as it was given to Sync (a store open: the file opened)
  std::string Alias;  // the event's second path: a second name, a destination, the other file
  Process Proc;
  // The file was reached through a second name (a hard link), or this event
  // makes one; a rename's destination or a copy's source in Alias is not.
  bool SecondName = false;
};

// A program that started.
struct Exec {
  Process Proc;
  std::vector<std::string> Args;
  std::string Cwd;
  std::string Stdin;  // the terminal when descriptor 0 is a file-system object, else ""
};

// A program that sent Finder an Apple event, or a running script host.
struct Sender {
  uint32_t PID = 0;
  uint32_t PPID = 0;
  std::string Image;
  Time Seen;               // first sighting
  int64_t CreateTime = 0;  // its start time in microseconds when first seen; 0 unknown
};

// Where the watch writes its log lines: a format text and its values.
using LogFunc = std::function<void(fmt::string_view format, fmt::format_args args)>;

// What a run of the logger ends with when the system refuses it for want of
// Full Disk Access.
inline const Error ErrNoDiskAccess =
    Error::Sentinel("macOS won't let QVL watch files until Brisvane has Full Disk Access");

// Whether the service has Full Disk Access: the grant's flag file
// (platform::FullDiskAccessFlag) is there as a regular file.
bool HasFullDiskAccess();

// A channel of one slot that carries no value. A send never waits: when the
// slot is full it is dropped.
class Wake {
 public:
  void Send() { full_.store(true); }
  // Empties the slot; true when it held a send.
  bool Take() { return full_.exchange(false); }

 private:
  std::atomic<bool> full_{false};
};

namespace detail {
class Prefilter;
class NameSet;
struct Hits;
struct Child;
struct LoggerEnd;
struct Reached;
}  // namespace detail

// Where the watch hands what it found. Each may be empty; they are called on
// Run's task, one line after another. With OnStoreOpen empty, store
// filtering is skipped.
struct Handlers {
  std::function<void(Event)> OnEvent;      // an access to a watched decoy file
  std::function<void(Exec)> OnExec;        // a program start
  std::function<void(Event)> OnStoreOpen;  // a read-open under a real store
  // Events were lost between the two times (the kernel's queue overflowed),
  // with the logger's reason; the service records it as a lapse.
  std::function<void(Time from, Time to, std::string why)> OnLost;
  LogFunc Logf;
};

// A logger that fails (no access, a bad argument) ends within moments: one
// that has run this long has its marks in place, and the watch counts as up.
inline constexpr std::chrono::milliseconds kUpAfter{300};

// How many decoy files are watched: Total is the number given to Sync,
// Watched the same number once a logger has run for more than kUpAfter,
// else 0.
struct WatchCounts {
  int Watched = 0;
  int Total = 0;
};

// Limits that keep an attacker who makes link after link from growing the
// watch without end: past them the oldest second names are dropped.
inline constexpr size_t kMaxAliases = 1024;
inline constexpr size_t kMaxAliasesPerFile = 16;

class Watcher {
 public:
  // The handlers are fixed for the watcher's life. `wake` cuts a restart
  // wait short; a watcher without one makes its own.
  explicit Watcher(Handlers handlers = {}, std::shared_ptr<eswatch::Wake> wake = nullptr);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Replaces the watched decoy files. A path watched already keeps its
  // first-watched time. Second names are kept while they still name their
  // decoy file (the same inode); others are dropped. The logger is told the
  // watched files through its hint file.
  void Sync(const std::vector<std::string>& files);
  // Replaces the real stores' path prefixes.
  void SyncStores(const std::vector<std::string>& prefixes);
  // Watches `name` (a hard link's name) as a second name of the decoy file
  // `file`. Past kMaxAliasesPerFile names of that file, or kMaxAliases in
  // all, the oldest is dropped. False for an empty name.
  bool AddAlias(const std::string& name, const std::string& file);
  // Forgets a second name.
  void DropAlias(std::string_view name);

  // Keeps the logger running, restarting it with a back-off, until Close.
  void Run();
  // Final: TERM to the running logger, a pending wait ends, Run returns.
  void Close();

  WatchCounts Counts() const;
  struct RunState {
    bool Running = false;
    Time Since;
    std::optional<Error> LastErr;
  };
  RunState Status() const;

  std::shared_ptr<eswatch::Wake> WakeChannel() const { return wake_; }

  // Lines and bytes read, decoy events handed on, lines that passed the store
  // prefilter.
  std::atomic<uint64_t> Lines{0}, Bytes{0}, Matched{0}, StoreLines{0};

 private:
  // One run of the logger: starts it and hands its lines on until it ends.
  // The start's error, or what it left behind.
  Result<detail::LoggerEnd> runLogger();
  void handleLine(std::string_view line);
  // Sets the decoy needles, the store needles or both and builds the
  // prefilter again when they changed.
  void setNeedles(std::vector<std::string>* bait, std::vector<std::string>* store);
  // Whether one of the line's "path" values is a second name.
  // Makes the second-name set the line handler reads again; under mu_.
  void aliasesChanged();
  void writeHint();
  void handleLost(std::string_view line);
  // The decoy test: the watched file and the second name it was reached
  // through, or nothing.
  std::optional<detail::Reached> decoyTest(std::string_view path);
  bool heldBack(const Event& e);
  void pause(std::chrono::seconds wait);

  const Handlers on_;
  mutable std::mutex mu_;
  std::vector<std::string> files_;
  std::vector<std::string> stores_;
  bool synced_ = false;  // Sync has given the decoy files  // the real stores' path prefixes (a folder's ends in "/")
  // Names are compared exactly: they are case-sensitive here, and a file
  // whose name differs from a decoy's only in case is another file.
  std::map<std::string, Time, std::less<>> added_;          // watched path -> first watched
  struct AliasEntry {
    std::string file;  // the decoy file's path
    uint64_t seq = 0;  // order of adding
  };
  std::map<std::string, AliasEntry, std::less<>> aliases_;  // second name -> its decoy file
  std::map<uint64_t, std::string> aliasOrder_;             // oldest first
  uint64_t aliasSeq_ = 0;
  // The decoy and store needles and the program-start test in one pass; built
  // again only when the decoy files or the store prefixes change. Second
  // names are looked up in `aliases_` at the "path" values the pass reports,
  // so adding one changes no prefilter.
  std::shared_ptr<const detail::Prefilter> filter_;
  std::shared_ptr<const detail::NameSet> names_;  // the keys of `aliases_`, for the line handler
  std::mutex buildMu_;  // one prefilter build at a time
  std::mutex hintMu_;
  std::string hintWritten_;  // the hint text last written
  std::vector<std::string> baitNeedles_, storeNeedles_;  // what filter_ was built from
  std::shared_ptr<detail::Child> cmd_;
  bool running_ = false;
  Time since_;
  std::optional<Error> lastErr_;
  bool closed_ = false;
  std::shared_ptr<eswatch::Wake> wake_;
};

// Follows Finder's Apple-event log (/usr/bin/log stream) for the programs that
// asked Finder to act.
class FinderLog {
 public:
  ~FinderLog();
  FinderLog(const FinderLog&) = delete;
  FinderLog& operator=(const FinderLog&) = delete;

  // The senders that may have asked for a copy made at `copied`, newest
  // first: each seen less than 10 s ago, or whose process still runs with the
  // start time and program recorded, and that started before the copy. The
  // others that are neither are forgotten.
  std::vector<Sender> Suspects(const Time& copied);
  // Kills the log process and stops the reader, which ends within a tenth
  // of a second even when something else holds the log's output open.
  void Close();

  // Log lines that named a sender.
  std::atomic<uint64_t> Lines{0};

  // At most this many senders are remembered; past it the oldest go.
  static constexpr size_t kMaxSenders = 1024;

 private:
  FinderLog() = default;
  void handle(std::string_view line);
  friend Result<std::unique_ptr<FinderLog>> FollowFinder();

  std::mutex mu_;
  std::map<uint32_t, Sender> senders_;
  std::shared_ptr<detail::Child> cmd_;
  Task reader_;
};

// Starts following Finder's log; an error when the program can't be started.
Result<std::unique_ptr<FinderLog>> FollowFinder();

// The running script hosts (osascript, osacompile under /usr/bin/), in no
// particular order; empty when the process table can't be read.
std::vector<Sender> RunningScriptHosts();

}  // namespace qvl::eswatch
