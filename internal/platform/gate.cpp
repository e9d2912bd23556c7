#include "platform/gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qvl::platform {

Result<std::unique_ptr<OpenGate>> OpenGate::Open() {
  // The pre-content class: asked before any other listener, and able to ask
  // about mappings. Each event names the very thread that asks, so that the
  // kernel's own I/O threads of a process are told apart from its own.
  // The queue is unlimited: past a limited queue's length the kernel lets
  // a permission event through unasked, and a flood of opens of any decoy
  // would open the way for a thief's.
  const int fd =
      fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_REPORT_TID | FAN_UNLIMITED_QUEUE | FAN_CLOEXEC | FAN_NONBLOCK,
                    O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Wrapping("open the decoy gate", Error::Errno(errno)));
  return std::unique_ptr<OpenGate>(new OpenGate(fd));
}

namespace {

// A nice value well ahead of the person's programs (0), short of the
// kernel's own most urgent work.
constexpr int kGatePriority = -10;

#ifndef FAN_PRE_ACCESS
#define FAN_PRE_ACCESS 0x00100000
#endif
// Every open and every read through any descriptor; mappings and their page
// faults only where the filesystem supports pre-content events (ext4, xfs,
// btrfs; not tmpfs), so those are asked for apart.
constexpr uint64_t kAsked = FAN_OPEN_PERM | FAN_ACCESS_PERM;
constexpr uint64_t kAskedWherePossible = FAN_PRE_ACCESS;
// The kernel's flag of its own I/O threads (io_uring workers and polling
// submitters), as /proc/<tid>/stat shows it.
constexpr unsigned long kIoWorker = 0x10;

// Reads a small /proc file into `buf` without allocating (the gate's task
// waits for nothing it needn't); the length read, or 0.
size_t readSmall(const char* path, char* buf, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  return static_cast<size_t>(n);
}

// The process of the thread that asks and whether the thread is one of the
// kernel's I/O threads; none when that can't be told: a thread outside this
// program's pid namespace (the kernel names it 0), or one /proc no longer
// shows. A thread ID is never taken for its process: it may name another
// program's process, or none.
struct Asker {
  uint32_t pid;
  bool kernelSide = false;
};
std::optional<Asker> askerOf(uint32_t tid) {
  if (tid == 0) return std::nullopt;
  char path[48], buf[1024];
  snprintf(path, sizeof path, "/proc/%u/status", tid);
  if (readSmall(path, buf, sizeof buf) == 0) return std::nullopt;
  const char* t = strstr(buf, "\nTgid:");
  if (!t) return std::nullopt;
  const unsigned long tgid = strtoul(t + 6, nullptr, 10);
  if (tgid == 0) return std::nullopt;
  if (tgid == tid) return Asker{tid};  // a process's first thread is never a kernel I/O thread
  snprintf(path, sizeof path, "/proc/%u/stat", tid);
  if (readSmall(path, buf, sizeof buf) == 0) return std::nullopt;
  // The name may hold anything, ")" too: the fields start after the last one.
  const char* f = strrchr(buf, ')');
  if (!f) return std::nullopt;
  // state, ppid, pgrp, session, tty, tpgid, then the flags.
  for (int field = 0; field < 6 && f; ++field) f = strchr(f + 2, ' ');
  if (!f) return std::nullopt;
  return Asker{static_cast<uint32_t>(tgid), (strtoul(f + 1, nullptr, 10) & kIoWorker) != 0};
}

// The largest event the gate is sent: a pre-content event carries the range
// read after its metadata. A read's buffer holds at least one of these (the
// kernel refuses a read too small for the next event).
constexpr size_t kLargestEvent = FAN_EVENT_METADATA_LEN + 24;

// Answers one permission event and lets go of its descriptor.
void respond(int group, int fd, bool allow) {
  fanotify_response r{fd, static_cast<__u32>(allow ? FAN_ALLOW : FAN_DENY)};
  (void)!write(group, &r, sizeof r);
  close(fd);
}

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
  if (flags & FAN_MARK_REMOVE)
    return fanotify_mark(group, flags, kAsked | kAskedWherePossible, AT_FDCWD, link.c_str()) == 0 ||
                   fanotify_mark(group, flags, kAsked, AT_FDCWD, link.c_str()) == 0
               ? 0
               : errno;
  if (fanotify_mark(group, flags, kAsked, AT_FDCWD, link.c_str()) != 0) return errno;
  (void)fanotify_mark(group, flags, kAskedWherePossible, AT_FDCWD, link.c_str());
  return 0;
}

}  // namespace

