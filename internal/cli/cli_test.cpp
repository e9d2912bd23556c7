/*
 * Exercises the command line mostly from outside, by starting the real program or a test program
 * as a child and comparing its exit code, output and error text. RunChild connects the child to
 * pipes, while RunOnTerminal gives it a terminal, which is what lets it ask for sudo.
 * QVL_TEST_ROOT points a child at a temporary folder, so that installed and uninstalled states can
 * be staged there. Several tests need root: Account makes a throwaway user for those about
 * ordinary accounts, and FakeService plays the background service on its socket.
 */
#include "cli/cli.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testutil.h"
#include "cli/internal.h"
#include "config/public.h"
#include "config/state.h"
#include "paths/paths.h"

namespace qvl::cli {
namespace {

using testutil::TempDir;

// Without the variable the paths below start at "/", so the exec fails and the child ends with
// 127.
std::string BuildDir() {
  const char* d = getenv("QVL_TEST_BUILD_DIR");
  return d ? d : "";
}
std::string Qvl() { return BuildDir() + "/cmd/qvl/qvl"; }
std::string Prog() { return BuildDir() + "/internal/cli/qvl_cli_testprog"; }

// `code` is the exit status, or 128 plus the signal's number when a signal ended the child, so
// SIGKILL (9) gives 137.
struct Ran {
  int code = -1;
  std::string out, err;
};

// Runs a real child: argv[0] as given (the name as typed), standard input from
// `input` (or /dev/null), as `uid` when not negative, extra "NAME=value"
// settings in the environment.
Ran RunChild(const std::string& path, std::vector<std::string> argv, const std::string& input = "",
             std::vector<std::string> env = {}, int uid = -1) {
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Also closes the child's copies of the pipe ends. If it kept the write end of its own
    // standard input, it would never see the end of that input.
    for (int fd = 3; fd < 256; ++fd) close(fd);
    // putenv stores the pointer and not a copy, so the strings in `env` must stay alive until the
    // exec.
    for (auto& e : env) putenv(e.data());
    // Groups go first, because after setuid the process may no longer change them. Exit code 120
    // marks a failed switch and 127 a failed exec.
    if (uid >= 0) {
      passwd* pw = getpwuid(static_cast<uid_t>(uid));
      if (pw) initgroups(pw->pw_name, pw->pw_gid), setgid(pw->pw_gid);
      if (setuid(static_cast<uid_t>(uid)) != 0) _exit(120);
    }
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execv(path.c_str(), a.data());
    _exit(127);
  }
  // The parent must let go of the child's ends, or the reads below would never reach the end of
  // the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Written from a thread of its own, because input larger than the pipe's buffer blocks until the
  // child reads, and the child may itself be blocked until its output is read. Closing the end
  // tells the child that the input is over.
  std::thread writer([&] {
    (void)!write(in[1], input.data(), input.size());
    close(in[1]);
  });
  Ran r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  // Runs until both pipes have ended. poll skips an entry whose descriptor is -1, and a timeout
  // merely starts another round. A hang-up is read as well, since output may still be waiting in
  // the pipe.
  while (open_fds > 0) {
    poll(fds, 2, 1000);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i ? r.err : r.out).append(buf, static_cast<size_t>(n));
      }
    }
  }
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Unparsable lines fail the test and are left out, so later indexes shift; a parsed value that
// isn't an object fails too but is kept.
std::vector<jsonf::Json> Lines(const std::string& out) {
  std::vector<jsonf::Json> lines;
  for (const auto& l : Split(out, "\n")) {
    if (l.empty()) continue;
    auto j = jsonf::Parse(l);
    EXPECT_TRUE(j && j->is_object()) << l;
    if (j) lines.push_back(*j);
  }
  return lines;
}

