/*
 * Keeps a table of processes by pid and works out the signing facts of programs on a task of its
 * own. DrainConnector turns the kernel's messages into table changes, while NoteExecOpen names a
 * new program from the file stream; either may hear of a program start first, and OnExec and
 * Complete reconcile the two. OpenConnector must succeed before DrainConnector reads anything.
 * Signer answers from a cache or queues the program for its worker, which signals an eventfd when
 * it is done. The signer's state is shared between threads under a mutex; the process table has no
 * lock and belongs to one thread.
 */
#include "procs.h"

#include <dirent.h>
#include <elf.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "paths/paths.h"
#include "platform/proc.h"
#include "seal.h"

namespace qvl::eslogger {

uint64_t MonoNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

timespec RealNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

std::string TerminalPath(int64_t dev) {
  if (dev < 0) return "";
  const auto d = static_cast<dev_t>(dev);
  const unsigned maj = major(d), min = minor(d);
  // Each of these majors covers 256 terminals: major 137, minor 5 gives (137 - 136) * 256 + 5, so
  // /dev/pts/261.
  if (maj >= 136 && maj <= 143) return fmt::format("/dev/pts/{}", (maj - 136) * 256 + min);
  // udev keeps a link per character device.
  char real[PATH_MAX];
  // A link that is missing or leads outside /dev falls through to the fixed numbering below.
  if (realpath(fmt::format("/dev/char/{}:{}", maj, min).c_str(), real) && std::string_view(real).starts_with("/dev/"))
    return real;
  // Serial lines start at minor 64 of this major, so minor 65 is /dev/ttyS1.
  if (maj == 4) return min < 64 ? fmt::format("/dev/tty{}", min) : fmt::format("/dev/ttyS{}", min - 64);
  if (maj == 5 && min == 1) return "/dev/console";
  return "";
}

namespace {

// Ties a cached signing answer to one state of a file. A replaced file differs in inode, an edited
// one in size or times; ctime also catches a write after which mtime was set back.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime = 0, ctime = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec};
}

// Tries the program's own seal, then its bundle's, and only without either the platform registry.
// A program found nowhere gets a default Signing.
Signing SigningFromRegistry(const std::string& exe) {
  std::optional<codesign::Seal> seal = codesign::Find(exe);
  // A bundle's signature covers the program in its Contents/MacOS folder.
  const std::string_view dir = DirName(exe);
  // For /A/X.app/Contents/MacOS/x, going two folders up from `dir` gives /A/X.app, which is looked
  // up only if it is a folder.
  if (!seal && dir.ends_with("/Contents/MacOS")) {
    struct stat st{};
    const std::string bundle(DirName(DirName(dir)));
    if (stat(bundle.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) seal = codesign::Find(bundle);
  }
  Signing s;
  if (seal) {
    // The digest is worked out afresh: a program changed since it was sealed keeps its identifiers
    // and kCSSigned, but gets neither kCSValid nor the ad hoc and runtime flags.
    auto digest = codesign::Digest(seal->Path);
    const bool intact = digest && *digest == seal->Digest;
    s.signing_id = seal->Identifier;
    s.team_id = seal->TeamIdentifier;
    s.flags = kCSSigned;
    if (intact) s.flags |= kCSValid | (seal->Adhoc ? kCSAdhoc : 0) | (seal->Runtime ? kCSRuntime : 0);
    return s;
  }
  if (auto p = codesign::FindPlatform(exe, true)) {
    s.platform = true;
    s.signing_id = std::string(BaseName(exe));
    s.flags = kCSSigned | kCSPlatformBinary | (p->Intact ? kCSValid : 0);
  }
  return s;
}

// True only when the whole text is a decimal number that fits. Descriptors relies on this to pass
// over "." and "..". After a failure `out` may still have been set, as with "12a", so it must not
// be used.
bool ParseU32(std::string_view s, uint32_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// readlink adds no terminating NUL, so the string is built from the returned length. A process
// that is gone gives "".
std::string ProcLink(uint32_t pid, std::string_view name) {
  char buf[PATH_MAX];
  const ssize_t n = readlink(fmt::format("/proc/{}/{}", pid, name).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The descriptors of a process with their kinds as the other system numbers
// them: 1 a file-system object, 2 a socket, 6 a pipe.
nlohmann::json Descriptors(uint32_t pid) {
  std::vector<std::pair<int, int>> fds;
  if (DIR* d = opendir(fmt::format("/proc/{}/fd", pid).c_str())) {
    while (dirent* e = readdir(d)) {
      uint32_t fd = 0;
      if (!ParseU32(e->d_name, fd)) continue;
      const std::string target = ProcLink(pid, fmt::format("fd/{}", fd));
      int type = 0;
      // A descriptor closed since the folder was read has an empty target and keeps type 0, so it
      // is left out, as are kinds without a number here.
      if (target.starts_with("/")) type = 1;
      else if (target.starts_with("socket:")) type = 2;
      else if (target.starts_with("pipe:")) type = 6;
      if (type) fds.emplace_back(static_cast<int>(fd), type);
    }
    closedir(d);
  }
  std::sort(fds.begin(), fds.end());
  nlohmann::json out = nlohmann::json::array();
  for (auto [fd, type] : fds) out.push_back({{"fd", fd}, {"fdtype", type}});
  return out;
}

// An executable's head: whether it is a script, and the ELF interpreter it
// names ("" for none).
struct ImageHead {
  bool script = false;
  std::string interp;
};

// Reads with pread, so the descriptor's own offset stays where it was. Anything short, malformed
// or not 64-bit ELF ends as "no script, no interpreter" rather than as an error.
ImageHead ReadHead(int fd) {
  ImageHead h;
  unsigned char head[sizeof(Elf64_Ehdr)] = {};
  const ssize_t n = pread(fd, head, sizeof head, 0);
  if (n >= 2 && head[0] == '#' && head[1] == '!') {
    h.script = true;
    return h;
  }
  if (n < static_cast<ssize_t>(sizeof(Elf64_Ehdr)) || memcmp(head, ELFMAG, SELFMAG) != 0 ||
      head[EI_CLASS] != ELFCLASS64)
    return h;
  Elf64_Ehdr eh;
  memcpy(&eh, head, sizeof eh);
  // The limit on the header count bounds what a malformed file can make us allocate: 256 headers
  // of 56 bytes are 14336 bytes.
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum > 256) return h;
  std::vector<Elf64_Phdr> ph(eh.e_phnum);
  const size_t bytes = ph.size() * sizeof(Elf64_Phdr);
  if (pread(fd, ph.data(), bytes, static_cast<off_t>(eh.e_phoff)) != static_cast<ssize_t>(bytes)) return h;
  for (const Elf64_Phdr& p : ph) {
    if (p.p_type != PT_INTERP || p.p_filesz == 0 || p.p_filesz > PATH_MAX) continue;
    std::string s(p.p_filesz, '\0');
    if (pread(fd, s.data(), s.size(), static_cast<off_t>(p.p_offset)) != static_cast<ssize_t>(s.size())) break;
    // The segment's size counts its final NUL: "/lib64/ld-linux-x86-64.so.2" has 27 characters and
    // takes 28 bytes. Left in, the NUL would become part of the string.
    h.interp = s.substr(0, s.find('\0'));
    break;
  }
  return h;
}

}  // namespace

// Shared by the worker and the callers of Known, and touched only under `mu`. A program stays in
// `asked` from being queued until its answer is stored, which keeps it from being queued twice.
struct Signer::State {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unordered_map<std::string, std::pair<FileIdentity, Signing>> cache;
  std::deque<std::string> queue;
  std::unordered_map<std::string, uint64_t> asked;  // program -> when it was first asked for (MonoNow)
};

namespace {
constexpr size_t kSignCache = 4096, kSignQueue = 1024;
}  // namespace

Signing Signer::Look(const std::string& exe) { return SigningFromRegistry(exe); }

Signer::Signer() : state_(std::make_unique<State>()) {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0) ready_ = File(fd, "signing answers");
  worker_ = Task("eslogger signer", [this](std::stop_token st) {
    State& s = *state_;
    for (;;) {
      std::string exe;
      {
        std::unique_lock l(s.mu);
        // Gives false only when a stop is requested and the queue is empty; programs still queued
        // at that moment are looked at first.
        if (!s.cv.wait(l, st, [&] { return !s.queue.empty(); })) return;
        exe = std::move(s.queue.front());
        s.queue.pop_front();
      }
      // Taken before the look: if the file changes meanwhile, the cached identity is the old one,
      // Known no longer matches it, and the program is asked for again.
      struct stat st_before{};
      const bool there = stat(exe.c_str(), &st_before) == 0;
      // Done without the lock, since digesting a program can take long and Known is called from
      // the event loop.
      Signing sign = there ? SigningFromRegistry(exe) : Signing{};
      {
        std::lock_guard l(s.mu);
        // Erased under the same lock that stores the answer, so Known cannot find the program in
        // neither place and queue it again.
        s.asked.erase(exe);
        if (there) {
          // At the limit an arbitrary entry goes, not the oldest; losing one costs only another
          // look.
          if (s.cache.size() >= kSignCache) s.cache.erase(s.cache.begin());
          s.cache[exe] = {IdentityOf(st_before), std::move(sign)};
        }
      }
      if (ready_.IsOpen()) {
        const uint64_t one = 1;
        (void)!write(ready_.Fd(), &one, sizeof one);
      }
    }
  });
}

// The worker's loop uses state_ and ready_, so it must end before they are destroyed.
Signer::~Signer() { worker_.Stop(); }

// One read resets the eventfd's counter however many answers were added to it. The descriptor does
// not block, so calling this with nothing to read is harmless.
void Signer::Clear() {
  uint64_t n = 0;
  if (ready_.IsOpen()) (void)!read(ready_.Fd(), &n, sizeof n);
}

// nullopt means "not yet"; a program with no path or no file gets an empty Signing at once, so
// that its lines do not wait for an answer that cannot come.
std::optional<Signing> Signer::Known(const std::string& exe, uint64_t* asked_at) {
  struct stat st{};
  if (exe.empty() || stat(exe.c_str(), &st) != 0) return Signing{};
  State& s = *state_;
  std::lock_guard l(s.mu);
  if (auto it = s.cache.find(exe); it != s.cache.end() && it->second.first == IdentityOf(st)) return it->second.second;
  const uint64_t now = MonoNow();
  if (auto it = s.asked.find(exe); it != s.asked.end()) {
    // Hands back the first ask, from which Outbox::Sign counts its wait: first asked at 100 ms, a
    // line queued at 120 ms waits until 130 ms, not 150.
    if (asked_at) *asked_at = it->second;
  } else {
    if (asked_at) *asked_at = now;
    // With the queue full the program is not entered in `asked` either, so a later call tries
    // again.
    if (s.queue.size() < kSignQueue) {
      s.asked.emplace(exe, now);
      s.queue.push_back(exe);
      s.cv.notify_one();
    }
  }
  return std::nullopt;
}

Processes::Processes(uint32_t self) : self_(self) {
  // The same boot time every part of the system reckons start times from.
  boot_ = platform::BootTime(paths::DataDir() + "/.boot-time");
}

Status Processes::OpenConnector() {
  const int fd = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
  if (fd < 0) return Fail(Error::Errno(errno));
  File owned(fd, "process connector");
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = CN_IDX_PROC;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fail(Error::Errno(errno));
  // Bursts of process starts must not overflow the socket.
  const int size = 8 << 20;
  // The forced form may exceed the system's limit for receive buffers. Its result is ignored: on
  // failure the socket works with its default buffer.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);

  alignas(nlmsghdr) char buf[NLMSG_SPACE(sizeof(cn_msg) + sizeof(int))] = {};
  auto* nl = reinterpret_cast<nlmsghdr*>(buf);
  // The request is a netlink header, a connector header and one int: 16 + 20 + 4 = 40 bytes.
  nl->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(int));
  nl->nlmsg_type = NLMSG_DONE;
  auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nl));
  cn->id.idx = CN_IDX_PROC;
  cn->id.val = CN_VAL_PROC;
  cn->len = sizeof(int);
  const int op = PROC_CN_MCAST_LISTEN;
  memcpy(cn->data, &op, sizeof op);
  if (send(fd, buf, nl->nlmsg_len, 0) < 0) return Fail(Error::Errno(errno));
  // Set only once the kernel has taken the listen request; until then DrainConnector returns
  // without reading.
  conn_ = std::move(owned);
  return Ok();
}

