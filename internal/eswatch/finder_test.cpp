// Finder's log follower through the log stand-in, and the script-host scan.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/task.h"
#include "base/testutil.h"
#include "eswatch/eswatch.h"
#include "eswatch/internal.h"
#include "platform/platform.h"

namespace qvl::eswatch {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Table = std::map<std::string, std::string, std::less<>>;

// Starts from the table now in force, so every other program keeps its mapping while one entry is
// redirected for an Override.
Table With(const std::string& mac, const std::string& path) {
  Table t = platform::Programs;
  t[mac] = path;
  return t;
}

// A child of the test that lives until the guard ends.
struct Sleeper {
  // A failed start is recorded without ending the test: `child` then stays null and PID() gives 0.
  // The argument 30 bounds the child's life in seconds should the guard never run.
  explicit Sleeper(const std::string& program = "/bin/sleep") {
    auto c = detail::StartChild({program, "30"}, false);
    EXPECT_TRUE(c.has_value());
    if (c) child = *c;
  }
  ~Sleeper() {
    if (!child) return;
    // The kill comes first, or Wait would last until the sleep runs out.
    child->Signal(SIGKILL);
    child->Wait();
  }
  uint32_t PID() const { return child ? static_cast<uint32_t>(child->pid) : 0; }
  std::shared_ptr<detail::Child> child;
};

// The child is reaped before the return, so its ID no longer names even a zombie. _exit keeps the
// forked copy from running the test program's exit handlers.
uint32_t EndedPID() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return static_cast<uint32_t>(pid);
}

// The texts are pasted in without JSON escaping, so a caller's message must not hold quotes or
// backslashes.
std::string Entry(const std::string& process, const std::string& message) {
  return R"({"processImagePath":"/System/Library/CoreServices/)" + process +
         R"(","subsystem":"com.apple.appleevents","messageType":"Info","eventMessage":")" + message + R"("})";
}

