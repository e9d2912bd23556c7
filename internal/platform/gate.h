// The moment a decoy is opened, before the opener gets to read it: a
// permission mark on each decoy file (fanotify's open-permission events) asks
// this program before the kernel lets the open finish. An open is always
// let through: the gate only gives the service the chance to stop a program
// that nothing vouches for while its open is still in the kernel, since a
// thief reads every decoy it finds and sends them within a millisecond,
// sooner than any after-the-fact event can arrive. The file events stay the
// record.
//
// A frozen program's threads stop on their way back to user space, but not
// what works for it inside the kernel (its io_uring workers run every request
// it queued), nor a process that shares its descriptor table or takes its
// descriptors (pidfd_getfd). So every read of a decoy's content is asked
// about too, whoever holds the descriptor: read, pread, sendfile, splice and
// io_uring reads (access-permission events) and, where the filesystem allows
// it, mappings and their page faults (pre-content events). Such a read may be
// refused, or kept waiting in the kernel until the reader's verdict (Settle).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

struct fanotify_event_metadata;

namespace qvl::platform {

class OpenGate {
 public:
  // What the kernel asks about: an open of a marked file, or a read of its
  // content through any descriptor.
  enum class Use { Open, Read };
  struct Asked {
    uint32_t pid = 0;  // the process (thread group) of the thread that asks
    Use use = Use::Open;
    uint64_t ticket = 0;  // names this read, should the answer say `wait`
    // Asked by one of the kernel's own I/O threads of that process (an
    // io_uring worker or polling submitter), which run what it queued
    // whether or not it is frozen.
    bool kernelSide = false;
  };
  // The answer: a read may be refused (an open never is), or kept waiting
  // until Settle answers its ticket; what `after` holds runs once the kernel
  // has the answer (or the read waits).
  struct Answer {
    bool deny = false;
    bool wait = false;
    std::function<void()> after;
  };
  // At most this many reads wait at once (each keeps a descriptor of the
  // file): past it, or where the descriptors are short (see kReserve), a read
  // asked to wait is refused.
  static constexpr size_t kMaxWaiting = 256;
  // A read still waiting this long is refused by the gate itself, so that
  // no reader waits for ever on an answer nobody gives.
  static constexpr std::chrono::seconds kLongestWait{60};
  // Asked for each open or read of a marked file by another process, with
  // the decoy's path as given to Sync. It must be quick: the opener or
  // reader waits for it.
  using Handler = std::function<Answer(const Asked& asked, const std::string& path)>;

  // What Sync marked: the number of files, the files it could not mark
  // (missing, not a regular file, or refused by the kernel) with why, and
  // those whose mark the kernel refused to take off, with why.
  struct Marks {
    size_t marked = 0;
    std::vector<std::pair<std::string, std::string>> unmarked;
    std::vector<std::pair<std::string, std::string>> unremoved;
  };

  // Needs root; fails where the kernel has no permission events.
  static Result<std::unique_ptr<OpenGate>> Open();
  ~OpenGate();
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  // A thief's first move can be a rename: of the decoy, or of a folder above
  // it (~/.aws to ~/.aws.moved), then a read from where it went. So a file
  // keeps its mark wherever a rename takes it, and its opens are asked about
  // under the path it was marked by, until that path leaves the list or the
  // file's last link is gone; a new file at that path is marked too. At most
  // kMaxMoved such moved files are kept, the oldest going first, so that a
  // program moving decoy after decoy can't make the gate hold ever more: each
  // holds a descriptor (see kReserve).
  static constexpr size_t kMaxMoved = 256;

  // Descriptors. The kernel makes a descriptor for each event as it is read,
  // in the reading process; one it can't make (the process at its limit of
  // open files) is refused there and then, unseen: a person's open fails
  // with EPERM, and nothing tells of it. So one read brings at most kBatch
  // events, and fewer where this process's soft limit, less what the gate
  // holds (a descriptor for each marked file and each waiting read) and
  // kReserve for the rest of the service, leaves no room for that many (one
  // at the least: the kernel's events must still be read). A read is kept
  // waiting only while a whole batch and the reserve still fit beside it.
  // The service raises its soft limit to 4096 where it may; at the common
  // 1024, the moved files, the waiting reads, a batch and the reserve take
  // 800, and the decoys listed share the rest.
  static constexpr size_t kBatch = 32;
  static constexpr size_t kReserve = 256;
  static_assert(kMaxMoved + kMaxWaiting + kBatch + kReserve + 128 <= 1024);

