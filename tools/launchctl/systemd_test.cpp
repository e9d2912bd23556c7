// Jobs as systemd units, against a recording systemctl and under a root of
// the test's own: the machine's systemd is never reached.
#include "systemd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/testutil.h"
#include "base/text.h"
#include "job.h"
#include "platform/platform.h"
#include "plist.h"
#include "report.h"
#include "svcctl/svcctl.h"
#include "watchdog/watchdog.h"

namespace qvl::launchctl::systemd {
namespace {

using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// lstat looks at the name itself, so a link that points nowhere still counts as existing. A check
// that a unit is gone therefore also rules out a leftover link.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Writes the list to disk and parses the same text from memory; the file is there so that the
// job's path names a real list. The path and domain are set last because the list's text carries
// neither. A parse or conversion error comes back as the Result's error, so check it before using
// the job.
Result<Job> JobAt(const std::string& path, std::string_view text, const Domain& d) {
  WriteText(path, std::string(text));
  auto v = ParsePlist(text);
  if (!v) return Fail(v.error());
  auto j = JobFrom(*v);
  if (!j) return Fail(j.error());
  j->path = path;
  j->domain = d;
  return j;
}

// `extra` is raw XML, put in unescaped just before the last "</dict>" so that its keys land in the
// outermost dictionary, even when a value before it is a dictionary too. It has to hold whole key
// and value pairs.
std::string Plist(std::string_view label, const std::vector<std::string>& args, std::string_view extra = "") {
  svcctl::PlistText p;
  p.String("Label", label).Strings("ProgramArguments", args);
  std::string text = p.Text();
  text.insert(text.rfind("</dict>"), extra);
  return text;
}

const Domain kSystem{"system", 0, false};
// The 1000 comes back in the agent test's expected calls, as "-M 1000@".
const Domain kGui{"gui/1000", 1000, true};

// A machine with systemd as init under the test's root, and a systemctl that
// writes down each call (its arguments on one line) and answers `show` from
// a file; it fails while "fail" exists, and reaches no person's manager while
// "nouser" exists.
class Systemd : public ::testing::Test {
 protected:
  // The order of these members matters: they are initialised from top to bottom, and the paths and
  // both overrides are built from `root`. It is also destroyed last, after the overrides that
  // refer to it.
  TempDir root;
  std::string calls = root / "calls";
  std::string program = root / "bin/systemctl";
  Override<std::function<std::string()>> root_{Root, [this] { return root.Path(); }};
  // Inside the class the bare name Programs means the method below, so the table is written
  // platform::Programs. The method runs while the fixture is being built and uses `root` and
  // `program`, which must come before it.
  Override<decltype(platform::Programs)> programs_{platform::Programs, Programs()};

  decltype(platform::Programs) Programs() {
    // This folder is what makes Running() take systemd for the init system.
    std::filesystem::create_directories(root / "run/systemd/system");
    // The call is written down before the checks for failure, so a failing call is recorded too.
    // The blanks around $* let " -M " and " show " match whole arguments only. With "nouser"
    // present, "--user -M 1000@ start" exits 1 without a word, while "--global enable" has no -M
    // and still succeeds. The doubled braces are fmt's way of writing single ones.
    WriteText(program, fmt::format("#!/bin/sh\n"
                                   "printf '%s\\n' \"$*\" >> '{0}/calls'\n"
                                   "[ -e '{0}/fail' ] && {{ echo \"Failed to $1: Access denied\" >&2; exit 1; }}\n"
                                   "case \" $* \" in *' -M '*) [ -e '{0}/nouser' ] && exit 1;; esac\n"
                                   "case \" $* \" in *' show '*) cat '{0}/show';; esac\n"
                                   "exit 0\n",
                                   root.Path()));
    chmod(program.c_str(), 0755);
    // Starts from a copy of the table in use, so that the other programs keep their paths and just
    // systemctl is swapped.
    auto p = platform::Programs;
    p[std::string(kSystemctl)] = program;
    return p;
  }

  // Reads the record and deletes it, so each check sees the calls made since the last one. When
  // nothing ran there is no file, and the result is an empty list.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const std::string& l : Split(ReadText(calls), "\n"))
      if (!l.empty()) out.push_back(l);
    unlink(calls.c_str());
    return out;
  }

