#include "platform/gate.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/freezer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testutil.h"
#include "platform/proc.h"
#include "platform/testchild.h"

namespace qvl::platform {
namespace {

using testutil::Child;

// A test group of its own, never a running service's.
struct TestGroup {
  std::function<std::string()> saved = FreezerGroupName;
  explicit TestGroup(std::string name) {
    FreezerGroupName = [name] { return name; };
  }
  ~TestGroup() {
    (void)RemoveFreezer();
    FreezerGroupName = saved;
  }
};

TEST(Gate, HoldAtTheOpenOutlastsSigcontAndShowsNoStop) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TestGroup group("qvl.test-gate-" + std::to_string(getpid()));
  auto g = OpenGate::Open();
  ASSERT_TRUE(g) << g.error().Text();
  testutil::TempDir dir;
  const std::string decoy = dir.Path() + "/id_ed25519", other = dir.Path() + "/known_hosts";
  ASSERT_TRUE(WriteFileAtomic(decoy, "secret"));
  ASSERT_TRUE(WriteFileAtomic(other, "public"));
  const OpenGate::Marks marks = (*g)->Sync({decoy, dir.Path() + "/missing", dir.Path()});
  EXPECT_EQ(marks.marked, 1u);
  ASSERT_EQ(marks.unmarked.size(), 2u);  // both named, with why
  EXPECT_EQ(marks.unmarked[1].second, "not a regular file");

