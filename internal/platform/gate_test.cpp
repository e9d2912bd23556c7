#include "platform/gate.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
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
  const std::string decoy = g.Plant("key");
  ASSERT_EQ(g.gate->Sync({decoy}).marked, 1u);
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
  const std::string decoy = g.Plant("id_ecdsa");
  ASSERT_EQ(g.gate->Sync({decoy}).marked, 1u);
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
// let through, it reads the decoy; refused, it gets nothing; and a gate
// that closes lets the last one through.
TEST(Gate, AWaitingReadGetsItsAnswerWhenSettled) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  AskingGate g;
  ASSERT_TRUE(g.gate) << g.why;
  const std::string decoy = g.Plant("id_dsa");
  ASSERT_EQ(g.gate->Sync({decoy}).marked, 1u);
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
  Child last = reader();
  (void)waitingTicket(n + 1);
  g.gate->Close();
  EXPECT_EQ(last.ReadLine(), "secret");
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