  // The list goes to the same file whatever the label, so a second call overwrites the first one's
  // list. Property lists hold integers in decimal: the Umask of 63 is octal 077.
  Job Daemon(std::string_view label = "com.example.svc") {
    auto j = JobAt(root / "LaunchDaemons/plist", Plist(label, {"/bin/sleep", "60"}, "\t<key>RunAtLoad</key>\n\t<true/>\n"
                                                       "\t<key>KeepAlive</key>\n\t<true/>\n"
                                                       "\t<key>ThrottleInterval</key>\n\t<integer>2</integer>\n"
                                                       "\t<key>ExitTimeOut</key>\n\t<integer>25</integer>\n"
                                                       "\t<key>Umask</key>\n\t<integer>63</integer>\n"),
                   kSystem);
    EXPECT_TRUE(j) << j.error().Text();
    return *j;
  }
};

// The ExecStart line's words as an independent reader takes them: each double-
// quoted word with its backslash escapes undone, then systemd's doubled "%"
// and "$" made single.
std::vector<std::string> Words(const std::string& unit) {
  // The leading line feed ties the match to the start of a line. The 11 added below is the length
  // of "\nExecStart=": one line feed, nine letters and the equals sign.
  const size_t at = unit.find("\nExecStart=");
  if (at == std::string::npos) return {};
  const size_t from = at + 11;
  const std::string line = unit.substr(from, unit.find('\n', from) - from);
  // The order of undoing matters: backslash escapes first, then the doubled signs. For example,
  // "%%h%%%%n" in the unit reads back as "%h%%n". The script works on bytes, so text that isn't
  // ASCII is compared exactly, and it ends each word with a NUL, which no argument can contain, so
  // empty words and line feeds survive the trip.
  auto r = Run(Command{.argv = {"/usr/bin/python3", "-c",
                                "import os, re, sys\n"
                                "def undo(m):\n"
                                "    e = m.group(1)\n"
                                "    if e[:1] == b'x': return bytes([int(e[1:], 16)])\n"
                                "    return {b'n': b'\\n', b't': b'\\t'}.get(e, e)\n"
                                "for w in re.findall(rb'\"((?:[^\"\\\\]|\\\\.)*)\"', os.fsencode(sys.argv[1])):\n"
                                "    w = re.sub(rb'\\\\(x[0-9a-f]{2}|.)', undo, w)\n"
                                "    sys.stdout.buffer.write(w.replace(b'%%', b'%').replace(b'$$', b'$') + b'\\0')\n",
                                line}});
  // A reader that fails gives one word that matches no expected list and shows the line in the
  // test's message.
  if (!r || !r->Success()) return {"<unreadable: " + line + ">"};
  // The separator is built by length because the literal "\0" would convert to an empty string.
  // The NUL after the last word leaves an empty piece at the end, which is dropped.
  std::vector<std::string> out = Split(r->out, std::string(1, '\0'));
  out.pop_back();
  return out;
}

// systemd's own check of a unit file; its complaints, "" when none.
std::string Verify(const std::string& path, bool user) {
  // Anything on standard error counts as a complaint, so the log level is set to warning to keep
  // lesser messages out. The user check gets the unit's own folder as its runtime directory, so it
  // doesn't depend on a login session.
  std::vector<std::string> argv = {"/usr/bin/systemd-analyze"};
  if (user) argv.push_back("--user");
  argv.insert(argv.end(), {"verify", "--man=no", path});
  auto r = Run(Command{.argv = argv, .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "SYSTEMD_LOG_LEVEL=warning",
                                                                     "XDG_RUNTIME_DIR=" + std::string(DirName(path))}});
  // If systemd-analyze can't be run, the error text is returned as a complaint, so the test fails
  // rather than passing unchecked.
  if (!r) return r.error().Text();
  // Success alone isn't enough, as systemd-analyze can warn about a line and still exit with 0.
  return r->Success() && TrimSpace(r->err).empty() ? "" : r->out + r->err;
}