  std::atomic<uint32_t> asked{0};
  std::atomic<bool> answeredFirst{false};
  std::string askedPath;
  std::atomic<int> ticks{0};
  std::stop_source stop;
  std::thread run([&] {
    (*g)->Run(
        stop.get_token(),
        [&](const OpenGate::Asked& a, const std::string& path) -> OpenGate::Answer {
          if (a.use != OpenGate::Use::Open) return {};
          askedPath = path;
          EXPECT_FALSE(a.kernelSide);
          EXPECT_TRUE(HoldInFreezer(a.pid, false));  // as the service holds a thief
          asked = a.pid;
          return {.after = [&] { answeredFirst = true; }};
        },
        [&] { ++ticks; }, std::chrono::milliseconds(10));
  });
  // Another file passes unasked; the decoy's opener is held before it gets
  // to print what it read, while a SIGCONT comes every moment from before
  // its open to after it.
  Child c = Child::Fork([&](int out) {
    char buf[16] = {};
    int fd = open(other.c_str(), O_RDONLY);
    if (fd >= 0) close(fd);
    (void)!write(out, "other\n", 6);
    usleep(20000);
    fd = open(decoy.c_str(), O_RDONLY);
    const ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : 0;
    (void)!write(out, buf, n > 0 ? static_cast<size_t>(n) : 0);
    (void)!write(out, "\n", 1);
  });
  std::atomic<bool> nagging{true};
  std::thread nag([&] {
    while (nagging) {
      kill(c.Pid(), SIGCONT);
      usleep(200);
    }
  });
  EXPECT_EQ(c.ReadLine(), "other");
  EXPECT_TRUE(testutil::WaitFor([&] { return asked.load() == c.UPid(); }));
  EXPECT_EQ(askedPath, decoy);
  EXPECT_TRUE(testutil::WaitFor([&] { return answeredFirst.load(); }));
  EXPECT_EQ(c.ReadLine(std::chrono::milliseconds(300)), "");
  EXPECT_NE(testutil::ProcState(c.Pid()), 'T');  // its shell sees no stopped job
  EXPECT_TRUE(InFreezer(c.UPid()));
  EXPECT_EQ(FreezerMembers(), std::vector<uint32_t>{c.UPid()});
  nagging = false;
  nag.join();
  ASSERT_TRUE(LetOutOfFreezer(c.UPid()));
  EXPECT_EQ(c.ReadLine(), "secret");  // the open was let through all along
  // This program's own opens are never asked about.
  asked = 0;
  { File f(open(decoy.c_str(), O_RDONLY | O_CLOEXEC), "decoy"); }
  EXPECT_EQ(asked.load(), 0u);
  // Closed, it asks no more.
  (*g)->Close();
  Child late = Child::Fork([&](int out) {
    const int fd = open(decoy.c_str(), O_RDONLY);
    if (fd >= 0) close(fd);
    (void)!write(out, "done\n", 5);
  });
  EXPECT_EQ(late.ReadLine(), "done");
  EXPECT_NE(asked.load(), late.UPid());
  EXPECT_TRUE(testutil::WaitFor([&] { return ticks.load() > 0; }));
  stop.request_stop();
  run.join();
}

// Re-syncs keep every decoy marked throughout: an opener looping over a
// decoy while the marks are synced again and again, each time with other
// files coming and going before it in the list, is asked about every open;
// a file dropped from the list is asked about no more, and a decoy renamed
// and synced under its new name is asked about under that name.
TEST(Gate, AReSyncNeverLetsAnOpenOfAMarkedDecoyByUnasked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto g = OpenGate::Open();
  ASSERT_TRUE(g) << g.error().Text();
  testutil::TempDir dir;
  const std::string decoy = dir.Path() + "/id_rsa", dropped = dir.Path() + "/old_key";
  ASSERT_TRUE(WriteFileAtomic(decoy, "secret"));
  ASSERT_TRUE(WriteFileAtomic(dropped, "old"));
  // Many files before the decoy: a re-sync that took every mark away first
  // would leave the decoy bare while it put these back.
  std::vector<std::string> many;
  for (int i = 0; i < 200; ++i) {
    many.push_back(dir.Path() + "/f" + std::to_string(i));
    ASSERT_TRUE(WriteFileAtomic(many.back(), "x"));
  }
  // Two lists that share the middle of `many`: each re-sync adds 50 files
  // and drops 50, with the decoy last in both.
  std::vector<std::string> front(many.begin(), many.begin() + 150), back(many.begin() + 50, many.end());
  front.push_back(decoy);
  back.push_back(decoy);
  ASSERT_EQ((*g)->Sync(front).marked, 151u);

  std::mutex mu;
  std::map<std::pair<uint32_t, std::string>, int> asked;
  std::stop_source stop;
  std::thread run([&] {
    (*g)->Run(
        stop.get_token(),
        [&](const OpenGate::Asked& a, const std::string& path) -> OpenGate::Answer {
          if (a.use != OpenGate::Use::Open) return {};
          std::lock_guard l(mu);
          ++asked[{a.pid, path}];
          return {};
        },
        nullptr, std::chrono::milliseconds(1000));
  });
  auto count = [&](const Child& c, const std::string& path) {
    std::lock_guard l(mu);
    auto it = asked.find({c.UPid(), path});
    return it == asked.end() ? 0 : it->second;
  };
  constexpr int kOpens = 3000;
  Child looper = Child::Fork([&](int out) {
    (void)!write(out, "go\n", 3);
    int opened = 0;
    for (int i = 0; i < kOpens; ++i) {
      const int fd = open(decoy.c_str(), O_RDONLY);
      if (fd >= 0) close(fd), ++opened;
    }
    const std::string line = std::to_string(opened) + "\n";
    (void)!write(out, line.data(), line.size());
  });
  ASSERT_EQ(looper.ReadLine(), "go");
  std::atomic<bool> finished{false};
  std::string said;
  std::thread reader([&] {
    said = looper.ReadLine(std::chrono::milliseconds(60000));
    finished = true;
  });
  int syncs = 0;
  while (!finished) {
    const OpenGate::Marks m = (*g)->Sync(syncs++ % 2 ? front : back);
    EXPECT_EQ(m.marked, 151u);
  }
  reader.join();
  EXPECT_EQ(said, std::to_string(kOpens));
  EXPECT_EQ(count(looper, decoy), kOpens) << "after " << syncs << " re-syncs";

  // Dropped from the list: its mark comes off. Renamed and synced under the
  // new name: still asked about, by that name.
  ASSERT_EQ((*g)->Sync({dropped, decoy}).marked, 2u);
  const std::string moved = dir.Path() + "/id_rsa.moved";
  ASSERT_EQ(rename(decoy.c_str(), moved.c_str()), 0);
  ASSERT_EQ((*g)->Sync({moved}).marked, 1u);
  Child opener = Child::Fork([&](int out) {
    for (const std::string& f : {dropped, moved}) {
      const int fd = open(f.c_str(), O_RDONLY);
      if (fd >= 0) close(fd);
    }
    (void)!write(out, "done\n", 5);
  });
  EXPECT_EQ(opener.ReadLine(), "done");
  EXPECT_EQ(count(opener, moved), 1);
  EXPECT_EQ(count(opener, dropped), 0);
  stop.request_stop();
  run.join();
}

// A gate answering opens on a thread of its own, counting what it is asked
// (how many opens each process made of each decoy path), and a folder for
// its decoys. `gate` is null (and `why` says why) when it could not be
// opened.
struct AskingGate {
  testutil::TempDir dir;
  std::unique_ptr<OpenGate> gate;
  std::string why;
  std::mutex mu;
  std::map<std::pair<uint32_t, std::string>, int> asked;
  std::stop_source stop;
  std::thread run;

