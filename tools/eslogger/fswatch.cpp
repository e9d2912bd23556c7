#include "fswatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/platform.h"

namespace qvl::eslogger {

namespace {

constexpr uint64_t kSecond = 1000000000u;
// An open whose descriptor was gone before its mode could be read waits this
// long for its close to tell the mode.
constexpr uint64_t kPendingLife = 2 * kSecond;
constexpr size_t kFileNames = 65536, kDirNames = 16384, kRecentDirs = 32;
constexpr size_t kOwed = 65536;
constexpr int kMaxReads = 16;  // reads per group per round, so no group starves the other
// Folders made under a watched folder are marked when it is walked again.
constexpr uint64_t kWalkEvery = 30 * kSecond;
// What an open of a watched file is asked for: the closes tell the mode of an
// open whose descriptor was gone before it could be read.
constexpr uint64_t kWatchedFileMask = FAN_OPEN | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE;

// The path of an open descriptor, without the kernel's " (deleted)".
std::string FdPath(int fd) {
  char buf[PATH_MAX];
  const ssize_t n = readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf);
  if (n <= 0) return "";
  std::string p(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
  return p;
}

constexpr uint64_t kCloses = FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE;

// The access mode an open had, from the closes seen for it, when the
// descriptor was gone before its mode could be read. A close after writing
// access does not say whether the file was also readable, nor whether it was
// written; writes are told by the modification itself, so such an open is
// taken as the read-write open it may have been, never as a write.
int ModeOfCloses(uint64_t closes) { return (closes & FAN_CLOSE_WRITE) ? O_RDWR : O_RDONLY; }

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty() || name.empty()) return "";
  return JoinPath(dir, name);
}

uint64_t KeyFsid(const std::string& key) {
  uint64_t fsid = 0;
  if (key.size() >= sizeof fsid) memcpy(&fsid, key.data(), sizeof fsid);
  return fsid;
}

// Opens what a handle key names (O_PATH) through a descriptor on its
// filesystem.
int OpenHandle(int mount_fd, const std::string& key, int flags) {
  if (mount_fd < 0 || key.size() < sizeof(uint64_t) + sizeof(file_handle)) return -1;
  alignas(file_handle) char buf[sizeof(file_handle) + MAX_HANDLE_SZ];
  const size_t n = key.size() - sizeof(uint64_t);
  if (n > sizeof buf) return -1;
  memcpy(buf, key.data() + sizeof(uint64_t), n);
  return open_by_handle_at(mount_fd, reinterpret_cast<file_handle*>(buf), flags);
}

// The access mode and flags the process holds the file with, from the
// descriptors that refer to it (reads and writes of several are merged).
bool OpenerFlags(uint32_t pid, const struct stat& file, int& flags) {
  DIR* d = opendir(fmt::format("/proc/{}/fd", pid).c_str());
  if (!d) return false;
  bool found = false, read = false, write = false;
  int other = 0, scanned = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || ++scanned > 4096) continue;
    struct stat st{};
    if (stat(fmt::format("/proc/{}/fd/{}", pid, e->d_name).c_str(), &st) != 0 || st.st_dev != file.st_dev ||
        st.st_ino != file.st_ino)
      continue;
    auto info = ReadFile(fmt::format("/proc/{}/fdinfo/{}", pid, e->d_name));
    if (!info) continue;
    for (const std::string& line : Split(*info, "\n")) {
      if (!line.starts_with("flags:")) continue;
      const std::string_view v = TrimSpace(std::string_view(line).substr(6));
      int f = 0;
      if (std::from_chars(v.data(), v.data() + v.size(), f, 8).ec != std::errc()) break;
      const int acc = f & O_ACCMODE;
      read = read || acc == O_RDONLY || acc == O_RDWR;
      write = write || acc == O_WRONLY || acc == O_RDWR;
      if (!found) other = f & ~O_ACCMODE;
      found = true;
      break;
    }
  }
  closedir(d);
  if (found) flags = other | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
  return found;
}

}  // namespace

bool WatchableFS(std::string_view fstype) {
  static constexpr std::string_view kSkip[] = {
      "proc",      "sysfs",  "devtmpfs", "devpts",    "cgroup",   "cgroup2",    "securityfs", "debugfs",
      "tracefs",   "pstore", "bpf",      "mqueue",    "hugetlbfs", "configfs",  "fusectl",    "binfmt_misc",
      "autofs",    "efivarfs", "nsfs",   "rpc_pipefs", "selinuxfs", "ramfs",    "sockfs",     "pipefs"};
  return !fstype.empty() && std::find(std::begin(kSkip), std::end(kSkip), fstype) == std::end(kSkip);
}

bool LeftUnwatched(const MountEntry& m) { return m.read_only && m.root != "/"; }

struct FileWatch::Dirent {
  uint64_t mask = 0;
  uint32_t pid = 0;
  std::string dir, name;          // the folder (handle key) and name of a creation or deletion
  std::string old_dir, old_name;  // a rename's old folder and name
  std::string new_dir, new_name;  // and its new ones
  std::string child;              // the object's own handle key
  bool done = false;
};

