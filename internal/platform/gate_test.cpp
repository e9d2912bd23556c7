#include "platform/gate.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/testutil.h"
#include "platform/testchild.h"

namespace qvl::platform {
namespace {

using testutil::Child;

TEST(Gate, StopAtTheOpenLandsBeforeTheOpenerReads) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto g = OpenGate::Open();
  ASSERT_TRUE(g) << g.error().Text();
  testutil::TempDir dir;
  const std::string decoy = dir.Path() + "/id_ed25519", other = dir.Path() + "/known_hosts";
  ASSERT_TRUE(WriteFileAtomic(decoy, "secret"));
  ASSERT_TRUE(WriteFileAtomic(other, "public"));
  EXPECT_EQ((*g)->Sync({decoy, dir.Path() + "/missing", dir.Path()}), 1u);

  std::atomic<uint32_t> asked{0};
  std::string askedPath;
  std::atomic<int> ticks{0};
  std::stop_source stop;
  std::thread run([&] {
    (*g)->Run(
        stop.get_token(),
        [&](uint32_t pid, const std::string& path) {
          askedPath = path;
          kill(static_cast<pid_t>(pid), SIGSTOP);  // as the service stops a thief
          asked = pid;
        },
        [&] { ++ticks; }, std::chrono::milliseconds(10));
  });
  // Another file passes unasked; the decoy's opener is stopped before it
  // gets to print what it read.
  Child c = Child::Fork([&](int out) {
    char buf[16] = {};
    int fd = open(other.c_str(), O_RDONLY);
    if (fd >= 0) close(fd);
    (void)!write(out, "other\n", 6);
    fd = open(decoy.c_str(), O_RDONLY);
    const ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : 0;
    (void)!write(out, buf, n > 0 ? static_cast<size_t>(n) : 0);
    (void)!write(out, "\n", 1);
  });
  EXPECT_EQ(c.ReadLine(), "other");
  EXPECT_TRUE(testutil::WaitFor([&] { return asked.load() == c.UPid(); }));
  EXPECT_EQ(askedPath, decoy);
  EXPECT_TRUE(testutil::WaitFor([&] { return testutil::ProcState(c.Pid()) == 'T'; }));
  EXPECT_EQ(c.ReadLine(std::chrono::milliseconds(100)), "");
  kill(c.Pid(), SIGCONT);
  EXPECT_EQ(c.ReadLine(), "secret");  // the open was let through all along
  // This program's own opens are never asked about.
  asked = 0;
  { File f(open(decoy.c_str(), O_RDONLY | O_CLOEXEC), "decoy"); }
  EXPECT_EQ(asked.load(), 0u);
  EXPECT_TRUE(testutil::WaitFor([&] { return ticks.load() > 0; }));
  stop.request_stop();
  run.join();
}

}  // namespace
}  // namespace qvl::platform
