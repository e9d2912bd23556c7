// File events for the eslogger stand-in, from fanotify groups: three report
// opens (with a descriptor of the opened file, so the opener's access mode
// can be read from /proc) — of whole filesystems (program files exec opens,
// and every open until the watch names what it wants), of the watched files
// themselves (and their modifications), and of the files under the watched
// store folders; the fourth reports creations, deletions and renames by
// folder and name. Until the watch names what it wants (the hint file), the
// first and the last mark whole filesystems. Once it has, the kernel is asked
// only for what it named: opens and changes of the watched files, opens of
// the files under watched folders, name changes in the watched files'
// folders, renames of folders and creations anywhere (a link to a watched
// file can be made in any folder; they are matched by file handle, nothing
// looked up) and every program start. Everything else the kernel drops before
// it is queued, and every queue keeps the kernel's bound.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "lines.h"
#include "links.h"
#include "outbox.h"
#include "procs.h"
#include "platform/platform.h"

namespace qvl::eslogger {

// The events asked for on the command line.
struct Wanted {
  bool open = false, rename = false, link = false, unlink = false, exchangedata = false, exec = false;
  bool Dirents() const { return rename || link || unlink || exchangedata; }
};

// The mount table as the platform layer reads it.
using platform::MountEntry;
using platform::ParseMountinfo;

// Filesystems that hold files people keep (not /proc, /sys, devices,
// control groups and the like).
bool WatchableFS(std::string_view fstype);

// A read-only mount of a part of a filesystem (a snapshot mounted to copy
// files back from, a bind mount of a folder): its files are watched where
// they are mounted whole. It is left unwatched, and no descriptor of the
// logger ever points into it, so that unmounting it never fails as busy.
bool LeftUnwatched(const MountEntry& m);

class FileWatch {
 public:
  FileWatch(Processes& procs, Outbox& out, WatchedIndex& watched, LinkFinder& links, Wanted wanted, uint32_t self);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Makes the fanotify groups; fails with the errno error of fanotify_init.
  Status Open();
  // Marks every watchable filesystem not marked yet. Fails only when no
  // filesystem at all could be marked.
  Status MarkFilesystems();
  // Follows the watch's hint: narrows the marks once a hint was read, and
  // moves them along as watched files are replaced. Cheap when nothing
  // changed.
  void FollowHint(uint64_t mono_now);
  bool Narrow() const { return narrow_; }

  int OpensFd() const { return opens_.Fd(); }
  int DecoysFd() const { return decoys_.Fd(); }
  int StoresFd() const { return stores_.Fd(); }
  int DirentsFd() const { return dirents_.Fd(); }

  // Called after a batch of events is read and before it is handled, so
  // that the process table has heard of every change that came before.
  std::function<void()> BeforeBatch;

  // Handle what is waiting in each group; lines go to the outbox.
  // DrainOpens reads the whole filesystems' and the watched files' groups;
  // the stores' is read on its own, in batches.
  void DrainOpens();
  void DrainStores();
  void DrainDirents();
  // Opens whose access mode is still unknown after a while count as reads.
  void ExpirePending(uint64_t mono_now);
  bool HasPending() const { return !pending_.empty(); }
  // Links whose source a search found.
  void AddFoundLinks();

  // When the kernel dropped events: the span since the last batch read
  // before its queue overflowed, up to the overflow's report. Given once.
  struct Lapse {
    timespec from{}, to{};
  };
  std::optional<Lapse> TakeLost();

  // Lines for the service's log (a store whose folder-mark budget ran out,
  // or whose path passes through a link), each given once.
  std::vector<std::string> TakeNotes() { return std::exchange(notes_, {}); }

  // Folders marked under one watched store folder, and how deep.
  static constexpr size_t kStoreFolderMarks = 2048;
  static constexpr int kFolderDepth = 4;
  // An opener's repeated opens of one store file are told once in this
  // long; and at most this many of its store opens a second have their
  // access mode read from /proc (past it they count as reads).
  static constexpr uint64_t kStoreRepeat = 60'000'000'000;
  static constexpr int kStoreWalksPerSecond = 64;

 private:
  // The groups that report opens: whole filesystems (program files, and
  // everything until the watch names what it wants; read-only part mounts
  // ignored), the watched files themselves, and the folders of the stores.
  // No ignore mark of the first reaches the others, and a flood of store
  // opens never fills the queue decoy opens wait in.
  enum class Group { Filesystems, Decoys, Stores };
  struct Pending {
    uint32_t pid = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;
    ProcFacts proc;
    timespec when{};
    uint64_t mono = 0;
  };
  struct Dirent;

