// How soon the real service freezes a program that opens a decoy, beside a
// minimal fanotify reader that only reads the kernel's event in the same run;
// then the service's memory through a flood of file events. Needs root.
//
//   qvl_bench_catch <service test program> [opens]
//
// A throw-away account gets one decoy on a temporary data root; a small
// unsigned C program built into the temporary folder opens it, a fresh
// process each time, noting CLOCK_MONOTONIC just before open(); the launcher
// takes the moment the process is held (in the service's frozen group, which
// it polls, or stopped), then kills it.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/state.h"
#include "paths/paths.h"
#include "svcctl/svcctl.h"

extern char** environ;

namespace {

int64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The frozen group the service holds processes in: one of the bench's own.
const std::string kGroup = "qvl.bench-" + std::to_string(getpid());

char state(pid_t pid);

// Held: in the frozen group, or stopped by a signal.
bool held(pid_t pid) {
  const std::string cg = readText("/proc/" + std::to_string(pid) + "/cgroup");
  return cg.find(":/" + kGroup + "\n") != std::string::npos || state(pid) == 'T';
}

char state(pid_t pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

long kib(pid_t pid, const char* field) {
  std::istringstream in(readText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// The opener: notes the clock just before each open() and hands the notes
// to the launcher on descriptor 3; with one open it then waits to be frozen.
constexpr const char* kOpener = R"(#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char** argv) {
  if (argc > 2 && argv[1][0] == '-' && argv[1][1] == 's') {
    for (int i = 2; i < argc; i++) {
      int fd = open(argv[i], O_RDONLY);
      if (fd >= 0) close(fd);
      char one = 1;
      (void)!write(3, &one, 1);
    }
    return 0;
  }
  long n = argc > 2 ? atol(argv[2]) : 1;
  for (long i = 0; i < n; i++) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    /* The note goes first: a program stopped in its open never gets past it. */
    if (n == 1) {
      int64_t ns = (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
      (void)!write(3, &ns, sizeof ns);
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd >= 0) close(fd);
    /* Its open came back and it ran on: not held at the open. */
    if (n == 1) (void)!write(3, "r", 1);
  }
  if (n == 1) pause();
  return 0;
}
)";

struct Account {
  std::string name = "qvlbench" + std::to_string(getpid());
  uid_t uid = 0;
  gid_t gid = 0;
  bool Make() {
    if (std::system(("useradd -M -N -s /usr/sbin/nologin " + name + " >/dev/null 2>&1").c_str()) != 0) return false;
    passwd* pw = getpwnam(name.c_str());
    if (!pw) return false;
    uid = pw->pw_uid, gid = pw->pw_gid;
    return true;
  }
  ~Account() { (void)!std::system(("userdel -f " + name + " >/dev/null 2>&1").c_str()); }
};

// Starts argv as the account with descriptor 3 the write end of `note`.
pid_t launch(const std::vector<std::string>& argv, const Account& who, int note) {
  const pid_t pid = fork();
  if (pid == 0) {
    // A session of its own, as a program the person starts is in: the
    // service holds a caught program's process group with it, and the bench's
    // own group would take the next opener and the flooders along.
    setsid();
    setpriority(PRIO_PROCESS, 0, 0);  // not the bench's watchers' raised priority
    if (note >= 0) dup2(note, 3);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0) _exit(120);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void stats(const char* name, std::vector<double> us, double* median) {
  std::sort(us.begin(), us.end());
  if (us.empty()) {
    std::printf("%-34s %10s %10s %10s %6s\n", name, "-", "-", "-", "0");
    *median = 0;
    return;
  }
  *median = us[us.size() / 2];
  const double p95 = us[std::min(us.size() - 1, us.size() * 95 / 100)];
  const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  std::printf("%-34s %8.0fus %8.0fus %8.0fus %6zu\n", name, *median, p95, p99, us.size());
}

// The bench's two watchers, its look for the hold and the minimal reader, run
// at the priority of the service's gate thread: a flood of the account's
// programs then delays neither measure by more than what it measures, and
// both the same.
void watcherPriority() { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10); }

// The service's decoy gate thread (the one that runs at a raised priority):
// its state and where it waits in the kernel, for a look at a miss.
std::string gateThread(pid_t svc) {
  const std::string tasks = "/proc/" + std::to_string(svc) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    const std::string stat = readText(t.path() / "stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
    if (f.size() < 17 || f[16] != "-10") continue;  // nice, the 19th field
    std::string stack = readText(t.path() / "stack");
    for (char& c : stack)
      if (c == '\n') c = ' ';
    return "state " + f[0] + ", waiting in " + readText(t.path() / "wchan") + ", kernel stack: " + stack;
  }
  return "not found";
}

// The service's per-catch stage lines ("... timing pid P: event 0 read A
// queued B decision C prelim D frozen E final F acted G recorded H saved I
// ..."), microseconds from the event's own time, keyed by pid.
std::map<long, std::vector<long>> stageLines(const std::string& log) {
  std::map<long, std::vector<long>> out;
  for (size_t at = log.find("timing pid "); at != std::string::npos; at = log.find("timing pid ", at + 1)) {
    const size_t eol = std::min(log.find('\n', at), log.size());
    const std::string line = log.substr(at, eol - at);
    long pid = 0;
    if (std::sscanf(line.c_str(), "timing pid %ld:", &pid) != 1) continue;
    std::vector<long> stages;
    size_t from = 0;
    for (const char* key :
         {" read ", " queued ", " decision ", " prelim ", " frozen ", " final ", " acted ", " recorded ", " saved "}) {
      const size_t k = line.find(key, from);
      if (k == std::string::npos) break;
      from = k + std::strlen(key);
      long x = 0;
      stages.push_back(std::sscanf(line.c_str() + from, "%ld", &x) == 1 ? x : LONG_MIN);
    }
    if (stages.size() == 9) out[pid] = stages;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <service test program> [opens]\n", argv[0]);
    return 2;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root\n");
    return 77;
  }
  // Each figure as it comes: a long run's output is read while it goes on.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string service = argv[1];
  const int n = argc > 2 ? std::atoi(argv[2]) : 200;

  char tmpl[] = "/tmp/qvl-bench-catch-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string base = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{base};
  chmod(base.c_str(), 0755);
  const std::string root = base + "/root", eslog = base + "/eslogger", home = base + "/home";
  const std::string decoy = home + "/.ssh/id_ed25519", beside = home + "/.ssh/known_hosts";
  // The opener sits where a stealer lands: in the person's Downloads.
  const std::string opener = base + "/home/Downloads/opener", ignored = base + "/ignored-opener";
  std::filesystem::create_directories(home + "/.ssh");
  std::filesystem::create_directories(home + "/Downloads");
  std::filesystem::create_directories(eslog);
  std::ofstream(eslog + "/full-disk-access").flush();
  std::ofstream(decoy) << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const std::string sweep = home + "/wallets";
  std::filesystem::create_directories(sweep);
  chmod(sweep.c_str(), 0755);
  for (int i = 0; i < 30; ++i) {
    const std::string f = sweep + "/w" + std::to_string(i) + ".dat";
    std::ofstream(f) << "wallet " << i << "\n";
    chmod(f.c_str(), 0644);
  }
  std::ofstream(beside) << "example.com ssh-ed25519 AAAA\n";
  for (const auto& p : {home, home + "/.ssh", home + "/Downloads"}) chmod(p.c_str(), 0755);
  for (const auto& p : {decoy, beside}) chmod(p.c_str(), 0644);

  // The unsigned opener, and a copy the settings ignore.
  std::ofstream(base + "/opener.c") << kOpener;
  if (std::system(("cc -O2 -o " + opener + " " + base + "/opener.c").c_str()) != 0) return 1;
  std::filesystem::copy_file(opener, ignored);

  Account person;
  if (!person.Make()) {
    std::fprintf(stderr, "useradd failed\n");
    return 1;
  }
  chown((home + "/Downloads").c_str(), person.uid, person.gid);
  chown(opener.c_str(), person.uid, person.gid);

  qvl::paths::Root = [root] { return root; };
  auto cfg = qvl::config::Defaults();
  cfg.Ignore.push_back(qvl::config::IgnoreRule{.Path = ignored});
  if (!qvl::config::SaveConfig(cfg)) return 1;
  if (!qvl::config::UpdateState([&](qvl::config::State& st) {
        qvl::config::BaitState b;
        b.ID = "ssh-key";
        b.Name = "SSH key";
        b.Status = "ok";
        b.Owner = std::to_string(person.uid);
        qvl::config::BaitFile f;
        f.Path = decoy;
        f.Audit = true;
        b.Files.push_back(f);
        st.Baits[b.ID] = b;
        qvl::config::BaitState w;
        w.ID = "exodus";
        w.Name = "Exodus wallet";
        w.Status = "ok";
        w.Owner = b.Owner;
        for (int i = 0; i < 30; ++i) {
          qvl::config::BaitFile wf;
          wf.Path = sweep + "/w" + std::to_string(i) + ".dat";
          wf.Audit = true;
          w.Files.push_back(wf);
        }
        st.Baits[w.ID] = w;
        return qvl::Ok();
      }))
    return 1;

  // The minimal reader: every open in the decoy's folder, with its time.
  std::mutex mu;
  std::map<pid_t, int64_t> rawAt;
  std::atomic<long> rawEvents{0};
  std::atomic<bool> done{false};
  const int fan = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
  if (fan < 0 || fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN | FAN_EVENT_ON_CHILD, AT_FDCWD, (home + "/.ssh").c_str()) != 0) {
    std::perror("fanotify");
    return 1;
  }
  std::thread reader([&] {
    watcherPriority();
    alignas(fanotify_event_metadata) char buf[64 << 10];
    pollfd p{fan, POLLIN, 0};
    while (!done) {
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t len = read(fan, buf, sizeof buf);
      const int64_t at = nowNs();
      if (len <= 0) continue;
      ssize_t left = len;
      for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
        if (m->fd >= 0) close(m->fd);
        ++rawEvents;
        std::lock_guard g(mu);
        rawAt[m->pid] = at;
      }
    }
  });