  AskingGate() {
    auto g = OpenGate::Open();
    if (!g) {
      why = g.error().Text();
      return;
    }
    gate = std::move(*g);
    run = std::thread([this] {
      gate->Run(
          stop.get_token(),
          [this](const OpenGate::Asked& a, const std::string& path) -> OpenGate::Answer {
            if (a.use != OpenGate::Use::Open) return {};
            std::lock_guard l(mu);
            ++asked[{a.pid, path}];
            return {};
          },
          nullptr, std::chrono::milliseconds(1000));
    });
  }
  ~AskingGate() {
    stop.request_stop();
    if (run.joinable()) run.join();
  }
  // Answers with `h` from here on, instead of counting the opens.
  void AnswerWith(OpenGate::Handler h) {
    stop.request_stop();
    if (run.joinable()) run.join();
    stop = std::stop_source();
    run = std::thread(
        [this, h = std::move(h)] { gate->Run(stop.get_token(), h, nullptr, std::chrono::milliseconds(1000)); });
  }
  // Writes a decoy (and the folders it needs) in `dir`, a new file each time.
  std::string Plant(const std::string& name) {
    const std::string path = dir / name;
    testutil::WriteText(path, "secret");
    return path;
  }
  // Plants a decoy as Plant does and marks it alone.
  std::string PlantMarked(const std::string& name) {
    const std::string path = Plant(name);
    EXPECT_EQ(gate->Sync({path}).marked, 1u);
    return path;
  }
  // A new process opens each of `files` (missing ones pass by), and the
  // opens the gate was asked about come back, by path.
  std::map<std::string, int> OpensAsked(const std::vector<std::string>& files) {
    Child c = Child::Fork([&](int out) {
      for (const std::string& f : files) {
        const int fd = open(f.c_str(), O_RDONLY);
        if (fd >= 0) close(fd);
      }
      (void)!write(out, "done\n", 5);
    });
    EXPECT_EQ(c.ReadLine(), "done");
    std::map<std::string, int> out;
    std::lock_guard l(mu);
    for (const auto& [key, n] : asked)
      if (key.first == c.UPid()) out[key.second] += n;
    return out;
  }
};

// How many descriptors this process holds of files under `dir`: the gate
// keeps one of each file it marks.
int HeldUnder(const std::string& dir) {
  const std::string prefix = std::filesystem::canonical(dir).string() + "/";
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with(prefix)) ++n;
  }
  return n;
}