TEST_F(Systemd, TheSystemsOwnJobsMakeUnitsSystemdAccepts) {
  // The service's program in a folder with blanks, as installed.
  const std::string prog = root / "Library/Application Support/Brisvane/Brisvane.app/Contents/MacOS/brisvc";
  // The program has to exist and be executable before Verify, because systemd-analyze complains
  // about a command it can't execute.
  WriteText(prog, "#!/bin/sh\n");
  chmod(prog.c_str(), 0755);
  auto daemon = JobAt(root / "com.brisvane.service.plist", svcctl::DaemonPlistText(prog), kSystem);
  ASSERT_TRUE(daemon) << daemon.error().Text();
  const std::string service = ServiceUnit(*daemon);
  EXPECT_THAT(Words(service), ElementsAre(prog, "service", "run"));
  // Each expected line carries its line feeds at both ends, so it must match whole:
  // "RestartSec=20" would not pass for "RestartSec=2".
  for (const char* line : {"\nRestart=always\n", "\nRestartSec=2\n", "\nTimeoutStopSec=25\n", "\nUMask=0077\n",
                           "\nWorkingDirectory=/\n", "\nStandardInput=null\n", "\nKillMode=process\n",
                           "\nWantedBy=multi-user.target\n", "\nStartLimitIntervalSec=0\n"})
    EXPECT_THAT(service, HasSubstr(line));
  TempDir units;
  WriteText(units / "com.brisvane.service.service", service);
  EXPECT_EQ(Verify(units / "com.brisvane.service.service", false), "");

  auto check = JobAt(root / "com.brisvane.service.check.plist", watchdog::PlistText(), kGui);
  ASSERT_TRUE(check) << check.error().Text();
  const std::vector<std::string> words = Words(ServiceUnit(*check));
  // Stops the test here on a wrong count, since words[2] is read next.
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[2], watchdog::Script());  // the whole script, quotes, "$" and line feeds included
  EXPECT_THAT(ServiceUnit(*check), HasSubstr("\nRestart=no\n"));
  EXPECT_THAT(ServiceUnit(*check), HasSubstr("\nWantedBy=default.target\n"));
  EXPECT_THAT(TimerUnit(*check), HasSubstr("\nOnUnitActiveSec=3600\n"));
  // Both files are in place before either is checked: a timer starts the service of the same name,
  // which systemd must be able to find.
  WriteText(units / "com.brisvane.service.check.service", ServiceUnit(*check));
  WriteText(units / "com.brisvane.service.check.timer", TimerUnit(*check));
  EXPECT_EQ(Verify(units / "com.brisvane.service.check.service", true), "");
  EXPECT_EQ(Verify(units / "com.brisvane.service.check.timer", true), "");
}

TEST_F(Systemd, ArgumentsSurviveTheQuoting) {
  // Each argument holds something systemd would otherwise act on: "%h" is a specifier, "$HOME" and
  // "${PATH}" are variables, a lone ";" separates two commands, and a backslash at the end would
  // escape the closing quote. The empty one must remain a word of its own.
  const std::vector<std::string> args = {
      "/bin/echo", "two words", "say \"hi\"", "it's", "100%", "%h%%n", "$HOME", "${PATH}", "$$",
      "back\\slash", "trailing\\", ";", "", "tab\there", "caf\u00e9", "-x"};
  auto j = JobAt(root / "q.plist", Plist("com.example.quoted", args), kSystem);
  ASSERT_TRUE(j) << j.error().Text();
  const std::string unit = ServiceUnit(*j);
  EXPECT_EQ(Words(unit), args);
  TempDir units;
  WriteText(units / "com.example.quoted.service", unit);
  EXPECT_EQ(Verify(units / "com.example.quoted.service", false), "");

  // A Program apart from the arguments: named with "@", the arguments whole.
  auto p = JobAt(root / "p.plist",
                 Plist("com.example.named", {"shown-name", "a b"}, "\t<key>Program</key>\n\t<string>/bin/echo</string>\n"),
                 kSystem);
  ASSERT_TRUE(p) << p.error().Text();
  // After "@", systemd takes the first word as the file to run and the second as its argv[0], so
  // /bin/echo runs under the name "shown-name" with "a b" as its one real argument.
  EXPECT_THAT(ServiceUnit(*p), HasSubstr("\nExecStart=@\"/bin/echo\" \"shown-name\" \"a b\"\n"));
}

