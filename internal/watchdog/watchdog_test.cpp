/*
 * Compares the generated shell script and property list with their full expected text, then runs
 * the script and drives install, refresh and removal against a test launchd. The fixture points
 * the path root, the program table and the console device at temporary files, and the tests act by
 * changing those: who owns the console file decides who is at the screen. Ownership checks and the
 * switch to uid 65534 need root, and the reload test reads /proc. Install or Ensure has to come
 * before a run of the check, which stays silent once its property list is gone.
 */
#include "watchdog/watchdog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hooks.h"
#include "base/testutil.h"
#include "base/text.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "svcctl/svcctl.h"
#include "svcctl/testlaunchd.h"

namespace qvl::watchdog {
namespace {

using testlaunchd::Alive;
using testlaunchd::Eventually;
using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;
using ::testing::HasSubstr;

// The check as the person's launchd runs it, on a Mac.
constexpr std::string_view kScript = R"script(# The "QVL isn't running" check.
# launchd runs it as the person at login and every hour, by itself, so that it
# still speaks up when QVL's own programs are gone.
# It only reads the service's state and shows a message; it changes nothing.
prog='/Library/Application Support/Brisvane/Brisvane.app/Contents/MacOS/brisvc'
problem() {
	if [ ! -f "$prog" ] || [ ! -x "$prog" ]; then
		printf '%s\n' "can't run: its program is gone ($prog). Another antivirus may have removed it"
		return
	fi
	/bin/launchctl print system/com.brisvane.service 2>/dev/null | /usr/bin/grep -q "state = running" || printf '%s\n' "isn't running"
}
p=$(problem)
if [ -n "$p" ]; then
	sleep 90
	p=$(problem)
fi
[ -z "$p" ] && exit 0
[ -e '/Library/LaunchAgents/com.brisvane.service.check.plist' ] || exit 0
msg="Its background service (Brisvane) $p. If you didn't do this on purpose, install QVL again: it repairs QVL and keeps your settings. If you can't, ask whoever looks after this computer."
printf '%s\n' "Quorvel isn't protecting this Mac. $msg" >&2
/usr/bin/osascript -e 'on run argv' -e 'display alert (item 1 of argv) message (item 2 of argv) as critical' -e 'end run' "Quorvel isn't protecting this Mac." "$msg"
exit 0
)script";

// The same script as XML text: double quotes, ampersands and angle brackets become entities, while
// apostrophes stay. A change to the script above has to be repeated here in that form.
constexpr std::string_view kPlistText = R"plist(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>com.brisvane.service.check</string>
	<key>ProgramArguments</key>
	<array>
		<string>/bin/sh</string>
		<string>-c</string>
		<string># The &quot;QVL isn't running&quot; check.
# launchd runs it as the person at login and every hour, by itself, so that it
# still speaks up when QVL's own programs are gone.
# It only reads the service's state and shows a message; it changes nothing.
prog='/Library/Application Support/Brisvane/Brisvane.app/Contents/MacOS/brisvc'
problem() {
	if [ ! -f &quot;$prog&quot; ] || [ ! -x &quot;$prog&quot; ]; then
		printf '%s\n' &quot;can't run: its program is gone ($prog). Another antivirus may have removed it&quot;
		return
	fi
	/bin/launchctl print system/com.brisvane.service 2&gt;/dev/null | /usr/bin/grep -q &quot;state = running&quot; || printf '%s\n' &quot;isn't running&quot;
}
p=$(problem)
if [ -n &quot;$p&quot; ]; then
	sleep 90
	p=$(problem)
fi
[ -z &quot;$p&quot; ] &amp;&amp; exit 0
[ -e '/Library/LaunchAgents/com.brisvane.service.check.plist' ] || exit 0
msg=&quot;Its background service (Brisvane) $p. If you didn't do this on purpose, install QVL again: it repairs QVL and keeps your settings. If you can't, ask whoever looks after this computer.&quot;
printf '%s\n' &quot;Quorvel isn't protecting this Mac. $msg&quot; &gt;&amp;2
/usr/bin/osascript -e 'on run argv' -e 'display alert (item 1 of argv) message (item 2 of argv) as critical' -e 'end run' &quot;Quorvel isn't protecting this Mac.&quot; &quot;$msg&quot;
exit 0
</string>
	</array>
	<key>LimitLoadToSessionType</key>
	<string>Aqua</string>
	<key>RunAtLoad</key>
	<true/>
	<key>StartInterval</key>
	<integer>3600</integer>
	<key>ProcessType</key>
	<string>Background</string>
</dict>
</plist>
)plist";