// A thief renames a decoy, or a folder above it, before it reads: the moved
// file stays the gate's and is asked about under the path it was marked by
// (as is a new file planted at that path), until the path is retired or the
// moved file deleted, when the gate lets go of it.
TEST(Gate, AMovedDecoyIsAskedAboutUnderItsPathUntilRetiredOrDeleted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  enum Move { kFolder, kFile };
  enum After { kNothing, kRetire, kDelete };
  struct Case {
    const char* name;
    Move move;
    bool replant;  // a new file is planted at the decoy's path
    After after;
    int asked;  // opens of the moved file and the decoy's path asked about
  };
  const Case cases[] = {
      {"folder renamed", kFolder, false, kNothing, 1},
      {"file renamed, planted again", kFile, true, kNothing, 2},
      {"folder renamed, planted again", kFolder, true, kNothing, 2},
      {"folder renamed, retired", kFolder, false, kRetire, 0},
      {"file renamed, planted again, retired", kFile, true, kRetire, 0},
      {"folder renamed, moved file deleted", kFolder, false, kDelete, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AskingGate g;
    ASSERT_TRUE(g.gate) << g.why;
    const testutil::TempDir& dir = g.dir;
    const std::string decoy = g.Plant(".aws/credentials");
    ASSERT_EQ(g.gate->Sync({decoy}).marked, 1u);
    std::string moved;
    if (c.move == kFolder) {
      ASSERT_EQ(rename((dir / ".aws").c_str(), (dir / ".aws.moved").c_str()), 0);
      moved = dir / ".aws.moved/credentials";
    } else {
      moved = decoy + ".moved";
      ASSERT_EQ(rename(decoy.c_str(), moved.c_str()), 0);
    }
    if (c.replant) g.Plant(".aws/credentials");
    const OpenGate::Marks m = g.gate->Sync({decoy});
    EXPECT_EQ(m.marked, c.replant ? 1u : 0u);
    EXPECT_EQ(m.unmarked.size(), c.replant ? 0u : 1u);  // the path, missing
    if (c.after == kDelete) {
      ASSERT_EQ(unlink(moved.c_str()), 0);
      (void)g.gate->Sync({decoy});
    }
    if (c.after == kRetire) (void)g.gate->Sync({});
    const std::map<std::string, int> want =
        c.asked ? std::map<std::string, int>{{decoy, c.asked}} : std::map<std::string, int>{};
    EXPECT_EQ(g.OpensAsked({moved, decoy}), want);
    // The gate holds a descriptor of each file it asks about (here one open
    // each) and none of a file it let go: a deleted file's space is freed.
    EXPECT_EQ(HeldUnder(dir.Path()), c.asked);
    g.gate->Close();
    EXPECT_EQ(HeldUnder(dir.Path()), 0);
  }
}

// A program moving decoy after decoy, each planted again, can't make the
// gate hold ever more: past kMaxMoved the oldest moved go, the newest stay.
TEST(Gate, MovedDecoysKeptAreBounded) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  AskingGate g;
  ASSERT_TRUE(g.gate) << g.why;
  const std::string decoy = g.PlantMarked("key");
  std::vector<std::string> moved;
  for (size_t i = 0; i < OpenGate::kMaxMoved + 2; ++i) {
    moved.push_back(g.dir / ("moved" + std::to_string(i)));
    ASSERT_EQ(rename(decoy.c_str(), moved.back().c_str()), 0);
    g.Plant("key");
    ASSERT_EQ(g.gate->Sync({decoy}).marked, 1u);
  }
  EXPECT_EQ(HeldUnder(g.dir.Path()), static_cast<int>(OpenGate::kMaxMoved) + 1);
  EXPECT_EQ(g.OpensAsked({moved[0], moved[1]}), (std::map<std::string, int>{}));
  EXPECT_EQ(g.OpensAsked({moved[2], moved.back(), decoy}), (std::map<std::string, int>{{decoy, 3}}));
}

// Every read of a marked file's content is asked about, whoever holds the
// descriptor and whichever way it reads; a refused read yields nothing of
// it, and the open before it still goes through. A second thread asks as
// its process; a child that inherited the descriptor asks as itself.
TEST(Gate, AReadOfADecoyIsAskedAboutByAnyRoadAndARefusalYieldsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  AskingGate g;
  ASSERT_TRUE(g.gate) << g.why;
  const std::string decoy = g.PlantMarked("id_ecdsa");
  std::mutex mu;
  std::map<uint32_t, int> reads;  // refused reads, by the process asked about
  g.AnswerWith([&](const OpenGate::Asked& a, const std::string&) -> OpenGate::Answer {
    if (a.use == OpenGate::Use::Open) return {.deny = true};  // never refused
    EXPECT_FALSE(a.kernelSide);
    std::lock_guard l(mu);
    ++reads[a.pid];
    return {.deny = true};
  });
  Child c = Child::Fork([&](int out) {
    auto say = [&](const std::string& what, bool leaked) {
      const std::string line = what + (leaked ? "=leaked\n" : "=refused\n");
      (void)!write(out, line.data(), line.size());
    };
    const int fd = open(decoy.c_str(), O_RDONLY);
    if (fd < 0) _exit(3);
    char buf[64] = {};
    say("read", read(fd, buf, sizeof buf) > 0);
    say("pread", pread(fd, buf, sizeof buf, 0) > 0);
    int p[2];
    if (pipe(p) != 0) _exit(3);
    off_t off = 0;
    say("sendfile", sendfile(p[1], fd, &off, 64) > 0);
    ssize_t n = 0;
    std::thread([&] { n = pread(fd, buf, sizeof buf, 0); }).join();
    say("thread", n > 0);
    const pid_t kid = fork();
    if (kid == 0) _exit(pread(fd, buf, sizeof buf, 0) > 0 ? 1 : 0);
    int status = 0;
    waitpid(kid, &status, 0);
    say("child", WEXITSTATUS(status) == 1);
    // A mapping: refused at the map or at its first page fault (which
    // ends the reader), where the filesystem asks about mappings at all.
    const pid_t mapper = fork();
    if (mapper == 0) {
      void* m = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
      _exit(m != MAP_FAILED && static_cast<const char*>(m)[0] == 's' ? 1 : 0);
    }
    waitpid(mapper, &status, 0);
    say("mmap", WIFEXITED(status) && WEXITSTATUS(status) == 1);
    const std::string line = std::to_string(kid) + "\n";
    (void)!write(out, line.data(), line.size());
  });
  for (const char* what : {"read", "pread", "sendfile", "thread", "child"})
    EXPECT_EQ(c.ReadLine(), std::string(what) + "=refused");
  struct statfs fs {};
  ASSERT_EQ(statfs(decoy.c_str(), &fs), 0);
  EXPECT_EQ(c.ReadLine(), fs.f_type == TMPFS_MAGIC ? "mmap=leaked" : "mmap=refused");
  const auto kid = static_cast<uint32_t>(std::stoul(c.ReadLine()));
  std::lock_guard l(mu);
  EXPECT_GE(reads[c.UPid()], 4);
  EXPECT_GE(reads[kid], 1);
  // The mapper too, where mappings are asked about.
  EXPECT_EQ(reads.size(), fs.f_type == TMPFS_MAGIC ? 2u : 3u) << "asked about other processes";
}