// True only when the program file is known too. On false `f` may already hold fresh IDs and start
// time, which callers keep, so false does not mean that nothing changed.
bool Processes::ReadProc(uint32_t pid, ProcFacts& f) {
  auto r = platform::ProcessRecord(pid, boot_);
  if (!r || r->pid != pid) return false;
  f.pid = pid;
  f.ppid = r->ppid;
  f.ruid = r->ruid;
  f.euid = r->euid;
  f.start_micros = r->create_time;
  f.tty = TerminalPath(r->tty);
  const pid_t pg = getpgid(static_cast<pid_t>(pid)), sid = getsid(static_cast<pid_t>(pid));
  // A process reaped meanwhile keeps what was known of it.
  if (pg > 0) f.pgid = static_cast<uint32_t>(pg);
  if (sid > 0) f.sid = static_cast<uint32_t>(sid);
  if (auto text = ReadFile(fmt::format("/proc/{}/loginuid", pid))) {
    uint32_t auid = 0;
    if (ParseU32(TrimSpace(*text), auid)) f.auid = auid;
  }
  if (r->Zombie()) return false;
  auto exe = platform::ExecutablePath(pid);
  if (!exe) return false;
  f.exe = *exe;
  return true;
}

// Creates the entry when there is none, and renews `seen`, which keeps Prune from treating it as
// idle.
Processes::Entry& Processes::Get(uint32_t pid) {
  Entry& e = table_[pid];
  e.seen = MonoNow();
  return e;
}

