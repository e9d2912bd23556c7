/*
 * Checks a launchctl work-alike at two levels. The first tests call the parsers in-process:
 * ParsePlist turns text into a Value tree, JobFrom turns that into a Job, and ParseTarget splits
 * names such as gui/501/label. The Keeper tests run the built tool on property lists written to a
 * temporary folder, and learn what a job did from the files its shell script writes, from `print`
 * and from /proc. Jobs start in other processes, so those tests poll with Eventually before they
 * read such files, while a bootout or kickstart is expected to have done its work when the command
 * returns. Some tests add accounts or switch user, so they need root.
 */
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testutil.h"
#include "base/text.h"
#include "job.h"
#include "plist.h"
#include "svcctl/testlaunchd.h"

namespace qvl::launchctl {
namespace {

using testlaunchd::Alive;
using testlaunchd::Eventually;
using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// Closes only <plist>, so a body that leaves its own element open runs into "</plist>". That is
// why Doc("<string>a") is refused with "expected </string>", while the bare head plus "<string>a"
// reaches the end of input and is "unterminated".
std::string Doc(std::string_view body) { return std::string(kHead) + std::string(body) + "\n</plist>\n"; }

TEST(PlistReader, ReadsTheSubsetJobsUse) {
  // Each entry shows a different spelling the reader has to take: named, decimal and hexadecimal
  // character references, CDATA, self-closing and paired empty elements, blanks around a number
  // and an explicit plus sign.
  auto v = ParsePlist(Doc(R"(<dict>
	<!-- a comment -->
	<key>Label</key>
	<string>a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos; &#65;&#x263A;</string>
	<key>Args</key>
	<array>
		<string/>
		<string><![CDATA[<raw & "text">]]></string>
	</array>
	<key>Empty</key><array/>
	<key>Yes</key><true/>
	<key>No</key><false></false>
	<key>N</key><integer> -42 </integer>
	<key>R</key><real>1.5</real>
	<key>Nested</key><dict><key>k</key><integer>+7</integer></dict>
</dict>)"));
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(v->kind, Value::Kind::Dict);
  // &#65; is decimal 65, the letter A, and &#x263A; is hexadecimal, the code point U+263A; the
  // text is compared with both already decoded.
  EXPECT_EQ(v->Find("Label")->text, "a & b <c> \"d\" 'e' A\u263A");
  const Value* args = v->Find("Args");
  ASSERT_EQ(args->items.size(), 2u);
  EXPECT_EQ(args->items[0].text, "");
  EXPECT_EQ(args->items[1].text, "<raw & \"text\">");
  EXPECT_TRUE(v->Find("Empty")->items.empty());
  EXPECT_TRUE(v->Find("Yes")->boolean);
  EXPECT_FALSE(v->Find("No")->boolean);
  EXPECT_EQ(v->Find("N")->integer, -42);
  // Only the kind of a real is checked, not its number.
  EXPECT_EQ(v->Find("R")->kind, Value::Kind::Real);
  EXPECT_EQ(v->Find("Nested")->Find("k")->integer, 7);
  // An absent key gives a null pointer and not an error, so a lookup of an optional key has to be
  // tested before it is followed.
  EXPECT_EQ(v->Find("Missing"), nullptr);
}

TEST(PlistReader, RefusesWhatItDoesNotKnow) {
  // The arrays are opened and closed equally often, so the document is well formed and depth is
  // the one thing left to refuse: one level more than kMaxDepth.
  std::string deep;
  for (int i = 0; i < kMaxDepth + 1; ++i) deep += "<array>";
  for (int i = 0; i < kMaxDepth + 1; ++i) deep += "</array>";
  // Each case pairs a document with a piece of the message it must give. Matching a piece keeps
  // the table independent of the line number, which the loop below checks separately.
  const struct {
    std::string doc, error;
  } cases[] = {
      {"<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x \"y\">]><plist><string>&x;</string></plist>",
       "internal subset"},
      {Doc("<string>&x;</string>"), "unknown entity &x;"},
      {Doc("<string>&#0;</string>"), "invalid character reference"},
      {Doc("<dict><key>a</key><string/><key>a</key><string/></dict>"), "duplicate key \"a\""},
      {Doc("<dict><string>a</string></dict>"), "expected <key>"},
      {Doc("<dict><key>a</key></dict>"), "key \"a\" has no value"},
      {Doc("<array>text</array>"), "expected an element"},
      {Doc("<integer>12x</integer>"), "not a whole number: \"12x\""},
      {Doc("<string>a<b/></string>"), "unexpected element inside <string>"},
      {Doc("<object/>"), "unknown element <object>"},
      {Doc("<true>yes</true>"), "<true> holds text"},
      {Doc("<string>a</string><string>b</string>"), "expected </plist>"},
      {Doc("<string>a"), "expected </string>"},
      {std::string(kHead) + "<string>a", "unterminated <string>"},
      {Doc("<!-- a"), "unterminated comment"},
      {std::string(kHead) + "<string/></plist>trailing", "content after </plist>"},
      {"<dict/>", "expected <plist>"},
      {"<plist/>", "holds no value"},
      {Doc(deep), "nested too deeply"},
      {Doc("<string>a\x01</string>"), "control character"},
  };
  // ASSERT stops at the first document that is wrongly accepted, since reading error() of a
  // successful result would make no sense; a wrong message is only noted, and the loop goes on.
  for (const auto& c : cases) {
    auto v = ParsePlist(c.doc);
    ASSERT_FALSE(v) << c.doc;
    EXPECT_THAT(v.error().Text(), HasSubstr(c.error)) << c.doc;
    EXPECT_THAT(v.error().Text(), ::testing::StartsWith("line ")) << c.doc;
  }
  EXPECT_FALSE(ParsePlist(std::string(kMaxPlist + 1, ' ')));
}

// Runs both stages as one, so a caller sees a single failure whether the text did not parse or the
// parsed value does not describe a job.
Result<Job> JobOf(std::string_view body) {
  auto v = ParsePlist(Doc(body));
  if (!v) return Fail(v.error());
  return JobFrom(*v);
}

// Covers a full description, a minimal one that must fall back to the defaults, and a table of
// refusals whose messages name the key at fault where there is one.
TEST(JobDescription, TakesTheKeysAndDefaults) {
  auto j = JobOf(R"(<dict>
	<key>Label</key><string>com.example.a</string>
	<key>ProgramArguments</key><array><string>/bin/echo</string><string>hi</string></array>
	<key>RunAtLoad</key><true/>
	<key>KeepAlive</key><true/>
	<key>ThrottleInterval</key><integer>2</integer>
	<key>ExitTimeOut</key><integer>25</integer>
	<key>Umask</key><integer>63</integer>
	<key>StartInterval</key><integer>3600</integer>
	<key>ProcessType</key><string>Standard</string>
</dict>)");
  ASSERT_TRUE(j) << j.error().Text();
  EXPECT_EQ(j->label, "com.example.a");
  // No Program key is given here, so the program comes from the first argument. The second
  // description below goes the other way: Program alone yields an argument list holding just that
  // path.
  EXPECT_EQ(j->program, "/bin/echo");
  EXPECT_EQ(j->args, (std::vector<std::string>{"/bin/echo", "hi"}));
  EXPECT_TRUE(j->run_at_load);
  EXPECT_TRUE(j->keep_alive);
  EXPECT_EQ(j->throttle, 2);
  EXPECT_EQ(j->exit_timeout, 25);
  // The property list holds the mask as a decimal number: 63 is 7 * 8 + 7, octal 077. The limit in
  // the refusals below follows from the same reading, as 512 is octal 01000, one past 0777.
  EXPECT_EQ(j->umask, 077u);
  EXPECT_EQ(j->start_interval, 3600);

  auto d = JobOf("<dict><key>Label</key><string>x</string><key>Program</key><string>/bin/true</string></dict>");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->args, (std::vector<std::string>{"/bin/true"}));
  EXPECT_FALSE(d->run_at_load || d->keep_alive);
  EXPECT_EQ(d->throttle, kDefaultThrottle);
  EXPECT_EQ(d->exit_timeout, kDefaultExitTimeOut);
  EXPECT_EQ(d->umask, kDefaultUmask);

  // A label with a slash is refused because a target is itself split at slashes, and \"..\"
  // because it would be a path step and not a name. A value of the wrong type is an error too: the
  // string \"yes\" is not taken for a true boolean.
  const struct {
    std::string body, error;
  } bad[] = {
      {"<array/>", "expected dictionary"},
      {"<dict><key>Program</key><string>/bin/true</string></dict>", "Label: missing"},
      {"<dict><key>Label</key><string>a/b</string><key>Program</key><string>/x</string></dict>", "not usable"},
      {"<dict><key>Label</key><string>..</string><key>Program</key><string>/x</string></dict>", "not usable"},
      {"<dict><key>Label</key><string>a</string></dict>", "names a program"},
      {"<dict><key>Label</key><string>a</string><key>ProgramArguments</key><array><integer>1</integer></array>"
       "</dict>",
       "ProgramArguments: expected strings"},
      {"<dict><key>Label</key><string>a</string><key>Program</key><string>/x</string>"
       "<key>RunAtLoad</key><string>yes</string></dict>",
       "RunAtLoad: expected boolean"},
      {"<dict><key>Label</key><string>a</string><key>Program</key><string>/x</string>"
       "<key>ThrottleInterval</key><integer>-1</integer></dict>",
       "ThrottleInterval: out of range"},
      {"<dict><key>Label</key><string>a</string><key>Program</key><string>/x</string>"
       "<key>Umask</key><integer>512</integer></dict>",
       "Umask: out of range"},
  };
  for (const auto& c : bad) {
    auto r = JobOf(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error)) << c.body;
  }
}

// A system target has two parts and a gui target three, with a numeric uid in the middle. The
// refusals cover a label that is absent, empty or \"..\", a uid that is absent or not a number,
// and domains of other kinds.
TEST(JobDescription, Targets) {
  auto t = ParseTarget("gui/501/com.example.check");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->domain.name, "gui/501");
  EXPECT_EQ(t->domain.uid, 501u);
  EXPECT_TRUE(t->domain.gui);
  EXPECT_EQ(t->label, "com.example.check");
  auto s = ParseTarget("system/com.example.a");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->domain.gui);
  for (const char* bad : {"system", "system/", "user/501/a", "gui/x/a", "gui//a", "gui/501", "system/..", "a/b"})
    EXPECT_FALSE(ParseTarget(bad)) << bad;
}

