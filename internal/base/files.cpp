/*
 * Wraps POSIX descriptors, paths and locks so that failures come back as error values and
 * descriptors are closed on the way out. ReadFile hands its descriptor to a File, and
 * WriteFileAtomic and LockFile both make missing folders through MkdirAll first. A lock is a pair,
 * a mutex for threads and a flock for processes, taken in that order and let go in reverse.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/hooks.h"

namespace qvl {

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    // Leaves the source without a descriptor, so that its destructor does not close the one taken
    // over.
    o.fd_ = -1;
  }
  return *this;
}

void File::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Result<std::string> File::ReadAll() {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Path("read", name_, errno));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Path("open", path, errno));
  File f(fd, path);
  return f.ReadAll();
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty folder returns the name as it is, leading slashes included; otherwise "/a/" and "/b"
  // give "/a/b".
  if (out.empty()) return std::string(name);
  if (out.back() != '/') out += '/';
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  out += name;
  return out;
}

// Trailing slashes are dropped first, so "/a/b/" gives "b", while "/" stays "/".
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t i = path.rfind('/');
  return i == std::string_view::npos || path.size() == 1 ? path : path.substr(i + 1);
}

// Trailing slashes count here, unlike in BaseName: "/a/b/" gives "/a/b", "/x" gives "/" and "x"
// gives ".".
std::string_view DirName(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  if (i == 0) return "/";
  return path.substr(0, i);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::Path("mkdir", path, ENOTDIR));
  }
  std::string_view parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(std::string(parent), mode); !s) return s;
  }
  // EEXIST passes because another process may make the folder after the stat above, and for "a/b/"
  // the recursive call has already made it.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(Error::Path("mkdir", path, errno));
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  const std::string dir(DirName(path));
  if (auto s = MkdirAll(dir, 0755); !s) return s;
  std::string tmp;
  int fd = -1;
  for (int tries = 0; tries < 100; ++tries) {
    tmp = JoinPath(dir, "." + std::string(BaseName(path)) + "." + std::to_string(RandomUint64() % 10000000000ULL) +
                            ".tmp");
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Only a name already taken is worth another try with new digits; other failures end the loop
    // at once.
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Fail(Error::Path("open", tmp, errno));
  // The code arrives by value, so close and unlink cannot overwrite the errno being reported.
  auto fail = [&](const char* op, int code) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return Fail(Error::Path(op, tmp, code));
  };
  // umask may have narrowed the mode; the file must be 0600 whatever it is.
  if (fchmod(fd, 0600) != 0) return fail("chmod", errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, or a crash could leave the final name on incomplete data.
  if (fsync(fd) != 0) return fail("sync", errno);
  int c = close(fd);
  // Cleared before the check so that fail does not close the descriptor a second time.
  fd = -1;
  if (c != 0) return fail("close", errno);
  if (rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return Ok();
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_, mu_ = o.mu_;
    o.fd_ = -1, o.mu_ = nullptr;
  }
  return *this;
}

void FileLock::Release() {
  // The file goes first, so a thread waiting for the mutex does not find the flock still held and
  // sleep. A std::mutex must be unlocked by the thread that locked it, so release on that thread.
  if (fd_ >= 0) {
    flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = -1;
  }
  if (mu_) {
    mu_->unlock();
    mu_ = nullptr;
  }
}

Result<FileLock> LockFile(std::mutex& mu, const std::string& dir, mode_t dir_mode, const std::string& path,
                          std::string_view words) {
  // This wait has no time limit; kLockWait covers only the flock loop below.
  mu.lock();
  auto fail = [&](const Error& cause) {
    mu.unlock();
    return Fail(Wrap(cause, words));
  };
  if (auto s = MkdirAll(dir, dir_mode); !s) return fail(s.error());
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::Path("open", path, errno));
  const Time start = Now();
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int e = errno;
    if (e != EWOULDBLOCK && e != EINTR) {
      close(fd);
      return fail(Error::Errno(e));
    }
    // Checked after a failed attempt, so the lock is tried at least once.
    if (Now().Sub(start) > kLockWait) {
      close(fd);
      mu.unlock();
      return Fail(Error::New(std::string(words) + ": timed out"));
    }
    Sleep(kLockRetry);
  }
  FileLock lock;
  lock.fd_ = fd;
  lock.mu_ = &mu;
  return lock;
}

void WriteFully(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    // A result of zero stops too, since retrying without progress could loop forever.
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace qvl