TEST_F(Systemd, BootstrapPrintKickstartBootout) {
  const Job job = Daemon();
  const std::string unit = root / "etc/systemd/system/com.example.svc.service";
  ASSERT_EQ(Bootstrap(job), 0);
  // The reload comes first so that systemd knows the new file before it is asked to enable it.
  // "--now" also starts the unit at once, and "--" ends the options.
  EXPECT_THAT(Calls(), ElementsAre("daemon-reload", "enable --now -- com.example.svc.service"));
  EXPECT_EQ(ReadText(unit), ServiceUnit(job));
  EXPECT_THAT(ReadText(unit), HasSubstr("\nSourcePath=" + job.path + "\n"));
  EXPECT_FALSE(Exists(root / "etc/systemd/system/com.example.svc.timer"));

  const Target t{kSystem, "com.example.svc"};
  const std::string show = "--property=LoadState,ActiveState,SubState,MainPID,SourcePath";
  // Pairs systemd's states with launchd's words. A dead unit and a failed one are both "not
  // running", while one waiting for its restart is "spawn scheduled". A MainPID of 0 means there
  // is no process, so no pid line may be printed.
  const struct {
    std::string props, state;
    bool pid;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\nSubState=running\nMainPID=123\n", "running", true},
      {"LoadState=loaded\nActiveState=inactive\nSubState=dead\nMainPID=0\n", "not running", false},
      {"LoadState=loaded\nActiveState=failed\nSubState=failed\nMainPID=0\n", "not running", false},
      {"LoadState=loaded\nActiveState=activating\nSubState=auto-restart\nMainPID=0\n", "spawn scheduled", false},
  };
  for (const auto& c : cases) {
    WriteText(root / "show", c.props + "SourcePath=" + job.path + "\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(Print(t), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("\n\tstate = " + c.state + "\n")) << c.props;
    EXPECT_THAT(out, HasSubstr("\n\tpath = " + job.path + "\n"));
    if (c.pid) EXPECT_THAT(out, HasSubstr("\n\tpid = 123\n"));
    else EXPECT_THAT(out, ::testing::Not(HasSubstr("\tpid = ")));
    EXPECT_THAT(Calls(), ElementsAre("show " + show + " -- com.example.svc.service"));
  }

  WriteText(root / "show", "MainPID=456\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(Kickstart(t, true, true), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "service spawned with pid: 456\n");
  // Killing first becomes a restart, and the new process's number takes a second call. Without
  // either flag, as below, there is a single start.
  EXPECT_THAT(Calls(), ElementsAre("restart -- com.example.svc.service",
                                   "show --property=MainPID -- com.example.svc.service"));
  EXPECT_EQ(Kickstart(t, false, false), 0);
  EXPECT_THAT(Calls(), ElementsAre("start -- com.example.svc.service"));

  EXPECT_EQ(Bootout(t), 0);
  // The reload follows the disable, so that systemd forgets the unit whose file is gone.
  EXPECT_THAT(Calls(), ElementsAre("disable --now -- com.example.svc.service", "daemon-reload"));
  EXPECT_FALSE(Exists(unit));

  // Never loaded, or gone: launchd's 113, and systemd isn't asked.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Print(t), 113);
  EXPECT_EQ(Bootout(t), 113);
  EXPECT_EQ(Kickstart(t, false, false), 113);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Could not find service \"com.example.svc\" in domain for system"));
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(Systemd, AgentsForEveryoneAndThePersonNow) {
  auto j = JobAt(root / "check.plist", watchdog::PlistText(), kGui);
  ASSERT_TRUE(j) << j.error().Text();
  ASSERT_EQ(Bootstrap(*j), 0);
  const std::string units = "com.brisvane.service.check.service com.brisvane.service.check.timer";
  // Enabling with --global covers every account but starts nothing, so the person's own manager is
  // then told to reload and to start both units.
  EXPECT_THAT(Calls(), ElementsAre("--global enable -- " + units, "--user -M 1000@ daemon-reload",
                                   "--user -M 1000@ start -- " + units));
  EXPECT_TRUE(Exists(root / "etc/systemd/user/com.brisvane.service.check.service"));
  EXPECT_TRUE(Exists(root / "etc/systemd/user/com.brisvane.service.check.timer"));
  EXPECT_FALSE(Exists(root / "etc/systemd/system/com.brisvane.service.check.service"));

  const Target t{kGui, "com.brisvane.service.check"};
  EXPECT_EQ(Bootout(t), 0);
  // Booting out an agent stops it for this person alone: no call disables it for the other
  // accounts.
  EXPECT_THAT(Calls(), ElementsAre("--user -M 1000@ stop -- " + units));

  // A person whose manager can't be reached: the caller's keeper runs it.
  WriteText(root / "nouser", "");
  EXPECT_EQ(Bootstrap(*j), kUseKeeper);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Print(t), 113);
  // Ends the capture and drops the message; the answer of 113 is all that is checked.
  testing::internal::GetCapturedStderr();
}

