// Drives the built eslogger stand-in as a program, the way the file-event
// watch runs it: real file operations and program starts in a temporary
// folder, and the JSON lines that come out, parsed and checked for the keys
// the watch reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testutil.h"
#include "base/text.h"
#include "base/timeval.h"
#include "fswatch.h"
#include "lines.h"
#include "links.h"
#include "outbox.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "platform/proc.h"
#include "procs.h"

namespace qvl::eslogger {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A program run with its standard output and error on pipes; killed and
// reaped when the test ends.
class Proc {
 public:
  // `uid` other than 0 runs it as that user (and group).
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, uid_t uid = 0) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
    std::vector<std::string> envs(env);
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
        _exit(126);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    return pid_ > 0;
  }
  ~Proc() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      Wait(5s);
    }
    CloseOutput();
    if (err_ >= 0) close(err_);
  }

  pid_t Pid() const { return pid_; }
  void CloseOutput() {
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  // Lines that contain one of these are parsed and kept; others are
  // dropped (the machine's other activity is reported too).
  std::vector<std::string> needles;
  std::vector<json> kept;
  int own_lines = 0;  // lines naming the logger's own process

  // The first kept line (from the start) for which `match` holds, reading
  // more output while there is none.
  std::optional<json> WaitLine(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (size_t i = 0;; ) {
      for (; i < kept.size(); ++i)
        if (match(kept[i])) return kept[i];
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(left)) return std::nullopt;
    }
  }

  // Reads the output (so that the logger is never held up writing it) until
  // `done` holds, looked at every 10 ms at least; false when `limit` passes
  // first.
  bool DrainUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      (void)ReadSome(10ms);
    }
    return true;
  }

  // Reads the output until it ends or `limit` passes.
  void Drain(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(left)) return;
    }
  }

  // The exit status once it has ended within `limit`; -1 otherwise.
  int Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (r < 0 || std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(5ms);
    }
  }

  // What the logger wrote to its error output so far; never waits, since the
  // logger may itself be waiting for its output to be read.
  std::string Stderr() {
    std::string s;
    char buf[4096];
    ssize_t n;
    fcntl(err_, F_SETFL, fcntl(err_, F_GETFL) | O_NONBLOCK);
    while ((n = read(err_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  std::string StdoutText() {
    std::string s;
    char buf[4096];
    ssize_t n;
    while (out_ >= 0 && (n = read(out_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }

 private:
  bool ReadSome(std::chrono::milliseconds limit) {
    pollfd p{out_, POLLIN, 0};
    if (out_ < 0 || poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[1 << 16];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    partial_.append(buf, static_cast<size_t>(n));
    const std::string own = "\"pid\":" + std::to_string(pid_) + ",";
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string_view line(partial_.data() + start, nl - start);
      bool keep = line.find(own) != std::string_view::npos;
      if (keep) ++own_lines;
      for (const auto& n : needles) keep = keep || line.find(n) != std::string_view::npos;
      if (keep) kept.push_back(json::parse(line, nullptr, false));
    }
    partial_.erase(0, start);
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string partial_;
};

// The keys the file-event watch reads from every line, with their types.
void CheckKeys(const json& l) {
  SCOPED_TRACE(l.dump());
  ASSERT_TRUE(l.is_object());
  ASSERT_TRUE(l["time"].is_string());
  auto t = Time::ParseRFC3339(l["time"].get<std::string>());
  ASSERT_TRUE(t.has_value());
  EXPECT_LT(std::abs(t->UnixSec() - time(nullptr)), 60);
  const json& p = l["process"];
  EXPECT_TRUE(p["audit_token"]["pid"].is_number_unsigned());
  EXPECT_TRUE(p["audit_token"]["euid"].is_number_unsigned());
  EXPECT_TRUE(p["ppid"].is_number_unsigned());
  EXPECT_TRUE(p["executable"]["path"].is_string());
  // Signing facts not known in time are left out, all four together.
  if (p.contains("signing_id")) {
    EXPECT_TRUE(p["signing_id"].is_string());
    EXPECT_TRUE(p["team_id"].is_null() || p["team_id"].is_string());
    EXPECT_TRUE(p["codesigning_flags"].is_number_unsigned());
    EXPECT_TRUE(p["is_platform_binary"].is_boolean());
  } else {
    EXPECT_FALSE(p.contains("codesigning_flags") || p.contains("is_platform_binary") || p.contains("team_id"));
  }
  // A start time is real or absent, never the first second of 1970.
  if (p.contains("start_time")) {
    auto started = Time::ParseRFC3339(p["start_time"].get<std::string>());
    ASSERT_TRUE(started.has_value());
    EXPECT_GT(started->UnixSec(), 86400);
  }
  EXPECT_TRUE(p["tty"].is_null() || p["tty"]["path"].is_string());
  ASSERT_TRUE(l["event"].is_object());
  EXPECT_EQ(l["event"].size(), 1u);
}

std::string Kind(const json& l) { return l.is_object() && l["event"].is_object() ? l["event"].begin().key() : ""; }

const json& Body(const json& l) { return l["event"].begin().value(); }

uint32_t Pid(const json& l) { return l["process"]["audit_token"]["pid"].get<uint32_t>(); }

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? buf : p;
}

void WriteFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

// Runs a program in `dir` with standard input and output on /dev/null and
// waits for it.
pid_t RunIn(const std::string& dir, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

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

// Whether the user may run the program.
bool CanRunAs(uid_t uid, const std::string& program) {
  const pid_t pid = fork();
  if (pid == 0) {
    const bool ok =
        setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0 && access(program.c_str(), X_OK) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The command line the file-event watch runs.
const std::vector<std::string> kAllEvents = {"open",   "clone",  "copyfile",     "rename",
                                             "link",   "unlink", "exchangedata", "exec"};

// A program start whose program file is not known yet waits for it, but
// holds back only its own process: another program's open is printed while it
// waits, and the start itself comes once its wait is over.
TEST(EsloggerOutbox, AWaitingLineHoldsBackOnlyItsOwnProcess) {
  Lines lines;
  Signer signer;
  Processes procs(static_cast<uint32_t>(getpid()));
  Outbox box(lines, signer, procs);
  ExecNote gone;
  gone.target.pid = gone.caller.pid = 0x7ffffff0;  // no such process: its file never becomes known
  gone.args = {"/tmp/x"};
  box.AddExec(gone);
  ProcFacts other;
  other.pid = 0x7ffffff1;
  const timespec when{1714557600, 0};
  box.Add(EventType::Open, "open", other, {{"fflag", 1}, {"file", FileObject("/tmp/other-file")}}, when, 1);
  box.Add(EventType::Open, "open", gone.target, {{"fflag", 1}, {"file", FileObject("/tmp/its-own-file")}}, when, 2);

  std::string out;
  for (int i = 0; i < 100 && out.find("other-file") == std::string::npos; ++i) {
    (void)box.Flush(out, MonoNow());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(out.find("other-file"), std::string::npos);
  EXPECT_EQ(out.find("its-own-file"), std::string::npos) << "printed before its own program start";
  EXPECT_GT(box.Flush(out, MonoNow()), 0) << "the start still waits";
  EXPECT_EQ(box.Size(), 2u);
  // Past the wait the start is dropped (nothing true to say) and its open follows.
  for (int i = 0; i < 100 && box.Size() > 0; ++i) {
    (void)box.Flush(out, MonoNow());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(out.find("its-own-file"), std::string::npos);
}

TEST(EsloggerHelpers, MountsFlagsAndTerminals) {
  const auto m = ParseMountinfo(
      "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "30 22 0:26 /sub /mnt/my\\040disk rw master:2 shared:3 - tmpfs tmpfs rw\n"
      "31 22 0:5 / /proc rw - proc proc rw\n"
      "32 22 0:40 /.snaps/1 /data/undo-mount/1 ro,relatime - btrfs /dev/loop0 ro\n"
      "garbage\n");
  ASSERT_EQ(m.size(), 4u);
  // A read-only mount of part of a filesystem is left alone; a whole one,
  // or a writable part, is watched.
  EXPECT_TRUE(LeftUnwatched(m[3]));
  EXPECT_FALSE(LeftUnwatched(m[1]));
  EXPECT_FALSE(LeftUnwatched({.root = "/", .point = "/ro", .fstype = "ext4", .read_only = true}));
  EXPECT_EQ(m[0].point, "/");
  EXPECT_EQ(m[0].major, 254u);
  EXPECT_EQ(m[1].point, "/mnt/my disk");
  EXPECT_EQ(m[1].root, "/sub");
  EXPECT_EQ(m[1].fstype, "tmpfs");
  EXPECT_EQ(m[1].minor, 26u);
  EXPECT_TRUE(WatchableFS("ext4"));
  EXPECT_FALSE(WatchableFS("proc"));

  EXPECT_EQ(FFlag(O_RDONLY), 1u);
  EXPECT_EQ(FFlag(O_WRONLY | O_APPEND), 2u | 8u);
  EXPECT_EQ(FFlag(O_RDWR | O_NONBLOCK), 3u | 4u);

  EXPECT_EQ(TerminalPath(-1), "");
  EXPECT_EQ(TerminalPath(static_cast<int64_t>(makedev(136, 3))), "/dev/pts/3");
  EXPECT_EQ(TerminalPath(static_cast<int64_t>(makedev(137, 1))), "/dev/pts/257");

  EXPECT_EQ(StampMicros(1700000000123456), "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(StampNanos({1700000000, 5}), "2023-11-14T22:13:20.000000005Z");
}

// Refusals and bad command lines: what the watch sees on standard error.
TEST(EsloggerCommandLine, RefusesAndRejects) {
  testutil::TempDir dir;
  const std::string granted = dir / "granted", denied = dir / "denied";
  ASSERT_EQ(mkdir(granted.c_str(), 0755), 0);
  WriteFile(granted + "/full-disk-access", "");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string state;
    uid_t uid;
    int exit;
    std::string err, out;
  };
  const std::vector<Case> cases = {
      {"no access flag", kAllEvents, denied, 0, 1, "Operation not permitted", ""},
      {"not root", kAllEvents, granted, 65534, 1, "Operation not permitted", ""},
      {"unknown event", {"open", "bogus"}, granted, 0, 64, "unknown event type: bogus", ""},
      {"no event", {}, granted, 0, 64, "no events given", ""},
      {"other format", {"--format", "plist", "open"}, granted, 0, 64, "unsupported format", ""},
      {"event list", {"--list-events"}, denied, 0, 0, "", "exchangedata\nexec\n"},
  };
  // Another user runs a copy of the tool that it can reach.
  testutil::ProgramCopy copy(QVL_ESLOGGER_TOOL);
  ASSERT_FALSE(copy.Path().empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As another user only where this test may switch.
    if (c.uid != 0 && geteuid() != 0) continue;
    std::vector<std::string> argv{c.uid != 0 ? copy.Path() : QVL_ESLOGGER_TOOL};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Proc p;
    ASSERT_TRUE(p.Start(argv, {"QVL_ESLOGGER_DIR=" + c.state}, c.uid));
    EXPECT_EQ(p.Wait(5s), c.exit);
    const std::string err = p.Stderr(), out = p.StdoutText();
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    if (c.out.empty()) EXPECT_EQ(out, "");
    else EXPECT_NE(out.find(c.out), std::string::npos) << out;
  }
}

// The hint file: only a root-only regular file that is whole is read; a
// refused one leaves the index as it was.
TEST(EsloggerHint, RefusesWhatCouldBeForgedAndKeepsTheIndex) {
  testutil::TempDir dir;
  const std::string hint = dir / "watched-paths", a = dir / "a", b = dir / "b\nwith a line feed";
  WriteFile(a, "1");
  WriteFile(b, "2");
  ASSERT_TRUE(WriteFileAtomic(hint, platform::MakeWatchHint({a, b})));
  auto read = ReadHint(hint);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(*read, (std::vector<std::string>{a, b}));

  WatchedIndex index(hint);
  index.Poll(1);
  ASSERT_EQ(index.Size(), 2u);
  struct stat st{};
  ASSERT_EQ(stat(b.c_str(), &st), 0);
  EXPECT_EQ(index.NameOf(st.st_dev, st.st_ino, "/elsewhere"), b);
  EXPECT_EQ(index.NameOf(st.st_dev, st.st_ino, b), "");

  const std::string whole = platform::MakeWatchHint({a});
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Case> bad = {
      {"cut short", [&] { ASSERT_TRUE(WriteFileAtomic(hint, whole.substr(0, whole.size() - 1))); }},
      {"no header", [&] { ASSERT_TRUE(WriteFileAtomic(hint, a + std::string(1, '\0'))); }},
      {"open to others",
       [&] {
         ASSERT_TRUE(WriteFileAtomic(hint, whole));
         ASSERT_EQ(chmod(hint.c_str(), 0644), 0);
       }},
      {"a link",
       [&] {
         ASSERT_TRUE(WriteFileAtomic(dir / "real", whole));
         ASSERT_EQ(unlink(hint.c_str()), 0);
         ASSERT_EQ(symlink((dir / "real").c_str(), hint.c_str()), 0);
       }},
      {"missing", [&] { ASSERT_EQ(unlink(hint.c_str()), 0); }},
  };
  uint64_t now = 1;
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    unlink(hint.c_str());
    ASSERT_TRUE(WriteFileAtomic(hint, platform::MakeWatchHint({a, b})));
    c.make();
    EXPECT_FALSE(ReadHint(hint).has_value());
    now += 2'000'000'000;
    index.Poll(now);
    EXPECT_EQ(index.Size(), 2u);
    EXPECT_EQ(index.NameOf(st.st_dev, st.st_ino, "/elsewhere"), b);
  }
}

// Runs `body` in a child process (as `uid` when not 0) and waits for it to
// end; its process ID.
pid_t InChild(const std::function<void()>& body, uid_t uid = 0) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
      _exit(126);
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

class EsloggerLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
    tmp_ = RealPath(dir_.Path());
    ASSERT_EQ(mkdir((tmp_ + "/state").c_str(), 0755), 0);
    WriteFile(tmp_ + "/state/full-disk-access", "");
    ASSERT_EQ(mkdir((tmp_ + "/w").c_str(), 0755), 0);
    tmp_ += "/w";
  }

  // Starts the logger and waits until its marks are in place: a probe file
  // is opened until the logger reports it.
  void StartLogger(Proc& log) {
    std::vector<std::string> argv{QVL_ESLOGGER_TOOL};
    argv.insert(argv.end(), kAllEvents.begin(), kAllEvents.end());
    ASSERT_TRUE(log.Start(argv, {"QVL_ESLOGGER_DIR=" + dir_.Path() + "/state"}));
    log.needles = {tmp_};
    const std::string probe = tmp_ + "/probe";
    for (int i = 0; i < 50; ++i) {
      WriteFile(probe, "x");
      if (log.WaitLine([&](const json& l) { return Kind(l) == "open" && Body(l)["file"]["path"] == probe; }, 100ms))
        return;
    }
    FAIL() << "the logger never reported the probe; stderr: " << log.Stderr();
  }

  // The first line of that kind whose path at `pointer` (into the event's
  // member) is `path` and for which `also` holds.
  json Expect(const std::string& kind, const std::string& pointer, const std::string& path,
              const std::function<bool(const json&)>& also = {}) {
    auto l = log_.WaitLine([&](const json& l) {
      return Kind(l) == kind && Body(l).value(json::json_pointer(pointer), std::string()) == path && (!also || also(l));
    });
    if (!l) {
      std::string seen;
      for (const json& k : log_.kept)
        if (Kind(k) == kind && Body(k).value(json::json_pointer(pointer), std::string()) == path)
          seen += "\n  " + std::to_string(Pid(k)) + " " + k["process"]["executable"]["path"].get<std::string>() + " " +
                  Body(k).dump();
      ADD_FAILURE() << "no such " << kind << " of " << path << "; seen:" << seen;
      return json::object();
    }
    CheckKeys(*l);
    return *l;
  }

  // A round trip through the logger: a watched file opened by a process of
  // its own, and its line awaited. What the logger read before, mount
  // changes among it, has been handled by then.
  void RoundTrip(const std::string& watched) {
    const pid_t t = InChild([&] { close(open(watched.c_str(), O_RDONLY | O_CLOEXEC)); });
    ASSERT_TRUE(log_.WaitLine([&](const json& l) { return Kind(l) == "open" && Pid(l) == static_cast<uint32_t>(t); }));
  }

  testutil::TempDir dir_;
  std::string tmp_;
  Proc log_;
};

TEST_F(EsloggerLive, ReportsFileEventsAndProgramStarts) {
  StartLogger(log_);
  const auto self = static_cast<uint32_t>(getpid());
  auto mine = [&](const json& l) { return Pid(l) == self; };
  auto mode = [](int m) { return [m](const json& l) { return (Body(l)["fflag"].get<int>() & 3) == m; }; };
  const std::string a = tmp_ + "/a", b = tmp_ + "/b", sub = tmp_ + "/sub";

  // Opens: written, read, and both while the file stays open.
  WriteFile(a, "secret");
  json l = Expect("open", "/file/path", a, [&](const json& l) { return mine(l) && (Body(l)["fflag"].get<int>() & 2); });
  // Facts of this very process, as every part of the system reckons them.
  const json& p = l["process"];
  EXPECT_EQ(p["ppid"], static_cast<uint32_t>(getppid()));
  EXPECT_EQ(p["audit_token"]["euid"], 0u);
  EXPECT_EQ(p["executable"]["path"], RealPath("/proc/self/exe"));
  auto rec = platform::ProcessRecord(self, platform::BootTime(paths::DataDir() + "/.boot-time"));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(p["start_time"], StampMicros(rec->create_time));
  {
    const int fd = open(a.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[16];
    EXPECT_GT(read(fd, buf, sizeof buf), 0);
    close(fd);
    Expect("open", "/file/path", a, [&](const json& l) { return mine(l) && mode(1)(l); });
    const int rw = open(a.c_str(), O_RDWR | O_CLOEXEC);
    Expect("open", "/file/path", a, [&](const json& l) { return mine(l) && mode(3)(l); });
    close(rw);
  }

  // A program that is gone before its event is read is still named right.
  const pid_t cat = RunIn(tmp_, {"/bin/cat", a});
  l = Expect("open", "/file/path", a, [&](const json& l) { return Pid(l) == static_cast<uint32_t>(cat); });
  EXPECT_EQ(l["process"]["executable"]["path"], RealPath("/bin/cat"));
  EXPECT_EQ(l["process"]["ppid"], self);
  EXPECT_TRUE(mode(1)(l));

  // A program start, with the code-signing facts of a system program. It
  // runs until its start has been seen, so that its arguments can be read.
  const std::string marker = "qvl-marker-" + std::to_string(self);
  log_.needles.push_back(marker);
  // The first sights of a program may come before its signing facts are
  // worked out (slowly on a loaded machine); once one has them, the next has.
  // Each runs until it is seen: a start whose process is gone before the
  // logger looks at it may be missed on a loaded machine.
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 50) << "the signing facts of /bin/sh never came";
    Proc warm;
    ASSERT_TRUE(warm.Start({"/bin/sh", "-c", "sleep 5", marker + "-warm"}, {}));
    auto seen = log_.WaitLine([&](const json& l) {
      return Kind(l) == "exec" && Body(l)["target"]["audit_token"]["pid"] == static_cast<uint32_t>(warm.Pid());
    });
    ASSERT_TRUE(seen.has_value());
    if (Body(*seen)["target"].value("is_platform_binary", false)) break;
    std::this_thread::sleep_for(100ms);
  }
  Proc sh;
  ASSERT_TRUE(sh.Start({"/bin/sh", "-c", "sleep 5", marker}, {}));
  auto exec = log_.WaitLine([&](const json& l) {
    return Kind(l) == "exec" && Body(l)["target"]["audit_token"]["pid"] == static_cast<uint32_t>(sh.Pid());
  });
  ASSERT_TRUE(exec.has_value());
  CheckKeys(*exec);
  const json& x = Body(*exec);
  CheckKeys({{"time", (*exec)["time"]}, {"process", x["target"]}, {"event", {{"exec", 1}}}});
  EXPECT_EQ(x["args"], json({"/bin/sh", "-c", "sleep 5", marker}));
  char cwd[PATH_MAX];
  EXPECT_EQ(x["cwd"]["path"], getcwd(cwd, sizeof cwd) ? cwd : "");
  EXPECT_EQ(x["target"]["executable"]["path"], RealPath("/bin/sh"));
  EXPECT_EQ(x["target"]["ppid"], self);
  EXPECT_EQ(x["target"]["is_platform_binary"], true);
  EXPECT_EQ(x["target"]["codesigning_flags"].get<uint32_t>() & kCSValid, kCSValid);
  // Standard input is a file (/dev/null), output a pipe.
  EXPECT_NE(x["fds"].dump().find(R"({"fd":0,"fdtype":1},{"fd":1,"fdtype":6})"), std::string::npos) << x["fds"].dump();
  // The watch spots program starts in the raw line.
  EXPECT_NE(exec->dump().find("\"event_type\":9,"), std::string::npos);

  // Renames, a hard link from another folder, deletions.
  ASSERT_EQ(rename(a.c_str(), b.c_str()), 0);
  l = Expect("rename", "/source/path", a, mine);
  EXPECT_EQ(Body(l)["destination"]["new_path"]["dir"]["path"], tmp_);
  EXPECT_EQ(Body(l)["destination"]["new_path"]["filename"], "b");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(link(b.c_str(), (sub + "/c").c_str()), 0);
  l = Expect("link", "/source/path", b, mine);
  EXPECT_EQ(Body(l)["target_dir"]["path"], sub);
  EXPECT_EQ(Body(l)["target_filename"], "c");
  ASSERT_EQ(unlink((sub + "/c").c_str()), 0);
  Expect("unlink", "/target/path", sub + "/c", mine);
  // A folder removed with its file before the events are read.
  ASSERT_EQ(mkdir((sub + "/d").c_str(), 0755), 0);
  WriteFile(sub + "/d/f", "x");
  ASSERT_EQ(unlink((sub + "/d/f").c_str()), 0);
  ASSERT_EQ(rmdir((sub + "/d").c_str()), 0);
  Expect("unlink", "/target/path", sub + "/d/f", mine);
  Expect("unlink", "/target/path", sub + "/d", mine);

  // Two names swapped in one step.
  const std::string s1 = tmp_ + "/s1", s2 = tmp_ + "/s2";
  WriteFile(s1, "1");
  WriteFile(s2, "2");
  ASSERT_EQ(renameat2(AT_FDCWD, s1.c_str(), AT_FDCWD, s2.c_str(), RENAME_EXCHANGE), 0);
  l = Expect("exchangedata", "/file1/path", s1, mine);
  EXPECT_EQ(Body(l)["file2"]["path"], s2);
  EXPECT_FALSE(
      log_.WaitLine([&](const json& l) { return Kind(l) == "rename" && Body(l)["source"]["path"] == s1; }, 0ms));

  // Nothing of its own: the logger read files (signatures, package sums)
  // and folders while it ran, and none of that shows.
  log_.Drain(300ms);
  EXPECT_EQ(log_.own_lines, 0);
}

TEST_F(EsloggerLive, StopsOnTermAndWhenItsOutputCloses) {
  Proc termed, orphaned;
  StartLogger(termed);
  // More lines than the pipe holds, unread: the logger waits in a write.
  for (int i = 0; i < 300; ++i) WriteFile(tmp_ + "/fill", "x");
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(kill(termed.Pid(), SIGTERM), 0);
  EXPECT_EQ(termed.Wait(3s), 0);

  StartLogger(orphaned);
  orphaned.CloseOutput();
  WriteFile(tmp_ + "/after", "x");  // something to report, though nobody reads
  EXPECT_EQ(orphaned.Wait(3s), 0) << orphaned.Stderr();
}

int FFlagOf(const json& l) { return Body(l)["fflag"].get<int>() & 3; }

// Writes are told by the modification itself; an open keeps the mode it had.
TEST_F(EsloggerLive, TellsWritesFromReads) {
  std::vector<std::string> files;
  for (int i = 0; i < 50; ++i) {
    files.push_back(tmp_ + "/decoy-" + std::to_string(i));
    WriteFile(files.back(), "secret " + std::to_string(i));
  }
  StartLogger(log_);
  // A program that reads each file and then writes it over.
  const pid_t rewriter = InChild([&] {
    for (const std::string& f : files) {
      char buf[64];
      int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || read(fd, buf, sizeof buf) < 0) _exit(1);
      close(fd);
      fd = open(f.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0 || write(fd, "gone", 4) != 4) _exit(1);
      close(fd);
    }
  });
  // Read-write opens closed at once, never written; and plain reads.
  const pid_t rw = InChild([&] {
    for (const std::string& f : files) close(open(f.c_str(), O_RDWR | O_CLOEXEC));
  });
  const pid_t reader = InChild([&] {
    for (const std::string& f : files) close(open(f.c_str(), O_RDONLY | O_CLOEXEC));
  });
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    auto of = [&](pid_t pid, int mode) {
      return [&, pid, mode](const json& l) {
        return Kind(l) == "open" && Pid(l) == static_cast<uint32_t>(pid) && Body(l)["file"]["path"] == f &&
               (mode == 2 ? FFlagOf(l) == 2 : (FFlagOf(l) & mode) == mode);
      };
    };
    // The kernel may merge the read with the write-open that follows: the
    // read shows with the read flag either way, the write on its own line.
    EXPECT_TRUE(log_.WaitLine(of(rewriter, 2))) << "no write";
    EXPECT_TRUE(log_.WaitLine(of(rewriter, 1))) << "no read";
    EXPECT_TRUE(log_.WaitLine(of(rw, 3))) << "no read-write open";
    EXPECT_TRUE(log_.WaitLine(of(reader, 1))) << "no read";
  }
  log_.Drain(200ms);
  for (const json& l : log_.kept) {
    if (Kind(l) == "open" && (Pid(l) == static_cast<uint32_t>(rw) || Pid(l) == static_cast<uint32_t>(reader))) {
      EXPECT_NE(FFlagOf(l), 2) << l.dump();
    }
  }
}

// Once the watch has named what it watches, only that is reported, and
// nothing of it is lost in a flood of other file events: a hard link made
// by another account to a watched file in another folder is named with its
// source every time (the linker's identity its own from its first event on,
// though it switched from root just before), its opens come through, and
// so do opens under a watched folder.
TEST_F(EsloggerLive, ReportsWhatTheWatchNamesThroughAFlood) {
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(tmp_.c_str(), 0755), 0);
  const std::string watched = tmp_ + "/keep", other = tmp_ + "/other", store = tmp_ + "/store",
                    flood = tmp_ + "/flood";
  for (const std::string& d : {watched, other, store, store + "/Default", flood}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  const std::string decoy = watched + "/wallet.dat", cookies = store + "/Default/Cookies", plain = tmp_ + "/plain";
  WriteFile(decoy, "seed");
  WriteFile(plain, "x");
  ASSERT_EQ(chown(decoy.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(other.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(flood.c_str(), kNobody, kNobody), 0);
  ASSERT_TRUE(WriteFileAtomic(dir_.Path() + "/state/watched-paths",
                              platform::MakeWatchHint({decoy, tmp_ + "/probe", store + "/"})));
  StartLogger(log_);
  if (!CanRunAs(kNobody, "/bin/true")) GTEST_SKIP() << "nobody cannot run programs here";

  // Processes of the same account open, create, link and remove their own
  // files as fast as they can all along.
  std::vector<pid_t> flooders;
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
          setresuid(kNobody, kNobody, kNobody) != 0)
        _exit(126);
      const std::string mine = flood + "/" + std::to_string(i), twin = mine + "-link";
      for (;;) {
        close(open(mine.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644));
        (void)!link(mine.c_str(), twin.c_str());
        unlink(twin.c_str());
        close(open(plain.c_str(), O_RDONLY | O_CLOEXEC));
      }
    }
    flooders.push_back(pid);
  }
  struct Reap {
    std::vector<pid_t>& pids;
    ~Reap() {
      for (pid_t p : pids) kill(p, SIGKILL);
      for (pid_t p : pids) waitpid(p, nullptr, 0);
    }
  } reap{flooders};

  for (int i = 0; i < 20; ++i) {
    const std::string name = "l" + std::to_string(i);
    const pid_t linker = InChild(
        [&] {
          close(open(decoy.c_str(), O_RDONLY | O_CLOEXEC));
          if (link(decoy.c_str(), (other + "/" + name).c_str()) != 0) _exit(1);
        },
        kNobody);
    auto l = log_.WaitLine([&](const json& l) {
      return Kind(l) == "link" && Pid(l) == static_cast<uint32_t>(linker) && Body(l)["target_filename"] == name;
    });
    ASSERT_TRUE(l.has_value()) << "try " << i;
    EXPECT_EQ(Body(*l)["source"]["path"], decoy);
    EXPECT_EQ(Body(*l)["target_dir"]["path"], other);
    EXPECT_EQ((*l)["process"]["audit_token"]["euid"], kNobody);
    auto open = log_.WaitLine([&](const json& l) {
      return Kind(l) == "open" && Pid(l) == static_cast<uint32_t>(linker) && Body(l)["file"]["path"] == decoy;
    });
    ASSERT_TRUE(open.has_value()) << "try " << i;
    EXPECT_EQ((*open)["process"]["audit_token"]["euid"], kNobody);
  }
  // A file under a watched folder (made after the logger started), and its
  // removal of the watched file by its second name.
  WriteFile(cookies, "c");
  const pid_t reader = InChild([&] { close(open(cookies.c_str(), O_RDONLY | O_CLOEXEC)); });
  Expect("open", "/file/path", cookies, [&](const json& l) { return Pid(l) == static_cast<uint32_t>(reader); });
  ASSERT_EQ(unlink(decoy.c_str()), 0);
  Expect("unlink", "/target/path", decoy);
  // Nothing of the flood, nor of anything else unwatched.
  log_.Drain(300ms);
  for (const json& l : log_.kept) {
    const std::string text = l.dump();
    EXPECT_EQ(text.find(flood), std::string::npos) << text;
    EXPECT_EQ(text.find(plain), std::string::npos) << text;
  }
}

// A read-only mount of a folder (as a snapshot is mounted to copy files back
// from) is never held busy by the logger: it unmounts while files are read
// through it.
// The mount's ID in this process's mount table (the newest mount at
// `point`), 0 when there is none.
int MountID(const std::string& point) {
  int id = 0;
  auto text = ReadFile("/proc/self/mountinfo");
  for (const std::string& line : Split(text ? *text : "", "\n")) {
    const std::vector<std::string> f = Split(line, " ");
    if (f.size() > 4 && f[4] == point) id = std::atoi(f[0].c_str());
  }
  return id;
}

// The process has a fanotify mark on the mount with that ID.
bool MarksMount(pid_t pid, int mount_id) {
  const std::string want = fmt::format("fanotify mnt_id:{:x} ", mount_id);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fdinfo", pid), ec)) {
    auto info = ReadFile(e.path().string());
    if (info && info->find(want) != std::string::npos) return true;
  }
  return false;
}

TEST_F(EsloggerLive, NeverHoldsAReadOnlyPartMountBusy) {
  const std::string src = tmp_ + "/snap", at = tmp_ + "/undo-mount";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
  for (int i = 0; i < 20; ++i) WriteFile(src + "/f" + std::to_string(i), "data");
  const std::string tick = tmp_ + "/tick";
  WriteFile(tick, "t");
  StartLogger(log_);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(mount(src.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, at.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
    // The logger has seen the new mount and set it apart.
    const int id = MountID(at);
    ASSERT_NE(id, 0);
    ASSERT_TRUE(log_.DrainUntil([&] { return MarksMount(log_.Pid(), id); })) << log_.Stderr();
    const pid_t reader = InChild([&] {
      for (int k = 0; k < 50; ++k)
        for (int i = 0; i < 20; ++i) close(open((at + "/f" + std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC));
    });
    (void)reader;
    const int r = umount2(at.c_str(), 0);
    const int err = errno;
    if (r != 0) {
      umount2(at.c_str(), MNT_DETACH);
    }
    ASSERT_EQ(r, 0) << strerror(err);
  }
}

// When the kernel's queue overflows the logger says so, in a line of its
// own kind, and goes on: over the whole filesystems, and once narrowed to
// what the watch names, where the queue keeps its bound too.
TEST_F(EsloggerLive, TellsWhenEventsWereLost) {
  auto limit = ReadFile("/proc/sys/fs/fanotify/max_queued_events");
  const long queue = limit ? std::atol(limit->c_str()) : 16384;
  if (queue <= 0 || queue > 100000) GTEST_SKIP() << "queue of " << queue << " events";
  const std::string many = tmp_ + "/many";
  ASSERT_EQ(mkdir(many.c_str(), 0755), 0);
  const long files = queue + 2000;
  for (long i = 0; i < files; ++i) close(open((many + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
  for (const bool narrowed : {false, true}) {
    SCOPED_TRACE(narrowed ? "narrowed to a store folder" : "whole filesystems");
    if (narrowed) {
      ASSERT_TRUE(WriteFileAtomic(dir_.Path() + "/state/watched-paths",
                                  platform::MakeWatchHint({tmp_ + "/probe", tmp_ + "/after", many + "/"})));
    }
    Proc log;
    StartLogger(log);
    log.needles.push_back("events_lost");
    // Stopped, it reads nothing while more distinct opens than its queue
    // holds happen.
    ASSERT_EQ(kill(log.Pid(), SIGSTOP), 0);
    for (long i = 0; i < files; ++i) close(open((many + "/" + std::to_string(i)).c_str(), O_RDONLY));
    ASSERT_EQ(kill(log.Pid(), SIGCONT), 0);
    auto lost = log.WaitLine([](const json& l) { return l.is_object() && l.contains("events_lost"); }, 10s);
    ASSERT_TRUE(lost.has_value()) << log.Stderr();
    const json& e = (*lost)["events_lost"];
    auto from = Time::ParseRFC3339(e["from"].get<std::string>()), to = Time::ParseRFC3339(e["to"].get<std::string>());
    ASSERT_TRUE(from && to);
    EXPECT_FALSE(to->Before(*from));
    EXPECT_FALSE(e["reason"].get<std::string>().empty());
    // It still reports what comes after.
    WriteFile(tmp_ + "/after", "x");
    EXPECT_TRUE(log.WaitLine([&](const json& l) { return Kind(l) == "open" && Body(l)["file"]["path"] == tmp_ + "/after"; }));
  }
}

// Opens under a store folder: an opener that opens the same file again and
// again is told once (and not looked at again), but every other opener,
// every other file, and the same process once it runs another program are
// told; past an opener's share of looks at /proc its opens are still told,
// as reads.
TEST_F(EsloggerLive, TellsEachStoreOpenerOncePerFile) {
  const std::string store = tmp_ + "/store", f1 = store + "/Default/Cookies", f2 = store + "/Default/Login Data";
  ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((store + "/Default").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((store + "/many").c_str(), 0755), 0);
  WriteFile(f1, "c");
  WriteFile(f2, "l");
  constexpr int kMany = 3 * FileWatch::kStoreWalksPerSecond;
  for (int i = 0; i < kMany; ++i) WriteFile(store + "/many/" + std::to_string(i), "x");
  ASSERT_TRUE(WriteFileAtomic(dir_.Path() + "/state/watched-paths",
                              platform::MakeWatchHint({tmp_ + "/probe", store + "/"})));
  StartLogger(log_);
  log_.needles.push_back(store);
  // It runs another program only once its first open was told: the logger
  // names the program a process runs when it reads the event.
  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  const pid_t repeater = fork();
  if (repeater == 0) {
    for (int i = 0; i < 2000; ++i) close(open(f1.c_str(), O_RDONLY | O_CLOEXEC));
    close(open(f2.c_str(), O_RDONLY | O_CLOEXEC));
    for (int i = 0; i < kMany; ++i) close(open((store + "/many/" + std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC));
    char c;
    if (read(go[0], &c, 1) != 1) _exit(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl("/bin/cat", "cat", f1.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(go[0]);
  const pid_t other = InChild([&] { close(open(f1.c_str(), O_RDONLY | O_CLOEXEC)); });
  auto by = [&](pid_t pid, const std::string& path, const std::string& image) {
    return [=](const json& l) {
      return Kind(l) == "open" && Pid(l) == static_cast<uint32_t>(pid) && Body(l)["file"]["path"] == path &&
             (image.empty() || l["process"]["executable"]["path"] == image);
    };
  };
  // Its last open before the exec told, every one before it was read.
  bool before = log_.WaitLine(by(repeater, f1, "")).has_value() && log_.WaitLine(by(repeater, f2, "")).has_value();
  for (int i = 0; i < kMany && before; ++i) {
    auto l = log_.WaitLine(by(repeater, store + "/many/" + std::to_string(i), ""));
    before = l.has_value();
    if (before) {
      EXPECT_EQ(FFlagOf(*l), 1) << i;
    }
  }
  EXPECT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  int status = 0;
  waitpid(repeater, &status, 0);
  ASSERT_TRUE(before);
  ASSERT_TRUE(log_.WaitLine(by(repeater, f1, RealPath("/bin/cat")))) << "the new program's open";
  ASSERT_TRUE(log_.WaitLine(by(other, f1, "")));
  log_.Drain(300ms);
  int repeats = 0;
  for (const json& l : log_.kept)
    if (by(repeater, f1, "")(l)) ++repeats;
  EXPECT_EQ(repeats, 2) << "once for each program the process ran";
}

// Each store has its own budget of folder marks, and says when it ran out;
// the folders are walked through descriptors and never through a link, in
// the store or on the way to it.
TEST_F(EsloggerLive, MarksEachStoreWithinItsOwnBudgetAndNeverThroughALink) {
  const std::string big = tmp_ + "/big", small = tmp_ + "/small", outside = tmp_ + "/outside",
                    via = tmp_ + "/via";
  for (const std::string& d : {big, small, small + "/sub", small + "/sub/inner", outside})
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  for (size_t i = 0; i < FileWatch::kStoreFolderMarks + 50; ++i)
    ASSERT_EQ(mkdir((big + "/" + std::to_string(i)).c_str(), 0755), 0);
  const std::string inner = small + "/sub/inner/key", secret = outside + "/secret";
  WriteFile(inner, "k");
  WriteFile(secret, "s");
  ASSERT_EQ(symlink(outside.c_str(), (small + "/link").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), via.c_str()), 0);
  // The big store first: it uses up its own budget only.
  ASSERT_TRUE(WriteFileAtomic(dir_.Path() + "/state/watched-paths",
                              platform::MakeWatchHint({tmp_ + "/probe", big + "/", small + "/", via + "/"})));
  StartLogger(log_);
  log_.needles.push_back(small);
  log_.needles.push_back(outside);
  log_.needles.push_back(via);
  const std::string notes = log_.Stderr();
  EXPECT_NE(notes.find("eslogger: note: store " + big + "/"), std::string::npos) << notes;
  EXPECT_EQ(notes.find(small), std::string::npos) << notes;
  const pid_t reader = InChild([&] {
    close(open(secret.c_str(), O_RDONLY | O_CLOEXEC));
    close(open((small + "/link/secret").c_str(), O_RDONLY | O_CLOEXEC));
    close(open((via + "/secret").c_str(), O_RDONLY | O_CLOEXEC));
    close(open(inner.c_str(), O_RDONLY | O_CLOEXEC));
  });
  Expect("open", "/file/path", inner, [&](const json& l) { return Pid(l) == static_cast<uint32_t>(reader); });
  // The folder behind the links is no store, whichever way it was reached.
  log_.Drain(300ms);
  for (const json& l : log_.kept) {
    const std::string text = l.dump();
    EXPECT_EQ(text.find(outside), std::string::npos) << text;
  }
}

// A store whose path passes through a link, on the way or as its own name,
// goes unwatched, and the logger says so once for each such store however
// often the stores are walked again.
TEST_F(EsloggerLive, SaysOnceOfEachStoreBehindALinkThatItIsNotWatched) {
  const std::string real = tmp_ + "/real", plain = tmp_ + "/plain", later = tmp_ + "/later";
  for (const std::string& d : {real, real + "/sub", plain, later}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  const std::string via = tmp_ + "/via", named = tmp_ + "/named";
  ASSERT_EQ(symlink(real.c_str(), via.c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), named.c_str()), 0);
  const std::string hint = dir_.Path() + "/state/watched-paths";
  std::vector<std::string> paths{tmp_ + "/probe", via + "/sub/", named + "/", plain + "/"};
  ASSERT_TRUE(WriteFileAtomic(hint, platform::MakeWatchHint(paths)));
  StartLogger(log_);
  std::string notes = log_.Stderr();
  // Another hint walks every store again: an open told in the store it adds
  // shows that walk done.
  paths.push_back(later + "/");
  ASSERT_TRUE(WriteFileAtomic(hint, platform::MakeWatchHint(paths)));
  const std::string inLater = later + "/x";
  WriteFile(inLater, "x");
  bool walked = false;
  for (int i = 0; i < 50 && !walked; ++i) {
    const pid_t t = InChild([&] { close(open(inLater.c_str(), O_RDONLY | O_CLOEXEC)); });
    walked =
        log_.WaitLine([&](const json& l) { return Kind(l) == "open" && Pid(l) == static_cast<uint32_t>(t); }, 100ms)
            .has_value();
  }
  ASSERT_TRUE(walked) << "the added store was never walked; stderr: " << notes + log_.Stderr();
  notes += log_.Stderr();
  for (const std::string& store : {via + "/sub/", named + "/"})
    EXPECT_EQ(CountOf(notes, "eslogger: note: store " + store +
                                 ": its path passes through a symbolic link; it is not watched\n"),
              1u)
        << notes;
  EXPECT_EQ(notes.find(plain), std::string::npos) << notes;
}

// A decoy moved with its renamed folder keeps its mark: the move is told as
// a rename of the decoy by the process that renamed the folder, and opens at
// its new path are told.
TEST_F(EsloggerLive, KeepsWatchingADecoyMovedWithItsFolder) {
  const std::string keep = tmp_ + "/keep", sub = keep + "/sub", moved = keep + "/moved", tick = tmp_ + "/tick";
  for (const std::string& d : {keep, sub}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  const std::string decoy = sub + "/wallet.dat";
  WriteFile(decoy, "seed");
  WriteFile(tick, "t");
  ASSERT_TRUE(WriteFileAtomic(dir_.Path() + "/state/watched-paths",
                              platform::MakeWatchHint({tmp_ + "/probe", decoy, tick})));
  StartLogger(log_);
  const pid_t renamer = InChild([&] {
    if (rename(sub.c_str(), moved.c_str()) != 0) _exit(1);
  });
  json l = Expect("rename", "/source/path", decoy, [&](const json& l) { return Pid(l) == static_cast<uint32_t>(renamer); });
  EXPECT_EQ(Body(l)["destination"]["new_path"]["dir"]["path"], moved);
  EXPECT_EQ(Body(l)["destination"]["new_path"]["filename"], "wallet.dat");
  RoundTrip(tick);  // the watched paths have been looked at again since
  const std::string now = moved + "/wallet.dat";
  const pid_t reader = InChild([&] { close(open(now.c_str(), O_RDONLY | O_CLOEXEC)); });
  Expect("open", "/file/path", now, [&](const json& l) { return Pid(l) == static_cast<uint32_t>(reader); });
}

// A read-only mount of a part of the filesystem (as undo copies are read
// through) hides no decoy open made through it, and still unmounts.
TEST_F(EsloggerLive, ToldOfADecoyOpenedThroughAReadOnlyPartMount) {
  const std::string src = tmp_ + "/snap", undo = tmp_ + "/undo", tick = tmp_ + "/tick";
  for (const std::string& d : {src, undo}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  const std::string decoy = src + "/wallet.dat";
  WriteFile(decoy, "seed");
  WriteFile(tick, "t");
  ASSERT_TRUE(WriteFileAtomic(dir_.Path() + "/state/watched-paths",
                              platform::MakeWatchHint({tmp_ + "/probe", decoy, tick})));
  StartLogger(log_);
  ASSERT_EQ(mount(src.c_str(), undo.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, undo.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
  RoundTrip(tick);  // the logger has seen the mount, and left it unwatched
  const pid_t copier = InChild([&] { close(open((undo + "/wallet.dat").c_str(), O_RDONLY | O_CLOEXEC)); });
  Expect("open", "/file/path", undo + "/wallet.dat",
         [&](const json& l) { return Pid(l) == static_cast<uint32_t>(copier); });
  RoundTrip(tick);
  const int r = umount2(undo.c_str(), 0);
  const int err = errno;
  if (r != 0) umount2(undo.c_str(), MNT_DETACH);
  EXPECT_EQ(r, 0) << strerror(err);
}

}  // namespace
}  // namespace qvl::eslogger