  // The real service on the temporary root.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  const pid_t svc = fork();
  if (svc == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1), dup2(quiet, 2);
    const std::string env[] = {"QVL_TEST_ROOT=" + root, "QVL_ESLOGGER_DIR=" + eslog,
                               "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "QVL_FREEZER_GROUP=" + kGroup};
    char* envp[] = {const_cast<char*>(env[0].c_str()), const_cast<char*>(env[1].c_str()),
                    const_cast<char*>(env[2].c_str()), const_cast<char*>(env[3].c_str()), nullptr};
    char* args[] = {const_cast<char*>(service.c_str()), nullptr};
    execve(args[0], args, envp);
    _exit(127);
  }
  auto stopService = [&] {
    kill(svc, SIGTERM);
    waitpid(svc, nullptr, 0);
    // The service's log outlives the temporary root, for a look at a miss.
    const std::string kept = std::filesystem::temp_directory_path() / "qvl-bench-catch-service.log";
    std::error_code ec;
    std::filesystem::copy_file(qvl::paths::LogFile(), kept, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) std::printf("\nthe service's log: %s\n", kept.c_str());
    // The part it moved aside when it grew too long.
    std::error_code older;
    std::filesystem::copy_file(qvl::paths::LogFile() + ".1", kept + ".1",
                               std::filesystem::copy_options::overwrite_existing, older);
    if (!older) std::printf("the part moved aside: %s.1\n", kept.c_str());
    done = true;
    reader.join();
    for (const char* top : {"/sys/fs/cgroup/unified/", "/sys/fs/cgroup/", "/sys/fs/cgroup/freezer/"})
      rmdir((std::string(top) + kGroup).c_str());
  };
  watcherPriority();  // after the service's start: it keeps its own
  const std::string pidText = std::to_string(svc);
  bool watching = false;
  for (int i = 0; i < 300 && !watching; ++i) {
    watching = readText(qvl::svcctl::WatchingFile()) == pidText;
    if (!watching) usleep(50'000);
  }
  if (!watching) {
    std::fprintf(stderr, "the service isn't watching:\n%s\n", readText(qvl::paths::LogFile()).c_str());
    stopService();
    return 1;
  }

  // One open: the time before open(), the time the process stopped (0 when it
  // didn't within 2 s) and its pid.
  struct One {
    int64_t opened = 0, stopped = 0;
    pid_t pid = 0;
    bool ranOn = false;  // its open came back and it ran on before it was held
    std::string where;   // for a miss: where the program was when the bench gave up
  };
  // Each process runs a copy of its own: the service freezes other running
  // copies of a caught program with it, and a fresh one would be frozen as
  // it starts.
  int copies = 0;
  auto once = [&]() -> One {
    int note[2];
    if (pipe2(note, O_CLOEXEC) != 0) return {};
    One o;
    const std::string mine = opener + "-" + std::to_string(++copies);
    std::filesystem::copy_file(opener, mine, std::filesystem::copy_options::overwrite_existing);
    chown(mine.c_str(), person.uid, person.gid);
    chmod(mine.c_str(), 0755);
    o.pid = launch({mine, decoy}, person, note[1]);
    close(note[1]);
    int64_t ns = 0;
    pollfd pn{note[0], POLLIN, 0};
    if (poll(&pn, 1, 3000) == 1 && read(note[0], &ns, sizeof ns) == sizeof ns) o.opened = ns;
    fcntl(note[0], F_SETFL, O_NONBLOCK);
    auto ranOn = [&] {
      char r = 0;
      if (!o.ranOn && read(note[0], &r, 1) == 1) o.ranOn = true;
      return o.ranOn;
    };
    const int64_t until = nowNs() + 2'000'000'000;
    while (nowNs() < until) {
      if (held(o.pid)) {
        o.stopped = nowNs();
        break;
      }
      const char st = state(o.pid);
      if (st == 'Z' || st == '?') break;
      // A look every 0.2 ms: at the watchers' raised priority a tighter loop
      // takes the processor from the service's decisions it measures.
      usleep(200);
    }
    (void)ranOn();
    close(note[0]);
    // The bench's own wait may have been starved past its end: one more look.
    if (!o.stopped && held(o.pid)) o.stopped = nowNs();
    if (!o.stopped || !o.opened)
      o.where = std::string(o.opened ? "" : "no time noted before its open, ") + "state " + state(o.pid) +
                ", waiting in " + readText("/proc/" + std::to_string(o.pid) + "/wchan") + "; the gate's thread: " +
                gateThread(svc);
    // The minimal reader's event comes once the open is answered: a program
    // killed while its open still waits for the gate never makes one.
    if (o.stopped)
      for (const int64_t until = nowNs() + 1'000'000'000; nowNs() < until; usleep(50)) {
        std::lock_guard g(mu);
        if (auto it = rawAt.find(o.pid); it != rawAt.end() && it->second >= o.opened) break;
      }
    kill(o.pid, SIGKILL);
    kill(o.pid, SIGCONT);
    waitpid(o.pid, nullptr, 0);
    return o;
  };

  // The first catch after the service's start: the one that matters most.
  One first = once();
  int warmups = 0;
  while (!first.stopped && warmups < 20) first = once(), ++warmups;
  if (!first.stopped) {
    std::fprintf(stderr, "no freeze seen; the service log:\n%s\n", readText(qvl::paths::LogFile()).c_str());
    stopService();
    return 1;
  }
  if (warmups == 0)
    std::printf("first catch after the start: open -> frozen %.0fus\n",
                static_cast<double>(first.stopped - first.opened) / 1e3);
  else
    std::printf("first catch after the start: NOT frozen; frozen from try %d on\n", warmups + 1);

  // Fresh processes, one after another; `flooder` runs beside them when set.
  auto pass = [&](const char* title, int count) {
    std::vector<double> frozenUs, rawUs;
    std::vector<pid_t> pids;
    int missed = 0, unanswered = 0, notHeld = 0, late = 0;
    std::string missedPids;  // to look for in the service's log
    const size_t logFrom = readText(qvl::paths::LogFile()).size();
    for (int i = 0; i < count; ++i) {
      One o = once();
      if (!o.stopped || !o.opened) {
        ++missed;
        // Why: its open never came back within the 2 s (the gate had not
        // answered), or it came back and the program ran on unheld.
        ++(o.ranOn ? notHeld : unanswered);
        missedPids += " " + std::to_string(o.pid) + (o.ranOn ? "" : "(unanswered)");
        if (missed <= 5) std::printf("  missed pid %d: %s\n", o.pid, o.where.c_str());
        continue;
      }
      if (o.ranOn) ++late;  // held, but only after its open came back
      pids.push_back(o.pid);
      frozenUs.push_back(static_cast<double>(o.stopped - o.opened) / 1e3);
      // The minimal reader's event of this open, taken away so that a later
      // process with the same number finds its own.
      std::lock_guard g(mu);
      if (auto it = rawAt.find(o.pid); it != rawAt.end()) {
        if (it->second >= o.opened) rawUs.push_back(static_cast<double>(it->second - o.opened) / 1e3);
        rawAt.erase(it);
      }
    }
    std::printf("\n%s: %d decoy opens by fresh processes, %d missed (not held within 2 s)\n", title, count, missed);
    std::printf("  missed because the gate had not answered the open: %d; answered but never held: %d\n", unanswered,
                notHeld);
    std::printf("  held, but only after the open came back (not at the open): %d\n", late);
    if (!missedPids.empty()) std::printf("  missed pids:%s\n", missedPids.c_str());
    std::printf("%-34s %10s %10s %10s %6s\n", "", "median", "p95", "p99", "count");
    double fm = 0, rm = 0;
    stats("open -> frozen (service)", frozenUs, &fm);
    stats("open -> event read (raw fanotify)", rawUs, &rm);
    // The service's own stages, from the access's time stamp: for a hold at
    // the decoy gate that is the moment of the hold, so "decision start" and
    // "preliminary verdict" are hold -> decision and hold -> verdict. The
    // decisions still under way are waited for (up to a minute without one
    // more coming), and how long that took is said.
    const int64_t waitFrom = nowNs();
    size_t seen = 0, before = 0;
    std::map<long, std::vector<long>> lines;
    for (int64_t quietSince = nowNs(); nowNs() - quietSince < 60'000'000'000LL;) {
      const std::string log = readText(qvl::paths::LogFile());
      lines = stageLines(log.substr(std::min(logFrom, log.size())));
      seen = std::ranges::count_if(pids, [&](pid_t p) { return lines.contains(p); });
      if (seen == pids.size()) break;
      if (seen != before) before = seen, quietSince = nowNs();
      usleep(100'000);
    }
    std::printf("  decisions logged for %zu of %zu held, the last %.1f s after the pass's last open\n", seen,
                pids.size(), static_cast<double>(nowNs() - waitFrom) / 1e9);
    const char* names[] = {"event line read",        "access queued",       "hold -> decision start",
                           "hold -> verdict",        "frozen",              "hold -> final verdict",
                           "hold -> responses done", "hold -> state written", "hold -> alert saved"};
    for (int k = 0; k < 9; ++k) {
      std::vector<double> v;
      for (pid_t p : pids)
        if (auto it = lines.find(p); it != lines.end() && it->second[k] != LONG_MIN)
          v.push_back(static_cast<double>(it->second[k]));
      double m = 0;
      stats((std::string("  stage: ") + names[k]).c_str(), v, &m);
    }
  };
  pass("quiet machine", n);

  // The same while another account floods hard links on the same disk.
  {
    const std::string links = home + "/links";
    std::filesystem::create_directories(links);
    chown(links.c_str(), person.uid, person.gid);
    std::ofstream(links + "/f") << "x";
    chown((links + "/f").c_str(), person.uid, person.gid);
    const std::string script = "cd " + links + " && i=0; while :; do i=$((i+1)); ln f l$i; rm -f l$i; done";
    const pid_t flood = launch({"/bin/sh", "-c", script}, person, -1);
    usleep(200'000);
    pass("while an unprivileged account floods hard links", n);
    kill(flood, SIGKILL);
    waitpid(flood, nullptr, 0);
  }

  // The same while 16 processes of the account open ordinary files as fast
  // as they can (a program of its own, not a copy of the opener).
  {
    const std::string flooder = base + "/flooder";
    std::filesystem::copy_file(opener, flooder);
    chmod(flooder.c_str(), 0755);
    std::vector<pid_t> flood;
    for (int i = 0; i < 16; ++i) flood.push_back(launch({flooder, beside, "1000000000"}, person, -1));
    usleep(200'000);
    pass("while 16 processes of the account flood opens", n);
    for (pid_t p : flood) kill(p, SIGKILL);
    for (pid_t p : flood) waitpid(p, nullptr, 0);
  }

  // The sweep: one program opens 30 decoys back to back; how many opens came
  // back to it before it was stopped.
  {
    std::vector<std::string> argv{opener, "-s"};
    for (int i = 0; i < 30; ++i) argv.push_back(sweep + "/w" + std::to_string(i) + ".dat");
    int note[2];
    if (pipe2(note, O_CLOEXEC) == 0) {
      const pid_t p = launch(argv, person, note[1]);
      close(note[1]);
      const int64_t until = nowNs() + 2'000'000'000;
      bool stoppedIt = false;
      while (nowNs() < until) {
        if (held(p)) {
          stoppedIt = true;
          break;
        }
        siginfo_t info{};
        if (waitid(P_PID, p, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == p) break;
        usleep(200);
      }
      fcntl(note[0], F_SETFL, O_NONBLOCK);
      char buf[64];
      long opened = 0;
      for (ssize_t r; (r = read(note[0], buf, sizeof buf)) > 0;) opened += r;
      close(note[0]);
      kill(p, SIGKILL);
      kill(p, SIGCONT);
      waitpid(p, nullptr, 0);
      std::printf("\nsweep of 30 decoys: %s after %ld opens had come back to it\n",
                  stoppedIt ? "stopped" : "NOT stopped", opened);
    }
  }

  // The flood: opens beside the decoy, and decoy opens by a program the
  // settings ignore; the service's memory before, at its peak and after.
  usleep(2'000'000);
  const long idle = kib(svc, "VmRSS:");
  const long rawBefore = rawEvents.load();
  std::atomic<long> peak{idle};
  std::atomic<bool> flooding{true};
  std::thread sampler([&] {
    while (flooding) {
      peak = std::max(peak.load(), kib(svc, "VmRSS:"));
      usleep(10'000);
    }
  });
  constexpr long kFlood = 100'000;
  const pid_t ign = launch({ignored, decoy, std::to_string(kFlood / 2)}, person, -1);
  for (long i = 0; i < kFlood / 2; ++i) {
    const int fd = open(beside.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
  }
  waitpid(ign, nullptr, 0);
  usleep(3'000'000);
  flooding = false;
  sampler.join();
  const long after = kib(svc, "VmRSS:");
  std::printf("\n%ld file events (half beside the decoy, half decoy opens by an ignored program)\n", kFlood);
  std::printf("minimal reader saw %ld events\n", rawEvents.load() - rawBefore);
  std::printf("service RSS: idle %ld KiB, peak %ld KiB (high-water %ld KiB), after %ld KiB\n", idle, peak.load(),
              kib(svc, "VmHWM:"), after);
  const std::string log = readText(qvl::paths::LogFile());
  size_t drops = 0;
  for (size_t at = log.find("dropped"); at != std::string::npos; at = log.find("dropped", at + 1)) ++drops;
  std::printf("service log lines telling of dropped events: %zu\n", drops);
  stopService();
  return 0;
}
