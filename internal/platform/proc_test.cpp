#include "platform/proc.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testutil.h"
#include "base/text.h"
#include "platform/testchild.h"

namespace qvl::platform {
namespace {

using testutil::Child;

const uint32_t kSelf = static_cast<uint32_t>(getpid());

TEST(ProcRecord, ParsesStatAndStatus) {
  // A name with blanks and a closing bracket: only the last ')' ends it.
  const std::string stat =
      "4242 (a) b (c) T 17 4242 4242 34817 4242 4194560 1 0 0 0 5 6 0 0 20 0 1 0 12345 1 2 3 4 5\n";
  const std::string status = "Name:\tx\nTgid:\t4242\nPPid:\t17\nUid:\t1000\t0\t0\t0\nGid:\t0\t0\t0\t0\n";
  auto r = ParseProcRecord(stat, status, 1'000'000'000'000);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->pid, 4242u);
  EXPECT_EQ(r->ppid, 17u);
  EXPECT_EQ(r->comm, "a) b (c");
  EXPECT_TRUE(r->Stopped());
  EXPECT_FALSE(r->Zombie());
  EXPECT_EQ(r->tty, 34817);
  EXPECT_EQ(r->start_ticks, 12345u);
  EXPECT_EQ(r->create_time, 1'000'000'000'000 + StartMicros(0, 12345));
  EXPECT_EQ(r->ruid, 1000u);
  EXPECT_EQ(r->euid, 0u);

  // No terminal is the kernel's "no device".
  auto z = ParseProcRecord("9 (z) Z 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 7 0", "", 0);
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->Zombie());
  EXPECT_EQ(z->tty, -1);
  EXPECT_FALSE(z->has_ids);
}

TEST(ProcRecord, MalformedTextIsAnErrorNeverACrash) {
  const std::string ok = "9 (z) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 7 0";
  for (const std::string& stat : {std::string(), std::string("9 z S 1"), std::string("9 (z S 1 2 3"),
                                  std::string(") 9 ("), std::string("x (z) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 7"),
                                  std::string("9 (z) SS 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 7"),
                                  std::string("9 (z) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0"),
                                  std::string("9 (z) S -1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 7"),
                                  std::string("9 (z) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 99999999999999999999999")}) {
    auto r = ParseProcRecord(stat, "", 0);
    ASSERT_FALSE(r) << stat;
    EXPECT_EQ(r.error().Text(), "unreadable process record");
  }
  for (const std::string& status : {std::string("Tgid:\tx\nUid:\t0\t0\n"), std::string("Uid:\t0\n"),
                                    std::string("Name:\tz\n"), std::string("Uid:\t-1\t0\n")})
    EXPECT_FALSE(ParseProcRecord(ok, status, 0)) << status;
}