TEST(FinderLog, RemembersWhoAskedFinder) {
  testutil::TempDir dir;
  Sleeper live, other;
  const uint32_t gone = EndedPID();
  const std::string finder = "Finder.app/Contents/MacOS/Finder";
  std::string text;
  // Eleven lines, of which three count: two for the live sender and one for the ended one.
  // 99999999999 fits the 64-bit parse and is turned down only by the INT_MAX check, while "apid=1"
  // fails on the pattern's word boundary.
  for (const std::string& line : {
           Entry(finder, "TCC RESULT: [sender pid=" + std::to_string(live.PID()) + ", allowed]"),
           std::string(1500 << 10, 'x'),  // over 1 MiB: skipped
           Entry(finder, "TCC RESULT: [pid=" + std::to_string(gone) + "]"),
           Entry(finder, "TCC RESULT: [pid=" + std::to_string(live.PID()) + "] again"),  // known already
           Entry("Dock.app/Contents/MacOS/Dock", "TCC RESULT: [pid=1]"),            // not Finder
           // Named Finder, but another program: anyone can write to the log.
           R"({"processImagePath":"/tmp/x/Finder","subsystem":"com.apple.appleevents","messageType":"Info",)"
           R"("eventMessage":"TCC RESULT: [pid=)" + std::to_string(other.PID()) + R"(]"})",
           Entry(finder, "TCC RESULT: [apid=1]"),                                     // no pid= word
           Entry(finder, "TCC RESULT: [x] pid=1"),                                    // outside the bracket
           Entry(finder, "TCC RESULT: [pid=0]"),
           Entry(finder, "TCC RESULT: [pid=99999999999]"),
           std::string("{\"eventMessage\":\"TCC RESULT: [pid=1\xff]"),  // broken
       })
    text += line + "\n";
  testutil::WriteText(dir / "finder.ndjson", text);
  setenv("QVL_LOG_STREAM", (dir / "finder.ndjson").c_str(), 1);
  // Has to be in place before FollowFinder, which looks the program up once, when it starts it.
  Override programs(platform::Programs, With("/usr/bin/log", QVL_LOG_TOOL));

  std::mutex mu;
  Time clock = Time::Date(2024, 5, 1, 10, 0, 0);
  // The reader's task and the test both ask for the time, hence the lock. A step on each call
  // gives no two sightings the same time, so the newest-first order is fixed.
  Override now(hooks::Now, [&] {
    std::lock_guard g(mu);
    clock = clock.Add(1ms);  // each sighting a little later
    return clock;
  });

  auto f = FollowFinder();
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  for (int i = 0; i < 500 && (*f)->Lines.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  // The third counted line comes before the malformed ones; this pause lets a wrongly accepted
  // later line push the count past 3.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ((*f)->Lines.load(), 3u);

  // Start times come from the real process table, so the copy's time is taken from the system
  // clock and not from the 2024 one above.
  const Time copied = Time::FromSys(std::chrono::system_clock::now()).Add(1min);
  auto suspects = (*f)->Suspects(copied);
  ASSERT_EQ(suspects.size(), 2u);
  // The live sender's repeated line raised the count but left its first sighting alone; had it
  // been refreshed, the live one would lead here.
  EXPECT_EQ(suspects[0].PID, gone) << "newest first";
  EXPECT_EQ(suspects[0].Image, "");
  EXPECT_EQ(suspects[1].PID, live.PID());
  EXPECT_EQ(suspects[1].PPID, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(suspects[1].Image, std::filesystem::canonical("/bin/sleep").string());

  {
    std::lock_guard g(mu);
    // Passes the 10 s window without sleeping, so only a matching start time and image can keep a
    // sender.
    clock = clock.Add(11s);
  }
  suspects = (*f)->Suspects(copied);
  ASSERT_EQ(suspects.size(), 1u) << "the ended sender is forgotten, the live one stays however old";
  EXPECT_EQ(suspects[0].PID, live.PID());
  const int64_t started = suspects[0].CreateTime;
  ASSERT_NE(started, 0);
  // The comparison is strict: a start at the very moment of the copy doesn't count as before it.
  // The sender is left out of this answer but not erased.
  EXPECT_TRUE((*f)->Suspects(Time::UnixMicro(started)).empty()) << "it started no earlier than the copy";
  EXPECT_EQ((*f)->Suspects(copied).size(), 1u) << "kept all the same";
  (*f)->Close();
  unsetenv("QVL_LOG_STREAM");
}

// A log program that leaves its output held by a process outside its group,
// which the kill of Close can't reach: Close still ends the reader.
TEST(FinderLog, CloseEndsTheReaderWhileTheOutputIsHeldOpen) {
  testutil::TempDir dir;
  const std::string script = dir / "log", pidFile = dir / "holder";
  // setsid moves the first sleep to a session of its own, with the log's output inherited, so the
  // reader sees no end of file while it lives. The exec makes the started process itself the
  // second sleep.
  testutil::WriteText(script, "#!/bin/sh\nsetsid sleep 30 &\necho $! > '" + pidFile + "'\nexec sleep 30\n");
  chmod(script.c_str(), 0755);
  Override programs(platform::Programs, With("/usr/bin/log", script));
  auto f = FollowFinder();
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  pid_t holder = 0;
  for (int i = 0; i < 500 && holder <= 0; ++i) {
    std::this_thread::sleep_for(10ms);
    holder = std::atoi(testutil::ReadText(pidFile).c_str());
  }
  ASSERT_GT(holder, 0);

  std::atomic<bool> closed{false};
  // Close runs on a task of its own so that a hang shows as a failed expectation after about 10 s
  // instead of blocking the test here.
  Task closer("close", [&](std::stop_token) {
    (*f)->Close();
    closed = true;
  });
  for (int i = 0; i < 1000 && !closed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(closed) << "Close waited for the holder of the log's output";
  // Comes before the Join: a Close stuck on the held output could then finish.
  kill(holder, SIGKILL);
  closer.Join();
}

// The start's error is passed on before any FinderLog or reader exists.
TEST(FinderLog, FailsWhenLogCantStart) {
  Override programs(platform::Programs, With("/usr/bin/log", "/nonexistent/log"));
  auto f = FollowFinder();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "fork/exec /nonexistent/log: no such file or directory");
}

TEST(ScriptHosts, OnlyTheSystemsOwn) {
  testutil::TempDir dir;
  const std::string copy = dir / "osascript";
  // The scan picks processes by program name first, so a sleep under this name gets as far as the
  // image path check.
  std::filesystem::copy_file("/bin/sleep", copy);
  chmod(copy.c_str(), 0755);
  Sleeper host(copy);
  const auto listed = [&] {
    for (const Sender& s : RunningScriptHosts())
      if (s.PID == host.PID()) return true;
    return false;
  };
  EXPECT_FALSE(listed()) << "a copy elsewhere is not the system's host";
  // The same process now passes: its image is still outside /usr/bin/, but equals what the table
  // gives for /usr/bin/osascript.
  Override programs(platform::Programs, With("/usr/bin/osascript", copy));
  EXPECT_TRUE(listed());
  for (const Sender& s : RunningScriptHosts())
    if (s.PID == host.PID()) {
      EXPECT_EQ(s.PPID, static_cast<uint32_t>(getpid()));
      EXPECT_EQ(s.Image, copy);
    }
}

}  // namespace
}  // namespace qvl::eswatch
