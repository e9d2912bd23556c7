// The floor for a file-event reader: fanotify marks on the whole filesystem
// that holds <folder> for the events a watcher of every file would take
// (opens, modifications, closes after writing and program files opened for
// exec, with a descriptor each; creations, deletions and renames by folder
// and name), read and counted, each descriptor closed, nothing looked up or
// printed. Runs until SIGTERM or SIGINT, then prints the events it read.
// Needs root.
//
//   qvl_bench_fanreader <folder>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
volatile sig_atomic_t stop = 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: qvl_bench_fanreader <folder>\n");
    return 64;
  }
  const int fds = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  const int names = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME, O_RDONLY);
  if (fds < 0 || names < 0) return perror("fanotify_init"), 1;
  if (fanotify_mark(fds, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN | FAN_OPEN_EXEC | FAN_MODIFY | FAN_CLOSE_WRITE,
                    AT_FDCWD, argv[1]) != 0 ||
      fanotify_mark(names, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO,
                    AT_FDCWD, argv[1]) != 0)
    return perror("fanotify_mark"), 1;
  struct sigaction sa{};
  sa.sa_handler = [](int) { stop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::vector<char> buf(16 * 1024);
  unsigned long long events = 0, lost = 0;
  while (!stop) {
    pollfd p[2] = {{fds, POLLIN, 0}, {names, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) break;
    for (int g : {fds, names}) {
      ssize_t n;
      while ((n = read(g, buf.data(), buf.size())) > 0) {
        auto len = static_cast<size_t>(n);
        for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf.data()); FAN_EVENT_OK(m, len);
             m = FAN_EVENT_NEXT(m, len)) {
          if (m->mask & FAN_Q_OVERFLOW) ++lost;
          if (m->fd >= 0) close(m->fd);
          ++events;
        }
      }
    }
  }
  printf("%llu events, %llu overflows\n", events, lost);
  return 0;
}