  // Marks exactly these files (those missing are passed over) and keeps the
  // moved ones. A file marked already stays marked throughout: new marks go
  // on before stale ones come off, so no open of a decoy slips by during a
  // re-sync.
  Marks Sync(const std::vector<std::string>& files);
  // Answers reads kept waiting: let through or refused. A ticket answered
  // already, or unknown, is passed over.
  void Settle(const std::vector<uint64_t>& tickets, bool allow);
  // Stops asking the handler, and lets nothing through that a verdict still
  // to come might have refused: every read kept waiting is refused, and so
  // is every read asked about from here on, but this program's own (the
  // reader may be a held program, and nothing judges it any more); opens go
  // on being let through. Run goes on answering until its stop. The marks
  // stay until the gate goes: were they taken off, a held program's reads
  // would go through unasked.
  void Close();
  // Answers the opens and reads until the stop is asked, calling `tick`
  // about once a `pace` whatever comes. An open is let through even when the
  // handler throws, a read refused. A reader whose process can't be told (its
  // thread gone from /proc, or outside this program's pid namespace) is never
  // handed to the handler: its read is refused, its open let through.
  // What went wrong is told to `said` (when given) as a sentence: a read of
  // the kernel's events that failed, and the kernel's queue overflowing (it
  // can't, being unlimited, but if it did opens would go through unasked);
  // each at most once a minute.
  void Run(std::stop_token st, const Handler& handler, const std::function<void()>& tick,
           std::chrono::milliseconds pace, const std::function<void(const std::string&)>& said = {});

 private:
  // A marked file: the decoy's path as given to Sync, and a descriptor of
  // exactly its inode (O_PATH: no open event, no read). The descriptor keeps
  // the inode, its mark and its number from going to another file; the mark
  // comes off through it whatever its paths name by then, and it shows when
  // the file's last link is gone. `moved` orders the files no listed path
  // names any more (0 while one does).
  // `pinned` counts the descriptor while it is open.
  struct Mark {
    std::string path;
    int fd;
    uint64_t moved = 0;
    std::atomic<size_t>* pinned;
    Mark(std::string p, int f, std::atomic<size_t>* count) : path(std::move(p)), fd(f), pinned(count) { ++*pinned; }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    ~Mark();
  };
  using Key = std::pair<dev_t, ino_t>;
  using Marked = std::map<Key, Mark>;

  explicit OpenGate(int fd) : fd_(fd) {}
  // Answers and forgets the waiting reads that `pick` chooses.
  void settleWhere(const std::function<bool(uint64_t ticket, std::chrono::steady_clock::time_point since)>& pick,
                   bool allow);
  // How many events the next read may bring, and whether one more read may
  // be kept waiting, by the budget of descriptors (kReserve).
  size_t batchRoom();
  bool mayWait();
  // Reads the events the kernel has queued, at most one batch (false when
  // there were none, or the read failed: told through `fail`), and answers
  // each.
  bool readAndAnswer(char* buf, const Handler* handler, const std::function<void(int err)>& fail,
                     const std::function<void()>& overflowed);
  // Answers one event: the handler (null once closed) is asked when a
  // process that can be told opens or reads a file still marked.
  void answer(const fanotify_event_metadata& m, const Handler* handler);
  int fd_;
  struct Waiting {
    int fd;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex waitMu_;                       // the reads kept waiting
  std::map<uint64_t, Waiting> waiting_;     // by ticket
  std::atomic<uint64_t> tickets_{0};
  std::atomic<bool> closed_{false};
  // Descriptors of marked files held, for the budget.
  std::atomic<size_t> pinned_{0};
  std::mutex syncMu_;  // one Sync (or the Close) at a time
  std::mutex mu_;      // the names, looked up by Run for each open
  // Changed only by Sync and Close, holding both locks: Sync reads it
  // without mu_.
  Marked marked_;
  uint64_t moves_ = 0;  // the last `moved` given
};

}  // namespace qvl::platform