FileWatch::FileWatch(Processes& procs, Outbox& out, WatchedIndex& watched, LinkFinder& links, Wanted wanted,
                     uint32_t self)
    : procs_(procs), out_(out), watched_(watched), links_(links), wanted_(wanted), self_(self), buf_(256 * 1024), open_buf_(16 * 1024) {}

FileWatch::~FileWatch() {
  for (auto& [fsid, fd] : mount_fds_)
    if (fd >= 0) close(fd);
}

Status FileWatch::Open() {
  // Opens are reported with a descriptor of the file; program files opened
  // for exec are always wanted, to know what a short-lived process ran.
  // Every queue keeps the kernel's bound: a group that falls behind loses
  // events and says so (a loss line), rather than growing kernel memory
  // without end under a flood of what it asked for.
  narrow_ = watched_.Loaded();
  constexpr unsigned kFlags = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK;
  constexpr unsigned kOpenFlags = O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK | O_NOATIME;
  for (auto [file, name] : {std::pair{&opens_, "fanotify opens"}, std::pair{&decoys_, "fanotify watched files"},
                            std::pair{&stores_, "fanotify stores"}}) {
    const int fd = fanotify_init(kFlags, kOpenFlags);
    if (fd < 0) return Fail(Error::Wrapping("fanotify_init", Error::Errno(errno)));
    *file = File(fd, name);
  }
  if (!wanted_.Dirents()) return Ok();
  const int fd = fanotify_init(kFlags | FAN_REPORT_DFID_NAME_TARGET, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Wrapping("fanotify_init", Error::Errno(errno)));
  dirents_ = File(fd, "fanotify names");
  return Ok();
}