ProcFacts Processes::Lookup(uint32_t pid) {
  Entry& e = Get(pid);
  if (e.facts.pid == 0 || e.facts.exe.empty()) {
    // Once a process has exited its pid may belong to another one, so /proc is no longer asked
    // about it.
    if (e.exited == 0 && ReadProc(pid, e.facts)) e.ids_sure = true;
    e.facts.pid = pid;
  }
  ProcFacts f = e.facts;
  // The IDs as they are now, from the process itself when it is still the
  // one we know (same start).
  bool fresh = false;
  if (e.exited == 0) {
    auto r = platform::ProcessRecord(pid, boot_);
    // A different start time means that the pid was reused; the newcomer's IDs must not be put on
    // the process we know.
    if (r && r->pid == pid && r->has_ids && (f.start_micros == 0 || r->create_time == f.start_micros)) {
      f.ruid = e.facts.ruid = r->ruid;
      f.euid = e.facts.euid = r->euid;
      e.ids_sure = fresh = true;
    }
  }
  f.ids_known = fresh || e.ids_sure;
  return f;
}

// Unlike Lookup, this reads nothing from /proc and creates no entry. The pointer leads into the
// table and must not be kept past a Prune.
const ProcFacts* Processes::Known(uint32_t pid) const {
  auto it = table_.find(pid);
  if (it == table_.end()) return nullptr;
  const Entry& e = it->second;
  if (e.exited != 0 || e.facts.start_micros == 0 || e.facts.exe.empty()) return nullptr;
  return &e.facts;
}