TEST(Program, RootHelpVersionAndArgumentErrors) {
  const std::string golden = testutil::ReadText(std::string(SOURCE_DIR) + "/testdata/root_help.txt");
  ASSERT_FALSE(golden.empty());
  for (const char* h : {"help", "-h", "--help"}) {
    auto r = RunChild(Qvl(), {"qvl", h});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, golden) << h;
  }
  // Hidden commands must not be listed in the help. The blank added in the search keeps a longer
  // word that begins the same from matching.
  for (const char* absent : {"qvl tray", "qvl notify", "qvl service", "qvl app", "qvl test-reader", "qvl help",
                             "qvl completion", "qvl open-at-startup", "qvl signed-by-microsoft"})
    EXPECT_EQ(golden.find(std::string(absent) + " "), std::string::npos) << absent;

  auto v = RunChild(Qvl(), {"qvl", "--version"});
  EXPECT_EQ(v.out, "Quorvel v0.12.3\n");

  auto k = RunChild(Qvl(), {"qvl", "kill"});
  EXPECT_EQ(k.code, 1);
  EXPECT_EQ(k.out, "");
  EXPECT_EQ(k.err, "\n✗ accepts 1 arg(s), received 0\n");
  auto kh = RunChild(Qvl(), {"qvl", "kill", "--help"});
  EXPECT_EQ(kh.out,
            "It's malware: end what an alert froze\n\nUsage:\n  qvl kill <alert-id> [flags]\n\n"
            "Flags:\n  -h, --help   help for kill\n");

  struct Case {
    std::vector<std::string> argv;
    std::string err;
  };
  // The expected texts are whole, including the empty line before the mark. The "\xff\xfe" case
  // shows that bytes from the command line which aren't valid UTF-8 are printed as escapes and not
  // sent raw to the terminal.
  const Case errors[] = {
      {{"qvl", "bogus"}, "\n✗ unknown command \"bogus\" for \"qvl\"\n"},
      {{"qvl", "kill", "a", "--nope"}, "\n✗ unknown flag: --nope\n"},
      {{"qvl", "kill", "a", "b"}, "\n✗ accepts 1 arg(s), received 2\n"},
      {{"qvl", "\xff\xfe"}, "\n✗ unknown command \"\\xff\\xfe\" for \"qvl\"\n"},
      {{"qvl", "tray", "on"}, "\n✗ QVL in the taskbar's corner is not supported on macOS yet\n"},
      {{"qvl", "notify", "--", "--json"}, "\n✗ no alert \"--json\"\n"},  // "--" ends the pre-scan
  };
  for (const auto& c : errors) {
    auto r = RunChild(Qvl(), c.argv);
    EXPECT_EQ(r.code, 1) << c.argv[1];
    EXPECT_EQ(r.err, c.err) << c.argv[1];
    EXPECT_EQ(r.out, "") << c.argv[1];
  }
  // A program whose service isn't plugged in (qvl's own is the real service,
  // which must not run here on the real data folder).
  auto sr = RunChild(Prog(), {"qvl", "service", "run"});
  EXPECT_EQ(sr.code, 1);
  EXPECT_EQ(sr.err, "\n✗ not built yet\n");
  // JSON mode: nothing on standard error, one result line.
  auto j = RunChild(Qvl(), {"qvl", "kill", "--json"});
  EXPECT_EQ(j.code, 1);
  EXPECT_EQ(j.err, "");
  EXPECT_EQ(j.out, "{\"ok\":false,\"message\":\"accepts 1 arg(s), received 0\"}\n");
  // The form with a value attached has to switch the mode on as well.
  auto jt = RunChild(Qvl(), {"qvl", "tray", "--json=true"});
  EXPECT_EQ(jt.out, "{\"ok\":false,\"message\":\"QVL in the taskbar's corner is not supported on macOS yet\"}\n");
}

