/*
 * Keeps watched paths matched to the files they name at the moment, and searches for another name
 * of an inode. WatchedIndex::Poll reloads the hint when its stamp changes and otherwise looks at
 * the paths again from time to time; Look updates one path, and Derive then rebuilds the tables
 * keyed by file handle. gen_ rises with each change, which is how a change is noticed. LinkFinder
 * searches on a worker thread: Submit queues a job, the worker fills in its source, an eventfd
 * signals, and Take collects. Only the two job queues are locked; the index has no lock of its
 * own.
 */
#include "links.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/platform.h"
#include "procs.h"

namespace qvl::eslogger {

namespace {

constexpr uint64_t kSecond = 1'000'000'000;
constexpr size_t kHintMax = 16 << 20;
// A search reads at most this many folder entries, for at most this long.
constexpr int kSearchEntries = 200000;
constexpr uint64_t kSearchTime = kSecond / 4;

// The same file still, by device and inode, and not through a link.
bool Names(const std::string& path, dev_t dev, ino_t ino) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

// A name of the inode in the folder tree under `top` (one filesystem, links
// not followed, at most `depth` folders down) other than `except`; "" when
// none turns up within the budget.
std::string Walk(const std::string& top, int depth_max, dev_t dev, ino_t ino, const std::string& except, int& budget,
                 uint64_t deadline) {
  // An explicit stack replaces recursion. With depth_max 0 only the entries of top itself are
  // read. The budget is the caller's variable, so successive walks draw on the same one.
  std::vector<std::pair<std::string, int>> stack{{top, 0}};
  while (!stack.empty() && budget > 0) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    struct stat ds{};
    // Inode numbers mean something only within one filesystem, so a folder on another device is
    // skipped with all below it.
    if (fstat(dirfd(d), &ds) != 0 || ds.st_dev != dev) {
      closedir(d);
      continue;
    }
    while (dirent* e = readdir(d)) {
      // The clock is read only when the budget is a multiple of 1024: from 200000, first after 320
      // entries, at 199680. Setting the budget to 0 ends the outer loop too, and any later walk
      // that shares it.
      if (--budget <= 0 || ((budget & 1023) == 0 && MonoNow() > deadline)) {
        budget = 0;
        break;
      }
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string p = JoinPath(dir, n);
      // The inode number comes with the entry, so only a match costs a stat call, which then
      // confirms device and inode.
      if (e->d_ino == ino && p != except) {
        struct stat st{};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev && st.st_ino == ino) {
          closedir(d);
          return p;
        }
      }
      // Some filesystems do not report entry types. Unknown ones are pushed as well; if one is a
      // plain file, opendir fails and the loop moves on.
      if (depth < depth_max && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN))
        stack.emplace_back(std::move(p), depth + 1);
    }
    closedir(d);
  }
  return "";
}

std::string HomeOf(uid_t uid) {
  struct passwd pw{}, *res = nullptr;
  char buf[4096];
  // An entry that does not fit the buffer counts as having no home folder.
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) != 0 || !res || !res->pw_dir) return "";
  return res->pw_dir;
}

