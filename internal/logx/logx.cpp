#include "logx/logx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/hooks.h"

namespace qvl::logx {

namespace {

// Writes all of `data`, retrying short writes; errors end it quietly.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Logger::Print(std::string_view message) {
  const Civil c = Now().Local().Fields();
  std::string line = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d} ", c.year, c.month, c.day, c.hour,
                                 c.minute, c.second, c.nsec / 1000000);
  line += message;
  line += '\n';

  std::lock_guard g(mu_);
  if (echo_) writeAll(STDOUT_FILENO, line);
  struct stat st {};
  if (stat(path_.c_str(), &st) == 0 && st.st_size > max_) {
    const std::string old = path_ + ".1";
    unlink(old.c_str());
    rename(path_.c_str(), old.c_str());
  }
  const int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line, so that another logger appending to the same file
  // never splits it.
  writeAll(fd, line);
  close(fd);
}

}  // namespace qvl::logx
