// One copy of the app per person: the first start holds a lock in a folder of
// the person's own and listens on a socket beside it; a second start that
// finds the lock taken sends its working folder and arguments there and ends.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/task.h"
#include "base/taskgroup.h"
#include "window.h"

namespace qvl::app {

namespace {

// The person's own folder for the lock and the socket; "" when it cannot be
// made safe (then every start runs on its own).
std::string instanceDir() {
  const std::string dir = tempDir() + "/" + std::string(kInstanceID) + "." + std::to_string(getuid());
  (void)mkdir(dir.c_str(), 0700);
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
    return "";
  return dir;
}

bool socketAddr(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::copy(path.begin(), path.end(), addr.sun_path);
  return true;
}

// Working folder, then each argument, each ended by a zero byte.
std::string encode(const std::vector<std::string>& args) {
  char cwd[4096];
  std::string out = getcwd(cwd, sizeof cwd) ? cwd : "";
  out.push_back('\0');
  for (const auto& a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

bool handOver(const std::string& sock, const std::vector<std::string>& args) {
  sockaddr_un addr;
  if (!socketAddr(sock, addr)) return false;
  const std::string msg = encode(args);
  // The running copy may still be starting its listener: try for a while.
  for (int i = 0; i < 50; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      size_t off = 0;
      while (off < msg.size()) {
        const ssize_t n = send(fd, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(fd);
      return off == msg.size();
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void serve(App& a, int listener, std::stop_token st) {
  while (!st.stop_requested()) {
    const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Only the person's own processes may hand over.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      close(c);
      continue;
    }
    timeval tv{2, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string msg;
    char buf[4096];
    while (msg.size() < (1u << 20)) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      msg.append(buf, static_cast<size_t>(n));
    }
    close(c);
    std::vector<std::string> parts;
    size_t at = 0;
    while (at < msg.size()) {
      const size_t z = msg.find('\0', at);
      if (z == std::string::npos) break;
      parts.push_back(msg.substr(at, z - at));
      at = z + 1;
    }
    if (parts.empty()) continue;
    const std::string dir = parts.front();
    parts.erase(parts.begin());
    a.second(parts, dir);
  }
}

}  // namespace

bool takeInstance(App& a, const std::vector<std::string>& args) {
  const std::string dir = instanceDir();
  if (dir.empty()) return true;
  const std::string lock = dir + "/instance.lock", sock = dir + "/instance.sock";
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    (void)handOver(sock, args);
    return false;
  }
  // This copy keeps the lock (and its file) for the rest of its life.
  sockaddr_un addr;
  if (!socketAddr(sock, addr)) return true;
  unlink(sock.c_str());
  const int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l < 0) return true;
  if (bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(l, 8) != 0) {
    close(l);
    return true;
  }
  static auto* group = new TaskGroup();
  group->Go("second starts", [&a, l](std::stop_token st) { serve(a, l, st); });
  return true;
}

}  // namespace qvl::app
