#include "platform/gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvl::platform {

Result<std::unique_ptr<OpenGate>> OpenGate::Open() {
  const int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Wrapping("open the decoy gate", Error::Errno(errno)));
  return std::unique_ptr<OpenGate>(new OpenGate(fd));
}

OpenGate::~OpenGate() { close(fd_); }

OpenGate::Marks OpenGate::Sync(const std::vector<std::string>& files) {
  Marks out;
  std::lock_guard g(mu_);
  (void)fanotify_mark(fd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
  marked_.clear();
  if (closed_) return out;
  for (const std::string& f : files) {
    struct stat st {};
    // The file itself, never what a link there points at.
    if (lstat(f.c_str(), &st) != 0) {
      out.unmarked.emplace_back(f, Error::Errno(errno).Text());
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      out.unmarked.emplace_back(f, "not a regular file");
      continue;
    }
    if (fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_DONT_FOLLOW, FAN_OPEN_PERM, AT_FDCWD, f.c_str()) != 0) {
      out.unmarked.emplace_back(f, Error::Errno(errno).Text());
      continue;
    }
    marked_.emplace(std::make_pair(st.st_dev, st.st_ino), f);
  }
  out.marked = marked_.size();
  return out;
}

void OpenGate::Close() {
  std::lock_guard g(mu_);
  closed_ = true;
  (void)fanotify_mark(fd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
  marked_.clear();
}

void OpenGate::Run(std::stop_token st, const Handler& handler, const std::function<void()>& tick,
                   std::chrono::milliseconds pace) {
  alignas(fanotify_event_metadata) char buf[16 << 10];
  const auto self = static_cast<uint32_t>(getpid());
  auto last = std::chrono::steady_clock::now();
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
          if (auto it = marked_.find({fs.st_dev, fs.st_ino}); it != marked_.end()) path = it->second;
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