// A read kept waiting stays in the kernel until its ticket is answered:
// let through, it reads the decoy; refused, it gets nothing.
TEST(Gate, AWaitingReadGetsItsAnswerWhenSettled) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  AskingGate g;
  ASSERT_TRUE(g.gate) << g.why;
  const std::string decoy = g.PlantMarked("id_dsa");
  std::mutex mu;
  std::vector<uint64_t> tickets;
  g.AnswerWith([&](const OpenGate::Asked& a, const std::string&) -> OpenGate::Answer {
    if (a.use == OpenGate::Use::Open) return {};
    std::lock_guard l(mu);
    tickets.push_back(a.ticket);
    return {.wait = true};
  });
  auto reader = [&] {
    return Child::Fork([&](int out) {
      char buf[16] = {};
      const int fd = open(decoy.c_str(), O_RDONLY);
      const ssize_t n = fd >= 0 ? pread(fd, buf, sizeof buf - 1, 0) : -1;
      const std::string line = (n > 0 ? std::string(buf, static_cast<size_t>(n)) : "refused") + "\n";
      (void)!write(out, line.data(), line.size());
    });
  };
  auto waitingTicket = [&](size_t n) {
    uint64_t t = 0;
    EXPECT_TRUE(testutil::WaitFor([&] {
      std::lock_guard l(mu);
      if (tickets.size() < n) return false;
      t = tickets.back();
      return true;
    }));
    return t;
  };
  struct Case {
    bool allow;
    std::string read;
  };
  const Case cases[] = {{true, "secret"}, {false, "refused"}};
  size_t n = 0;
  for (const Case& c : cases) {
    Child r = reader();
    const uint64_t t = waitingTicket(n + 1);
    ASSERT_NE(t, 0u);
    EXPECT_EQ(r.ReadLine(std::chrono::milliseconds(200)), "") << "answered before it was settled";
    g.gate->Settle({t}, c.allow);
    g.gate->Settle({t}, !c.allow);  // answered once only
    // A read may ask twice (its pre-content and its access event): each is
    // answered the same way until it is done.
    std::string got;
    for (int i = 0; i < 50 && got.empty(); ++i) {
      got = r.ReadLine(std::chrono::milliseconds(100));
      std::lock_guard l(mu);
      g.gate->Settle(tickets, c.allow);
    }
    EXPECT_EQ(got, c.read);
    std::lock_guard l(mu);
    n = tickets.size();
  }
}

// Whether a thread of the process waits in the kernel in system call `nr`
// (an open or read the gate has not answered yet).
bool BlockedIn(pid_t pid, long nr) {
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    if (testutil::ReadText(t.path() / "syscall").starts_with(std::to_string(nr) + " ")) return true;
  return false;
}