TEST_F(Systemd, BadInputIsRefusedBeforeAnythingIsWritten) {
  testing::internal::CaptureStderr();
  for (const char* label : {"com..example", ".com.example", "com.example.", "-x", "com.-x", "com.ex ample", "a_b",
                            "com.example.%n", "com.example$x", "caf\u00e9"}) {
    EXPECT_EQ(Bootstrap(Daemon(label)), kInval) << label;
  }
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("not a reverse-DNS label"));
  // Not even the folder for units may have been made, so the label has to be checked before any
  // directory is created.
  EXPECT_FALSE(Exists(root / "etc/systemd/system"));
  EXPECT_THAT(Calls(), IsEmpty());

  // A unit that is a link: refused, the link and what it points to untouched.
  std::filesystem::create_directories(root / "etc/systemd/system");
  WriteText(root / "elsewhere", "theirs");
  ASSERT_EQ(symlink((root / "elsewhere").c_str(), (root / "etc/systemd/system/com.example.svc.service").c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Bootstrap(Daemon()), kIO);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("is a link, refused"));
  EXPECT_EQ(ReadText(root / "elsewhere"), "theirs");
  EXPECT_THAT(Calls(), IsEmpty());
  // Removes the link, not its target, so that the next Bootstrap gets past the link check and as
  // far as systemctl.
  unlink((root / "etc/systemd/system/com.example.svc.service").c_str());

  // A failing systemctl: launchd's error number and its words, never success.
  WriteText(root / "fail", "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Bootstrap(Daemon()), kIO);
  // The first call, daemon-reload, is the one that fails. By then the unit is already written,
  // which is why the calls below answer kIO and not the 113 of a job that isn't there.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Bootstrap failed: 5: Input/output error\nsystemctl daemon-reload: Failed to daemon-reload: Access denied\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Print(Target{kSystem, "com.example.svc"}), kIO);
  EXPECT_EQ(Kickstart(Target{kSystem, "com.example.svc"}, true, false), kIO);
  EXPECT_EQ(Bootout(Target{kSystem, "com.example.svc"}), kIO);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Boot-out failed: 5: Input/output error\n"
                                                                "systemctl disable --now -- com.example.svc.service: "
                                                                "Failed to disable: Access denied\n"));
  // A boot-out that failed leaves the unit in place, so the job is still known and can be booted
  // out again.
  EXPECT_TRUE(Exists(root / "etc/systemd/system/com.example.svc.service"));
}


TEST_F(Systemd, TheToolChoosesSystemd) {
  // Through the built tool, with systemd under the test's root: the machine's
  // systemctl is never reached, as nothing here gets that far.
  auto ctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), QVL_LAUNCHCTL_TOOL);
    // The fixture's overrides hold in this process only, so the tool is given the root through its
    // environment. Run is qualified because inside a test body the plain name would find
    // testing::Test's own member Run.
    auto r = qvl::Run(Command{.argv = args,
                         .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "QVL_SYSTEMD_ROOT=" + root.Path(),
                                                         "QVL_LAUNCHD_DIR=" + root / "state"}});
    return r ? *r : Output{};
  };
  Output o = ctl({"print", "system/com.example.none"});
  EXPECT_EQ(o.exit_code, 113);
  EXPECT_THAT(o.err, HasSubstr("Could not find service \"com.example.none\" in domain for system"));
  EXPECT_EQ(ctl({"kickstart", "-k", "system/com.example.none"}).exit_code, 113);
  EXPECT_EQ(ctl({"bootout", "system/com.example.none"}).exit_code, 113);
  const std::string plist = root / "bad.plist";
  WriteText(plist, Plist("bad_label", {"/bin/true"}));
  // Set outright, so that the list's mode doesn't depend on the umask the tests run under.
  chmod(plist.c_str(), 0644);
  o = ctl({"bootstrap", "system", plist});
  EXPECT_EQ(o.exit_code, 22);
  EXPECT_THAT(o.err, HasSubstr("not a reverse-DNS label: \"bad_label\""));
  // The refusal leaves nothing behind, neither a unit under the root nor a job in the tool's own
  // state folder.
  EXPECT_FALSE(Exists(root / "etc"));
  EXPECT_FALSE(Exists(root / "state/system"));
  // systemd starts its units at boot itself.
  EXPECT_EQ(ctl({"boot", root / "none"}).exit_code, 0);
}

}  // namespace
}  // namespace qvl::launchctl::systemd