TEST(Program, ClosedStandardOutputFailsOnce) {
  // The path after the script becomes the shell's "$0", which spares quoting it, and ">&-" starts
  // the program with descriptor 1 closed.
  auto r = RunChild("/bin/sh", {"sh", "-c", "exec \"$0\" --version >&-", Qvl()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "\n✗ standard output is closed\n");
  // In JSON mode the result line is the answer: when it can't be delivered
  // the run fails, and says so where it still can.
  auto j = RunChild("/bin/sh", {"sh", "-c", "exec \"$0\" say hi --json >&-", Prog()});
  EXPECT_EQ(j.code, 1);
  EXPECT_EQ(j.err, "\n✗ standard output is closed\n");
  // /dev/full can be opened, but writes to it fail as on a full disk, so this reaches the write
  // error and not the closed-output case.
  auto full = RunChild("/bin/sh", {"sh", "-c", "exec \"$0\" say hi --json > /dev/full", Prog()});
  EXPECT_EQ(full.code, 1);
  EXPECT_TRUE(full.err.starts_with("\n✗ write standard output: ")) << full.err;
}

TEST(JSONMode, LinesStepsCaptureAndDetails) {
  auto s = RunChild(Prog(), {"qvl", "steps", "300", "--json"});
  auto lines = Lines(s.out);
  // Two step events for each of the 300 steps make 600 lines, and the result line is the last one.
  ASSERT_EQ(lines.size(), 601u);
  for (size_t i = 0; i < 600; ++i) {
    EXPECT_EQ(lines[i]["event"], "step");
    EXPECT_TRUE(Time::ParseRFC3339(lines[i]["time"].get<std::string>()));
  }
  EXPECT_EQ(lines[600].dump(), R"({"ok":true,"message":"done"})");
  // A real jq reads every line.
  TempDir tmp;
  testutil::WriteText(tmp / "out", s.out);
  EXPECT_EQ(RunChild("/bin/sh", {"sh", "-c", "jq -c . < \"$0\" > /dev/null", tmp / "out"}).code, 0);

  auto big = RunChild(Prog(), {"qvl", "big", std::to_string(5u << 20), "--json"});
  auto bl = Lines(big.out);
  ASSERT_EQ(bl.size(), 1u);
  EXPECT_EQ(bl[0]["ok"], true);
  // The program is asked for 5 MiB, and the message stops one byte short of 4 MiB (4,194,303
  // bytes): long output is cut, while the result stays one valid line.
  EXPECT_EQ(bl[0]["message"].get<std::string>().size(), 4096u * 1024 - 1);

  // The text printed before the failure is kept without its mark, and the error follows on a line
  // of its own.
  auto f = RunChild(Prog(), {"qvl", "fail-after", "✓ done", "--json"});
  EXPECT_EQ(f.out, "{\"ok\":false,\"message\":\"done\\nit broke\"}\n");
  EXPECT_EQ(f.code, 1);
  auto d = RunChild(Prog(), {"qvl", "--json", "details"});
  // The keys are expected in alphabetical order. This call also has --json ahead of the command's
  // name.
  EXPECT_EQ(d.out, "{\"ok\":true,\"message\":\"\",\"details\":{\"alpha\":2,\"middle\":3,\"zeta\":1}}\n");
  auto u = RunChild(Prog(), {"qvl", "say", "\xff ok", "--json"});
  // JSON text must be valid UTF-8, so the stray byte comes back as U+FFFD, which is the three
  // bytes ef bf bd.
  EXPECT_EQ(u.out, "{\"ok\":true,\"message\":\"\xef\xbf\xbd ok\"}\n");
}

TEST(JSONMode, QuietChildDoesNotHoldTheResult) {
  for (const char* how : {"quiet", "holder"}) {
    // RunChild returns once both of its pipes have ended, so a left-behind child that kept them
    // open would hang the test here.
    auto r = RunChild(Prog(), {"qvl", "spawn", how, "--json"});
    EXPECT_EQ(r.out, "{\"ok\":true,\"message\":\"started\"}\n") << how;
    int pid = 0;
    // Asserted before the kill: with `pid` still 0 the signal would go to the test's own process
    // group.
    ASSERT_EQ(sscanf(r.err.c_str(), "child %d", &pid), 1);
    kill(pid, SIGKILL);
  }
}

TEST(Cleaning, PlainMessage) {
  using detail::plainMessage;
  EXPECT_EQ(plainMessage(""), "");
  // One input for several rules: colour codes and the leading mark go, as do the blank line, the
  // "Press Enter" line and the two logo lines, and indents are trimmed.
  EXPECT_EQ(plainMessage("\x1b[1;32m✓\x1b[0m  saved\n   \n  Press Enter to go on\n ▄▀▀▀▄   Quorvel\n ▀▄▄▄▀▄   tag\n"
                         "  indented  \n"),
            "saved\nindented");
  // A mark is removed only when a blank and some text follow it, so a lone one stays, and so does
  // the "!" stuck to a word.
  EXPECT_EQ(plainMessage("✓"), "✓");
  EXPECT_EQ(plainMessage("!x"), "!x");
  EXPECT_EQ(plainMessage("› ! word"), "word");
  // One result mark is taken off, and a second one counts as text.
  EXPECT_EQ(plainMessage("✗ ✓ both"), "✓ both");
  EXPECT_EQ(plainMessage("█a still here"), "█a still here");
  // An escape sequence for a hyperlink: the target disappears and the visible words stay.
  EXPECT_EQ(plainMessage("\x1b]8;;http://x\x07link\x1b]8;;\x07"), "link");
  EXPECT_TRUE(detail::banner("▀▄ words after"));
  EXPECT_FALSE(detail::banner("   "));
}

TEST(Stdin, SettingsAsJSON) {
  auto one = [](std::string input) { return RunChild(Prog(), {"qvl", "stdin-json"}, input); };
  std::string body = R"({"name":")";
  // Fills up to the limit: 9 characters of opening, 65,525 letters and 2 to close make 65,536
  // bytes. The extra blank below makes it one too many, so even blanks count.
  std::string exact = body + std::string(65536 - body.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(one(exact).code, 0);
  auto over = one(exact + " ");
  EXPECT_EQ(over.err, "\n✗ too much on standard input\n");
  // Keys match whatever their case, and blank lines after the settings aren't a second set.
  EXPECT_EQ(one(R"({"NAME":"a","Count":2})" "\n\n").out, "a 2\n");
  EXPECT_EQ(one(R"({"name":"a"}{"name":"b"})").err, "\n✗ standard input has more than one set of settings\n");
  EXPECT_EQ(one(R"({"name":"a","extra":1})").err,
            "\n✗ standard input isn't the settings this takes: unknown field \"extra\"\n");
  // Only the start is compared here, as the rest is the parser's own wording.
  EXPECT_NE(one(R"({"name":5})").err.find("standard input isn't the settings this takes: "), std::string::npos);
  EXPECT_NE(one(R"({"name":)").err.find("standard input isn't the settings this takes: "), std::string::npos);
  // Keys are checked at every depth, in lists of records too.
  EXPECT_EQ(one(R"({"name":"a","inner":{"depth":1,"dpeth":2}})").err,
            "\n✗ standard input isn't the settings this takes: unknown field \"dpeth\"\n");
  EXPECT_EQ(one(R"({"name":"a","items":[{"depth":1},{"extra":true}]})").err,
            "\n✗ standard input isn't the settings this takes: unknown field \"extra\"\n");
  // The output is the name, the count (0 when not given), the inner depth and the number of items:
  // 1, not the item's depth of 4.
  EXPECT_EQ(one(R"({"name":"a","Inner":{"DEPTH":3},"items":[{"depth":4}]})").out, "a 0 3 1\n");
}

// A user for the tests that need an ordinary account; removed afterwards.
class Account {
 public:
  // `uid_` stays -1 when not root or when useradd fails, and callers check that. An account that
  // already has this name makes useradd fail, so the destructor, which goes by `uid_`, won't
  // remove it.
  Account() {
    name_ = "qvlcli" + std::to_string(getpid() % 100000);
    if (geteuid() != 0 || RunChild("/usr/sbin/useradd", {"useradd", "-M", "-s", "/bin/sh", name_}).code != 0) return;
    if (passwd* pw = getpwnam(name_.c_str())) uid_ = static_cast<int>(pw->pw_uid);
  }
  ~Account() {
    // The sudo rule goes before the account it names, so no rule is left for a user that no longer
    // exists.
    if (!sudoers_.empty()) unlink(sudoers_.c_str());
    if (uid_ >= 0) (void)RunChild("/usr/sbin/userdel", {"userdel", name_});
  }
  int UID() const { return uid_; }
  // Lets the account run `program` as root without a password.
  bool AllowSudo(const std::string& program) {
    sudoers_ = "/etc/sudoers.d/" + name_;
    testutil::WriteText(sudoers_, name_ + " ALL=(root) NOPASSWD: " + program + "\n");
    chmod(sudoers_.c_str(), 0440);
    // A broken file in this folder can upset sudo for the whole machine, so its syntax is checked,
    // and the caller stops if that fails.
    return RunChild("/usr/sbin/visudo", {"visudo", "-cf", sudoers_}).code == 0;
  }

 private:
  std::string name_, sudoers_;
  int uid_ = -1;
};

// Runs the program as the account on a terminal of its own; everything the
// terminal showed comes back.
Ran RunOnTerminal(int uid, std::vector<std::string> argv, const std::string& program = Prog()) {
  int master = -1;
  // The child's three standard descriptors are all the new terminal, so its error text arrives in
  // `out` and `err` stays empty.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    passwd* pw = getpwuid(static_cast<uid_t>(uid));
    if (!pw || initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
      _exit(120);
    // A fixed search path, so finding sudo doesn't depend on the environment the tests were
    // started with.
    setenv("PATH", "/usr/bin:/bin:/usr/sbin:/sbin", 1);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execv(program.c_str(), a.data());
    _exit(127);
  }
  Ran r;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    // On Linux, reading the master fails with EIO once the last user of the terminal is gone, so
    // an error ends the loop just as an end of file does.
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// The text without terminal escape sequences.
std::string NoEscapes(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // From an escape character the inner loop runs to the sequence's final byte, '@' to '~',
    // passing over '[', which lies in that range but opens the sequence. In "\x1b[1m!" it stops at
    // 'm', and the outer step moves on to '!'.
    if (s[i] != '\x1b') {
      out += s[i];
      continue;
    }
    while (i < s.size() && !(s[i] >= '@' && s[i] <= '~' && s[i] != '[')) ++i;
  }
  return out;
}

TEST(Admin, RerunUnderSudoRefusalsAndUmask) {
  Account user;
  if (user.UID() < 0) GTEST_SKIP() << "needs root and useradd";
  // The folders above the test program keep their modes whatever happens.
  std::vector<std::pair<std::string, mode_t>> above;
  // Walks from the program's folder up to, but not including, the root folder and notes the modes
  // for the check at the end.
  for (std::filesystem::path p = std::filesystem::path(Prog()).parent_path(); p.has_parent_path() && p != p.root_path();
       p = p.parent_path()) {
    struct stat st {};
    if (stat(p.c_str(), &st) == 0) above.emplace_back(p, st.st_mode);
  }
  struct Unchanged {
    std::vector<std::pair<std::string, mode_t>>& above;
    // A destructor runs even when an ASSERT leaves the test early. `copy` is declared later and so
    // destroyed first, which means its clean-up is covered by the check too.
    ~Unchanged() {
      for (const auto& [path, mode] : above) {
        struct stat st {};
        EXPECT_TRUE(stat(path.c_str(), &st) == 0 && st.st_mode == mode) << path;
      }
    }
  } unchanged{above};
  // The account must reach the test program.
  testutil::ProgramCopy copy(Prog(), "qvl");
  const std::string& prog = copy.Path();
  ASSERT_FALSE(prog.empty());
  ASSERT_TRUE(user.AllowSudo(prog));

  auto ok = RunOnTerminal(user.UID(), {"qvl", "admin", "x"}, prog);
  EXPECT_EQ(ok.code, 0) << ok.out;
  // The terminal turns a newline into "\r\n", hence the line ends expected here.
  EXPECT_NE(NoEscapes(ok.out).find("\r\n ! This needs root. Asking sudo:\r\n"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("as root, umask 022, args 1"), std::string::npos) << ok.out;
  auto failed = RunOnTerminal(user.UID(), {"qvl", "admin", "fail"}, prog);
  // The exit code of the run under sudo is passed on unchanged, while one ended by a signal shows
  // as 255.
  EXPECT_EQ(failed.code, 7) << failed.out;
  auto killed = RunOnTerminal(user.UID(), {"qvl", "admin", "signal"}, prog);
  EXPECT_EQ(killed.code, 255) << killed.out;
  // A refusal of the command run again as root is told once, not again by the caller.
  auto refused = RunOnTerminal(user.UID(), {"qvl", "update", "channel", "nightly"}, prog);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(CountOf(refused.out, "✗"), 1u) << refused.out;

  // With pipes in place of a terminal nobody can be asked, so the program names the command to
  // type. --yes gives other words, as it rules out asking altogether.
  auto piped = RunChild(prog, {"qvl", "alerts"}, "", {}, user.UID());
  EXPECT_EQ(piped.err, "\n✗ this needs root: run it as `sudo qvl alerts`\n");
  EXPECT_EQ(piped.code, 1);
  auto yes = RunChild(prog, {"qvl", "kill", "0101", "--yes"}, "", {}, user.UID());
  EXPECT_EQ(yes.err, "\n✗ this needs administrator rights: run it as administrator\n");
  auto grant = RunChild(prog, {"qvl", "app", "grant", "--uid", "5"}, "", {}, user.UID());
  EXPECT_EQ(grant.err, "\n✗ this is for the QVL app, through the administrator prompt\n");

  // As root the mask becomes 022 even from a stricter one, with nothing printed.
  auto root = RunChild("/bin/sh", {"sh", "-c", "umask 077; exec \"$0\" admin", Prog()});
  EXPECT_EQ(root.out, "as root, umask 022, args 0\n");
}

TEST(Status, WelcomeTextStatusAndPublicStatus) {
  TempDir tmp;
  // The ordinary account used further down has to be able to pass through this folder.
  chmod(tmp.Path().c_str(), 0755);
  const std::string env = "QVL_TEST_ROOT=" + tmp.Path();
  auto before = RunChild(Prog(), {"qvl"}, "", {env});
  EXPECT_EQ(before.code, 0);
  EXPECT_TRUE(before.out.ends_with("\n Install with qvl install\n")) << before.out;
  EXPECT_NE(before.out.find("Not set up yet. Here's what it does:"), std::string::npos);

  {
    // Redirects the paths of this test process, so that saving writes below `tmp`; the children
    // get the same folder from the environment.
    Override root(paths::Root, [&] { return tmp.Path(); });
    ASSERT_TRUE(config::SaveConfig(config::Defaults()));
    config::Public pub;
    pub.Baits = 4;
    pub.BaitsHealthy = 3;
    pub.OpenAlerts = 2;
    ASSERT_TRUE(config::SavePublic(pub));
  }
  // As installed: the data folder only passable, the settings root's alone.
  chmod(paths::DataDir().insert(0, tmp.Path()).c_str(), 0711);
  // The override has ended, so the paths come without the temporary folder, which is put in front
  // by hand.
  chmod(paths::ConfigFile().insert(0, tmp.Path()).c_str(), 0600);
  for (auto args : {std::vector<std::string>{"qvl"}, {"qvl", "status", "--elevated-pause"}, {"qvl", "status"}}) {
    auto r = RunChild(Prog(), args, "", {env});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("│  Balanced (recommended)"), std::string::npos) << r.out;
  }
  Account user;
  // Returns and doesn't skip, because the part above has already been tested.
  if (user.UID() < 0) return;
  testutil::ProgramCopy copy(Prog());
  ASSERT_FALSE(copy.Path().empty());
  // This account can't read the settings, so what it sees comes from the public file saved above:
  // 3 of 4.
  auto pub = RunChild(copy.Path(), {"qvl"}, "", {env}, user.UID());
  EXPECT_EQ(pub.code, 0) << pub.err << pub.out;
  EXPECT_NE(pub.out.find("3 of 4 baits healthy"), std::string::npos) << pub.out;
  // A row too long for the panel wraps inside it, under its text.
  EXPECT_NE(pub.out.find("settings    shown to"), std::string::npos) << pub.out;
  EXPECT_NE(pub.out.find("│    administrators"), std::string::npos) << pub.out;
}

// A loopback service that answers one request on the app channel's socket.
class FakeService {
 public:
  FakeService(const std::string& path, std::string answer) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // Binding and listening are done before the constructor returns, so a child started next can
    // connect even if the thread isn't running yet.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    thread_ = std::thread([this, answer] {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Reads until the client closes its sending side and answers only then; a client that kept
      // that side open would wait forever.
      char buf[4096];
      ssize_t n;
      while ((n = read(c, buf, sizeof buf)) > 0) request_.append(buf, static_cast<size_t>(n));
      (void)!write(c, answer.data(), answer.size());
      close(c);
    });
  }
  ~FakeService() {
    // Wakes an accept that is still waiting when nobody connected. The descriptor is closed after
    // the join, so the thread can't touch a number that has been given to another file.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  // Joining first makes sure the request is complete and no longer being written. The empty thread
  // put in its place leaves the destructor something to join. Blocks if no client ever connects.
  std::string Request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::string request_;
};