// A stop lets no read through that a verdict might still refuse: a read
// kept waiting when the gate closes is refused, and so is a read asked
// after it (nothing judges it, and its reader may be a held program),
// while opens go on; what the kernel still has queued when the gate goes is
// answered the same way, not left to the kernel, which would let it all
// through.
TEST(Gate, AStopRefusesEveryWaitingAndQueuedReadAndLetsOpensBe) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  AskingGate g;
  ASSERT_TRUE(g.gate) << g.why;
  const std::string decoy = g.PlantMarked("id_ed25519");
  std::atomic<int> asked{0};
  g.AnswerWith([&](const OpenGate::Asked& a, const std::string&) -> OpenGate::Answer {
    ++asked;
    return {.wait = a.use == OpenGate::Use::Read};
  });
  // Opens the decoy (saying whether it could), then, once told to go on
  // through `go`, reads it (saying what it got).
  auto reader = [&](int go) {
    return Child::Fork([&decoy, go](int out) {
      const int fd = open(decoy.c_str(), O_RDONLY);
      (void)!write(out, fd >= 0 ? "opened\n" : "not opened\n", fd >= 0 ? 7 : 11);
      char buf[16] = {};
      if (go >= 0) (void)!read(go, buf, 1);
      const ssize_t n = fd >= 0 ? pread(fd, buf, sizeof buf - 1, 0) : -1;
      const std::string line = (n > 0 ? std::string(buf, static_cast<size_t>(n)) : "refused") + "\n";
      (void)!write(out, line.data(), line.size());
    });
  };
  Child waiting = reader(-1);
  EXPECT_EQ(waiting.ReadLine(), "opened");
  ASSERT_TRUE(testutil::WaitFor([&] { return asked.load() == 2; }));  // its open and its read
  EXPECT_EQ(waiting.ReadLine(std::chrono::milliseconds(200)), "") << "answered before the stop";
  g.gate->Close();
  EXPECT_EQ(waiting.ReadLine(), "refused");
  Child after = reader(-1);
  EXPECT_EQ(after.ReadLine(), "opened");
  EXPECT_EQ(after.ReadLine(), "refused");
  EXPECT_EQ(asked.load(), 2) << "asked the handler once closed";

  // Queued in the kernel, unread, as the gate goes: a read, and an open.
  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  Child queuedRead = reader(go[0]);
  EXPECT_EQ(queuedRead.ReadLine(), "opened");
  g.stop.request_stop();
  g.run.join();
  Child queuedOpen = reader(-1);
  ASSERT_EQ(write(go[1], "x", 1), 1);
  ASSERT_TRUE(testutil::WaitFor([&] { return BlockedIn(queuedRead.Pid(), SYS_pread64); }));
  ASSERT_TRUE(testutil::WaitFor([&] { return BlockedIn(queuedOpen.Pid(), SYS_openat); }));
  g.gate.reset();
  EXPECT_EQ(queuedRead.ReadLine(), "refused");
  EXPECT_EQ(queuedOpen.ReadLine(), "opened");
  close(go[0]);
  close(go[1]);
}

// A new process opens the decoy and reads it once; it prints "not opened",
// "read" or "refused".
Child OneRead(const std::string& decoy) {
  return Child::Fork([&](int out) {
    const int fd = open(decoy.c_str(), O_RDONLY);
    char buf[16] = {};
    const std::string line = fd < 0 ? "not opened\n" : pread(fd, buf, sizeof buf, 0) > 0 ? "read\n" : "refused\n";
    (void)!write(out, line.data(), line.size());
  });
}

// A handler that throws refuses the read it was asked about; an open goes
// through all the same.
TEST(Gate, AHandlerThatThrowsRefusesTheReadAndLetsTheOpenBe) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  AskingGate g;
  ASSERT_TRUE(g.gate) << g.why;
  const std::string decoy = g.PlantMarked("id_rsa");
  std::atomic<int> asked{0};
  g.AnswerWith([&](const OpenGate::Asked&, const std::string&) -> OpenGate::Answer {
    ++asked;
    throw std::runtime_error("broken");
  });
  EXPECT_EQ(OneRead(decoy).ReadLine(), "refused");
  EXPECT_GE(asked.load(), 2);
}

// A process of `threads` threads that each open the decoy `opens` times at
// once with the others, once told to go on through the pipe `go` (when
// given); it prints how many opens failed with EPERM, then how many failed
// otherwise.
Child ParallelOpener(const std::string& decoy, int threads, int opens, int go = -1) {
  return Child::Fork([=](int out) {
    char b;
    if (go >= 0 && read(go, &b, 1) != 1) _exit(3);
    std::atomic<int> refused{0}, failed{0};
    std::vector<std::thread> all;
    for (int t = 0; t < threads; ++t)
      all.emplace_back([&] {
        for (int i = 0; i < opens; ++i) {
          const int fd = open(decoy.c_str(), O_RDONLY);
          if (fd >= 0)
            close(fd);
          else
            ++(errno == EPERM ? refused : failed);
        }
      });
    for (auto& t : all) t.join();
    const std::string line = std::to_string(refused.load()) + "\n" + std::to_string(failed.load()) + "\n";
    (void)!write(out, line.data(), line.size());
  });
}

