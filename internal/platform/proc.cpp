#include "platform/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/guarded.h"
#include "base/text.h"

namespace qvl::platform {

namespace {

template <class T>
bool ParseNum(std::string_view s, T& out, int base = 10) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// A missing /proc entry means the process is gone.
Error ProcError(int code) {
  if (code == 0) code = EIO;
  return Error::Errno(code == ENOENT ? ESRCH : code);
}

std::string ProcPath(uint32_t pid, std::string_view name) { return fmt::format("/proc/{}/{}", pid, name); }

Result<std::string> ReadProc(uint32_t pid, std::string_view name) {
  auto r = ReadFile(ProcPath(pid, name));
  if (!r) return Fail(ProcError(ErrnoOf(r.error())));
  return r;
}

// A /proc file of the process read into `buf`, for the look-ups the decoy
// gate makes while a thief waits in its open: the memory allocator is shared
// by every thread of the service, and on a busy machine a thread that asks it
// for a large block can wait long for a starved one. A file that doesn't fit
// is read whole into `spill`.
Result<std::string_view> ReadProcInto(uint32_t pid, std::string_view name, std::span<char> buf, std::string& spill) {
  char path[64];
  const auto end = fmt::format_to_n(path, sizeof path - 1, "/proc/{}/{}", pid, name);
  *end.out = '\0';
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ProcError(errno));
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      close(fd);
      return Fail(ProcError(code));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got < buf.size()) return std::string_view(buf.data(), got);
  auto whole = ReadProc(pid, name);
  if (!whole) return Fail(whole.error());
  spill = std::move(*whole);
  return std::string_view(spill);
}

bool ProcessExists(uint32_t pid) { return access(fmt::format("/proc/{}", pid).c_str(), F_OK) == 0; }

// The target of one of the process's links, without the " (deleted)" the
// kernel adds for a removed file.
Result<std::string> ReadProcLink(uint32_t pid, std::string_view name) {
  const std::string path = ProcPath(pid, name);
  // Most targets fit on the stack; only what the link names is made (see
  // ReadProcInto for why a large block is avoided).
  char first[4096];
  std::string buf;
  for (size_t size = sizeof first;; size *= 2) {
    char* into = first;
    if (size > sizeof first) {
      buf.resize(size);
      into = buf.data();
    }
    const ssize_t n = readlink(path.c_str(), into, size);
    if (n < 0) {
      const int code = errno;
      if (code == ENOENT && ProcessExists(pid)) return Fail(Error::Errno(ENOENT));
      return Fail(ProcError(code));
    }
    if (static_cast<size_t>(n) < size) {
      if (into == first) buf.assign(first, static_cast<size_t>(n));
      else buf.resize(static_cast<size_t>(n));
      break;
    }
  }
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

int64_t ClockTicks() {
  static const long hz = sysconf(_SC_CLK_TCK);
  return hz > 0 ? hz : 100;
}

// The moment this machine booted, in nanoseconds since 1970, from the clocks:
// the real-time clock less the time since boot. The boot clock is read on
// both sides of the real-time clock and the pair read closest together wins,
// so that a preemption between the reads can't shift the answer. (The
// kernel's "btime" is the same moment cut to whole seconds: dating starts
// from it put every program up to a second early.)
int64_t ClockBootTime() {
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  int64_t best = -1, value = 0;
  for (int i = 0; i < 8; ++i) {
    timespec b1{}, real{}, b2{};
    clock_gettime(CLOCK_BOOTTIME, &b1);
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_BOOTTIME, &b2);
    const int64_t gap = ns(b2) - ns(b1);
    if (best >= 0 && gap >= best) continue;
    best = gap;
    value = ns(real) - (ns(b1) + gap / 2);
  }
  return value;
}

// "<boot id> <seconds>.<nine digits>", the boot time in nanoseconds; 0
// when the file is missing, unreadable, of another boot or malformed. A
// record of this boot in whole microseconds (what earlier versions wrote) is
// taken as it is: processes dated with it are still running.
int64_t ReadBootCache(const std::string& path, std::string_view boot_id) {
  auto text = ReadFile(path);
  if (!text) return 0;
  std::vector<std::string> f = Split(TrimSpace(*text), " ");
  if (f.size() != 2 || f[0] != boot_id) return 0;
  std::string_view v = f[1];
  int64_t sec = 0, frac = 0;
  const size_t dot = v.find('.');
  if (dot == std::string_view::npos) {
    if (!ParseNum(v, sec) || sec <= 0) return 0;
    return sec * 1000;
  }
  if (v.size() - dot - 1 != 9 || !ParseNum(v.substr(0, dot), sec) || !ParseNum(v.substr(dot + 1), frac) || sec <= 0)
    return 0;
  return sec * 1000000000 + frac;
}