// Jobs run through the built tool, as launchd would run them.
class Keeper : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test gets its own launchd state and
  // its own folder, and labels or files of one test can't meet those of another.
  testlaunchd::Launchd launchd{QVL_LAUNCHCTL_TOOL};
  TempDir dir;

  // Jobs may run as another user, as the agent test does with uid 65534, and still have to create
  // their output files here. chmod sets the mode exactly, whatever umask the test process has.
  void SetUp() override { chmod(dir.Path().c_str(), 0777); }

  Output Ctl(std::vector<std::string> args) { return launchd.Launchctl(std::move(args)); }

  // A job description in the test folder, root-owned and mode 0644.
  std::string Plist(const std::string& label, const std::string& script, const std::string& extra) {
    // Scripts are full of characters that are markup in XML: \"echo $$ >> f\" has to be stored as
    // \"echo $$ &gt;&gt; f\", and an unescaped & would be read as the start of an entity. Only the
    // script is escaped; label goes in as it is, and extra must already be finished XML.
    std::string escaped;
    for (char c : script) {
      if (c == '&') escaped += "&amp;";
      else if (c == '<') escaped += "&lt;";
      else if (c == '>') escaped += "&gt;";
      else escaped += c;
    }
    const std::string path = dir / (label + ".plist");
    WriteText(path, Doc(fmt::format("<dict>\n\t<key>Label</key>\n\t<string>{}</string>\n"
                                    "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>/bin/sh</string>\n"
                                    "\t\t<string>-c</string>\n\t\t<string>{}</string>\n\t</array>\n{}</dict>",
                                    label, escaped, extra)));
    // Sets the mode outright because bootstrap refuses a description that others can write, and
    // the mode of a new file would otherwise depend on the test's umask.
    chmod(path.c_str(), 0644);
    return path;
  }

  // The numbers a job wrote, one a line.
  std::vector<long> Numbers(const std::string& file) {
    std::vector<long> out;
    // Text ending in a newline splits into a last, empty piece, which atol would turn into a 0;
    // blank lines are dropped so that size() is the number of lines the job wrote.
    for (const std::string& line : Split(ReadText(file), "\n"))
      if (!TrimSpace(line).empty()) out.push_back(std::atol(line.c_str()));
    return out;
  }
};