// The kernel makes a descriptor for each event as the gate reads it, and
// refuses the person's open where it can't: with only a few descriptors
// left to this process, many opens at once are each asked about all the
// same, and none is refused.
TEST(Gate, ALowLimitOfOpenFilesRefusesNoPersonsOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  AskingGate g;
  ASSERT_TRUE(g.gate) << g.why;
  const std::string decoy = g.PlantMarked("id_ecdsa");
  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  constexpr int kThreads = 32, kOpens = 100;
  Child c = ParallelOpener(decoy, kThreads, kOpens, go[0]);
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  // Room for three more: the limit just past the third number free.
  std::set<int> open;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    open.insert(std::stoi(e.path().filename().string()));
  int free = 0, past = 0;
  for (; free < 3; ++past)
    if (!open.contains(past)) ++free;
  rlimit low = was;
  low.rlim_cur = static_cast<rlim_t>(past);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const bool sent = write(go[1], "x", 1) == 1;
  const std::string refused = c.ReadLine(std::chrono::milliseconds(60000)), failed = c.ReadLine();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  close(go[0]);
  close(go[1]);
  ASSERT_TRUE(sent);
  EXPECT_EQ(refused, "0") << "opens refused for want of a descriptor";
  EXPECT_EQ(failed, "0");
  std::lock_guard l(g.mu);
  EXPECT_EQ((g.asked[{c.UPid(), decoy}]), kThreads * kOpens) << "opens let through unasked";
}

// Sets the kernel's limit of queued events for the groups made while it
// lives (each keeps the limit it was made with).
struct QueueLimit {
  static constexpr const char* kPath = "/proc/sys/fs/fanotify/max_queued_events";
  std::string was = testutil::ReadText(kPath);
  explicit QueueLimit(int n) { testutil::WriteText(kPath, std::to_string(n)); }
  ~QueueLimit() { testutil::WriteText(kPath, was); }
};

// Past its limit of queued events a group's kernel queue lets permission
// events through unasked: the gate's has none. Many opens wait queued at once
// while the gate reads nothing, each is asked about once it reads again, and
// no overflow comes.
TEST(Gate, OpensPastTheKernelsQueueLimitAreEachAsked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::unique_ptr<OpenGate> gate;
  {
    QueueLimit small(8);
    auto g = OpenGate::Open();
    ASSERT_TRUE(g) << g.error().Text();
    gate = std::move(*g);
  }
  testutil::TempDir dir;
  const std::string decoy = dir.Path() + "/id_rsa";
  testutil::WriteText(decoy, "secret");
  ASSERT_EQ(gate->Sync({decoy}).marked, 1u);
  constexpr int kThreads = 48;
  Child c = ParallelOpener(decoy, kThreads, 1);
  // Every opening thread waits in its open, or is done with it, before the
  // gate reads anything.
  const std::string tasks = "/proc/" + std::to_string(c.Pid()) + "/task";
  ASSERT_TRUE(testutil::WaitFor([&] {
    int waiting = 0, others = 0;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec))
      ++(testutil::ReadText(t.path() / "syscall").starts_with(std::to_string(SYS_openat) + " ") ? waiting : others);
    return waiting > 0 && others == 1;  // the main thread, joining them
  }));
  std::mutex mu;
  int asked = 0;
  std::vector<std::string> said;
  std::stop_source stop;
  std::thread run([&] {
    gate->Run(
        stop.get_token(),
        [&](const OpenGate::Asked& a, const std::string&) -> OpenGate::Answer {
          std::lock_guard l(mu);
          if (a.pid == c.UPid() && a.use == OpenGate::Use::Open) ++asked;
          return {};
        },
        nullptr, std::chrono::milliseconds(1000),
        [&](const std::string& what) {
          std::lock_guard l(mu);
          said.push_back(what);
        });
  });
  EXPECT_EQ(c.ReadLine(), "0");
  EXPECT_EQ(c.ReadLine(), "0");
  stop.request_stop();
  run.join();
  std::lock_guard l(mu);
  EXPECT_EQ(asked, kThreads) << "opens let through unasked";
  EXPECT_THAT(said, ::testing::IsEmpty());
}