// An empty program table leaves each program under its own macOS path, and an empty root leaves
// the folders absolute, so the output doesn't depend on the machine that builds it.
TEST(LoginCheck, PropertyListAsWritten) {
  // With macOS's own programs and folders, exactly as on a Mac.
  Override<decltype(platform::Programs)> programs{platform::Programs, decltype(platform::Programs){}};
  Override<decltype(paths::Root)> real{paths::Root, [] { return std::string(); }};
  EXPECT_EQ(Script(), kScript);
  EXPECT_EQ(PlistText(), kPlistText);
  EXPECT_EQ(PlistPath(), kPlist);

  // A real reader gets the script back whole.
  TempDir dir;
  WriteText(dir / "check.plist", PlistText());
  // Comparing parsed values also checks the types: RunAtLoad has to be a boolean and StartInterval
  // an integer, not strings. The order of the keys doesn't matter here.
  EXPECT_EQ(nlohmann::json::parse(testlaunchd::PlistAsJSON(dir / "check.plist")),
            nlohmann::json({{"Label", "com.brisvane.service.check"},
                            {"ProgramArguments", {"/bin/sh", "-c", std::string(kScript)}},
                            {"LimitLoadToSessionType", "Aqua"},
                            {"RunAtLoad", true},
                            {"StartInterval", 3600},
                            {"ProcessType", "Background"}}));

  // Single quotes in a path stay inside the shell's quoting; programs that
  // live elsewhere here are named where they are.
  Override<decltype(paths::Root)> odd{paths::Root, [] { return std::string("/tmp/it's"); }};
  platform::Programs["/bin/launchctl"] = "/opt/x y/launchctl";
  // The shell has no escape inside single quotes, so the quoting is closed, an escaped quote is
  // written and the quoting is opened again: it's becomes 'it'\''s'.
  EXPECT_THAT(Script(), HasSubstr("\nprog='/tmp/it'\\''s/Library/Application Support/"));
  EXPECT_THAT(Script(), HasSubstr("\n[ -e '/tmp/it'\\''s/Library/LaunchAgents/com.brisvane.service.check.plist' ]"));
  // The plain /bin/launchctl stands unquoted in the expected script, but a path with a space needs
  // quotes, or the shell would try to run /opt/x.
  EXPECT_THAT(Script(), HasSubstr("\t'/opt/x y/launchctl' print system/com.brisvane.service 2>/dev/null"));
}

// Member order matters: the folders come before the overrides that read them and before the
// launchd, so they are destroyed last, after the launchd has gone.
class Watchdog : public ::testing::Test {
 protected:
  TempDir root;
  TempDir shared;  // reachable by the person the check runs as
  Override<decltype(paths::Root)> rooted{paths::Root, [this] { return root.Path(); }};
  // Only launchctl is redirected. Programs that aren't in the table keep their usual paths, so the
  // script uses this system's own sh and grep.
  Override<decltype(platform::Programs)> programs{platform::Programs,
                                                  decltype(platform::Programs){{"/bin/launchctl", QVL_LAUNCHCTL_TOOL}}};
  // The owner of this file says who is at the screen. Left as the test creates it, owned by root,
  // it means nobody; given to uid 65534, it means that person.
  std::string console = root / "console";
  Override<decltype(platform::ConsoleDevice)> dev{platform::ConsoleDevice, [this] { return console; }};
  testlaunchd::Launchd launchd{QVL_LAUNCHCTL_TOOL};

  void SetUp() override {
    // chmod isn't cut down by the umask, so other accounts really can enter the folder and write
    // in it.
    chmod(shared.Path().c_str(), 0777);
    WriteText(console, "");
  }