TEST(ProcRecord, LiveProcessesThreadsAndTheGone) {
  auto me = ProcessRecord(kSelf, 0);
  ASSERT_TRUE(me) << me.error().Text();
  EXPECT_EQ(me->pid, kSelf);
  EXPECT_EQ(me->ppid, static_cast<uint32_t>(getppid()));
  EXPECT_EQ(me->euid, geteuid());
  EXPECT_TRUE(me->has_ids);
  EXPECT_FALSE(me->comm.empty());

  // A thread's ID answers with its process.
  std::atomic<bool> stop = false;
  std::atomic<uint32_t> live_tid = 0;
  std::thread holder([&] {
    live_tid = static_cast<uint32_t>(syscall(SYS_gettid));
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(testutil::WaitFor([&] { return live_tid != 0; }));
  auto th = ProcessRecord(live_tid, 0);
  // The stat text alone names the thread as if it were a process, and tells
  // it is none; the process's own record is no thread's.
  auto thStat = ProcessStat(live_tid, 0);
  stop = true;
  holder.join();
  ASSERT_TRUE(th);
  EXPECT_EQ(th->pid, kSelf);
  ASSERT_TRUE(thStat);
  EXPECT_EQ(thStat->pid, live_tid.load());
  EXPECT_TRUE(thStat->thread);
  EXPECT_FALSE(me->thread);

  // A reaped child is gone.
  Child c = Child::Spawn({"/bin/true"});
  const uint32_t gone = c.UPid();
  c.Reap();
  auto r = ProcessRecord(gone, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no such process");
  EXPECT_FALSE(ExecutablePath(gone));

  auto table = ProcessTable(0);
  ASSERT_TRUE(table);
  bool found = false;
  for (const ProcRecord& p : *table) found |= p.pid == kSelf && p.start_ticks == me->start_ticks;
  EXPECT_TRUE(found);
}

TEST(StartTimes, AreExactToTheTick) {
  // The boot time is the kernel's whole-second "btime" and its fraction.
  int64_t btime = 0;
  for (const std::string& line : Split(testutil::ReadText("/proc/stat"), "\n"))
    if (line.starts_with("btime ")) btime = std::stoll(line.substr(6));
  ASSERT_GT(btime, 0);
  const int64_t boot = BootTime("");
  EXPECT_GE(boot, btime * 1000000 - 1000);
  EXPECT_LT(boot, (btime + 1) * 1000000 + 1000);
  const long hz = sysconf(_SC_CLK_TCK);
  EXPECT_EQ(StartMicros(5, static_cast<uint64_t>(hz) * 3 + 1), 5 + 3000000 + 1000000 / hz);
  EXPECT_EQ(StartUncertainty(), std::chrono::nanoseconds(1000000000 / hz));

  // A process started now is dated now: within the tick the kernel counts in
  // (and the half millisecond the boot time is rounded by), not up to a
  // second early.
  auto micros = [] {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
  };
  const int64_t tick = 1000000 / hz;
  for (int i = 0; i < 5; ++i) {
    const int64_t before = micros();
    Child c = Child::Fork([](int) { pause(); });
    const int64_t after = micros();
    auto r = ProcessRecord(c.UPid(), boot);
    ASSERT_TRUE(r);
    EXPECT_GE(r->create_time, before - tick - 1000);
    EXPECT_LE(r->create_time, after + 1000);
  }
}

TEST(StartTimes, BootTimeIsKeptPerBootInTheCacheFile) {
  testutil::TempDir dir;
  const std::string id = BootID();
  ASSERT_FALSE(id.empty());
  const int64_t own = BootTimeNanos("");

  // The first process of a boot records its value to the nanosecond,
  // readable by everyone; every process that comes later takes it.
  const std::string first = dir / "a/.boot-time";
  std::filesystem::create_directories(dir / "a");
  const int64_t exact = BootTimeNanos(first);
  EXPECT_EQ(exact, own);
  EXPECT_EQ(BootTime(first), exact / 1000);
  EXPECT_EQ(testutil::ReadText(first), fmt::format("{} {}.{:09}\n", id, exact / 1000000000, exact % 1000000000));
  struct stat st{};
  ASSERT_EQ(stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A later process takes what was recorded in this boot, even when the
  // clock has moved since; a record in whole microseconds, as earlier
  // versions wrote it, stands too (processes dated by it may still run).
  const std::string recorded = dir / "b/.boot-time";
  testutil::WriteText(recorded, id + " 1234.000000567\n");
  EXPECT_EQ(BootTimeNanos(recorded), 1234000000567);
  const std::string older = dir / "o/.boot-time";
  testutil::WriteText(older, id + " 1234000000\n");
  EXPECT_EQ(BootTime(older), 1234000000);

  // A record of an earlier boot, or a damaged one, is replaced.
  for (const std::string& text : {std::string("00000000-0000 1234.000000000\n"), std::string("garbage"),
                                  id + " 1234.5\n"}) {
    const std::string stale = dir / ("c" + std::to_string(text.size()) + "/.boot-time");
    testutil::WriteText(stale, text);
    const int64_t v = BootTimeNanos(stale);
    EXPECT_EQ(v, own) << text;
    EXPECT_EQ(testutil::ReadText(stale), fmt::format("{} {}.{:09}\n", id, v / 1000000000, v % 1000000000));
  }

  // No folder yet: nothing is written.
  EXPECT_EQ(BootTimeNanos(dir / "missing/.boot-time"), own);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(ProcArgs, BuildsTheLayoutFromProc) {
  const std::string a = BuildProcArgs("/bin/x", std::string("x\0-c\0a b\0", 9), std::string("A=1\0\0B=2\0", 9));
  const std::string want = std::string("\x03\0\0\0/bin/x\0", 11) + std::string(5, '\0') +
                           std::string("x\0-c\0a b\0A=1\0B=2\0\0", 18);
  EXPECT_EQ(a, want);
  // A title rewritten without its closing zero byte still counts as one.
  EXPECT_EQ(BuildProcArgs("", "title", "").substr(0, 4), std::string("\x01\0\0\0", 4));
  EXPECT_EQ(BuildProcArgs("", "", ""), std::string("\0\0\0\0\0\0\0\0\0", 9));

  Child c = Child::Spawn({"/bin/sleep", "30"});
  // Right after exec the new program's arguments may not be in place yet.
  Result<std::string> area;
  ASSERT_TRUE(testutil::WaitFor([&] {
    area = ProcArgs(c.UPid());
    return area && area->substr(0, 4) == std::string("\x02\0\0\0", 4);
  }));
  EXPECT_NE(area->find(std::string("/usr/bin/sleep\0", 15)), std::string::npos);
  EXPECT_NE(area->find(std::string("/bin/sleep\0" "30\0", 14)), std::string::npos);
}

TEST(ProcPaths, ExecutableFolderAndStandardInput) {
  testutil::TempDir dir;
  // A program whose file was removed while it runs keeps its path.
  const std::string prog = dir / "sleeper";
  std::filesystem::copy_file("/bin/sleep", prog);
  chmod(prog.c_str(), 0755);
  testutil::WriteText(dir / "input.txt", "x");
  Child c = Child::Spawn({prog, "30"}, dir / "input.txt");
  ASSERT_TRUE(testutil::WaitFor([&] { return ExecutablePath(c.UPid()).value_or("") == prog; }));
  unlink(prog.c_str());
  EXPECT_EQ(ExecutablePath(c.UPid()).value_or(""), prog);
  EXPECT_EQ(StdinPath(c.UPid()).value_or(""), dir / "input.txt");
  EXPECT_EQ(WorkingFolder(kSelf).value_or(""), std::filesystem::current_path().string());

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Child piped = Child::Fork([&](int) {
    dup2(fds[0], 0);
    for (;;) pause();
  });
  close(fds[0]);
  close(fds[1]);
  const std::string fd0 = "/proc/" + std::to_string(piped.Pid()) + "/fd/0";
  ASSERT_TRUE(testutil::WaitFor([&] { return std::filesystem::read_symlink(fd0).string().starts_with("pipe:"); }));
  auto in = StdinPath(piped.UPid());
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().Text(), "not a file");
}

TEST(Signals, PinnedSignalsRespectTheCheck) {
  Child c = Child::Spawn({"/bin/sleep", "30"});
  // A refusing check sends nothing.
  Status refused = Signal(c.UPid(), SIGKILL, [] { return Status(Fail("not the same process")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "not the same process");
  EXPECT_NE(testutil::ProcState(c.Pid()), 'Z');

  ASSERT_TRUE(SuspendProcess(c.UPid()));
  EXPECT_TRUE(testutil::WaitFor([&] { return testutil::ProcState(c.Pid()) == 'T'; }));
  ASSERT_TRUE(ResumeProcess(c.UPid()));
  EXPECT_TRUE(testutil::WaitFor([&] { return testutil::ProcState(c.Pid()) == 'S'; }));

  const uint32_t pid = c.UPid();
  c.Kill();
  Status gone = Signal(pid, SIGCONT);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "no such process");
  EXPECT_FALSE(ShutdownSockets(pid));
}

// A child process, forked (or cloned with `flags`), that runs `setup` and
// then waits to be ended; ended and reaped with the test. Ready says that
// the setup went well.
struct Forked {
  pid_t pid = -1;
  bool ready = false;
  explicit Forked(const std::function<bool()>& setup, int flags = 0) {
    int sync[2];
    if (pipe(sync) != 0) return;
    pid = flags != 0 ? static_cast<pid_t>(syscall(SYS_clone, flags | SIGCHLD, 0, 0, 0, 0)) : fork();
    if (pid == 0) {
      const char ok = setup() ? 'y' : 'n';
      (void)!write(sync[1], &ok, 1);
      for (;;) pause();
    }
    char got = 0;
    if (pid > 0) (void)!read(sync[0], &got, 1);
    ready = got == 'y';
    close(sync[0]);  // a child sharing the descriptor table wrote first
    close(sync[1]);
  }
  ~Forked() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  uint32_t UPid() const { return static_cast<uint32_t>(pid); }
};

// A one-byte message with room for one descriptor.
struct FdMessage {
  char byte = 'x';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  FdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

// A process reads a file through another's open file when it took that
// process's descriptor, was passed it, inherited it or shares its
// descriptor table; not when it opened the file itself, whatever else it
// shares with that process.
TEST(Descriptors, AnOpenFileTakenPassedOrSharedIsTold) {
  testutil::TempDir dir;
  testutil::WriteText(dir / "decoy", "secret\n");
  testutil::WriteText(dir / "other", "other\n");
  char real[PATH_MAX];
  ASSERT_TRUE(realpath((dir / "decoy").c_str(), real));
  const std::string path = real;
  // This process holds the decoy open, and another file its children share.
  const int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int other = open((dir / "other").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_GE(other, 0);
  const pid_t self = getpid();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // The decoy's descriptor, queued for the child that takes it from the socket.
  FdMessage sent;
  cmsghdr* carried = CMSG_FIRSTHDR(&sent.msg);
  carried->cmsg_level = SOL_SOCKET;
  carried->cmsg_type = SCM_RIGHTS;
  carried->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(carried), &held, sizeof(int));
  ASSERT_EQ(sendmsg(pair[0], &sent.msg, 0), 1);
  struct Case {
    const char* name;
    std::function<bool()> setup;  // in the child, which inherited this process's descriptors
    int flags;
    bool shared;
  };
  const Case cases[] = {
      {"took it with pidfd_getfd",
       [&] {
         const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, self, 0));
         const int got = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, held, 0));
         return close(held) == 0 && got >= 0;
       },
       0, true},
      {"passed it over a socket",
       [&] {
         FdMessage got;
         return close(held) == 0 && recvmsg(pair[1], &got.msg, 0) == 1 && CMSG_FIRSTHDR(&got.msg) != nullptr;
       },
       0, true},
      {"inherited it", [] { return true; }, 0, true},
      {"shares the descriptor table", [] { return true; }, CLONE_FILES, true},
      {"opened the file itself, sharing another", [&] { return close(held) == 0 && open(path.c_str(), O_RDONLY) >= 0; },
       0, false},
      {"has no descriptor of it", [&] { return close(held) == 0; }, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Forked child(c.setup, c.flags);
    ASSERT_TRUE(child.ready);
    const std::vector<uint32_t> holders{123456789, kSelf};  // the first no process
    EXPECT_EQ(SharedOpenFile(child.UPid(), path, holders), c.shared ? kSelf : 0u);
    EXPECT_EQ(SharedOpenFile(child.UPid(), path + "-not", holders), c.flags ? kSelf : 0u) << "another path";
  }
  close(held);
  close(other);
  close(pair[0]);
  close(pair[1]);
}

TEST(Memory, MapsParsingSkipsJunk) {
  auto r = ParseMaps(
      "7f00-7f80 rw-p 00000000 00:00 0 \n"
      "5000-6000 r-xp 00000000 08:01 12 /bin/x\n"
      "junk\n"
      "zz-10 rw-p 0 0 0\n"
      "9000-8000 rw-p 0 0 0\n"
      "a000-b000 rw-s 00000000 00:01 3 /dev/shm/x\n"
      "c000-d000 rw\n");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].start, 0x5000u);
  EXPECT_EQ(r[0].prot, 5);
  EXPECT_EQ(r[1].start, 0x7f00u);
  EXPECT_EQ(r[1].prot, 3);
  EXPECT_FALSE(r[1].shared);
  EXPECT_TRUE(r[2].shared);
}

TEST(Memory, TaskWalksRegionsAndReads) {
  static const char marker[] = "platform memory marker";
  MemTask* task = nullptr;
  ASSERT_EQ(TaskForPid(kSelf, &task), 0);
  uint64_t addr = reinterpret_cast<uint64_t>(marker) + 3, size = 0;
  int32_t prot = 0, shared = 0;
  ASSERT_EQ(TaskRegion(task, &addr, &size, &prot, &shared), 0);
  EXPECT_LE(addr, reinterpret_cast<uint64_t>(marker));
  EXPECT_GT(addr + size, reinterpret_cast<uint64_t>(marker));
  EXPECT_TRUE(prot & 1);
  char buf[sizeof marker] = {};
  uint64_t got = 0;
  ASSERT_EQ(TaskRead(task, reinterpret_cast<uint64_t>(marker), sizeof marker, buf, &got), 0);
  EXPECT_EQ(got, sizeof marker);
  EXPECT_STREQ(buf, marker);
  uint64_t end = ~uint64_t{0};
  EXPECT_EQ(TaskRegion(task, &end, &size, &prot, &shared), kNoRegion);
  TaskDone(task);

  Child c = Child::Spawn({"/bin/true"});
  const uint32_t gone = c.UPid();
  c.Reap();
  EXPECT_EQ(TaskForPid(gone, &task), ESRCH);
}

}  // namespace
}  // namespace qvl::platform
