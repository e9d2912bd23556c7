// The watch against the real event logger built from tools/eslogger: a decoy
// read by another process reaches the decoy callback with that process, a file
// beside it that is not watched never does, and closing the watch ends the
// logger.
#include <fcntl.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/task.h"
#include "base/testutil.h"
#include "eswatch/eswatch.h"
#include "platform/platform.h"
#include "platform/proc.h"

extern char** environ;

namespace qvl::eswatch {
namespace {

using namespace std::chrono_literals;

// Why this machine can't run the logger, or "".
std::string Unavailable() {
  if (geteuid() != 0) return "needs root";
  const int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME_TARGET, O_RDONLY);
  if (fd < 0) return std::string("fanotify is unavailable here: ") + strerror(errno);
  const int marked = fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_CREATE, AT_FDCWD, "/tmp");
  const int err = errno;
  close(fd);
  if (marked != 0) return std::string("fanotify filesystem marks are unavailable here: ") + strerror(err);
  const int nl = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = CN_IDX_PROC;
  const bool bound = nl >= 0 && bind(nl, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  const int nerr = errno;
  if (nl >= 0) close(nl);
  if (!bound) return std::string("the process connector is unavailable here: ") + strerror(nerr);
  return "";
}

// Sets an environment variable for a test's length.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    const char* was = getenv(name);
    had_ = was != nullptr;
    if (was) saved_ = was;
    setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    if (had_) setenv(name_, saved_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string saved_;
};

// Runs /bin/cat on the file in a child process, output discarded; the child's
// pid once it has ended.
uint32_t CatInChild(const std::string& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"/bin/cat", path.c_str(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return 0;
  int status = 0;
  waitpid(pid, &status, 0);
  return static_cast<uint32_t>(pid);
}

// This process's children that run the program.
std::vector<uint32_t> ChildrenRunning(const std::string& program) {
  std::vector<uint32_t> found;
  const auto self = static_cast<uint32_t>(getpid());
  auto table = platform::ProcessTable(0);
  if (!table) return found;
  for (const auto& p : *table) {
    if (p.ppid != self) continue;
    if (auto exe = platform::ExecutablePath(p.pid); exe && *exe == program) found.push_back(p.pid);
  }
  return found;
}

// The decoy events the watcher handed on.
class Seen {
 public:
  void Add(Event e) {
    std::lock_guard g(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // The first event of the path (from the process, when pid is not 0) within
  // the limit.
  std::optional<Event> Wait(const std::string& path, uint32_t pid, std::chrono::milliseconds limit) {
    std::unique_lock g(mu_);
    std::optional<Event> hit;
    cv_.wait_for(g, limit, [&] {
      for (const Event& e : events_)
        if (e.Path == path && (pid == 0 || e.Proc.PID == pid)) return hit = e, true;
      return false;
    });
    return hit;
  }
  std::vector<Event> All() {
    std::lock_guard g(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

TEST(WatcherLive, ReportsADecoyReadByAnotherProcess) {
  if (std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << "the live logger can't run: " << why;
  testutil::TempDir dir;
  const std::string base = std::filesystem::canonical(dir.Path()).string();
  const std::string state = base + "/state", decoy = base + "/w/Seed.txt", probe = base + "/w/probe.txt",
                    beside = base + "/w/Other.txt";
  testutil::WriteText(state + "/full-disk-access", "");
  testutil::WriteText(decoy, "abandon abandon about\n");
  testutil::WriteText(probe, "x\n");
  testutil::WriteText(beside, "not watched\n");

  const std::string tool = std::filesystem::canonical(QVL_ESLOGGER_TOOL).string();
  EnvGuard env("QVL_ESLOGGER_DIR", state);
  ASSERT_TRUE(HasFullDiskAccess());
  auto programs = platform::Programs;
  programs["/usr/bin/eslogger"] = tool;
  Override programsGuard(platform::Programs, programs);

  Seen seen;
  Watcher w({.OnEvent = [&](Event e) { seen.Add(std::move(e)); }});
  w.Sync({decoy, probe});
  Task runner("watch", [&](std::stop_token) { w.Run(); });
  // A failed assertion returns early: the watch is closed on that path too,
  // or joining its task would wait for ever.
  struct CloseOnExit {
    Watcher& w;
    ~CloseOnExit() { w.Close(); }
  } closeOnExit{w};

  // The logger is ready once its marks are in place: the probe is read until
  // a read of it comes through.
  bool ready = false;
  for (int i = 0; i < 40 && !ready; ++i) ready = CatInChild(probe) != 0 && seen.Wait(probe, 0, 100ms).has_value();
  const std::vector<uint32_t> loggers = ChildrenRunning(tool);
  if (ready) {
    EXPECT_EQ(loggers.size(), 1u) << "one logger runs";
    const uint32_t other = CatInChild(beside);
    const uint32_t reader = CatInChild(decoy);
    ASSERT_NE(other, 0u);
    ASSERT_NE(reader, 0u);
    const auto hit = seen.Wait(decoy, reader, 2s);
    ASSERT_TRUE(hit.has_value()) << "no read of the decoy by " << reader;
    EXPECT_EQ(hit->Op, Op::Read);
    EXPECT_EQ(hit->Kind, "open");
    EXPECT_EQ(hit->Proc.Image, std::filesystem::canonical("/bin/cat").string());
    // The logger reports in order, so the earlier read of the file beside the
    // decoy would have come through by now.
    for (const Event& e : seen.All()) {
      EXPECT_NE(e.Path, beside);
      EXPECT_NE(e.Alias, beside);
      EXPECT_NE(e.Proc.PID, other) << e.Path;
    }
  }

  w.Close();
  runner.Join();
  ASSERT_TRUE(ready) << "the watcher never reported the probe; last error: "
                     << (w.Status().LastErr ? w.Status().LastErr->Text() : std::string("none"));
  for (uint32_t pid : loggers) EXPECT_NE(kill(static_cast<pid_t>(pid), 0), 0) << "logger " << pid << " still there";
  EXPECT_TRUE(ChildrenRunning(tool).empty());
  EXPECT_FALSE(w.Status().Running);
}

}  // namespace
}  // namespace qvl::eswatch