// A reader whose process the gate can't tell is never handed on as one: not
// the thread's own number, nor 0. Its read is refused, its open goes on.
// Here the gate runs in a child that can't tell: its /proc hides every other
// process, or the reader is outside its pid namespace.
TEST(Gate, AReaderWhoseProcessCantBeToldIsRefusedAndNeverHandedOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* name;
    int unshared;
  };
  for (const Case& k :
       {Case{"/proc shows no other process", CLONE_NEWNS}, Case{"outside the gate's pid namespace", CLONE_NEWPID}}) {
    SCOPED_TRACE(k.name);
    testutil::TempDir dir;
    const std::string decoy = dir.Path() + "/id_ed25519";
    testutil::WriteText(decoy, "secret");
    int done[2];
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    Child gate = Child::Fork([&](int out) {
      auto say = [&](const std::string& line) { (void)!write(out, (line + "\n").data(), line.size() + 1); };
      if (unshare(k.unshared) != 0) return say("unshare failed");
      if (k.unshared == CLONE_NEWPID) {  // the namespace is its children's
        const pid_t kid = fork();
        if (kid != 0) {
          waitpid(kid, nullptr, 0);
          return;
        }
      }
      auto g = OpenGate::Open();
      if (!g || (*g)->Sync({decoy}).marked != 1) return say("no gate");
      if (k.unshared == CLONE_NEWNS && (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                                        mount("none", "/proc", "tmpfs", 0, nullptr) != 0))
        return say("no mount");
      std::atomic<int> asked{0};
      std::stop_source stop;
      std::thread run([&] {
        (*g)->Run(
            stop.get_token(),
            [&](const OpenGate::Asked&, const std::string&) -> OpenGate::Answer {
              ++asked;
              return {};
            },
            nullptr, std::chrono::milliseconds(1000));
      });
      say("ready");
      char b;
      (void)!read(done[0], &b, 1);
      stop.request_stop();
      run.join();
      say(std::to_string(asked.load()));
      _exit(0);
    });
    ASSERT_EQ(gate.ReadLine(), "ready");
    EXPECT_EQ(OneRead(decoy).ReadLine(), "refused");
    ASSERT_EQ(write(done[1], "x", 1), 1);
    EXPECT_EQ(gate.ReadLine(), "0") << "handed on";
    close(done[0]);
    close(done[1]);
  }
}

TEST(Freezer, RemoveLetsEveryMemberOutAndContinuesTheStopped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TestGroup group("qvl.test-remove-" + std::to_string(getpid()));
  auto ticking = [](int out) {
    for (;;) {
      (void)!write(out, "x\n", 2);
      usleep(10000);
    }
  };
  Child quiet = Child::Fork(ticking), pending = Child::Fork(ticking);
  Child stopped = Child::Fork([](int) { pause(); });
  ASSERT_TRUE(HoldInFreezer(quiet.UPid()));
  kill(stopped.Pid(), SIGSTOP);
  ASSERT_TRUE(testutil::WaitFor([&] { return testutil::ProcState(stopped.Pid()) == 'T'; }));
  ASSERT_TRUE(HoldInFreezer(stopped.UPid()));
  // As a verdict freezes a held process: its stop waits while the group
  // holds it, and lands only once it is out.
  ASSERT_TRUE(HoldInFreezer(pending.UPid()));
  kill(pending.Pid(), SIGSTOP);
  ASSERT_TRUE(StopPending(pending.UPid()));
  EXPECT_NE(testutil::ProcState(pending.Pid()), 'T');
  EXPECT_FALSE(StopPending(quiet.UPid()));
  auto out = RemoveFreezer();
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_THAT(out->resumed, ::testing::UnorderedElementsAre(quiet.UPid(), pending.UPid(), stopped.UPid()));
  EXPECT_TRUE(out->stopped.empty());
  EXPECT_FALSE(InFreezer(quiet.UPid()));
  EXPECT_NE(testutil::ProcState(stopped.Pid()), 'T');
  EXPECT_TRUE(FreezerMembers().empty());
  // The one whose stop was pending keeps running: it prints throughout.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until)
    ASSERT_FALSE(pending.ReadLine(std::chrono::seconds(1)).empty()) << "stopped after its let-go";
  EXPECT_NE(testutil::ProcState(pending.Pid()), 'T');
}

}  // namespace
}  // namespace qvl::platform
