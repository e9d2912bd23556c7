#include "platform/gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

namespace qvl::platform {

Result<std::unique_ptr<OpenGate>> OpenGate::Open() {
  const int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Wrapping("open the decoy gate", Error::Errno(errno)));
  return std::unique_ptr<OpenGate>(new OpenGate(fd));
}

OpenGate::~OpenGate() { close(fd_); }

namespace {

// A nice value well ahead of the person's programs (0), short of the
// kernel's own most urgent work.
constexpr int kGatePriority = -10;

// The file itself, never what a link at its path points at: held by an
// O_PATH descriptor (no open event, no read), so that the mark goes on
// exactly the inode that was looked at, even if the path is swapped
// meanwhile.
struct Pinned {
  int fd = -1;
  struct stat st {};
  int err = 0;
  explicit Pinned(const std::string& path) {
    fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0) err = errno;
  }
  ~Pinned() {
    if (fd >= 0) close(fd);
  }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  int release() { return std::exchange(fd, -1); }
};

// Marks or unmarks the inode behind an O_PATH descriptor: the kernel takes
// no O_PATH descriptor as the object to mark, but its /proc link leads to
// exactly that inode, deleted or not.
int markInode(int group, int fd, unsigned flags) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  return fanotify_mark(group, flags, FAN_OPEN_PERM, AT_FDCWD, link.c_str()) == 0 ? 0 : errno;
}

}  // namespace

OpenGate::Mark::~Mark() {
  if (fd >= 0) close(fd);
}

OpenGate::Marks OpenGate::Sync(const std::vector<std::string>& files) {
  Marks out;
  std::lock_guard one(syncMu_);
  if (closed_) return out;
  // The new marks go on first, each named before it is marked, so that an
  // open in the meantime is asked about and finds its decoy; only then do
  // the marks no longer wanted come off. A file marked before and now never
  // goes unmarked in between. Entries are built and freed outside mu_: Run
  // takes it while an opener waits.
  std::set<Key> want;
  for (const std::string& f : files) {
    Pinned p(f);
    if (p.err) {
      out.unmarked.emplace_back(f, Error::Errno(p.err).Text());
      continue;
    }
    if (!S_ISREG(p.st.st_mode)) {
      out.unmarked.emplace_back(f, "not a regular file");
      continue;
    }
    const Key key{p.st.st_dev, p.st.st_ino};
    if (want.contains(key)) continue;  // a second name of a file marked already
    if (auto it = marked_.find(key); it != marked_.end()) {
      // Marked already, and its descriptor keeps the inode and the mark.
      it->second.moved = 0;
      if (it->second.path != f) {  // the same file under the name it has now
        std::string name = f;
        std::lock_guard g(mu_);
        it->second.path.swap(name);
      }
      want.insert(key);
      continue;
    }
    Marked fresh;
    const Mark& m = fresh.try_emplace(key, f, p.release()).first->second;
    {
      std::lock_guard g(mu_);
      marked_.insert(fresh.extract(key));
    }
    if (const int err = markInode(fd_, m.fd, FAN_MARK_ADD); err != 0) {
      out.unmarked.emplace_back(f, Error::Errno(err).Text());
      std::lock_guard g(mu_);
      fresh.insert(marked_.extract(key));
      continue;
    }
    want.insert(key);
  }
  // What no listed path names now was retired when its path left the list,
  // is gone when its last link did, and else was moved away: it stays the
  // gate's, up to the newest kMaxMoved.
  const std::set<std::string_view> listed(files.begin(), files.end());
  std::vector<Key> drop;
  std::vector<std::pair<uint64_t, Key>> moved;
  for (auto& [key, m] : marked_) {
    if (want.contains(key)) continue;
    struct stat st {};
    if (!listed.contains(m.path) || fstat(m.fd, &st) != 0 || st.st_nlink == 0) {
      drop.push_back(key);
      continue;
    }
    if (m.moved == 0) m.moved = ++moves_;
    moved.emplace_back(m.moved, key);
  }
  if (moved.size() > kMaxMoved) {
    const auto oldest = moved.end() - kMaxMoved;
    std::nth_element(moved.begin(), oldest, moved.end());
    for (auto it = moved.begin(); it != oldest; ++it) drop.push_back(it->second);
  }
  Marked stale;
  {
    std::lock_guard g(mu_);
    for (const Key& key : drop) stale.insert(marked_.extract(key));
  }
  // Each comes off exactly its own inode, wherever it is now; the
  // descriptors close as `stale` goes.
  // A mark gone already (ENOENT) is no failure; any other refusal leaves a
  // file asking about its opens that the service no longer guards.
  for (const auto& [key, m] : stale)
    if (const int err = markInode(fd_, m.fd, FAN_MARK_REMOVE); err != 0 && err != ENOENT)
      out.unremoved.emplace_back(m.path, Error::Errno(err).Text());
  out.marked = want.size();
  return out;
}

void OpenGate::Close() {
  Marked gone;  // its descriptors close once the locks are let go
  std::lock_guard one(syncMu_);
  std::lock_guard g(mu_);
  closed_ = true;
  (void)fanotify_mark(fd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
  gone.swap(marked_);
}

void OpenGate::Run(std::stop_token st, const Handler& handler, const std::function<void()>& tick,
                   std::chrono::milliseconds pace, const std::function<void(const std::string&)>& said) {
  alignas(fanotify_event_metadata) char buf[16 << 10];
  const auto self = static_cast<uint32_t>(getpid());
  // Every opener of a decoy waits in the kernel for this thread: the person's
  // own busy programs (a build, a flood of opens) must not starve it of the
  // processor, or a thief's open waits unanswered and unheld. Only this
  // thread runs ahead; what it starts runs as the rest of the service.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kGatePriority);
  auto last = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> saidAt;  // when a failed read was last told
  while (!st.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (tick && std::chrono::steady_clock::now() - last >= pace) {
      last = std::chrono::steady_clock::now();
      try {
        tick();
      } catch (...) {
      }
    }
    if (ready <= 0) continue;
    const ssize_t len = read(fd_, buf, sizeof buf);
    if (len < 0 && errno != EAGAIN && errno != EINTR && said) {
      const int err = errno;
      const auto now = std::chrono::steady_clock::now();
      if (!saidAt || now - *saidAt >= std::chrono::minutes(1)) {
        saidAt = now;
        try {
          said(Error::Errno(err).Text());
        } catch (...) {
        }
      }
    }
    if (len <= 0) continue;
    ssize_t left = len;
    for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(m, left);
         m = FAN_EVENT_NEXT(m, left)) {
      if (m->vers != FANOTIFY_METADATA_VERSION || m->fd < 0) continue;
      const auto pid = static_cast<uint32_t>(m->pid);
      std::function<void()> after;
      if ((m->mask & FAN_OPEN_PERM) && pid != self && handler && !closed_) {
        std::string path;
        struct stat fs {};
        if (fstat(m->fd, &fs) == 0) {
          std::lock_guard g(mu_);
          if (auto it = marked_.find({fs.st_dev, fs.st_ino}); it != marked_.end()) path = it->second.path;
        }
        if (!path.empty()) {
          try {
            after = handler(pid, path);
          } catch (...) {
          }
        }
      }
      // Always let the open through: the gate stops programs, never opens.
      fanotify_response r{m->fd, FAN_ALLOW};
      (void)!write(fd_, &r, sizeof r);
      close(m->fd);
      if (after) {
        try {
          after();
        } catch (...) {
        }
      }
    }
  }
}

}  // namespace qvl::platform
