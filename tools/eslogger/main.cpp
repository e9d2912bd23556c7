// eslogger for this system: reports file events and program starts as the
// macOS logger does, one compact JSON object per line on standard output.
//
//   eslogger [--format json] event...   report the named events
//   eslogger --list-events               the event names it knows
//
// Events come from fanotify marks on every filesystem that holds people's
// files (opens, creations, deletions, renames) and from the kernel's process
// connector (program starts); process facts come from /proc. It reports
// nothing of its own process. Once the file-event watch has named the files
// and folders it watches (its hint file, beside the access flag), it reports
// only file events that concern those, and every program start.
//
// Like the logger of the other system, it refuses to run ("Operation not
// permitted") when not run as root, or when it has not been given Full Disk
// Access: the flag file "full-disk-access" in $QVL_ESLOGGER_DIR, else in
// /var/lib/qvl/eslogger. (`tccutil reset` takes the access back by removing
// the file.)
//
// It runs until SIGTERM, SIGINT or SIGHUP, or until its standard output is
// closed, and then exits with status 0. Exit status 1: refused or failed;
// 64: bad arguments.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fswatch.h"
#include "lines.h"
#include "links.h"
#include "outbox.h"
#include "platform/platform.h"
#include "procs.h"

namespace qvl::eslogger {
namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 64;

int Usage(const std::string& why) {
  if (!why.empty()) fmt::print(stderr, "eslogger: {}\n", why);
  fmt::print(stderr, "Usage: eslogger [--format json] event...\n       eslogger --list-events\n");
  return kExitUsage;
}

int Refuse(const std::string& why) {
  fmt::print(stderr, "eslogger: {}: {}\n", why, strerror(EPERM));
  return kExitFailed;
}

bool HasFullDiskAccess() {
  struct stat st{};
  return lstat(platform::FullDiskAccessFlag().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes everything; 0 when done, else the errno of the failure (EPIPE:
// nobody reads any more).
int WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(STDOUT_FILENO, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      poll(&p, 1, -1);
      continue;
    }
    return n < 0 ? errno : EIO;
  }
  return 0;
}

int Run(const Wanted& wanted) {
  const auto self = static_cast<uint32_t>(getpid());
  // Every open on the machine briefly holds a descriptor here.
  struct rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  signal(SIGPIPE, SIG_IGN);
  // Stopping leaves nothing to tidy (the kernel drops the marks), and must
  // work even while a write waits for a reader that has fallen behind.
  struct sigaction stop{};
  stop.sa_handler = [](int) { _exit(0); };
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &stop, nullptr);

  Processes procs(self);
  Lines lines;
  Signer signer;
  Outbox outbox(lines, signer, procs);
  WatchedIndex watched(platform::WatchHintFile());
  LinkFinder links;
  FileWatch watch(procs, outbox, watched, links, wanted, self);
  watched.Poll(MonoNow());  // a hint there already narrows the watch from the start
  if (auto st = watch.Open(); !st) return fmt::print(stderr, "eslogger: {}\n", st.error().Text()), kExitFailed;
  if (auto st = procs.OpenConnector(); !st && wanted.exec)
    return fmt::print(stderr, "eslogger: process events: {}\n", st.error().Text()), kExitFailed;
  if (auto st = watch.MarkFilesystems(); !st)
    return fmt::print(stderr, "eslogger: fanotify_mark: {}\n", st.error().Text()), kExitFailed;
  watch.FollowHint(MonoNow());
  const int mounts = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);

