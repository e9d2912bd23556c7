// How long after an open() the event logger's line for it can be read,
// beside a minimal fanotify reader that only reads the kernel's event in the
// same run. Needs root (both readers use fanotify).
//
//   qvl_bench_openline <eslogger> <folder> [opens]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// When each file's event was read; 0 while not yet.
struct Seen {
  explicit Seen(size_t n) : at(n) {
    for (auto& a : at) a = 0;
  }
  std::vector<std::atomic<int64_t>> at;
};

// The index of a file named "<folder>/o<index>" in `text`, or -1.
long indexIn(std::string_view text, const std::string& prefix) {
  const size_t p = text.find(prefix);
  if (p == std::string_view::npos) return -1;
  size_t i = p + prefix.size();
  long v = 0;
  bool any = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    v = v * 10 + (text[i++] - '0');
    any = true;
  }
  return any ? v : -1;
}

void summary(const char* name, const std::vector<int64_t>& opened, const Seen& seen, double* median) {
  std::vector<double> us;
  for (size_t i = 0; i < opened.size(); ++i)
    if (const int64_t at = seen.at[i].load(); at) us.push_back(static_cast<double>(at - opened[i]) / 1e3);
  std::sort(us.begin(), us.end());
  if (us.empty()) {
    std::printf("%-34s %10s %10s %8s\n", name, "-", "-", "0");
    *median = 0;
    return;
  }
  *median = us[us.size() / 2];
  const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  std::printf("%-34s %10.1f %10.1f %8zu\n", name, *median, p99, us.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <eslogger> <folder> [opens]\n", argv[0]);
    return 2;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "open-to-line latency needs root; skipped\n");
    return 0;
  }
  const std::string tool = argv[1], dir = argv[2];
  const size_t n = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2000;
  const std::string state = dir + "/state", files = dir + "/files";
  if (std::system(("mkdir -p '" + state + "' '" + files + "' && touch '" + state + "/full-disk-access'").c_str()) != 0)
    return 1;
  for (size_t i = 0; i < n; ++i) close(open((files + "/o" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
  close(open((files + "/probe").c_str(), O_CREAT | O_WRONLY, 0644));

  // The minimal reader: one mark on the folder, each event's path read back
  // from its descriptor.
  const int fan = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
  if (fan < 0 || fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN | FAN_EVENT_ON_CHILD, AT_FDCWD, files.c_str()) != 0) {
    std::perror("fanotify");
    return 1;
  }

  // The event logger, started as the watch starts it.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return 1;
  const pid_t logger = fork();
  if (logger == 0) {
    dup2(out[1], 1);
    setenv("QVL_ESLOGGER_DIR", state.c_str(), 1);
    execl(tool.c_str(), tool.c_str(), "open", "exec", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);

  Seen rawSeen(n), lineSeen(n);
  std::atomic<bool> stop{false}, probed{false};
  const std::string prefix = files + "/o";
  std::thread raw([&] {
    alignas(fanotify_event_metadata) char buf[64 << 10];
    char link[64], path[4096];
    pollfd p{fan, POLLIN, 0};
    while (!stop) {
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t len = read(fan, buf, sizeof buf);
      const int64_t at = nowNs();
      if (len <= 0) continue;
      for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
        if (m->fd < 0) continue;
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", m->fd);
        const ssize_t k = readlink(link, path, sizeof path);
        close(m->fd);
        if (k <= 0) continue;
        const long i = indexIn(std::string_view(path, static_cast<size_t>(k)), prefix);
        if (i >= 0 && static_cast<size_t>(i) < n && !rawSeen.at[i]) rawSeen.at[i] = at;
      }
    }
  });
  std::thread lines([&] {
    std::string pending;
    char buf[64 << 10];
    ssize_t r;
    while ((r = read(out[0], buf, sizeof buf)) > 0) {
      const int64_t at = nowNs();
      pending.append(buf, static_cast<size_t>(r));
      size_t start = 0, nl;
      while ((nl = pending.find('\n', start)) != std::string::npos) {
        const std::string_view line(pending.data() + start, nl - start);
        if (line.find(files + "/probe") != std::string_view::npos) probed = true;
        const long i = indexIn(line, prefix);
        if (i >= 0 && static_cast<size_t>(i) < n && !lineSeen.at[i]) lineSeen.at[i] = at;
        start = nl + 1;
      }
      pending.erase(0, start);
    }
  });

  // Ready once the logger reports the probe.
  for (int i = 0; i < 100 && !probed; ++i) {
    close(open((files + "/probe").c_str(), O_RDONLY));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int rc = 0;
  if (!probed) {
    std::fprintf(stderr, "the event logger never reported its probe\n");
    rc = 1;
  } else {
    // Opens a little apart, as programs open files, each of its own file so
    // that the kernel merges none of them.
    std::vector<int64_t> opened(n);
    for (size_t i = 0; i < n; ++i) {
      const std::string f = prefix + std::to_string(i);
      opened[i] = nowNs();
      close(open(f.c_str(), O_RDONLY));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("%zu opens, one file each\n", n);
    std::printf("%-34s %10s %10s %8s\n", "open -> read (microseconds)", "median", "p99", "seen");
    double rawMedian = 0, lineMedian = 0;
    summary("minimal fanotify reader", opened, rawSeen, &rawMedian);
    summary("event logger line", opened, lineSeen, &lineMedian);
    if (rawMedian > 0) std::printf("median ratio (logger / raw): %.2f\n", lineMedian / rawMedian);
  }
  stop = true;
  kill(logger, SIGTERM);
  waitpid(logger, nullptr, 0);
  lines.join();
  raw.join();
  close(fan);
  return rc;
}