  // The job's name in one person's graphical session, such as
  // gui/65534/com.brisvane.service.check.
  std::string Target(uint32_t uid) { return fmt::format("gui/{}/{}", uid, kLabel); }
  // The permission bits with setuid, setgid and sticky. A file that can't be read gives 0, so a
  // missing one fails a comparison with 0644.
  mode_t Mode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(Watchdog, TheCheckSpeaksOnlyWhenSomethingIsWrong) {
  // Stand-ins for sleep and the alert, found first on the PATH or named in
  // the program table.
  const std::string bin = shared / "bin";
  // Appends, so a second wait in one run would show as a second line.
  WriteText(bin + "/sleep", fmt::format("#!/bin/sh\necho \"$@\" >> {}\n", shared / "slept"));
  // Ends each argument with a line of two dashes, so the test sees where one argument stops and
  // the next begins, not just the joined text.
  WriteText(bin + "/osascript", fmt::format("#!/bin/sh\nfor a; do printf '%s\\n--\\n' \"$a\"; done > {}\n",
                                            shared / "alert"));
  chmod((bin + "/sleep").c_str(), 0755);
  chmod((bin + "/osascript").c_str(), 0755);
  // The script calls osascript by its full path, which the PATH can't redirect, but calls sleep by
  // its bare name.
  platform::Programs["/usr/bin/osascript"] = bin + "/osascript";
  const std::string prog = paths::InstalledService();

  // Clears both traces first, so that a missing file afterwards means the program wasn't called in
  // this run.
  auto check = [&] {
    std::filesystem::remove(shared / "slept");
    std::filesystem::remove(shared / "alert");
    // The variable leads the launchctl tool to this test's launchd. The timeout is shorter than
    // the script's real 90-second wait, so a run that missed the replaced sleep would be cut off.
    auto r = qvl::Run(Command{.argv = {"/bin/sh", "-c", Script()},
                              .timeout = std::chrono::seconds(20),
                              .env = std::vector<std::string>{"PATH=" + bin + ":/usr/bin:/bin",
                                                              fmt::format("QVL_LAUNCHD_DIR={}", launchd.Dir())}});
    return r ? *r : Output{};
  };
  const std::string tail =
      ". If you didn't do this on purpose, install QVL again: it repairs QVL and keeps your settings. If you can't, "
      "ask whoever looks after this computer.";

  // Needed before the first run: without the property list the script would exit before it says
  // anything.
  ASSERT_TRUE(Install());
  // The program is gone: asked twice, a minute and a half apart, then said.
  Output o = check();
  // The script exits with 0 even after a warning; only its error output and the alert tell the
  // cases apart.
  EXPECT_EQ(o.exit_code, 0);
  const std::string gone =
      "Its background service (Brisvane) can't run: its program is gone (" + prog + "). Another antivirus may have "
      "removed it" + tail;
  EXPECT_EQ(o.err, "Quorvel isn't protecting this Mac. " + gone + "\n");
  EXPECT_EQ(ReadText(shared / "slept"), "90\n");
  // The texts reach AppleScript as arguments instead of being pasted into its source, so quotes in
  // a path can't change the script.
  EXPECT_EQ(ReadText(shared / "alert"),
            "-e\n--\non run argv\n--\n-e\n--\ndisplay alert (item 1 of argv) message (item 2 of argv) as critical\n--\n"
            "-e\n--\nend run\n--\nQuorvel isn't protecting this Mac.\n--\n" + gone + "\n--\n");

  // There but not running.
  WriteText(prog, "#!/bin/sh\nexec sleep 60\n");
  // The script tests for an executable file, so without this bit the program would still be
  // reported as gone.
  chmod(prog.c_str(), 0755);
  o = check();
  EXPECT_EQ(o.err, "Quorvel isn't protecting this Mac. Its background service (Brisvane) isn't running" + tail + "\n");
  EXPECT_THAT(ReadText(shared / "alert"), HasSubstr("\n--\nIts background service (Brisvane) isn't running. If"));

  // Running: nothing to say, nothing to wait for.
  WriteText(shared / "daemon.plist",
            svcctl::PlistText()
                .String("Label", svcctl::kLabel)
                .Strings("ProgramArguments", {prog})
                .Bool("RunAtLoad", true)
                .Text());
  chmod((shared / "daemon.plist").c_str(), 0644);
  ASSERT_EQ(launchd.Launchctl({"bootstrap", "system", shared / "daemon.plist"}).exit_code, 0);
  o = check();
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.err, "");
  // The first look found nothing wrong, so the script left before its wait and second look.
  EXPECT_FALSE(std::filesystem::exists(shared / "slept"));
  EXPECT_FALSE(std::filesystem::exists(shared / "alert"));

  // Stopped while the check itself is gone: an uninstalled system says
  // nothing.
  ASSERT_EQ(launchd.Launchctl({"bootout", std::string(svcctl::kTarget)}).exit_code, 0);
  ASSERT_TRUE(Remove());
  o = check();
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.err, "");
  // It still waits, because the property list is looked for only after the second look. That way a
  // removal during those 90 seconds silences the warning too.
  EXPECT_EQ(ReadText(shared / "slept"), "90\n");
  EXPECT_FALSE(std::filesystem::exists(shared / "alert"));
}