Status FileWatch::MarkFilesystems() {
  auto text = ReadFile("/proc/self/mountinfo");
  if (!text) return Fail(text.error());
  const uint64_t open_mask = OpenMask(narrow_), dirent_mask = DirentMask(narrow_);
  std::vector<MountEntry> mounts = ParseMountinfo(*text);
  // Per filesystem, a mount of its whole tree when there is one.
  std::stable_partition(mounts.begin(), mounts.end(), [](const MountEntry& m) { return m.root == "/"; });
  std::set<std::pair<unsigned, unsigned>> present;
  std::map<uint64_t, std::string> points;
  for (const MountEntry& m : mounts) {
    const std::pair<unsigned, unsigned> sb{m.major, m.minor};
    if (!WatchableFS(m.fstype)) continue;
    if (LeftUnwatched(m)) {
      // The whole filesystem's mark would still report what is done through
      // this mount, each open with a descriptor: ignored here.
      (void)fanotify_mark(opens_.Fd(), FAN_MARK_ADD | FAN_MARK_MOUNT | FAN_MARK_IGNORED_MASK |
                                           FAN_MARK_IGNORED_SURV_MODIFY,
                          FAN_OPEN | FAN_OPEN_EXEC | FAN_MODIFY | kCloses, AT_FDCWD, m.point.c_str());
      continue;
    }
    if (!present.insert(sb).second) continue;
    struct statfs sf{};
    if (statfs(m.point.c_str(), &sf) == 0) {
      int val[2];
      memcpy(val, &sf.f_fsid, sizeof val);
      points.emplace(FsidKey(val), m.point);
    }
    if (marked_.contains(sb)) continue;
    bool ok = fanotify_mark(opens_.Fd(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, open_mask, AT_FDCWD, m.point.c_str()) == 0;
    if (dirents_.IsOpen() && dirent_mask != 0)
      ok = fanotify_mark(dirents_.Fd(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, dirent_mask, AT_FDCWD,
                         m.point.c_str()) == 0 || ok;
    if (ok) marked_.insert(sb);
  }
  // Filesystems that went away are marked afresh should they come back.
  std::erase_if(marked_, [&](const auto& sb) { return !present.contains(sb); });
  mount_points_ = std::move(points);
  if (marked_.empty()) return Fail("no filesystem could be watched");
  return Ok();
}

uint64_t FileWatch::OpenMask(bool narrow) const {
  // Program files opened for exec are always wanted, to know what a
  // short-lived process ran.
  uint64_t mask = FAN_OPEN_EXEC;
  if (narrow) return mask;
  // Modifications tell writes apart from opens that merely could write.
  if (wanted_.open) mask |= FAN_OPEN | FAN_MODIFY | kCloses;
  // Folder opens tell where folders were, for deletions read after their
  // folder is gone (rm -r).
  if (wanted_.Dirents()) mask |= FAN_OPEN | FAN_ONDIR;
  return mask;
}

uint64_t FileWatch::DirentMask(bool narrow) const {
  // Creations: links anywhere; once narrowed, nothing else on the whole
  // filesystem (the watched files' folders have marks of their own) but
  // renames of folders, which may carry watched files away.
  if (narrow)
    return (wanted_.link ? FAN_CREATE : 0) | (wanted_.rename || wanted_.unlink ? FAN_RENAME | FAN_ONDIR : 0);
  uint64_t mask = FAN_ONDIR | FAN_CREATE;  // and the names of new folders
  if (wanted_.unlink) mask |= FAN_DELETE;
  if (wanted_.rename || wanted_.exchangedata) mask |= FAN_RENAME;
  return mask;
}

void FileWatch::FollowHint(uint64_t mono_now) {
  if (!watched_.Loaded()) return;
  if (!narrow_) {
    // The first hint: the whole-filesystem marks give way to narrow ones.
    narrow_ = true;
    for (int fd : {opens_.Fd(), dirents_.Fd()})
      if (fd >= 0) (void)fanotify_mark(fd, FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, AT_FDCWD, "/");
    marked_.clear();
    (void)MarkFilesystems();
    pending_.clear();
  }
  const bool walk = mono_now - last_walk_ >= kWalkEvery;
  if (watched_.Generation() == marked_gen_ && !walk) return;
  if (walk) last_walk_ = mono_now;
  MarkWatched(walk || watched_.Generation() != marked_gen_);
  marked_gen_ = watched_.Generation();
}

void FileWatch::MarkWatched(bool walk_folders) {
  const std::vector<std::string> files = watched_.Files(), dirs = watched_.Dirs();
  const std::set<std::string> hinted = watched_.Paths();
  std::set<std::string> hinted_dirs;
  for (const std::string& p : hinted) hinted_dirs.emplace(DirName(p));
  constexpr unsigned kAdd = FAN_MARK_ADD | FAN_MARK_DONT_FOLLOW;
  // New marks first, then the stale ones go: no open between is missed.
  auto sync = [&](int group, std::map<std::string, std::string>& marks, const std::vector<std::string>& want,
                  const std::set<std::string>& keep, unsigned flags, uint64_t mask, bool remember_dir) {
    for (const std::string& path : want) {
      if (fanotify_mark(group, kAdd | flags, mask, AT_FDCWD, path.c_str()) != 0) continue;
      const std::string key = HandleKeyOf(path);
      if (key.empty()) continue;
      marks[key] = path;
      // Its handle's name, for deletions read after it is gone.
      if (remember_dir) RememberDirHandle(key, path);
    }
    for (auto it = marks.begin(); it != marks.end();) {
      if (keep.contains(it->second)) {
        ++it;
        continue;
      }
      // Removed through the object itself, wherever it is now.
      const int fd = OpenHandle(MountFd(KeyFsid(it->first)), it->first, O_PATH | O_CLOEXEC);
      if (fd >= 0) {
        (void)fanotify_mark(group, FAN_MARK_REMOVE | flags, mask, AT_FDCWD,
                            fmt::format("/proc/self/fd/{}", fd).c_str());
        close(fd);
      }
      it = marks.erase(it);
    }
  };
  if (wanted_.open) sync(decoys_.Fd(), file_marks_, files, hinted, 0, kWatchedFileMask, false);
  uint64_t dir_mask = 0;
  if (wanted_.unlink) dir_mask |= FAN_DELETE;
  if (wanted_.rename || wanted_.exchangedata) dir_mask |= FAN_RENAME;
  if (wanted_.link) dir_mask |= FAN_CREATE;
  if (dirents_.IsOpen() && dir_mask != 0)
    sync(dirents_.Fd(), dir_marks_, dirs, hinted_dirs, FAN_MARK_ONLYDIR, dir_mask, true);
  CloseMountFds();
  if (!walk_folders || !wanted_.open) return;
  // Opens of everything under the watched folders, a folder mark each,
  // within a budget per store. Marks are added as folders are made; they go
  // with their folders, or all at once when a store is no longer watched or
  // folders moved out of the stores keep more marks than the budgets allow
  // (then the stores are walked afresh).
  std::vector<std::string> tops = watched_.Folders();
  std::sort(tops.begin(), tops.end());
  size_t marks = 0;
  if (auto info = ReadFile(fmt::format("/proc/self/fdinfo/{}", stores_.Fd())))
    for (size_t at = 0; (at = info->find("fanotify ino:", at)) != std::string::npos; ++at) ++marks;
  if (!std::includes(tops.begin(), tops.end(), marked_stores_.begin(), marked_stores_.end()) ||
      marks > tops.size() * kStoreFolderMarks)
    (void)fanotify_mark(stores_.Fd(), FAN_MARK_FLUSH, 0, AT_FDCWD, "/");
  marked_stores_ = tops;
  for (const std::string& top : tops) MarkStore(top);
}

namespace {

// A folder opened without links: its descriptor, or -1 and whether a
// symbolic link on the way was what stopped it.
struct NoLinkFolder {
  int fd = -1;
  bool link = false;
};

// Opens the folder at an absolute path one name at a time from "/", each
// name opened from its parent's descriptor and never through a link.
NoLinkFolder OpenFolderNoLinks(const std::string& path) {
  NoLinkFolder out{open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (const std::string& name : Split(path, "/")) {
    if (out.fd < 0) return out;
    if (name.empty() || name == ".") continue;
    const int next = name == ".." ? -1 : openat(out.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    out.link = next < 0 && fstatat(out.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    close(out.fd);
    out.fd = next;
  }
  return out;
}

}  // namespace

void FileWatch::MarkStore(const std::string& top) {
  size_t budget = kStoreFolderMarks;
  bool full = false;
  // Depth first, one descriptor a level: a folder is opened from its
  // parent's descriptor with O_NOFOLLOW, so a link swapped in anywhere
  // below the store is never followed, and marked through that descriptor.
  const auto walk = [&](auto& self, int fd, int depth) -> void {
    if (budget == 0) {
      full = true;
      return;
    }
    if (fanotify_mark(stores_.Fd(), FAN_MARK_ADD | FAN_MARK_ONLYDIR, FAN_OPEN | FAN_EVENT_ON_CHILD, fd, nullptr) !=
        0)
      return;
    --budget;
    if (depth >= kFolderDepth) return;
    const int list = dup(fd);
    DIR* d = list >= 0 ? fdopendir(list) : nullptr;
    if (!d) {
      if (list >= 0) close(list);
      return;
    }
    while (dirent* e = readdir(d)) {
      const std::string_view n = e->d_name;
      if (n == "." || n == ".." || (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN)) continue;
      const int sub = openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      self(self, sub, depth + 1);
      close(sub);
      if (full) break;
    }
    closedir(d);
  };
  const NoLinkFolder folder = OpenFolderNoLinks(top);
  if (folder.fd < 0) {
    // Followed, the link would let whoever may change it point the watch
    // at any folder; so the store goes unwatched, and the log says why.
    if (folder.link && stores_linked_.insert(top).second)
      notes_.push_back(fmt::format("store {}: its path passes through a symbolic link; it is not watched", top));
    return;
  }
  walk(walk, folder.fd, 0);
  close(folder.fd);
  if (!full) {
    stores_full_.erase(top);
  } else if (stores_full_.insert(top).second) {
    notes_.push_back(fmt::format("store {}: more than {} folders; the folders past them are not watched", top,
                                 kStoreFolderMarks));
  }
}

bool FileWatch::Concerns(const Dirent& ev) const {
  if (!narrow_) return true;
  if ((ev.mask & FAN_CREATE) && !ev.child.empty() && !watched_.FileOfKey(ev.child).empty()) return true;
  if ((ev.mask & (FAN_CREATE | FAN_DELETE)) && watched_.NameInDir(ev.dir, ev.name)) return true;
  // A folder renamed may carry watched files: told when it does.
  if ((ev.mask & FAN_RENAME) && (ev.mask & FAN_ONDIR) && watched_.Size() > 0) return true;
  return (ev.mask & FAN_RENAME) &&
         (watched_.NameInDir(ev.old_dir, ev.old_name) || watched_.NameInDir(ev.new_dir, ev.new_name));
}

void FileWatch::Emit(EventType type, std::string_view name, const ProcFacts& proc, nlohmann::json body,
                     const timespec& when, uint64_t mono) {
  out_.Add(type, name, proc, std::move(body), when, mono);
}

void FileWatch::EmitOpen(const Pending& p, int flags) {
  if ((flags & O_ACCMODE) == O_WRONLY) {
    if (wrote_.size() >= kOwed) wrote_.clear();
    wrote_.insert({p.pid, p.dev, p.ino});
  }
  Emit(EventType::Open, "open", p.proc, {{"fflag", FFlag(flags)}, {"file", FileObject(p.path)}}, p.when, p.mono);
}

void FileWatch::RememberName(dev_t dev, ino_t ino, const std::string& path) {
  if (file_names_.size() >= kFileNames) file_names_.clear();
  file_names_[ino] = {dev, path};
}

void FileWatch::RememberDir(std::string_view dir) {
  if (dir.empty()) return;
  auto it = std::find(recent_dirs_.begin(), recent_dirs_.end(), dir);
  if (it == recent_dirs_.begin() && it != recent_dirs_.end()) return;
  if (it != recent_dirs_.end()) recent_dirs_.erase(it);
  recent_dirs_.emplace_front(dir);
  if (recent_dirs_.size() > kRecentDirs) recent_dirs_.pop_back();
}

bool FileWatch::StoreOpenNew(uint32_t pid, const struct stat& st, uint64_t mono) const {
  const ProcFacts* known = procs_.Known(pid);
  if (!known) return true;
  auto it = store_seen_.find(SeenKey{pid, known->start_micros, st.st_dev, st.st_ino});
  return it == store_seen_.end() || mono - it->second.mono >= kStoreRepeat ||
         it->second.exe != std::hash<std::string>{}(known->exe);
}

bool FileWatch::StoreWalkAllowed(uint32_t pid, int64_t start, uint64_t mono) {
  if (store_walks_.size() >= 4096) store_walks_.clear();
  Walks& w = store_walks_[SeenKey{pid, start, 0, 0}];
  if (mono - w.since >= kSecond) w = Walks{mono, 0};
  return ++w.count <= kStoreWalksPerSecond;
}

void FileWatch::StoreOpenTold(const ProcFacts& proc, const struct stat& st, int flags, uint64_t mono) {
  if ((flags & O_ACCMODE) == O_WRONLY || proc.start_micros == 0) return;  // a read is still to be told
  if (store_seen_.size() >= 65536) store_seen_.clear();
  store_seen_[SeenKey{proc.pid, proc.start_micros, st.st_dev, st.st_ino}] = {mono, std::hash<std::string>{}(proc.exe)};
}

void FileWatch::HandleOpen(Group g, uint64_t mask, int fd, uint32_t pid, const timespec& when, uint64_t mono) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return;
  const bool store = g == Group::Stores;
  if (store) {
    // A watched file in a store folder is told by its own group; an opener
    // that opened this file lately is not told again, and costs no look
    // at /proc.
    if (S_ISDIR(st.st_mode) || !(mask & FAN_OPEN) || !wanted_.open) return;
    if (!watched_.NameOf(st.st_dev, st.st_ino, "").empty()) return;
    if (!StoreOpenNew(pid, st, mono)) return;
  }
  const std::string path = FdPath(fd);
  if (path.empty() || path[0] != '/') return;
  if (S_ISDIR(st.st_mode)) {
    if (!(mask & FAN_OPEN)) return;
    alignas(file_handle) char buf[sizeof(file_handle) + MAX_HANDLE_SZ];
    auto* fh = reinterpret_cast<file_handle*>(buf);
    fh->handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    struct statfs sf{};
    if (name_to_handle_at(fd, "", fh, &mount_id, AT_EMPTY_PATH) == 0 && fstatfs(fd, &sf) == 0) {
      int val[2];
      memcpy(val, &sf.f_fsid, sizeof val);
      RememberDirHandle(HandleKey(FsidKey(val), fh), path);
    }
    return;
  }
  if (mask & FAN_OPEN_EXEC) {  // running a program is not an open
    procs_.NoteExecOpen(pid, fd, path);
    return;
  }
  // The kernel merges events of one process on one file while they wait to
  // be read, so a close in this event may belong to an open reported
  // before. The closes still owed by opens reported earlier tell them apart.
  const uint64_t closes = mask & kCloses;
  const OpenKey key{pid, st.st_dev, st.st_ino};
  auto owed_at = owed_.find(key);
  const uint64_t owed = owed_at != owed_.end() ? owed_at->second : 0;
  const uint64_t own = (closes & ~owed) ? (closes & ~owed) : closes;
  if (mask & FAN_OPEN) RememberName(st.st_dev, st.st_ino, path);
  if (!wanted_.open) return;
  std::optional<ProcFacts> proc;
  auto facts = [&]() -> const ProcFacts& {
    if (!proc) proc = procs_.Lookup(pid);
    return *proc;
  };
  bool handled_close = false, told_read = false;
  if (mask & FAN_OPEN) {
    Pending p{pid, st.st_dev, st.st_ino, path, facts(), when, mono};
    int flags = 0;
    if (store) {
      // Store folders report opens only: an open whose mode is not read (past
      // the opener's share of looks, or gone) counts as a read.
      if (!StoreWalkAllowed(pid, p.proc.start_micros, mono) || !OpenerFlags(pid, st, flags)) flags = O_RDONLY;
      EmitOpen(p, flags);
      StoreOpenTold(p.proc, st, flags, mono);
      return;
    }
    if (OpenerFlags(pid, st, flags)) {
      // The mode the kernel still shows: every open keeps its own.
      EmitOpen(p, flags);
      told_read = (flags & O_ACCMODE) != O_WRONLY;
      // Still open: its close is to come.
      if (owed_.size() >= kOwed) owed_.clear();
      owed_[key] = (closes ? 0 : owed) | ((flags & O_ACCMODE) == O_RDONLY ? FAN_CLOSE_NOWRITE : FAN_CLOSE_WRITE);
    } else if (closes) {
      // Closed before we looked: the close says what it can.
      EmitOpen(p, ModeOfCloses(own));
      if (owed_at != owed_.end()) owed_.erase(owed_at);
      handled_close = told_read = true;
    } else {
      pending_.push_back(std::move(p));
    }
  }
  // A real modification is a write, whatever mode the open showed: one
  // write line per process and file until it is closed.
  if ((mask & FAN_MODIFY) && !wrote_.contains(key)) {
    Pending p{pid, st.st_dev, st.st_ino, path, facts(), when, mono};
    EmitOpen(p, O_WRONLY);
  }
  if (!closes) return;
  wrote_.erase(key);
  // A read-only open closed that no read line accounts for: its open was
  // looked at while the process already held the file again for writing
  // (it read it, then wrote it over), and was told with that later mode.
  // The read is told now, at its close, rather than lost.
  if ((closes & FAN_CLOSE_NOWRITE) && !told_read && !(owed & FAN_CLOSE_NOWRITE) &&
      ((mask & FAN_OPEN) || owed_at != owed_.end())) {
    Pending p{pid, st.st_dev, st.st_ino, path, facts(), when, mono};
    EmitOpen(p, O_RDONLY);
  }
  if (handled_close || (mask & FAN_OPEN)) return;
  if (owed_at != owed_.end()) owed_.erase(owed_at);
  // The close of an open whose mode we could not read; the closer is the
  // opener unless the file was handed on.
  auto same = [&](const Pending& p) { return p.dev == st.st_dev && p.ino == st.st_ino; };
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return same(p) && p.pid == pid; });
  if (it == pending_.end()) it = std::find_if(pending_.begin(), pending_.end(), same);
  if (it == pending_.end()) return;
  EmitOpen(*it, ModeOfCloses(own));
  pending_.erase(it);
}

void FileWatch::ExpirePending(uint64_t mono_now) {
  std::erase_if(pending_, [&](const Pending& p) {
    if (mono_now - p.mono < kPendingLife) return false;
    EmitOpen(p, O_RDONLY);
    return true;
  });
}

void FileWatch::Overflowed(const timespec& now) {
  if (!lost_) lost_ = Lapse{last_batch_.tv_sec ? last_batch_ : now, now};
  lost_->to = now;
}

std::optional<FileWatch::Lapse> FileWatch::TakeLost() { return std::exchange(lost_, std::nullopt); }

void FileWatch::DrainOpens() {
  // The watched files' opens first: a program file opened for exec, read
  // from the other group, would otherwise be taken for the program of an
  // opener that had not run it yet when it opened a decoy.
  DrainGroup(Group::Decoys, decoys_.Fd());
  DrainGroup(Group::Filesystems, opens_.Fd());
}

void FileWatch::DrainStores() { DrainGroup(Group::Stores, stores_.Fd()); }

void FileWatch::DrainGroup(Group g, int fd) {
  if (fd < 0) return;
  for (int round = 0; round < kMaxReads; ++round) {
    const ssize_t n = read(fd, open_buf_.data(), open_buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nothing waiting, or an event whose descriptor could not be made
    const timespec when = RealNow();
    const uint64_t mono = MonoNow();
    if (BeforeBatch) BeforeBatch();
    auto len = static_cast<size_t>(n);
    for (auto* m = reinterpret_cast<fanotify_event_metadata*>(open_buf_.data()); FAN_EVENT_OK(m, len);
         m = FAN_EVENT_NEXT(m, len)) {
      if (m->vers != FANOTIFY_METADATA_VERSION) return;
      if (m->mask & FAN_Q_OVERFLOW) Overflowed(when);
      if (m->fd < 0) continue;
      if (static_cast<uint32_t>(m->pid) != self_ && !(m->mask & FAN_Q_OVERFLOW))
        HandleOpen(g, m->mask, m->fd, static_cast<uint32_t>(m->pid), when, mono);
      close(m->fd);
    }
    last_batch_ = when;
  }
}

int FileWatch::MountFd(uint64_t fsid) {
  auto it = mount_fds_.find(fsid);
  if (it != mount_fds_.end()) return it->second;
  int fd = -1;
  if (auto p = mount_points_.find(fsid); p != mount_points_.end())
    fd = open(p->second.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  mount_fds_[fsid] = fd;
  return fd;
}

std::string FileWatch::DirPath(const std::string& key) {
  if (key.empty()) return "";
  const int fd = OpenHandle(MountFd(KeyFsid(key)), key, O_PATH | O_CLOEXEC);
  if (fd >= 0) {
    std::string path = FdPath(fd);
    close(fd);
    if (path.starts_with("/")) {
      RememberDirHandle(key, path);
      return path;
    }
  }
  auto it = dir_names_.find(key);
  return it != dir_names_.end() ? it->second : "";
}

void FileWatch::RememberDirHandle(const std::string& key, const std::string& path) {
  if (dir_names_.size() >= kDirNames) dir_names_.clear();
  dir_names_[key] = path;
}

void FileWatch::HandleCreate(const std::vector<Dirent>& evs, size_t i, const std::string& dir,
                             const std::string& path, const ProcFacts& proc, const timespec& when, uint64_t mono) {
  const Dirent& ev = evs[i];
  const int fd = OpenHandle(MountFd(KeyFsid(ev.child)), ev.child, O_PATH | O_CLOEXEC);
  struct stat st{};
  const bool have = fd >= 0 && fstat(fd, &st) == 0;
  if (fd >= 0) close(fd);
  if (!have || path.empty()) return;
  RememberName(st.st_dev, st.st_ino, path);
  if (!wanted_.link || st.st_nlink < 2 || S_ISDIR(st.st_mode)) return;
  // A second name for an existing file is a link; a file created and then
  // linked shows its own creation further on, and that one is not.
  for (size_t j = i + 1; j < evs.size(); ++j)
    if ((evs[j].mask & FAN_CREATE) && evs[j].child == ev.child) return;
  // A watched file, or one opened lately, is named at once; any other is
  // searched for off the loop, and its line comes when it is found.
  std::string source = watched_.NameOf(st.st_dev, st.st_ino, path);
  if (source.empty())
    if (auto it = file_names_.find(st.st_ino); it != file_names_.end()) {
      const auto& [known_dev, known] = it->second;
      struct stat ks{};
      if (known_dev == st.st_dev && known != path && lstat(known.c_str(), &ks) == 0 && ks.st_dev == st.st_dev &&
          ks.st_ino == st.st_ino)
        source = known;
    }
  if (!source.empty()) {
    Emit(EventType::Link, "link", proc,
         {{"source", FileObject(source)}, {"target_dir", FileObject(dir)}, {"target_filename", ev.name}}, when, mono);
    return;
  }
  LinkJob job{.dev = st.st_dev,
              .ino = st.st_ino,
              .owner = st.st_uid,
              .actor = proc.euid,
              .new_path = path,
              .proc = proc,
              .dir = dir,
              .name = ev.name,
              .when = when,
              .mono = mono};
  job.dirs.emplace_back(dir);
  char cwd[PATH_MAX];
  const ssize_t n = readlink(fmt::format("/proc/{}/cwd", ev.pid).c_str(), cwd, sizeof cwd);
  if (n > 0) job.dirs.emplace_back(cwd, static_cast<size_t>(n));
  job.dirs.insert(job.dirs.end(), recent_dirs_.begin(), recent_dirs_.end());
  (void)links_.Submit(std::move(job));
}

void FileWatch::AddFoundLinks() {
  for (LinkJob& j : links_.Take())
    Emit(EventType::Link, "link", j.proc,
         {{"source", FileObject(j.source)}, {"target_dir", FileObject(j.dir)}, {"target_filename", j.name}}, j.when,
         j.mono);
}

void FileWatch::HandleDirents(std::vector<Dirent>& evs, const timespec& when, uint64_t mono) {
  for (size_t i = 0; i < evs.size(); ++i) {
    Dirent& ev = evs[i];
    if (ev.done) continue;
    ev.done = true;
    if (narrow_ && (ev.mask & FAN_RENAME) && (ev.mask & FAN_ONDIR) && !watched_.NameInDir(ev.old_dir, ev.old_name) &&
        !watched_.NameInDir(ev.new_dir, ev.new_name)) {
      const std::string from = Join(DirPath(ev.old_dir), ev.old_name), to = Join(DirPath(ev.new_dir), ev.new_name);
      if (!from.empty() && !to.empty() && !watched_.Under(from).empty())
        FolderRenamed(from, to, procs_.Lookup(ev.pid), when, mono);
      continue;
    }
    const ProcFacts proc = procs_.Lookup(ev.pid);

    if (ev.mask & FAN_CREATE) {
      const std::string dir = DirPath(ev.dir);
      const std::string path = Join(dir, ev.name);
      RememberDir(dir);
      if (ev.mask & FAN_ONDIR) {
        // A new folder's name, for events read after it is gone again.
        if (!path.empty() && !ev.child.empty()) RememberDirHandle(ev.child, path);
      } else {
        watched_.Touched(path);
        HandleCreate(evs, i, dir, path, proc, when, mono);
      }
    }
    if ((ev.mask & FAN_DELETE) && wanted_.unlink) {
      const std::string dir = DirPath(ev.dir);
      const std::string path = Join(dir, ev.name);
      if (!path.empty())
        Emit(EventType::Unlink, "unlink", proc, {{"target", FileObject(path)}, {"parent_dir", FileObject(dir)}},
             when, mono);
    }
    if (ev.mask & FAN_RENAME) {
      const std::string old_dir = DirPath(ev.old_dir), new_dir = DirPath(ev.new_dir);
      const std::string from = Join(old_dir, ev.old_name), to = Join(new_dir, ev.new_name);
      if (from.empty() || to.empty()) continue;
      RememberDir(old_dir);
      RememberDir(new_dir);
      watched_.Touched(from);
      watched_.Touched(to);
      if ((ev.mask & FAN_ONDIR) && !ev.child.empty()) RememberDirHandle(ev.child, to);
      // A swap of two names shows as two renames, each the other's reverse.
      bool swapped = false;
      for (size_t j = i + 1; j < evs.size() && !swapped; ++j) {
        Dirent& o = evs[j];
        if (o.done || !(o.mask & FAN_RENAME) || o.pid != ev.pid || o.old_name != ev.new_name ||
            o.new_name != ev.old_name || o.old_dir != ev.new_dir || o.new_dir != ev.old_dir)
          continue;
        o.done = swapped = true;
      }
      if (swapped) {
        if (wanted_.exchangedata)
          Emit(EventType::Exchangedata, "exchangedata", proc,
               {{"file1", FileObject(from)}, {"file2", FileObject(to)}}, when, mono);
      } else if (wanted_.rename) {
        Emit(EventType::Rename, "rename", proc,
             {{"source", FileObject(from)},
              {"destination_type", 1},
              {"destination", {{"new_path", {{"dir", FileObject(new_dir)}, {"filename", ev.new_name}}}}}},
             when, mono);
      }
    }
  }
}

void FileWatch::FolderRenamed(const std::string& from, const std::string& to, const ProcFacts& proc,
                              const timespec& when, uint64_t mono) {
  // Each watched file went with its folder: a rename of that file, as the
  // watch reads renames. Its marks are on the file and stay with it.
  for (const std::string& old : watched_.Under(from)) {
    const std::string now = to + old.substr(from.size());
    if (wanted_.rename)
      Emit(EventType::Rename, "rename", proc,
           {{"source", FileObject(old)},
            {"destination_type", 1},
            {"destination",
             {{"new_path", {{"dir", FileObject(DirName(now))}, {"filename", std::string(BaseName(now))}}}}}},
           when, mono);
    watched_.Touched(old);
  }
}

void FileWatch::DrainDirents() {
  if (!dirents_.IsOpen()) return;
  for (int round = 0; round < kMaxReads; ++round) {
    const ssize_t n = read(dirents_.Fd(), buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const timespec when = RealNow();
    const uint64_t mono = MonoNow();
    if (BeforeBatch) BeforeBatch();
    std::vector<Dirent> evs;
    const auto len = static_cast<size_t>(n);
    // A record that carries names is padded to 4 bytes only, so the next
    // one's header may sit off the 8-byte alignment of its type: each header
    // is copied out rather than read in place.
    for (size_t at = 0; at + FAN_EVENT_METADATA_LEN <= len;) {
      fanotify_event_metadata head;
      memcpy(&head, buf_.data() + at, sizeof head);
      if (head.event_len < FAN_EVENT_METADATA_LEN || head.event_len > len - at) break;
      const char* const record = buf_.data() + at;
      at += head.event_len;
      const fanotify_event_metadata* const m = &head;
      if (m->vers != FANOTIFY_METADATA_VERSION) break;
      if (m->fd >= 0) close(m->fd);
      if (m->mask & FAN_Q_OVERFLOW) Overflowed(when);
      if (static_cast<uint32_t>(m->pid) == self_ || (m->mask & FAN_Q_OVERFLOW)) continue;
      Dirent ev;
      ev.mask = m->mask;
      ev.pid = static_cast<uint32_t>(m->pid);
      const char* p = record + m->metadata_len;
      const char* end = record + m->event_len;
      while (p + sizeof(fanotify_event_info_header) <= end) {
        fanotify_event_info_header h;
        memcpy(&h, p, sizeof h);
        if (h.len < sizeof h || p + h.len > end) break;
        if (h.len >= sizeof(fanotify_event_info_fid) + sizeof(file_handle)) {
          fanotify_event_info_fid fid;
          memcpy(&fid, p, sizeof fid);
          alignas(file_handle) char hb[sizeof(file_handle) + MAX_HANDLE_SZ];
          const char* fh_at = p + sizeof(fanotify_event_info_fid);
          file_handle fh_head;
          memcpy(&fh_head, fh_at, sizeof fh_head);
          const size_t fh_len = sizeof(file_handle) + fh_head.handle_bytes;
          if (fh_head.handle_bytes <= MAX_HANDLE_SZ && sizeof(fanotify_event_info_fid) + fh_len <= h.len) {
            memcpy(hb, fh_at, fh_len);
            int val[2];
            memcpy(val, &fid.fsid, sizeof val);
            std::string key = HandleKey(FsidKey(val), reinterpret_cast<file_handle*>(hb));
            const char* name_at = fh_at + fh_len;
            std::string name(name_at, strnlen(name_at, static_cast<size_t>(p + h.len - name_at)));
            switch (h.info_type) {
              case FAN_EVENT_INFO_TYPE_DFID_NAME: ev.dir = std::move(key), ev.name = std::move(name); break;
              case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME: ev.old_dir = std::move(key), ev.old_name = std::move(name); break;
              case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME: ev.new_dir = std::move(key), ev.new_name = std::move(name); break;
              case FAN_EVENT_INFO_TYPE_FID: ev.child = std::move(key); break;
              default: break;
            }
          }
        }
        p += h.len;
      }
      if (Concerns(ev)) evs.push_back(std::move(ev));
    }
    HandleDirents(evs, when, mono);
    last_batch_ = when;
  }
  CloseMountFds();
}

void FileWatch::CloseMountFds() {
  // Descriptors on the filesystems are held only while a batch is handled,
  // so that they never keep a filesystem from being unmounted.
  for (auto& [fsid, fd] : mount_fds_)
    if (fd >= 0) close(fd);
  mount_fds_.clear();
}

}  // namespace qvl::eslogger