void Processes::OnFork(uint32_t parent, uint32_t child, uint64_t mono) {
  const ProcFacts p = Lookup(parent);
  Entry& c = Get(child);
  // Clears what an earlier process with the same pid left behind, its exit mark included. The
  // child then starts from its parent's facts, since it runs the same program until it execs.
  c = Entry{};
  c.seen = mono;
  c.facts = p;
  c.ids_sure = p.ids_known;
  c.facts.pid = child;
  c.facts.ppid = parent;
  if (auto r = platform::ProcessRecord(child, boot_); r && r->pid == child) {
    c.facts.start_micros = r->create_time;
    c.facts.ruid = r->ruid;
    c.facts.euid = r->euid;
    c.ids_sure = true;
  } else {
    // Gone already: its start in clock ticks after boot from the message's
    // time stamp (monotonic; the kernel counts starts on the boot clock).
    timespec b{}, m{};
    clock_gettime(CLOCK_BOOTTIME, &b);
    clock_gettime(CLOCK_MONOTONIC, &m);
    const int64_t offset = (b.tv_sec - m.tv_sec) * 1000000000 + (b.tv_nsec - m.tv_nsec);
    const uint64_t hz = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    // The boot clock was read first, so without any suspend the difference can fall slightly below
    // zero; it is then taken as none.
    const uint64_t ns = mono + static_cast<uint64_t>(std::max<int64_t>(offset, 0));
    // With 100 ticks a second a tick is 10,000,000 ns, so 12,345,678,901 ns becomes tick 1234.
    c.facts.start_micros = platform::StartMicros(boot_, ns / (1000000000u / (hz ? hz : 100)));
  }
}