OpenGate::Mark::~Mark() {
  if (fd >= 0) close(fd);
  --*pinned;
}

// A gate that goes answers what the kernel still asks before its
// descriptor does: closed, the kernel would let every queued open and read
// through unasked. Reads are refused, as at Close.
OpenGate::~OpenGate() {
  closed_ = true;
  settleWhere([](uint64_t, auto) { return true; }, false);
  (void)fanotify_mark(fd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
  alignas(fanotify_event_metadata) char buf[kBatch * FAN_EVENT_METADATA_LEN + kLargestEvent];
  // EMFILE: the kernel refused the event it had no descriptor for; the
  // rest are read on.
  int failed = 0;
  const auto fail = [&](int err) { failed = err; };
  for (;;) {
    failed = 0;
    if (!readAndAnswer(buf, nullptr, fail, [] {}) && failed != EMFILE) break;
  }
  close(fd_);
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
    const Mark& m = fresh.try_emplace(key, f, p.release(), &pinned_).first->second;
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

void OpenGate::settleWhere(
    const std::function<bool(uint64_t, std::chrono::steady_clock::time_point)>& pick, bool allow) {
  std::vector<int> fds;
  {
    std::lock_guard g(waitMu_);
    for (auto it = waiting_.begin(); it != waiting_.end();)
      if (pick(it->first, it->second.since)) {
        fds.push_back(it->second.fd);
        it = waiting_.erase(it);
      } else {
        ++it;
      }
  }
  for (const int fd : fds) respond(fd_, fd, allow);
}

void OpenGate::Settle(const std::vector<uint64_t>& tickets, bool allow) {
  if (tickets.empty()) return;
  const std::set<uint64_t> these(tickets.begin(), tickets.end());
  settleWhere([&](uint64_t t, auto) { return these.contains(t); }, allow);
}

void OpenGate::Close() {
  Marked gone;  // its descriptors close once the locks are let go
  {
    std::lock_guard one(syncMu_);
    std::lock_guard g(mu_);
    closed_ = true;
    gone.swap(marked_);
  }
  // Whatever settles these from now on finds them answered: a let-go of the
  // stop lets nothing through.
  settleWhere([](uint64_t, auto) { return true; }, false);
}

size_t OpenGate::batchRoom() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 1;
  size_t waiting = 0;
  {
    std::lock_guard g(waitMu_);
    waiting = waiting_.size();
  }
  const size_t held = pinned_.load() + waiting + kReserve;
  return r.rlim_cur > held ? std::clamp<size_t>(r.rlim_cur - held, 1, kBatch) : 1;
}

bool OpenGate::mayWait() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  // waitMu_ is held.
  return waiting_.size() < kMaxWaiting && pinned_.load() + waiting_.size() + 1 + kBatch + kReserve <= r.rlim_cur;
}

void OpenGate::answer(const fanotify_event_metadata& m, const Handler* handler) {
  const bool opened = m.mask & FAN_OPEN_PERM;
  const bool readIt = m.mask & (FAN_ACCESS_PERM | FAN_PRE_ACCESS);
  // A read is put among the waiting before it is asked about: whatever
  // settles its ticket while the handler still runs (a Close too) finds it
  // there.
  uint64_t ticket = 0;
  if (readIt && !opened && handler) {
    std::lock_guard g(waitMu_);
    if (mayWait()) {
      ticket = tickets_.fetch_add(1) + 1;
      waiting_.emplace(ticket, Waiting{m.fd, std::chrono::steady_clock::now()});
    }
  }
  // Refused unless someone says otherwise: a read nothing judges may be a
  // held program's.
  Answer answer{.deny = true};
  const std::optional<Asker> who = askerOf(static_cast<uint32_t>(m.pid));
  if (who && who->pid == static_cast<uint32_t>(getpid())) {
    answer = {};  // this program's own
  } else if (who && handler && !closed_) {
    std::string path;
    struct stat fs {};
    if (fstat(m.fd, &fs) == 0) {
      std::lock_guard g(mu_);
      if (auto it = marked_.find({fs.st_dev, fs.st_ino}); it != marked_.end()) path = it->second.path;
    }
    if (path.empty()) {
      answer = {};  // no decoy any more
    } else {
      try {
        answer = (*handler)(Asked{.pid = who->pid,
                                  .use = opened ? Use::Open : Use::Read,
                                  .ticket = ticket,
                                  .kernelSide = who->kernelSide},
                            path);
      } catch (...) {
        answer = {.deny = true};
      }
    }
  }
  // An open is always let through: the gate stops programs, never opens.
  // Only a read may be refused, or kept waiting for its verdict (refused
  // when no more may wait).
  bool answered = false;  // settled already, or left waiting
  if (ticket != 0) {
    std::lock_guard g(waitMu_);
    const auto it = waiting_.find(ticket);
    if (it == waiting_.end())
      answered = true;  // settled while asked: its descriptor is closed
    else if (answer.wait)
      answered = true;
    else
      waiting_.erase(it);
  }
  if (!answered) respond(fd_, m.fd, opened || !(answer.deny || answer.wait));
  std::function<void()> after = std::move(answer.after);
  if (after) {
    try {
      after();
    } catch (...) {
    }
  }
}