TEST_F(Keeper, RunsAJobAsLaunchdDoes) {
  const std::string pids = dir / "pids";
  // The shell writes its pid and then becomes sleep through exec, which keeps the pid, so the
  // number in the file is that of the running job. The path file is written last; once it has
  // content, the pid and umask files are complete as well.
  const std::string plist = Plist("com.example.run",
                                  fmt::format("echo $$ >> {}; umask > {}; echo \"$PATH\" > {}; exec sleep 60", pids,
                                              dir / "umask", dir / "path"),
                                  "\t<key>RunAtLoad</key>\n\t<true/>\n\t<key>Umask</key>\n\t<integer>63</integer>\n");
  Output o = Ctl({"bootstrap", "system", plist});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  ASSERT_TRUE(Eventually([&] { return !ReadText(dir / "path").empty(); }));
  const std::vector<long> started = Numbers(pids);
  ASSERT_EQ(started.size(), 1u);
  const long pid = started[0];

  o = Ctl({"print", "system/com.example.run"});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("\n\tstate = running\n"));
  EXPECT_THAT(o.out, HasSubstr(fmt::format("\n\tpid = {}\n", pid)));
  EXPECT_THAT(o.out, HasSubstr("\n\tpath = " + plist + "\n"));
  EXPECT_EQ(launchd.PID("system/com.example.run"), pid);

  // Its own process group, in "/", reading /dev/null, with the job's umask
  // and launchd's PATH.
  EXPECT_EQ(getpgid(static_cast<pid_t>(pid)), pid);
  EXPECT_NE(getpgid(static_cast<pid_t>(pid)), getpgrp());
  // The links under /proc show the folder and standard input the process really has, without help
  // from the job's script.
  const std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/");
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/0"), "/dev/null");
  EXPECT_EQ(TrimSpace(ReadText(dir / "umask")), "0077");
  EXPECT_EQ(TrimSpace(ReadText(dir / "path")), kJobPath);

  // Loaded once only.
  o = Ctl({"bootstrap", "system", plist});
  EXPECT_EQ(o.exit_code, 5);
  EXPECT_THAT(o.err, HasSubstr("Bootstrap failed: 5: Input/output error\ncom.example.run: service already loaded"));

  o = Ctl({"bootout", "system/com.example.run"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  // Checked without polling: bootout may return only after the job has ended, so a caller can load
  // the same label again straight away.
  EXPECT_FALSE(Alive(pid));
  EXPECT_EQ(Ctl({"print", "system/com.example.run"}).exit_code, 113);

  // Loaded again after that, from the domain and property list form.
  ASSERT_EQ(Ctl({"bootstrap", "system", plist}).exit_code, 0);
  // The script appends, so the second run shows up as a second line in the same file, and index 1
  // below is the pid of the new process.
  ASSERT_TRUE(Eventually([&] { return Numbers(pids).size() == 2; }));
  o = Ctl({"bootout", "system", plist});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_FALSE(Alive(Numbers(pids)[1]));
}

TEST_F(Keeper, BootoutTermsTheGroupThenKillsAfterExitTimeOut) {
  // The job and its child both ignore TERM: only the KILL after one second
  // ends them.
  const std::string pids = dir / "pids";
  // An ignored signal stays ignored in child processes and across exec, so the one trap covers
  // sleep too. It is set before either pid is written; two numbers in the file therefore mean that
  // TERM can no longer end the job.
  const std::string stubborn = Plist(
      "com.example.stubborn", fmt::format("trap '' TERM; sleep 60 & echo $! >> {}; echo $$ >> {}; wait", pids, pids),
      "\t<key>RunAtLoad</key>\n\t<true/>\n\t<key>ExitTimeOut</key>\n\t<integer>1</integer>\n");
  ASSERT_EQ(Ctl({"bootstrap", "system", stubborn}).exit_code, 0);
  ASSERT_TRUE(Eventually([&] { return Numbers(pids).size() == 2; }));
  const auto start = std::chrono::steady_clock::now();
  Output o = Ctl({"bootout", "system/com.example.stubborn"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.exit_code, 0) << o.err;
  // The lower bound shows that KILL waited for the ExitTimeOut of one second, with 100 ms of slack
  // for timing. The upper one shows that bootout did not wait for sleep to run out.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  for (long pid : Numbers(pids)) EXPECT_FALSE(Alive(pid)) << pid;

  // One that ends on TERM goes at once, and TERM reached the whole group.
  const std::string marks = dir / "marks";
  // Both shells put sleep in the background and wait for it, because a shell runs a trap only
  // after a foreground command ends, whereas `wait` is interrupted at once. The leader's trap
  // waits for the child before it exits, so the child has time to leave its mark.
  const std::string polite = Plist(
      "com.example.polite",
      fmt::format("(trap 'echo child >> {0}; exit 0' TERM; sleep 60 & wait) & trap 'echo leader >> {0}; wait; "
                  "exit 0' TERM; echo ok > {1}; sleep 60 & wait",
                  marks, dir / "up"),
      "\t<key>RunAtLoad</key>\n\t<true/>\n\t<key>ExitTimeOut</key>\n\t<integer>20</integer>\n");
  ASSERT_EQ(Ctl({"bootstrap", "system", polite}).exit_code, 0);
  ASSERT_TRUE(Eventually([&] { return !ReadText(dir / "up").empty(); }));
  // The `up` file comes from the leader, which may get there before the child it has just forked
  // has run its own `trap` line.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the child's trap is set
  const auto again = std::chrono::steady_clock::now();
  o = Ctl({"bootout", "system/com.example.polite"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  // ExitTimeOut is 20 seconds for this job, so ending within 3 means that TERM was enough and the
  // KILL was never waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(3));
  EXPECT_THAT(ReadText(marks), HasSubstr("leader"));
  EXPECT_THAT(ReadText(marks), HasSubstr("child"));
}

TEST_F(Keeper, RestartsAfterItsThrottle) {
  const std::string runs = dir / "runs";
  // `date +%s%N` prints seconds and nanoseconds as one number, which gives the time of each run;
  // exit 3 is a code that `print` can be checked for.
  const std::string plist = Plist("com.example.flaky", fmt::format("date +%s%N >> {}; exit 3", runs),
                                  "\t<key>RunAtLoad</key>\n\t<true/>\n\t<key>KeepAlive</key>\n\t<true/>\n"
                                  "\t<key>ThrottleInterval</key>\n\t<integer>1</integer>\n");
  ASSERT_EQ(Ctl({"bootstrap", "system", plist}).exit_code, 0);
  ASSERT_TRUE(Eventually([&] { return Numbers(runs).size() == 1; }));
  // Between the runs launchd says it will start it again.
  ASSERT_TRUE(Eventually([&] {
    // All three must hold in the same output: a restart is planned, the last exit code is known
    // and no pid is shown. The state lasts only for the gap between two runs, but a poll that
    // misses one gap can catch a later one, as the job keeps failing.
    const std::string out = Ctl({"print", "system/com.example.flaky"}).out;
    return out.find("\tstate = spawn scheduled\n") != std::string::npos &&
           out.find("\tlast exit code = 3\n") != std::string::npos && out.find("\tpid = ") == std::string::npos;
  }));
  ASSERT_TRUE(Eventually([&] { return Numbers(runs).size() >= 2; }, std::chrono::seconds(3)));
  const std::vector<long> t = Numbers(runs);
  // Nanoseconds. The keeper counts the throttle from the spawn, and the first `date` may run well after its spawn on
  // a loaded machine, so only a restart without any wait is a fault here.
  EXPECT_GE((t[1] - t[0]) / 1000000, 500);
}

TEST_F(Keeper, StartIntervalAndKickstart) {
  const std::string runs = dir / "runs";
  // Without RunAtLoad the load itself starts nothing, so the first `print` finds the job idle; the
  // interval then starts it after about a second. The sleep lasts far longer than the interval,
  // and one line in the file is expected although more intervals pass.
  const std::string plist = Plist("com.example.hourly", fmt::format("echo $$ >> {}; exec sleep 60", runs),
                                  "\t<key>StartInterval</key>\n\t<integer>1</integer>\n");
  ASSERT_EQ(Ctl({"bootstrap", "system", plist}).exit_code, 0);
  Output o = Ctl({"print", "system/com.example.hourly"});
  EXPECT_THAT(o.out, HasSubstr("\n\tstate = not running\n"));
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("\tpid = ")));
  EXPECT_THAT(o.out, HasSubstr("\n\trun interval = 1 seconds\n"));
  ASSERT_TRUE(Eventually([&] { return Numbers(runs).size() == 1; }, std::chrono::seconds(3)));
  const long first = Numbers(runs)[0];

  // Running: a plain kickstart leaves it; -k starts a new one.
  o = Ctl({"kickstart", "-p", "system/com.example.hourly"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  // The pid is the one the job wrote itself, which proves that kickstart without -k reported the
  // running process and started no other.
  EXPECT_EQ(o.out, fmt::format("service spawned with pid: {}\n", first));
  o = Ctl({"kickstart", "-k", "system/com.example.hourly"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  // With -k the old process must be gone by the time the command returns, and the new pid must
  // already be known, so neither is polled for.
  EXPECT_FALSE(Alive(first));
  const long second = launchd.PID("system/com.example.hourly");
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
}

TEST_F(Keeper, UnknownJobsAndRefusals) {
  // One exit code, 113, stands for an unknown job in each of these commands, also for a gui
  // domain, so scripts can tell it from other failures.
  for (std::vector<std::string> args : {std::vector<std::string>{"print", "system/com.example.none"},
                                        {"bootout", "system/com.example.none"},
                                        {"kickstart", "system/com.example.none"},
                                        {"print", "gui/501/com.example.none"}}) {
    Output o = Ctl(args);
    EXPECT_EQ(o.exit_code, 113) << args[0];
  }
  EXPECT_THAT(Ctl({"print", "system/com.example.none"}).err,
              HasSubstr("Could not find service \"com.example.none\" in domain for system"));
  EXPECT_THAT(Ctl({"bootout", "system/com.example.none"}).err,
              HasSubstr("Boot-out failed: 113: Could not find specified service"));

  // A description others could change would run with root's rights.
  const std::string plist = Plist("com.example.open", "exit 0", "");
  chmod(plist.c_str(), 0666);
  Output o = Ctl({"bootstrap", "system", plist});
  EXPECT_EQ(o.exit_code, 5);
  EXPECT_THAT(o.err, HasSubstr("Path had bad ownership/permissions"));
  o = Ctl({"bootstrap", "system", dir / "missing.plist"});
  EXPECT_EQ(o.exit_code, 2);
  // The file still has mode 0666, which alone would give 5. Getting 125 shows that the domain is
  // judged before the file is.
  o = Ctl({"bootstrap", "nowhere", plist});
  EXPECT_EQ(o.exit_code, 125);
  WriteText(dir / "broken.plist", Doc("<dict><key>Label</key></dict>"));
  o = Ctl({"bootstrap", "system", dir / "broken.plist"});
  EXPECT_EQ(o.exit_code, 5);
  EXPECT_THAT(o.err, HasSubstr("key \"Label\" has no value"));
}

TEST_F(Keeper, AgentsRunAsTheirPerson) {
  // The person is logged in: logind's runtime folder, under the test's root.
  fs::create_directories(launchd.Dir() + "/run/user/65534");
  const std::string out = dir / "who";
  const std::string plist = Plist("com.example.agent", fmt::format("id -u > {}; echo \"$HOME\" >> {}", out, out),
                                  "\t<key>RunAtLoad</key>\n\t<true/>\n");
  Output o = Ctl({"bootstrap", "gui/65534", plist});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  // The two lines with their newlines split into three pieces, the last one empty. Waiting for
  // three makes sure that the second line is complete before the text is compared.
  ASSERT_TRUE(Eventually([&] { return Split(ReadText(out), "\n").size() >= 3; }));
  EXPECT_EQ(ReadText(out), "65534\n/nonexistent\n");
  EXPECT_THAT(Ctl({"print", "gui/65534/com.example.agent"}).out, HasSubstr("\ttype = LaunchAgent\n"));
  // The same label in another domain is another job: loading it for the user does not make it
  // visible in system.
  EXPECT_EQ(Ctl({"print", "system/com.example.agent"}).exit_code, 113);
  EXPECT_EQ(Ctl({"bootout", "gui/65534/com.example.agent"}).exit_code, 0);
}

// An account nobody is logged in as has no gui domain: the bootstrap is
// refused at once and leaves no keeper running for good.
TEST_F(Keeper, AnAccountWithoutASessionHasNoGuiDomain) {
  // The pid in the name keeps test runs on one machine from sharing an account. The account is
  // also deleted before it is created, in case an earlier run with the same pid left one behind.
  const std::string name = fmt::format("qvllc{}", getpid());
  // The `!` uses the result of system(), which a plain cast to void does not do for GCC's
  // unused-result warning. Failure is expected when there is no such account.
  const auto gone = [&] { (void)!system(("userdel -f " + name + " >/dev/null 2>&1").c_str()); };
  gone();
  ASSERT_EQ(system(("useradd -M -N -s /usr/sbin/nologin " + name + " >/dev/null 2>&1").c_str()), 0);
  // A failed ASSERT returns from the test early; the destructor deletes the account on that path
  // too.
  struct Remove {
    std::function<void()> f;
    ~Remove() { f(); }
  } remove{gone};
  // The entry lives in static storage that a later account lookup in this process may overwrite,
  // so its uid is only good as long as none is made.
  passwd* pw = getpwnam(name.c_str());
  ASSERT_NE(pw, nullptr);
  const std::string domain = fmt::format("gui/{}", pw->pw_uid);
  const std::string plist = Plist("com.example.nosession", fmt::format("touch {}", dir / "ran"),
                                  "\t<key>RunAtLoad</key>\n\t<true/>\n");
  const auto start = std::chrono::steady_clock::now();
  Output o = Ctl({"bootstrap", domain, plist});
  // The refusal has to come at once, not after waiting for a login. The checks below then make
  // sure that nothing was left loaded and that the script never ran.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(o.exit_code, 125);
  EXPECT_EQ(o.err, fmt::format("Bootstrap failed: 125: Domain does not support specified action\n"
                               "Could not find domain for user gui: {}\n",
                               pw->pw_uid));
  EXPECT_EQ(Ctl({"print", domain + "/com.example.nosession"}).exit_code, 113);
  EXPECT_FALSE(fs::exists(dir / "ran"));

  // Logged in (logind's runtime folder): the agent loads and runs.
  fs::create_directories(launchd.Dir() + "/run/user/" + std::to_string(pw->pw_uid));
  o = Ctl({"bootstrap", domain, plist});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_TRUE(Eventually([&] { return fs::exists(dir / "ran"); }));
  EXPECT_EQ(Ctl({"bootout", domain + "/com.example.nosession"}).exit_code, 0);
}

TEST_F(Keeper, AJobEndsWithItsKeeper) {
  const std::string pids = dir / "pids";
  const std::string plist =
      Plist("com.example.orphan", fmt::format("echo $$ >> {}; exec sleep 60", pids), "\t<key>RunAtLoad</key>\n\t<true/>\n");
  ASSERT_EQ(Ctl({"bootstrap", "system", plist}).exit_code, 0);
  ASSERT_TRUE(Eventually([&] { return Numbers(pids).size() == 1; }));
  const std::string status = ReadText(JobDir(*ParseDomain("system"), "com.example.orphan") + "/status");
  const size_t at = status.find("\"keeper\": ");
  ASSERT_NE(at, std::string::npos);
  // The 10 skips the ten characters of `"keeper": `, and atol stops at the first character after
  // the digits. SIGKILL can't be caught, so the keeper has no chance to stop the job itself, and
  // the job must end all the same.
  kill(static_cast<pid_t>(std::atol(status.c_str() + at + 10)), SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !Alive(Numbers(pids)[0]); }));
  // The status file was written while the job ran, yet the job must count as not loaded once its
  // keeper is gone.
  EXPECT_EQ(Ctl({"print", "system/com.example.orphan"}).exit_code, 113);
}


TEST_F(Keeper, BootLoadsTheFoldersJobsAfterAReboot) {
  const std::string folder = dir / "LaunchDaemons";
  const std::string pids = dir / "pids";
  // Plist writes into the test folder, and the rename then moves the file into the boot folder. A
  // rename keeps owner and mode, so the 0644 set there still holds.
  auto at = [&](const std::string& label, const std::string& script, const std::string& extra) {
    const std::string from = Plist(label, script, extra);
    const std::string to = folder + "/" + label + ".plist";
    std::filesystem::create_directories(folder);
    std::filesystem::rename(from, to);
    return to;
  };
  at("com.example.daemon", fmt::format("echo $$ >> {}; exec sleep 60", pids),
     "\t<key>RunAtLoad</key>\n\t<true/>\n\t<key>KeepAlive</key>\n\t<true/>\n");
  // Has neither RunAtLoad nor KeepAlive. Boot is expected to pass it over: `print` below does not
  // know it, and its output file stays empty.
  at("com.example.ondemand", fmt::format("echo ondemand >> {}", dir / "ondemand"), "");
  const std::string open = at("com.example.open", "exit 0", "\t<key>RunAtLoad</key>\n\t<true/>\n");
  chmod(open.c_str(), 0666);

  // One that others could change is told and passed over; the rest load.
  Output o = Ctl({"boot", folder});
  // The exit code reports the one refused file although the others were loaded; the daemon's pid
  // is read right after to prove that.
  EXPECT_EQ(o.exit_code, 5);
  EXPECT_THAT(o.err, HasSubstr("Path had bad ownership/permissions"));
  // With the refused file gone, the next boot of the same folder can end with 0.
  unlink(open.c_str());
  const long first = launchd.PID("system/com.example.daemon");
  EXPECT_GT(first, 0);
  EXPECT_EQ(Ctl({"print", "system/com.example.ondemand"}).exit_code, 113);
  EXPECT_EQ(ReadText(dir / "ondemand"), "");

  // Loaded jobs are left as they are.
  EXPECT_EQ(Ctl({"boot", folder}).exit_code, 0);
  EXPECT_EQ(launchd.PID("system/com.example.daemon"), first);
  // One line in the file means that the second boot neither restarted the daemon nor started a
  // second copy.
  EXPECT_EQ(Numbers(pids).size(), 1u);

  // A reboot: every process gone, the state folder empty.
  const std::string status = ReadText(JobDir(*ParseDomain("system"), "com.example.daemon") + "/status");
  const size_t k = status.find("\"keeper\": ");
  ASSERT_NE(k, std::string::npos);
  // The keeper goes first: it has KeepAlive to honour and would start the job again if the job
  // were killed before it.
  kill(static_cast<pid_t>(std::atol(status.c_str() + k + 10)), SIGKILL);
  // A negative pid addresses the whole process group, which the job leads. The group may already
  // have ended with its keeper, so the result is not checked.
  kill(static_cast<pid_t>(-first), SIGKILL);
  ASSERT_TRUE(Eventually([&] { return !Alive(first); }));
  for (const auto& e : std::filesystem::directory_iterator(launchd.Dir())) std::filesystem::remove_all(e.path());
  EXPECT_EQ(Ctl({"print", "system/com.example.daemon"}).exit_code, 113);

  o = Ctl({"boot", folder});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  const long second = launchd.PID("system/com.example.daemon");
  EXPECT_GT(second, 0);
  // A different pid shows that boot started the daemon afresh from the folder alone, with no state
  // left from before.
  EXPECT_NE(second, first);
  EXPECT_TRUE(Alive(second));
  EXPECT_EQ(Ctl({"boot", dir / "none"}).exit_code, 2);
}

}  // namespace
}  // namespace qvl::launchctl