// Writes the record beside the cache file and moves it in place: over a
// stale record, or only where none exists yet, so that of two processes
// racing at boot the first one's value stands.
void WriteBootCache(const std::string& path, std::string_view boot_id, int64_t value, bool replace) {
  const std::string tmp = fmt::format("{}.{}.tmp", path, getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  const std::string text = fmt::format("{} {}.{:09}\n", boot_id, value / 1000000000, value % 1000000000);
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fchmod(fd, 0644) == 0;
  close(fd);
  if (ok) {
    if (replace)
      rename(tmp.c_str(), path.c_str());
    else
      link(tmp.c_str(), path.c_str());
  }
  unlink(tmp.c_str());
}

}  // namespace

std::string BootID() {
  static const std::string id = [] {
    auto text = ReadFile("/proc/sys/kernel/random/boot_id");
    return text ? std::string(TrimSpace(*text)) : std::string();
  }();
  return id;
}

int64_t BootTime(const std::string& cache_file) { return BootTimeNanos(cache_file) / 1000; }

int64_t BootTimeNow() { return ClockBootTime() / 1000; }

int64_t BootTimeNanos(const std::string& cache_file) {
  struct Memo {
    int64_t own = 0;  // this process's own reckoning
    std::string file;
    int64_t value = 0;
  };
  static Guarded<Memo> memo;
  auto m = memo.lock();
  // Two readings of the clocks differ by some nanoseconds: kept to the
  // millisecond, the processes that reckon for themselves (nothing is
  // recorded before the install) agree all but never, and that is still ten
  // times finer than the ticks a start is counted in.
  if (m->own == 0) m->own = (ClockBootTime() + 500000) / 1000000 * 1000000;
  if (cache_file.empty()) return m->own;
  if (cache_file == m->file) return m->value;
  struct stat st{};
  const std::string dir(DirName(cache_file));
  const std::string id = BootID();
  // Before the folder exists (nothing installed yet) each process reckons
  // for itself; look again on the next call.
  if (id.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return m->own;
  int64_t value = ReadBootCache(cache_file, id);
  if (value == 0) {
    struct stat cst{};
    WriteBootCache(cache_file, id, m->own, lstat(cache_file.c_str(), &cst) == 0);
    value = ReadBootCache(cache_file, id);
  }
  // A process that may neither read nor write the record keeps its own value.
  m->file = cache_file;
  m->value = value ? value : m->own;
  return m->value;
}

int64_t StartMicros(int64_t boot, uint64_t start_ticks) {
  const auto hz = static_cast<uint64_t>(ClockTicks());
  return boot + static_cast<int64_t>(start_ticks / hz * 1000000 + start_ticks % hz * 1000000 / hz);
}

std::chrono::nanoseconds StartUncertainty() { return std::chrono::nanoseconds(1000000000 / ClockTicks()); }

Result<ProcRecord> ParseProcRecord(std::string_view stat, std::string_view status, int64_t boot) {
  // Made only when it is given: the decoy gate reads records by the dozen.
  const auto bad = [] { return Error::New("unreadable process record"); };
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return Fail(bad());
  ProcRecord r;
  if (!ParseNum(TrimSpace(stat.substr(0, open)), r.pid)) return Fail(bad());
  r.comm = std::string(stat.substr(open + 1, close - open - 1));
  // Fields from the state on: state ppid pgrp session tty_nr ... starttime
  // (the 20th) ... exit_signal (the 36th), the only ones read. Parsed in
  // place, without a string or list made: the decoy gate asks for this while a
  // thief waits in its open (see ReadProcInto).
  std::array<std::string_view, 36> f;
  size_t n = 0;
  // A plain walk over the characters: a search for either of two blanks is
  // a search of the pair for each character.
  const char* const end = stat.data() + stat.size();
  for (const char* at = stat.data() + close + 1; at < end && n < f.size();) {
    if (*at == ' ' || *at == '\n') {
      ++at;
      continue;
    }
    const char* const b = at;
    while (at < end && *at != ' ' && *at != '\n') ++at;
    f[n++] = std::string_view(b, static_cast<size_t>(at - b));
  }
  int64_t tty = 0;
  if (n < 20 || f[0].size() != 1 || !ParseNum(f[1], r.ppid) || !ParseNum(f[4], tty) ||
      !ParseNum(f[19], r.start_ticks))
    return Fail(bad());
  r.state = f[0][0];
  // The kernel gives only the threads a process starts besides its first an
  // exit signal of -1.
  r.thread = n == f.size() && f[35] == "-1";
  // The kernel prints the encoded device as a signed number.
  r.tty = tty == 0 ? -1 : (tty < 0 ? tty + (int64_t{1} << 32) : tty);
  r.create_time = StartMicros(boot, r.start_ticks);
  if (status.empty()) return r;
  for (std::string_view rest = status; !rest.empty();) {
    const size_t eol = std::min(rest.find('\n'), rest.size());
    const std::string_view l = rest.substr(0, eol);
    rest.remove_prefix(std::min(eol + 1, rest.size()));
    if (l.starts_with("Tgid:")) {
      if (!ParseNum(TrimSpace(l.substr(5)), r.pid)) return Fail(bad());
    } else if (l.starts_with("Uid:")) {
      // Real, effective, saved and file-system IDs, tab-separated.
      const std::string_view ids = TrimSpace(l.substr(4));
      const size_t tab = ids.find('\t');
      if (tab == std::string_view::npos) return Fail(bad());
      const std::string_view second = ids.substr(tab + 1);
      if (!ParseNum(ids.substr(0, tab), r.ruid) || !ParseNum(second.substr(0, second.find('\t')), r.euid))
        return Fail(bad());
      r.has_ids = true;
    }
  }
  if (!r.has_ids) return Fail(bad());
  return r;
}

Result<ProcRecord> ProcessRecord(uint32_t pid, int64_t boot) {
  char statBuf[1024], statusBuf[4096];
  std::string statSpill, statusSpill;
  auto stat = ReadProcInto(pid, "stat", statBuf, statSpill);
  if (!stat) return Fail(stat.error());
  auto status = ReadProcInto(pid, "status", statusBuf, statusSpill);
  if (!status) return Fail(status.error());
  return ParseProcRecord(*stat, *status, boot);
}

Result<std::vector<uint32_t>> ProcessIDs() {
  DIR* d = opendir("/proc");
  if (!d) return Fail(Error::Path("open", "/proc", errno));
  std::vector<uint32_t> out;
  while (dirent* e = readdir(d)) {
    uint32_t pid = 0;
    if (ParseNum(std::string_view(e->d_name), pid)) out.push_back(pid);
  }
  closedir(d);
  return out;
}

Result<ProcRecord> ProcessStat(uint32_t pid, int64_t boot) {
  char statBuf[1024];
  std::string spill;
  auto stat = ReadProcInto(pid, "stat", statBuf, spill);
  if (!stat) return Fail(stat.error());
  return ParseProcRecord(*stat, "", boot);
}

Result<std::vector<ProcRecord>> ProcessTable(int64_t boot) {
  auto pids = ProcessIDs();
  if (!pids) return Fail(pids.error());
  std::vector<ProcRecord> out;
  for (uint32_t pid : *pids)
    if (auto r = ProcessStat(pid, boot)) out.push_back(std::move(*r));  // else gone since the folder was listed
  return out;
}

Result<std::string> ExecutablePath(uint32_t pid) { return ReadProcLink(pid, "exe"); }

Result<FileIdentity> ExecutableIdentity(uint32_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/exe", pid);
  struct stat st {};
  if (stat(path, &st) != 0) return Fail(Error::Path("stat", path, errno));
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<std::string> WorkingFolder(uint32_t pid) { return ReadProcLink(pid, "cwd"); }

Result<std::string> StdinPath(uint32_t pid) {
  auto p = ReadProcLink(pid, "fd/0");
  if (!p) return p;
  if (!p->starts_with("/")) return Fail("not a file");
  return p;
}

namespace {

// The zero-separated strings of a /proc file; a last string without its
// zero byte counts too.
std::vector<std::string_view> ZeroSplit(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t z = s.find('\0');
    if (z == std::string_view::npos) {
      out.push_back(s);
      break;
    }
    out.push_back(s.substr(0, z));
    s.remove_prefix(z + 1);
  }
  return out;
}

}  // namespace

std::string BuildProcArgs(std::string_view exe, std::string_view cmdline, std::string_view environ) {
  const std::vector<std::string_view> args = ZeroSplit(cmdline);
  const auto argc = static_cast<uint32_t>(args.size());
  std::string a;
  for (int i = 0; i < 4; ++i) a += static_cast<char>((argc >> (8 * i)) & 0xff);
  a += exe;
  a += '\0';
  while (a.size() % 8) a += '\0';
  for (std::string_view s : args) (a += s) += '\0';
  // An empty string would end the environment early.
  for (std::string_view s : ZeroSplit(environ))
    if (!s.empty()) (a += s) += '\0';
  a += '\0';
  return a;
}

Result<std::string> ProcArgs(uint32_t pid) {
  auto cmdline = ReadProc(pid, "cmdline");
  if (!cmdline) return Fail(cmdline.error());
  auto exe = ExecutablePath(pid);
  auto env = ReadProc(pid, "environ");
  return BuildProcArgs(exe ? *exe : "", *cmdline, env ? *env : "");
}

Status Signal(uint32_t pid, int sig, const std::function<Status()>& check) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return Fail(Error::Errno(errno));
  File pin(fd, "pidfd");
  if (check)
    if (Status st = check(); !st) return st;
  if (syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) != 0) return Fail(Error::Errno(errno));
  return Ok();
}