  // Process messages come before the file events they explain: a process
  // has started, and changed its identity, before its opens are handled.
  std::vector<ExecNote> execs;
  auto drainProcs = [&] {
    execs.clear();
    procs.DrainConnector(execs, wanted.exec);
    for (ExecNote& n : execs) outbox.AddExec(std::move(n));
  };
  watch.BeforeBatch = drainProcs;
  // Losses are told at most this often; a flood that goes on is told as
  // spans that meet, which the reader joins into one.
  constexpr uint64_t kLostEvery = 250'000'000;
  uint64_t last_lost = 0;
  constexpr uint64_t kBatchEvery = 10'000'000;
  uint64_t last_batch = 0;
  std::optional<FileWatch::Lapse> lost;
  std::string out;
  int wait_ms = -1;
  for (;;) {
    watched.Poll(MonoNow());
    watch.FollowHint(MonoNow());
    int timeout = watch.HasPending() ? 200 : 1000;
    // Program starts, name changes and store opens are read in batches at
    // most every few milliseconds: waking for each one costs more than
    // handling it, and a process's repeated opens of a store file merge in
    // the kernel's queue meanwhile. Other opens (a decoy's among them) wake
    // the loop at once, and the process news that explains them is read
    // first.
    const uint64_t since_batch = MonoNow() - last_batch;
    const bool batch_due = since_batch >= kBatchEvery;
    if (!batch_due) timeout = std::min(timeout, static_cast<int>((kBatchEvery - since_batch) / 1'000'000) + 1);
    if (wait_ms >= 0) timeout = std::min(timeout, wait_ms);
    if (lost) timeout = std::min(timeout, 250);
    pollfd fds[] = {{batch_due ? procs.ConnectorFd() : -1, POLLIN, 0},
                    {watch.OpensFd(), POLLIN, 0},
                    {batch_due ? watch.DirentsFd() : -1, POLLIN, 0},
                    {mounts, POLLPRI, 0},              {STDOUT_FILENO, 0, 0},       {signer.Fd(), POLLIN, 0},
                    {links.Fd(), POLLIN, 0},           {watch.DecoysFd(), POLLIN, 0}, {batch_due ? watch.StoresFd() : -1, POLLIN, 0}};
    if (poll(fds, std::size(fds), timeout) < 0 && errno != EINTR)
      return fmt::print(stderr, "eslogger: poll: {}\n", strerror(errno)), kExitFailed;
    if (fds[4].revents & (POLLERR | POLLHUP)) break;  // nobody reads us any more
    if (fds[5].revents & POLLIN) signer.Clear();

    drainProcs();
    watch.DrainOpens();
    if (MonoNow() - last_batch >= kBatchEvery) {
      watch.DrainStores();
      watch.DrainDirents();
      last_batch = MonoNow();
    }
    if (fds[6].revents & POLLIN) watch.AddFoundLinks();
    const uint64_t now = MonoNow();
    watch.ExpirePending(now);
    if (auto l = watch.TakeLost()) {
      if (!lost) lost = l;
      lost->to = l->to;
    }
    if (procs.TakeLost()) {
      const timespec t = RealNow();
      outbox.AddLine(Lines::Lost(t, t, "the kernel's queue of process events overflowed"));
    }
    if (lost && now - last_lost >= kLostEvery) {
      outbox.AddLine(Lines::Lost(lost->from, lost->to, "the kernel's queue of file events overflowed"));
      lost.reset();
      last_lost = now;
    }
    if (fds[3].revents & (POLLPRI | POLLERR)) (void)watch.MarkFilesystems();
    for (const std::string& note : watch.TakeNotes()) fmt::print(stderr, "eslogger: note: {}\n", note);
    procs.Prune(now);
    wait_ms = outbox.Flush(out, now);
    if (const int err = out.empty() ? 0 : WriteAll(out); err == EPIPE) {
      break;
    } else if (err != 0) {
      return fmt::print(stderr, "eslogger: write: {}\n", strerror(err)), kExitFailed;
    }
    out.clear();
  }
  return 0;
}

int Main(int argc, char** argv) {
  Wanted wanted;
  bool any = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--list-events") {
      for (std::string_view n : kEventNames) fmt::print("{}\n", n);
      return 0;
    }
    if (a == "-h" || a == "--help") return Usage("");
    if (a == "--format" || a.starts_with("--format=")) {
      std::string_view f = a.substr(std::min(a.size(), std::string_view("--format=").size()));
      if (a == "--format") {
        if (i + 1 >= argc) return Usage("option requires an argument -- format");
        f = argv[++i];
      }
      if (f != "json") return Usage(fmt::format("unsupported format: {}", f));
      continue;
    }
    if (a.starts_with("-")) return Usage(fmt::format("unknown option: {}", a));
    if (!KnownEvent(a)) return Usage(fmt::format("unknown event type: {}", a));
    any = true;
    if (a == "open") wanted.open = true;
    else if (a == "rename") wanted.rename = true;
    else if (a == "link") wanted.link = true;
    else if (a == "unlink") wanted.unlink = true;
    else if (a == "exchangedata") wanted.exchangedata = true;
    else if (a == "exec") wanted.exec = true;
  }
  if (!any) return Usage("no events given");
  if (geteuid() != 0) return Refuse("must be run as root");
  if (!HasFullDiskAccess()) return Refuse("not allowed to watch files without Full Disk Access");
  return Run(wanted);
}

}  // namespace
}  // namespace qvl::eslogger

int main(int argc, char** argv) { return qvl::eslogger::Main(argc, argv); }