void Processes::OnExec(uint32_t pid, uint64_t mono, std::vector<ExecNote>& execs, bool want_exec) {
  Entry& e = Get(pid);
  ExecNote n;
  n.when = RealNow();
  n.mono = mono;
  // If the file stream was ahead, e.facts already names the new program, and the caller is the
  // copy NoteExecOpen put aside.
  n.caller = e.images_since_exec > 0 ? e.before : e.facts;
  ProcFacts t = e.facts;
  t.pid = pid;
  if (e.exited == 0 && ReadProc(pid, t)) {
    n.complete = true;
    e.ids_sure = true;
    if (want_exec) {
      if (auto cmd = ReadFile(fmt::format("/proc/{}/cmdline", pid))) {
        std::string_view s = *cmd;
        // The arguments each end in a NUL: "ls\0-l\0" is cut to "ls\0-l" and split in two. Only
        // one NUL is removed, as a second would belong to an empty last argument.
        if (s.ends_with('\0')) s.remove_suffix(1);
        if (!s.empty()) n.args = Split(s, std::string_view("\0", 1));
      }
      n.cwd = ProcLink(pid, "cwd");
      n.fds = Descriptors(pid);
    }
    e.facts = t;
  } else if (e.images_since_exec > 0) {
    // Gone, but the file stream already named its new program.
    t.exe = e.facts.exe;
    n.complete = true;
  } else {
    // The old program must not pass for the new one. With the name empty, Complete keeps failing
    // until the entry learns a program, and Outbox drops the note after kExecWait.
    t.exe.clear();
    e.facts = t;
  }
  t.ids_known = e.ids_sure;
  e.images_since_exec = 0;
  n.target = t;
  if (n.caller.pid == 0) n.caller = t;
  if (want_exec) execs.push_back(std::move(n));
}

// Called again on each Flush while the note waits; it takes the program the entry has by then.
bool Processes::Complete(ExecNote& note) {
  if (note.complete) return true;
  Entry& e = Get(note.target.pid);
  if (e.facts.exe.empty()) return false;
  note.target.exe = e.facts.exe;
  note.complete = true;
  return true;
}

void Processes::NoteExecOpen(uint32_t pid, int fd, const std::string& path) {
  if (pid == self_) return;
  // Fills the entry before its program is replaced, so that the copy kept in e.before has the
  // process's facts.
  Lookup(pid);
  Entry& e = Get(pid);
  struct stat st{};
  if (fstat(fd, &st) != 0) return;
  // Starting a dynamic program opens two files: the program, then its ELF interpreter. The second
  // is recognised by device and inode and skipped, or every such process would seem to run the
  // loader.
  if (e.interp_ino != 0 && st.st_dev == e.interp_dev && st.st_ino == e.interp_ino) {
    e.interp_dev = 0, e.interp_ino = 0;
    return;
  }
  const ImageHead head = ReadHead(fd);
  if (head.script) return;  // the interpreter comes next
  e.interp_dev = 0, e.interp_ino = 0;
  struct stat is{};
  if (!head.interp.empty() && stat(head.interp.c_str(), &is) == 0) e.interp_dev = is.st_dev, e.interp_ino = is.st_ino;
  // Only the first image since the last exec message saves the caller; a second would overwrite it
  // with the program just started.
  if (e.images_since_exec == 0) e.before = e.facts;
  ++e.images_since_exec;
  e.facts.exe = path;
}