Status SuspendProcess(uint32_t pid, const std::function<Status()>& check) { return Signal(pid, SIGSTOP, check); }

Status ResumeProcess(uint32_t pid, const std::function<Status()>& check) { return Signal(pid, SIGCONT, check); }

bool WaitStopped(uint32_t pid, std::chrono::microseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto stat = ReadProc(pid, "stat");
    if (!stat) return false;
    auto r = ParseProcRecord(*stat, "", 0);
    if (!r || r->Zombie()) return false;
    if (r->Stopped()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

bool StopPending(uint32_t pid) {
  auto stat = ProcessStat(pid, 0);
  if (!stat) return ErrnoOf(stat.error()) != ESRCH;
  if (stat->Stopped()) return true;
  auto status = ReadProc(pid, "status");
  if (!status) return true;
  const uint64_t bit = uint64_t{1} << (SIGSTOP - 1);
  int found = 0;
  for (const std::string& line : Split(*status, "\n")) {
    const std::string_view l = line;
    if (!l.starts_with("ShdPnd:") && !l.starts_with("SigPnd:")) continue;
    ++found;
    uint64_t mask = 0;
    const std::string_view v = TrimSpace(l.substr(7));
    if (std::from_chars(v.data(), v.data() + v.size(), mask, 16).ec != std::errc()) return true;
    if (mask & bit) return true;
  }
  return found < 2;
}

bool ContinueUntilRunning(uint32_t pid, std::chrono::milliseconds limit, const std::function<Status()>& check) {
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + limit;
  auto next = start;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      // Gone, or no longer the process meant (the check refused): let go.
      if (Status st = Signal(pid, SIGCONT, check); !st) return ErrnoOf(st.error()) != EPERM;
      next = now + std::chrono::milliseconds(50);
    }
    auto r = ProcessStat(pid, 0);
    if (!r || r->Zombie()) return true;
    if (!r->Stopped()) {
      // A stop still pending lands in a moment: once continued it can't.
      if (!StopPending(pid)) return true;
    }
    if (now >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

namespace {

// The descriptors of the process whose link names `path` (or names it with
// the " (deleted)" the kernel adds once the file is removed), at most
// kMaxDescriptorsLooked of them looked at; nothing when the process can't be
// read. `more`: it has more descriptors than were looked at.
std::vector<int> DescriptorsNaming(uint32_t pid, std::string_view path, bool& more) {
  std::vector<int> out;
  more = false;
  char dir[32];
  std::snprintf(dir, sizeof dir, "/proc/%u/fd", pid);
  DIR* d = opendir(dir);
  if (!d) return out;
  constexpr std::string_view kDeleted = " (deleted)";
  char link[4096];
  size_t looked = 0;
  while (dirent* e = readdir(d)) {
    int fd = 0;
    if (!ParseNum(std::string_view(e->d_name), fd)) continue;
    if (++looked > kMaxDescriptorsLooked) {
      more = true;
      break;
    }
    char name[64];
    std::snprintf(name, sizeof name, "%s/%d", dir, fd);
    const ssize_t n = readlink(name, link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) continue;
    const std::string_view target(link, static_cast<size_t>(n));
    if (target == path || (target.starts_with(path) && target.substr(path.size()) == kDeleted)) out.push_back(fd);
  }
  closedir(d);
  return out;
}

// kcmp: 0 when the two are the same kernel object; -1 with errno when the
// kernel can't tell.
long Kcmp(uint32_t a, uint32_t b, int type, int fa = 0, int fb = 0) {
  return syscall(SYS_kcmp, static_cast<pid_t>(a), static_cast<pid_t>(b), type, static_cast<unsigned long>(fa),
                 static_cast<unsigned long>(fb));
}

}  // namespace

uint32_t SharedOpenFile(uint32_t pid, std::string_view path, std::span<const uint32_t> others) {
  bool many = false;
  const std::vector<int> mine = DescriptorsNaming(pid, path, many);
  for (const uint32_t other : others) {
    if (other == 0 || other == pid) continue;
    if (Kcmp(pid, other, KCMP_FILES) == 0) return other;
    if (mine.empty() && !many) continue;
    bool theirMany = false;
    const std::vector<int> theirs = DescriptorsNaming(other, path, theirMany);
    if (theirs.empty() && !theirMany) continue;
    if (many || theirMany) return other;
    for (const int m : mine)
      for (const int t : theirs) {
        const long same = Kcmp(pid, other, KCMP_FILE, m, t);
        if (same == 0) return other;
        // Closed meanwhile, or a process gone, is no open file shared; no
        // right to look, or no such look in this kernel, can't tell.
        if (same < 0 && errno != EBADF && errno != ESRCH) return other;
      }
  }
  return 0;
}

Status ShutdownSockets(uint32_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return Fail(Error::Errno(errno));
  File pin(fd, "pidfd");
  DIR* d = opendir(ProcPath(pid, "fd").c_str());
  if (!d) return Fail(ProcError(errno));
  int first_err = 0;
  while (dirent* e = readdir(d)) {
    int target = 0;
    if (!ParseNum(std::string_view(e->d_name), target)) continue;
    auto link = ReadProcLink(pid, fmt::format("fd/{}", target));
    if (!link || !link->starts_with("socket:")) continue;
    const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, fd, target, 0));
    if (copy < 0) {
      if (errno != EBADF && first_err == 0) first_err = errno;  // EBADF: closed meanwhile
      continue;
    }
    shutdown(copy, SHUT_RDWR);  // unconnected and odd sockets refuse; nothing to cut there
    close(copy);
  }
  closedir(d);
  if (first_err) return Fail(Error::Errno(first_err));
  return Ok();
}

std::vector<MemRegion> ParseMaps(std::string_view maps) {
  std::vector<MemRegion> out;
  for (const std::string& line : Split(maps, "\n")) {
    std::string_view l = line;
    const size_t dash = l.find('-');
    const size_t sp = l.find(' ');
    if (dash == std::string_view::npos || sp == std::string_view::npos || dash > sp || l.size() < sp + 5) continue;
    MemRegion r;
    if (!ParseNum(l.substr(0, dash), r.start, 16) || !ParseNum(l.substr(dash + 1, sp - dash - 1), r.end, 16) ||
        r.end <= r.start)
      continue;
    std::string_view perms = l.substr(sp + 1, 4);
    r.prot = (perms[0] == 'r' ? 1 : 0) | (perms[1] == 'w' ? 2 : 0) | (perms[2] == 'x' ? 4 : 0);
    r.shared = perms[3] == 's';
    out.push_back(r);
  }
  std::sort(out.begin(), out.end(), [](const MemRegion& a, const MemRegion& b) { return a.start < b.start; });
  return out;
}

struct MemTask {
  File mem;
  std::vector<MemRegion> regions;
};

int TaskForPid(uint32_t pid, MemTask** task) {
  if (!task) return EINVAL;
  const int fd = open(ProcPath(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ESRCH : errno;
  File mem(fd, "mem");
  auto maps = ReadProc(pid, "maps");
  if (!maps) return ErrnoOf(maps.error()) ? ErrnoOf(maps.error()) : EIO;
  *task = new MemTask{std::move(mem), ParseMaps(*maps)};
  return 0;
}

int TaskRegion(MemTask* task, uint64_t* address, uint64_t* size, int32_t* prot, int32_t* shared) {
  if (!task || !address) return EINVAL;
  for (const MemRegion& r : task->regions) {
    if (r.end <= *address) continue;
    *address = r.start;
    if (size) *size = r.end - r.start;
    if (prot) *prot = r.prot;
    if (shared) *shared = r.shared ? 1 : 0;
    return 0;
  }
  return kNoRegion;
}

int TaskRead(MemTask* task, uint64_t address, uint64_t size, void* buffer, uint64_t* got) {
  if (!task || !buffer) return EINVAL;
  uint64_t done = 0;
  while (done < size) {
    // The memory file takes offsets as unsigned, so high addresses are fine.
    ssize_t n = pread(task->mem.Fd(), static_cast<char*>(buffer) + done, size - done,
                      static_cast<off_t>(address + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (done == 0) return errno;
      break;
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  if (got) *got = done;
  return 0;
}

void TaskDone(MemTask* task) { delete task; }

bool ProcessGone(uint32_t pid) { return pid != 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace qvl::platform