// What tells a changed hint file apart.
std::string Stamp(const struct stat& st) {
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

Result<std::vector<std::string>> ReadHint(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. The checks below use the descriptor, so they
  // hold for the very file that is read; mode 0600 passes, while 0640 leaves 040 under the mask
  // and is refused.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Error::Path("open", path, errno));
  File f(fd, path);
  struct stat st{};
  if (fstat(fd, &st) != 0) return Fail(Error::Path("stat", path, errno));
  // Anyone who could write it could hide a link from the watch.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0)
    return Fail(path + ": not a root-only regular file");
  if (static_cast<size_t>(st.st_size) > kHintMax) return Fail(path + ": too large");
  auto text = f.ReadAll();
  if (!text) return Fail(text.error());
  auto paths = platform::ParseWatchHint(*text);
  if (!paths) return Fail(path + ": damaged");
  return std::move(*paths);
}

// Each half is made unsigned before widening, or a negative val[0] would fill the upper half with
// ones. {-1, 2} gives 0x00000002FFFFFFFF.
uint64_t FsidKey(const int val[2]) {
  return static_cast<uint64_t>(static_cast<uint32_t>(val[0])) |
         static_cast<uint64_t>(static_cast<uint32_t>(val[1])) << 32;
}

// The filesystem ID comes first because two filesystems may hand out equal handles. The key is raw
// bytes, zeros included, fit for comparing but not for printing.
std::string HandleKey(uint64_t fsid, const struct file_handle* fh) {
  std::string k(reinterpret_cast<const char*>(&fsid), sizeof fsid);
  k.append(reinterpret_cast<const char*>(fh), sizeof(file_handle) + fh->handle_bytes);
  return k;
}

std::string HandleKeyOf(const std::string& path) {
  alignas(file_handle) char buf[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* fh = reinterpret_cast<file_handle*>(buf);
  // Goes in as the room available and comes back as the length used, which HandleKey relies on.
  fh->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  struct statfs sf{};
  if (name_to_handle_at(AT_FDCWD, path.c_str(), fh, &mount_id, 0) != 0 || statfs(path.c_str(), &sf) != 0) return "";
  int val[2];
  memcpy(val, &sf.f_fsid, sizeof val);
  return HandleKey(FsidKey(val), fh);
}

void WatchedIndex::Poll(uint64_t now) {
  // A last_poll_ of 0 means never polled, so the first call always goes through.
  if (last_poll_ != 0 && now - last_poll_ < kSecond) return;
  last_poll_ = now;
  struct stat st{};
  const std::string stamp = lstat(hint_.c_str(), &st) == 0 ? Stamp(st) : std::string();
  if (!stamp.empty() && stamp != hint_stamp_) {
    if (auto paths = ReadHint(hint_)) {
      // Stored only after a successful read: on failure the old list stays in use and the next
      // poll tries again. As the stamp was taken before reading, a change made in between shows up
      // as a new stamp later.
      hint_stamp_ = stamp;
      Load(std::move(*paths));
      last_look_ = now;
      return;
    }
  }
  // Decoys are replaced now and then (planted again): look at each again.
  if (now - last_look_ >= 5 * kSecond) {
    last_look_ = now;
    std::vector<std::string> paths;
    for (const auto& [p, e] : by_path_) paths.push_back(p);
    // Comparing generations lets Derive run once for the whole round, and not at all when nothing
    // changed.
    const uint64_t before = gen_;
    for (const std::string& p : paths) Look(p);
    if (gen_ != before) Derive();
  }
}

void WatchedIndex::Load(std::vector<std::string> paths) {
  by_path_.clear();
  by_file_.clear();
  folders_.clear();
  for (std::string& p : paths) {
    // A trailing slash is what marks a watched folder; it is kept in the stored name.
    if (p.ends_with('/')) folders_.push_back(std::move(p));
    else by_path_.emplace(std::move(p), Entry{});
  }
  std::vector<std::string> all;
  for (const auto& [p, e] : by_path_) all.push_back(p);
  for (const std::string& p : all) Look(p);
  loaded_ = true;
  // Raised even for an empty list, so that a new hint always counts as a change.
  ++gen_;
  Derive();
}

void WatchedIndex::Look(const std::string& path) {
  auto it = by_path_.find(path);
  if (it == by_path_.end()) return;
  const stat_key old = it->second.st;
  struct stat st{};
  // A missing path, a link or anything but a regular file gives inode 0, which stands for "no
  // file" throughout the index.
  const stat_key now = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? stat_key{st.st_dev, st.st_ino}
                                                                             : stat_key{};
  std::string dir_key = HandleKeyOf(std::string(DirName(path)));
  // An existing file whose handle could not be read does not count as unchanged, so its key is
  // tried again at each look.
  if (now == old && dir_key == it->second.dir_key && (now.ino == 0 || !it->second.key.empty())) return;
  // Watched paths that are hard links of one file share a stat_key, so only the entry for this
  // path may go. The loop must end there, since erasing invalidates b.
  for (auto [b, e] = by_file_.equal_range(old); b != e; ++b)
    if (b->second == path) {
      by_file_.erase(b);
      break;
    }
  it->second = Entry{now, now.ino != 0 ? HandleKeyOf(path) : std::string(), std::move(dir_key)};
  if (now.ino != 0) by_file_.emplace(now, path);
  ++gen_;
}

// Must run after any Look that raised gen_, or the handle tables go stale. If two watched paths
// share a file, the last in path order holds its key.
void WatchedIndex::Derive() {
  file_keys_.clear();
  dir_names_.clear();
  for (const auto& [p, e] : by_path_) {
    if (!e.key.empty()) file_keys_[e.key] = p;
    if (!e.dir_key.empty()) dir_names_[e.dir_key].insert(std::string(BaseName(p)));
  }
}

void WatchedIndex::Touched(const std::string& path) {
  const uint64_t before = gen_;
  Look(path);
  if (gen_ != before) Derive();
}

std::string WatchedIndex::NameOf(dev_t dev, ino_t ino, std::string_view except) const {
  // The index can lag behind the disk, so a name is returned only if it still leads to this inode.
  for (auto [b, e] = by_file_.equal_range(stat_key{dev, ino}); b != e; ++b)
    if (b->second != except && Names(b->second, dev, ino)) return b->second;
  return "";
}

std::set<std::string> WatchedIndex::Paths() const {
  std::set<std::string> out;
  for (const auto& [p, e] : by_path_) out.insert(p);
  return out;
}

std::vector<std::string> WatchedIndex::Under(std::string_view folder) const {
  std::vector<std::string> out;
  // The slash keeps "/a/bc" out of the results for "/a/b". Paths are sorted, so the matches form
  // one run; folder must come without a trailing slash.
  const std::string prefix = std::string(folder) + "/";
  for (auto it = by_path_.lower_bound(prefix); it != by_path_.end() && it->first.starts_with(prefix); ++it)
    out.push_back(it->first);
  return out;
}

std::vector<std::string> WatchedIndex::Files() const {
  std::vector<std::string> out;
  for (const auto& [p, e] : by_path_)
    if (e.st.ino != 0) out.push_back(p);
  return out;
}

std::vector<std::string> WatchedIndex::Dirs() const {
  std::set<std::string> out;
  for (const auto& [p, e] : by_path_)
    if (!e.dir_key.empty()) out.insert(std::string(DirName(p)));
  return {out.begin(), out.end()};
}

std::string WatchedIndex::FileOfKey(const std::string& key) const {
  auto it = file_keys_.find(key);
  return it != file_keys_.end() ? it->second : "";
}

bool WatchedIndex::NameInDir(const std::string& dir, std::string_view name) const {
  auto it = dir_names_.find(dir);
  return it != dir_names_.end() && it->second.contains(name);
}

// ---- Searches off the loop ----------------------------------------------------

struct LinkFinder::State {
  // Guards both queues. It is not held during a search, so Submit and Take do not wait for a walk.
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<LinkJob> waiting;
  std::vector<LinkJob> done;
};

std::string LinkFinder::Search(const LinkJob& job, int entries, uint64_t nanos) {
  const uint64_t deadline = MonoNow() + nanos;
  int budget = entries;
  std::set<std::string> tried;
  // The folders named first (the new name's, the process's working folder,
  // folders of recent events), each on its own.
  for (const std::string& d : job.dirs)
    if (!d.empty() && tried.insert(d).second)
      if (std::string p = Walk(d, 0, job.dev, job.ino, job.new_path, budget, deadline); !p.empty()) return p;
  // Last, the home folders of the file's owner and of the process.
  for (uid_t uid : {job.owner, job.actor}) {
    const std::string home = HomeOf(uid);
    // The "~" keeps homes apart from the folders tried above: one already read at depth 0 is still
    // walked in full, while a home shared by owner and actor is walked once.
    if (!home.empty() && home != "/" && tried.insert("~" + home).second)
      if (std::string p = Walk(home, 12, job.dev, job.ino, job.new_path, budget, deadline); !p.empty()) return p;
  }
  return "";
}

LinkFinder::LinkFinder() : state_(std::make_unique<State>()) {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without the eventfd searches still run and Take still returns them, but nothing signals that
  // they are done.
  if (fd >= 0) ready_ = File(fd, "link searches");
  worker_ = Task("eslogger link search", [this](std::stop_token st) {
    State& s = *state_;
    for (;;) {
      LinkJob job;
      {
        std::unique_lock l(s.mu);
        // After a stop request this returns false only once the queue is empty, so jobs already
        // waiting are still searched.
        if (!s.cv.wait(l, st, [&] { return !s.waiting.empty(); })) return;
        job = std::move(s.waiting.front());
        s.waiting.pop_front();
      }
      job.source = Search(job, kSearchEntries, kSearchTime);
      // A search that finds nothing is dropped without a report to the submitter.
      if (job.source.empty()) continue;
      {
        std::lock_guard l(s.mu);
        s.done.push_back(std::move(job));
      }
      if (ready_.IsOpen()) {
        const uint64_t one = 1;
        (void)!write(ready_.Fd(), &one, sizeof one);
      }
    }
  });
}

// The worker uses state_ and ready_, so it has to end before they are destroyed.
LinkFinder::~LinkFinder() { worker_.Stop(); }

bool LinkFinder::Submit(LinkJob job) {
  std::lock_guard l(state_->mu);
  // A full queue refuses the job at once instead of making the caller wait.
  if (state_->waiting.size() >= kMaxWaiting) return false;
  state_->waiting.push_back(std::move(job));
  state_->cv.notify_one();
  return true;
}

std::vector<LinkJob> LinkFinder::Take() {
  uint64_t n = 0;
  // Reading resets the counter, and must come before the list is taken. A job finishing in between
  // then causes at worst one empty wake-up; in the other order its signal could be cleared while
  // it still sat in the list.
  if (ready_.IsOpen()) (void)!read(ready_.Fd(), &n, sizeof n);
  std::lock_guard l(state_->mu);
  return std::exchange(state_->done, {});
}

}  // namespace qvl::eslogger
