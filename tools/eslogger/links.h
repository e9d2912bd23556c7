// Finding the other name of a file that was just given a new one: fanotify
// reports only a link's new name. The watched files (named by the file-event
// watch in its hint file) are kept in an index by device and inode, so a
// link to any of them, anywhere, is named with its source at once. Any other
// link is looked for by a bounded search on a task of its own, never on the
// event loop.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/task.h"
#include "lines.h"

namespace qvl::eslogger {

// Reads the hint file: it must be a regular file (not a link), owned by root
// and closed to everyone else, and well formed.
Result<std::vector<std::string>> ReadHint(const std::string& path);

// A file handle as a map key: the filesystem ID, then the handle as the
// kernel lays it out (the form fanotify reports objects in).
std::string HandleKey(uint64_t fsid, const struct file_handle* fh);
uint64_t FsidKey(const int val[2]);
// The handle key of what `path` names (links not followed); "" when none.
std::string HandleKeyOf(const std::string& path);

// What the watch asked for, from its hint file: watched files (decoys, and
// the real store files named one by one) and folders whose whole tree is
// watched (a path that ends in "/"). Once a hint has been read the logger
// reports only what concerns these (and every program start); before that,
// everything.
class WatchedIndex {
 public:
  explicit WatchedIndex(std::string hint) : hint_(std::move(hint)) {}

  // Reads the hint again when it changed, and looks at every watched file
  // again now and then (checked at most once a second). A hint that is
  // missing or refused keeps the index as it was.
  void Poll(uint64_t mono_now);
  // A watched path that still names this file, other than `except`.
  std::string NameOf(dev_t dev, ino_t ino, std::string_view except) const;
  // The watched file at `path` may have been replaced: looks at it again.
  void Touched(const std::string& path);
  size_t Size() const { return by_path_.size(); }

  // A hint was read: only what it names is watched.
  bool Loaded() const { return loaded_; }
  // Changes whenever a watched path names another file (or none), or the
  // hint is read again.
  uint64_t Generation() const { return gen_; }
  const std::vector<std::string>& Folders() const { return folders_; }
  // Every file path the hint names, whether it exists or not.
  std::set<std::string> Paths() const;
  // The watched file paths under `folder` (a path without its final "/").
  std::vector<std::string> Under(std::string_view folder) const;
  // The watched files that exist now.
  std::vector<std::string> Files() const;
  // The folders that hold watched files (existing ones).
  std::vector<std::string> Dirs() const;
  // The watched file whose handle key this is; "" when none.
  std::string FileOfKey(const std::string& key) const;
  // Whether `name` in the folder of handle key `dir` is a watched file's
  // name, and whether that folder holds watched files at all.
  bool NameInDir(const std::string& dir, std::string_view name) const;
  bool IsDir(const std::string& dir) const { return dir_names_.contains(dir); }

 private:
  void Load(std::vector<std::string> paths);
  void Look(const std::string& path);
  void Derive();

  std::string hint_;
  struct stat_key {
    dev_t dev = 0;
    ino_t ino = 0;
    auto operator<=>(const stat_key&) const = default;
  };
  struct Entry {
    stat_key st;
    std::string key, dir_key;  // handle keys of the file and its folder
  };
  std::map<std::string, Entry> by_path_;
  std::multimap<stat_key, std::string> by_file_;
  std::vector<std::string> folders_;
  std::unordered_map<std::string, std::string> file_keys_;                 // handle key -> path
  std::unordered_map<std::string, std::set<std::string, std::less<>>> dir_names_;  // folder key -> names
  uint64_t last_poll_ = 0, last_look_ = 0, gen_ = 0;
  bool loaded_ = false;
  std::string hint_stamp_;  // identity of the hint file last read
};

// A search for the other name of a linked file.
struct LinkJob {
  dev_t dev = 0;
  ino_t ino = 0;
  uid_t owner = 0;           // the file's owner: its home is searched
  uid_t actor = 0;           // and the linking process's
  std::string new_path;      // the new name (never the answer)
  std::vector<std::string> dirs;  // folders to look in first
  ProcFacts proc;
  std::string dir, name;  // the new name's folder and name
  timespec when{};
  uint64_t mono = 0;
  std::string source;  // the answer, "" when not found
};

class LinkFinder {
 public:
  // At most this many searches wait; more are dropped (links made faster
  // than they can be searched for go unreported, not the events behind them).
  static constexpr size_t kMaxWaiting = 256;
  LinkFinder();
  ~LinkFinder();
  LinkFinder(const LinkFinder&) = delete;
  LinkFinder& operator=(const LinkFinder&) = delete;

  bool Submit(LinkJob job);
  // The searches that ended and found a name.
  std::vector<LinkJob> Take();
  int Fd() const { return ready_.Fd(); }

  // One search on the calling thread (for tests), within a budget of
  // folder entries and time.
  static std::string Search(const LinkJob& job, int entries, uint64_t nanos);

 private:
  struct State;
  std::unique_ptr<State> state_;
  File ready_;
  Task worker_;
};

}  // namespace qvl::eslogger
