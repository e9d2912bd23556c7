#include "links.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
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
  std::vector<std::pair<std::string, int>> stack{{top, 0}};
  while (!stack.empty() && budget > 0) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    struct stat ds{};
    if (fstat(dirfd(d), &ds) != 0 || ds.st_dev != dev) {
      closedir(d);
      continue;
    }
    while (dirent* e = readdir(d)) {
      if (--budget <= 0 || ((budget & 1023) == 0 && MonoNow() > deadline)) {
        budget = 0;
        break;
      }
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string p = JoinPath(dir, n);
      if (e->d_ino == ino && p != except) {
        struct stat st{};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev && st.st_ino == ino) {
          closedir(d);
          return p;
        }
      }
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
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) != 0 || !res || !res->pw_dir) return "";
  return res->pw_dir;
}

// What tells a changed hint file apart.
std::string Stamp(const struct stat& st) {
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

Result<std::vector<std::string>> ReadHint(const std::string& path) {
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

void WatchedIndex::Poll(uint64_t now) {
  if (last_poll_ != 0 && now - last_poll_ < kSecond) return;
  last_poll_ = now;
  struct stat st{};
  const std::string stamp = lstat(hint_.c_str(), &st) == 0 ? Stamp(st) : std::string();
  if (!stamp.empty() && stamp != hint_stamp_) {
    if (auto paths = ReadHint(hint_)) {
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
    for (const auto& [p, k] : by_path_) paths.push_back(p);
    for (const std::string& p : paths) Look(p);
  }
}

void WatchedIndex::Load(std::vector<std::string> paths) {
  by_path_.clear();
  by_file_.clear();
  for (std::string& p : paths) {
    by_path_.emplace(std::move(p), stat_key{});
  }
  std::vector<std::string> all;
  for (const auto& [p, k] : by_path_) all.push_back(p);
  for (const std::string& p : all) Look(p);
}

void WatchedIndex::Look(const std::string& path) {
  auto it = by_path_.find(path);
  if (it == by_path_.end()) return;
  const stat_key old = it->second;
  struct stat st{};
  const stat_key now = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? stat_key{st.st_dev, st.st_ino}
                                                                             : stat_key{};
  if (now == old) return;
  for (auto [b, e] = by_file_.equal_range(old); b != e; ++b)
    if (b->second == path) {
      by_file_.erase(b);
      break;
    }
  it->second = now;
  if (now.ino != 0) by_file_.emplace(now, path);
}

void WatchedIndex::Touched(const std::string& path) { Look(path); }

std::string WatchedIndex::NameOf(dev_t dev, ino_t ino, std::string_view except) const {
  for (auto [b, e] = by_file_.equal_range(stat_key{dev, ino}); b != e; ++b)
    if (b->second != except && Names(b->second, dev, ino)) return b->second;
  return "";
}

// ---- Searches off the loop ----------------------------------------------------

struct LinkFinder::State {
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
    if (!home.empty() && home != "/" && tried.insert("~" + home).second)
      if (std::string p = Walk(home, 12, job.dev, job.ino, job.new_path, budget, deadline); !p.empty()) return p;
  }
  return "";
}

LinkFinder::LinkFinder() : state_(std::make_unique<State>()) {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0) ready_ = File(fd, "link searches");
  worker_ = Task("eslogger link search", [this](std::stop_token st) {
    State& s = *state_;
    for (;;) {
      LinkJob job;
      {
        std::unique_lock l(s.mu);
        if (!s.cv.wait(l, st, [&] { return !s.waiting.empty(); })) return;
        job = std::move(s.waiting.front());
        s.waiting.pop_front();
      }
      job.source = Search(job, kSearchEntries, kSearchTime);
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

LinkFinder::~LinkFinder() { worker_.Stop(); }

bool LinkFinder::Submit(LinkJob job) {
  std::lock_guard l(state_->mu);
  if (state_->waiting.size() >= kMaxWaiting) return false;
  state_->waiting.push_back(std::move(job));
  state_->cv.notify_one();
  return true;
}

std::vector<LinkJob> LinkFinder::Take() {
  uint64_t n = 0;
  if (ready_.IsOpen()) (void)!read(ready_.Fd(), &n, sizeof n);
  std::lock_guard l(state_->mu);
  return std::exchange(state_->done, {});
}

}  // namespace qvl::eslogger