  void Emit(EventType type, std::string_view name, const ProcFacts& proc, nlohmann::json body, const timespec& when,
            uint64_t mono);
  void EmitOpen(const Pending& p, int flags);
  void HandleOpen(Group g, uint64_t mask, int fd, uint32_t pid, const timespec& when, uint64_t mono);
  void DrainGroup(Group g, int fd);
  // Whether an open of a store file by this opener is to be told (not a
  // repeat told lately), and whether its mode may be read from /proc.
  bool StoreOpenNew(uint32_t pid, const struct stat& st, uint64_t mono) const;
  bool StoreWalkAllowed(uint32_t pid, int64_t start, uint64_t mono);
  void StoreOpenTold(const ProcFacts& proc, const struct stat& st, int flags, uint64_t mono);
  // Renames of folders that hold watched files: one rename line per watched
  // file moved with its folder.
  void FolderRenamed(const std::string& from, const std::string& to, const ProcFacts& proc, const timespec& when,
                     uint64_t mono);
  // Marks every folder under `top` (opened by descriptor, links never
  // followed) within the store's budget.
  void MarkStore(const std::string& top);
  void HandleDirents(std::vector<Dirent>& evs, const timespec& when, uint64_t mono);
  void HandleCreate(const std::vector<Dirent>& evs, size_t i, const std::string& dir, const std::string& path,
                    const ProcFacts& proc, const timespec& when, uint64_t mono);
  void Overflowed(const timespec& now);
  void RememberDirHandle(const std::string& key, const std::string& path);
  std::string DirPath(const std::string& key);
  int MountFd(uint64_t fsid);
  void CloseMountFds();
  uint64_t OpenMask(bool narrow) const;
  uint64_t DirentMask(bool narrow) const;
  // Whether a name event concerns the watch, once narrowed.
  bool Concerns(const Dirent& ev) const;
  void MarkWatched(bool walk_folders);
  void RememberName(dev_t dev, ino_t ino, const std::string& path);
  void RememberDir(std::string_view dir);

  Processes& procs_;
  Outbox& out_;
  WatchedIndex& watched_;
  LinkFinder& links_;
  Wanted wanted_;
  uint32_t self_;
  File opens_, decoys_, stores_, dirents_;
  // Opens come with a descriptor each, made as they are read: a small buffer
  // keeps the descriptors held at once few.
  std::vector<char> buf_, open_buf_;
  std::set<std::pair<unsigned, unsigned>> marked_;
  bool narrow_ = false;
  uint64_t marked_gen_ = 0, last_walk_ = 0;
  // Marks on watched files and their folders, by handle key, with the path
  // each was made for. A mark stays while its path is in the hint: a file
  // moved away (its folder renamed) keeps it, since the mark is on the file
  // itself; marks of paths the hint no longer names go once the new ones
  // are in place.
  std::map<std::string, std::string> file_marks_, dir_marks_;
  std::vector<std::string> marked_stores_;
  std::set<std::string> stores_full_;  // stores whose budget ran out, told once
  std::set<std::string> stores_linked_;  // stores reached only through a link, told once
  std::vector<std::string> notes_;
  struct SeenKey {
    uint32_t pid = 0;
    int64_t start = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const SeenKey&) const = default;
  };
  struct SeenHash {
    size_t operator()(const SeenKey& k) const {
      return std::hash<uint64_t>{}((uint64_t{k.pid} << 32) ^ static_cast<uint64_t>(k.start) ^ (k.ino * 0x9e3779b97f4a7c15u) ^
                                   k.dev);
    }
  };
  struct Seen {
    uint64_t mono = 0;
    size_t exe = 0;  // hash of the program it ran then: a new program is a new opener
  };
  std::unordered_map<SeenKey, Seen, SeenHash> store_seen_;
  struct Walks {
    uint64_t since = 0;
    int count = 0;
  };
  std::unordered_map<SeenKey, Walks, SeenHash> store_walks_;  // by opener (dev, ino 0)
  std::map<uint64_t, std::string> mount_points_;  // fsid to a mount point of that filesystem
  std::map<uint64_t, int> mount_fds_;             // open only while one batch is handled
  std::vector<Pending> pending_;
  // Opens reported while their file was still open, by process and file:
  // the closes (FAN_CLOSE_WRITE, FAN_CLOSE_NOWRITE) still to come for them.
  using OpenKey = std::tuple<uint32_t, dev_t, ino_t>;
  std::map<OpenKey, uint64_t> owed_;
  // Process and file pairs for which a write line was printed since the
  // file was last closed: a modification prints one only when none was.
  std::set<OpenKey> wrote_;
  // Events lost: the overflow not yet told, and when the last batch before
  // it was read.
  std::optional<Lapse> lost_;
  timespec last_batch_{};
  // Where things were last seen: folder handles to paths (for folders gone
  // by the time their events are read), files by inode (hard-link sources),
  // and the folders of recent events.
  std::unordered_map<std::string, std::string> dir_names_;
  std::unordered_map<ino_t, std::pair<dev_t, std::string>> file_names_;
  std::deque<std::string> recent_dirs_;
};

}  // namespace qvl::eslogger