TEST_F(Watchdog, InstallWithNobodyAtTheScreenLoadsNothing) {
  EXPECT_EQ(Status(), std::make_pair(false, "its launchd agent is missing (" + PlistPath() + ")"));
  auto r = Install();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "launchd checks QVL at login and every hour, and says if it isn't running");
  EXPECT_EQ(ReadText(PlistPath()), PlistText());
  EXPECT_EQ(Mode(PlistPath()), 0644u);
  struct stat st {};
  ASSERT_EQ(stat(PlistPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // No temporary copy may stay beside the finished list.
  EXPECT_FALSE(std::filesystem::exists(PlistPath() + ".new"));
  // The test launchd has no folder for personal sessions, so nothing was loaded for anyone.
  EXPECT_FALSE(std::filesystem::exists(launchd.Dir() + "/gui"));
  EXPECT_EQ(Status(), std::make_pair(true, std::string("launchd checks QVL at login and every hour "
                                                       "(com.brisvane.service.check)")));

  // Current: left alone, but for its mode.
  auto e = Ensure();
  ASSERT_TRUE(e);
  // The result itself says whether Ensure worked; the value inside says whether it wrote, and here
  // it had nothing to write.
  EXPECT_FALSE(*e);
  // The text still matches, so this shows that Install repairs the mode even when it has no new
  // text to write.
  chmod(PlistPath().c_str(), 0600);
  ASSERT_TRUE(Install());
  EXPECT_EQ(Mode(PlistPath()), 0644u);

  ASSERT_TRUE(Remove());
  EXPECT_FALSE(std::filesystem::exists(PlistPath()));
  // Removing what is already gone counts as success, so a removal can be repeated.
  EXPECT_TRUE(Remove());
}

// Calls Ensure with the list missing, one byte off and current, and follows the process ID to tell
// a reload from a job left alone.
TEST_F(Watchdog, EnsureRewritesAndReloadsForThePersonAtTheScreen) {
  ASSERT_EQ(chown(console.c_str(), 65534, 65534), 0);
  // Logged in: logind's runtime folder, under the test launchd's root.
  std::filesystem::create_directories(launchd.Dir() + "/run/user/65534");
  auto e = Ensure();
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_TRUE(*e);
  // The person's launchd runs it at once, as them. The launchd here names
  // the job's process as soon as it has forked it, a moment before it takes
  // on the person's account; until then the person runs nothing that a
  // removal would find them by.
  auto runsAsThePerson = [](long pid) {
    // The Uid line starts with the real and the effective user, and both must have changed. The
    // newline in front ties the match to the start of that line.
    return Eventually([&] {
      return ReadText(fmt::format("/proc/{}/status", pid)).find("\nUid:\t65534\t65534") != std::string::npos;
    });
  };
  long first = 0;
  // The service's program isn't installed here, so the script finds a problem and sits in its real
  // 90-second wait. That keeps the process there long enough to be looked at.
  ASSERT_TRUE(Eventually([&] { return (first = launchd.PID(Target(65534))) > 0; }));
  EXPECT_TRUE(runsAsThePerson(first));

  // One byte off: written again and reloaded.
  std::string text = ReadText(PlistPath());
  // The text ends in a closing bracket and a newline, so this replaces the bracket. The length
  // stays the same, and only a comparison of the contents can notice.
  text[text.size() - 2] = 'X';
  WriteText(PlistPath(), text);
  e = Ensure();
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_TRUE(*e);
  EXPECT_EQ(ReadText(PlistPath()), PlistText());
  // A reload has to end the old process, or two checks would run side by side.
  EXPECT_FALSE(Alive(first));
  long second = 0;
  ASSERT_TRUE(Eventually([&] { return (second = launchd.PID(Target(65534))) > 0; }));
  EXPECT_NE(second, first);
  // Stops the test here on failure, because the removal below finds the person by what runs under
  // their account.
  ASSERT_TRUE(runsAsThePerson(second));

  e = Ensure();
  ASSERT_TRUE(e);
  EXPECT_FALSE(*e);
  // The same process ID shows that a current check isn't restarted.
  EXPECT_EQ(launchd.PID(Target(65534)), second);

  // Removed for everyone who runs something, then deleted.
  ASSERT_TRUE(Remove());
  EXPECT_FALSE(Alive(second));
  // launchctl exits with 113 when it can't find the service, so the job is unloaded and not merely
  // stopped.
  EXPECT_EQ(launchd.Launchctl({"print", Target(65534)}).exit_code, 113);
  EXPECT_FALSE(std::filesystem::exists(PlistPath()));
}

}  // namespace
}  // namespace qvl::watchdog