// Has to run as root, since the command refuses others before it looks at the user ID.
TEST(AppGrant, UidRulesAndTicket) {
  TempDir tmp;
  const std::string env = "QVL_TEST_ROOT=" + tmp.Path();
  auto grant = [&](std::vector<std::string> extra, std::vector<std::string> envs) {
    std::vector<std::string> argv = {"qvl", "app", "grant"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    envs.push_back(env);
    return RunChild(Prog(), argv, "", envs);
  };
  EXPECT_EQ(grant({}, {"SUDO_UID=word"}).err, "\n✗ odd SUDO_UID\n");
  EXPECT_EQ(grant({"--uid", "1001"}, {"SUDO_UID=1000"}).err, "\n✗ that isn't who asked\n");
  // A malformed PKEXEC_UID is refused even though SUDO_UID agrees with the flag.
  EXPECT_EQ(grant({"--uid", "1001"}, {"PKEXEC_UID=-3", "SUDO_UID=1001"}).err, "\n✗ odd PKEXEC_UID\n");
  EXPECT_EQ(grant({}, {}).err, "\n✗ whom for? (--uid)\n");
  // The user ID is accepted here, so the run gets as far as the service, and nothing listens in
  // this folder yet.
  auto down = grant({"--uid", "1000"}, {});
  EXPECT_EQ(down.code, 1);
  EXPECT_TRUE(down.err.starts_with("\n✗ QVL's service isn't answering\n")) << down.err;

  const std::string sock = tmp.Path() + "/var/run/bris-vane-app/helper.sock";
  const std::string ticket(64, 'a');
  {
    FakeService svc(sock, R"({"ok":true,"result":{"ticket":")" + ticket + "\"}}");
    auto r = grant({"--uid", "1000"}, {"SUDO_UID=1000"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, ticket + "\n");
    EXPECT_EQ(svc.Request(), "{\"op\":\"mint\",\"uid\":1000}\n");
  }
  // Closing a socket leaves its file behind, and binding to an existing path fails, so it is
  // removed before the second service starts.
  unlink(sock.c_str());
  FakeService no(sock, R"({"ok":false,"refused":true,"error":"only root makes tickets"})");
  // The service's own reason for refusing is shown as the error.
  EXPECT_EQ(grant({"--uid", "1000"}, {}).err, "\n✗ only root makes tickets\n");
}

}  // namespace
}  // namespace qvl::cli