void Processes::DrainConnector(std::vector<ExecNote>& execs, bool want_exec) {
  if (!conn_.IsOpen()) return;
  alignas(nlmsghdr) char buf[1 << 16];
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromlen = sizeof from;
    const ssize_t n = recvfrom(conn_.Fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (n < 0) {
      if (errno == ENOBUFS) {
        // Some messages were lost: what is known of processes may be
        // behind their changes of identity.
        lost_ = true;
        // Lookup then reports IDs as known only if it can read them afresh from /proc.
        for (auto& [pid, e] : table_) e.ids_sure = false;
        continue;
      }
      if (errno == EINTR) continue;
      // Normally EAGAIN: the socket does not block, and everything queued has been read.
      return;
    }
    if (n == 0) return;
    if (from.nl_pid != 0) continue;  // only the kernel speaks for processes
    auto len = static_cast<unsigned>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
      if (nh->nlmsg_type == NLMSG_ERROR || nh->nlmsg_type == NLMSG_NOOP) continue;
      const auto* cn = static_cast<const cn_msg*>(NLMSG_DATA(nh));
      if (cn->id.idx != CN_IDX_PROC || cn->id.val != CN_VAL_PROC || cn->len < sizeof(proc_event)) continue;
      proc_event ev;
      // Copied out because the payload starts 36 bytes into the buffer, which is not aligned for
      // the event's 64-bit time stamp.
      memcpy(&ev, cn->data, sizeof ev);
      const uint64_t mono = ev.timestamp_ns;
      switch (ev.what) {
        case proc_event::PROC_EVENT_FORK: {
          const auto& f = ev.event_data.fork;
          if (f.child_pid != f.child_tgid || static_cast<uint32_t>(f.child_tgid) == self_) break;  // a thread
          OnFork(static_cast<uint32_t>(f.parent_tgid), static_cast<uint32_t>(f.child_tgid), mono);
          break;
        }
        case proc_event::PROC_EVENT_EXEC: {
          const auto pid = static_cast<uint32_t>(ev.event_data.exec.process_tgid);
          if (pid != self_) OnExec(pid, mono, execs, want_exec);
          break;
        }
        case proc_event::PROC_EVENT_UID: {
          const auto& id = ev.event_data.id;
          // A process not in the table is left out; Lookup reads its current IDs when it is first
          // needed.
          auto it = table_.find(static_cast<uint32_t>(id.process_tgid));
          if (it != table_.end()) {
            it->second.facts.ruid = id.r.ruid, it->second.facts.euid = id.e.euid;
            it->second.ids_sure = true;
          }
          break;
        }
        case proc_event::PROC_EVENT_SID: {
          const auto pid = static_cast<uint32_t>(ev.event_data.sid.process_tgid);
          auto it = table_.find(pid);
          // A new session has no controlling terminal.
          if (it != table_.end()) it->second.facts.sid = pid, it->second.facts.pgid = pid, it->second.facts.tty.clear();
          break;
        }
        case proc_event::PROC_EVENT_EXIT: {
          const auto& x = ev.event_data.exit;
          if (x.process_pid != x.process_tgid) break;
          auto it = table_.find(static_cast<uint32_t>(x.process_tgid));
          // Only marked, not erased: file events of the process may still be queued and need its
          // facts. Zero means "running", hence the clock when the message has no time.
          if (it != table_.end()) it->second.exited = mono ? mono : MonoNow();
          break;
        }
        default:
          break;
      }
    }
  }
}

void Processes::Prune(uint64_t now) {
  constexpr uint64_t kSecond = 1000000000u;
  if (now - last_prune_ < 5 * kSecond) return;
  const bool sweep = now - last_prune_ >= 60 * kSecond || table_.size() > 65536;
  last_prune_ = now;
  for (auto it = table_.begin(); it != table_.end();) {
    const Entry& e = it->second;
    // A process that exited at 100 s goes on the first pass after 130 s. An exit stamped later
    // than `now` is tested for first, as the unsigned difference would wrap to a huge age.
    bool drop = e.exited != 0 && now > e.exited && now - e.exited > 30 * kSecond;
    // Exits the connector missed: idle entries whose process is gone.
    if (!drop && sweep && e.exited == 0 && now - e.seen > 60 * kSecond)
      drop = access(fmt::format("/proc/{}", it->first).c_str(), F_OK) != 0;
    it = drop ? table_.erase(it) : std::next(it);
  }
}

}  // namespace qvl::eslogger