bool OpenGate::readAndAnswer(char* buf, const Handler* handler, const std::function<void(int err)>& fail,
                             const std::function<void()>& overflowed) {
  const size_t size = std::max(batchRoom() * FAN_EVENT_METADATA_LEN, kLargestEvent);
  const ssize_t len = read(fd_, buf, size);
  if (len < 0 && errno != EAGAIN && errno != EINTR) fail(errno);
  if (len <= 0) return false;
  ssize_t left = len;
  for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
    if (m->vers != FANOTIFY_METADATA_VERSION) continue;
    if (m->mask & FAN_Q_OVERFLOW) overflowed();
    if (m->fd < 0) continue;
    answer(*m, handler);
  }
  return true;
}

void OpenGate::Run(std::stop_token st, const Handler& handler, const std::function<void()>& tick,
                   std::chrono::milliseconds pace, const std::function<void(const std::string&)>& said) {
  alignas(fanotify_event_metadata) char buf[kBatch * FAN_EVENT_METADATA_LEN + kLargestEvent];
  // Every opener of a decoy waits in the kernel for this thread: the person's
  // own busy programs (a build, a flood of opens) must not starve it of the
  // processor, or a thief's open waits unanswered and unheld. Only this
  // thread runs ahead; what it starts runs as the rest of the service.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kGatePriority);
  auto last = std::chrono::steady_clock::now();
  // Each kind of trouble is told at most once a minute, with how often it
  // came since.
  struct Trouble {
    std::optional<std::chrono::steady_clock::time_point> at;
    int since = 0;
  };
  Trouble failing, overflowing;
  auto tell = [&](Trouble& t, const std::function<std::string(int times)>& text) {
    ++t.since;
    const auto now = std::chrono::steady_clock::now();
    if (!said || (t.at && now - *t.at < std::chrono::minutes(1))) return;
    t.at = now;
    try {
      said(text(std::exchange(t.since, 0)));
    } catch (...) {
    }
  };
  auto times = [](int n) { return n > 1 ? fmt::format(" ({} times since last told)", n) : std::string(); };
  const auto fail = [&](int err) {
    tell(failing, [&](int n) {
      return err == EMFILE || err == ENFILE
                 ? fmt::format(
                       "reading the kernel's decoy events failed ({}){}; the kernel refused the open or read "
                       "it had no descriptor for",
                       Error::Errno(err).Text(), times(n))
                 : fmt::format(
                       "reading the kernel's decoy events failed ({}){}; opens of decoys wait until it reads "
                       "again",
                       Error::Errno(err).Text(), times(n));
    });
  };
  const auto overflowed = [&] {
    tell(overflowing, [&](int n) {
      return fmt::format(
          "the kernel's queue of decoy events overflowed{}: opens and reads of decoys went through "
          "unasked",
          times(n));
    });
  };
  const Handler* asks = handler ? &handler : nullptr;
  while (!st.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (std::chrono::steady_clock::now() - last >= pace) {
      last = std::chrono::steady_clock::now();
      // A read nobody answered in time is refused.
      settleWhere([&](uint64_t, auto since) { return last - since >= kLongestWait; }, false);
      try {
        if (tick) tick();
      } catch (...) {
      }
    }
    if (ready > 0) (void)readAndAnswer(buf, asks, fail, overflowed);
  }
}

}  // namespace qvl::platform
