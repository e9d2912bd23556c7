// The safe test and its fake stealer, as root: the copy of the built qvl runs
// as the person in a session of its own, and the test itself runs against a
// stand-in for the service that answers inside the test's sleeps (so that the
// 20 s and 12 s waits cost nothing).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "base/files.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "cli/cmdtest.h"
#include "cli/internal.h"
#include "config/secrets.h"
#include "config/state.h"
#include "engine/engine.h"
#include "paths/paths.h"
#include "platform/testchild.h"
#include "procinfo/procinfo.h"
#include "undo/testing.h"

namespace qvl::cli {
namespace {

using namespace std::chrono_literals;
using cmdtest::Has;
using cmdtest::Qvl;
namespace fs = std::filesystem;

// Checks the start, the catch and the clean-up of the fake stealer at several depths. Reader
// builds a home, a decoy and a config in a temporary folder and calls detail::startTestReader
// directly, so the running process can be inspected through /proc. SafeTest adds stored baits and
// hooks for the clock, the sleeps and the service state, then runs the whole `test` command: a
// hooked sleep looks for the request file and hands the first request to onRequest, which plays
// the service's part. The last tests run the built binary's test-reader on plain files and check
// the result text alone.
std::string BuiltQvl() {
  const char* d = getenv("QVL_TEST_BUILD_DIR");
  return std::string(d ? d : "") + "/cmd/qvl/qvl";
}

// A process that is gone reads as empty text instead of an error, so a poll on the result simply
// goes on until its own time limit.
std::string ProcText(uint32_t pid, const std::string& what) {
  return ReadFile("/proc/" + std::to_string(pid) + "/" + what).value_or("");
}

// The colon is part of the match, so a key can't match a longer field name that begins with it.
// Only the ends are trimmed: the Uid line gives its four ids with the tabs still between them. A
// missing field gives an empty string.
std::string StatusField(uint32_t pid, const std::string& key) {
  for (const auto& l : Split(ProcText(pid, "status"), "\n"))
    if (l.starts_with(key + ":")) return std::string(TrimSpace(l.substr(key.size() + 1)));
  return "";
}

class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves the members below unset. GoogleTest then leaves out the test body but still
    // calls TearDown, where unsetting TMPDIR does no harm.
    if (geteuid() != 0) GTEST_SKIP() << "starts the fake stealer as another account";
    if (access(BuiltQvl().c_str(), X_OK) != 0) GTEST_SKIP() << "no built qvl";
    // The reader runs as uid 4242 and has to pass through this folder to reach its own copy and
    // the decoy, so others need search permission on it.
    chmod(tmp.Path().c_str(), 0755);
    home = tmp.Path() + "/home";
    fs::create_directories(home);
    // With different numbers for uid and gid, a mix-up of the two shows in the Uid and Gid checks.
    // The uid must match the SID stored in the config below.
    ASSERT_EQ(chown(home.c_str(), 4242, 4343), 0);
    decoy = home + "/passwords.txt";
    testutil::WriteText(decoy, "hunter2\n");
    config::Config c = config::Defaults();
    c.User = {.SID = "4242", .Name = "ann", .Profile = home};
    ASSERT_TRUE(config::SaveConfig(c));
    // startTestReader puts its copy in TMPDIR; pointing that here is what lets Copies() find
    // anything left behind.
    setenv("TMPDIR", tmp.Path().c_str(), 1);
    // A small stand-in for the program: the copying and starting are what is
    // tested here (the reader's own work is tested with the built qvl below).
    exe = "#!/usr/bin/python3\nimport time\ntime.sleep(60)\n";
  }
  void TearDown() override { unsetenv("TMPDIR"); }
  std::vector<std::string> Copies() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.Path()))
      if (e.path().filename().string().starts_with("qvl-test-")) out.push_back(e.path());
    return out;
  }

  undo::testing::DataRoot data;
  testutil::TempDir tmp;
  std::string home, decoy, exe;
};

TEST_F(Reader, RunsAsThePersonInASessionOfItsOwn) {
  // Under umask 077 a file created with mode 0755 would end up 0700, and uid 4242 couldn't run it.
  // The mode check below passes only if the copy gets its mode regardless of the umask. The old
  // mask is back before the first assertion can return.
  const mode_t old = umask(077);
  auto r = detail::startTestReader(exe, decoy);
  umask(old);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->As, "as ann");
  EXPECT_EQ(fs::path(r->Path).parent_path(), tmp.Path());
  // The prefix "qvl-test-" has 9 characters; 8 random bytes follow as 16 hex digits.
  EXPECT_EQ(fs::path(r->Path).filename().string().size(), 9u + 16u);
  struct stat st {};
  ASSERT_EQ(stat(r->Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // /proc describes the started program only once its arguments are in place, so the environment,
  // folder and ids are read after this wait.
  ASSERT_TRUE(testutil::WaitFor([&] { return Has(ProcText(r->PID, "cmdline"), "test-reader"); }));
  std::string env = ProcText(r->PID, "environ");
  std::replace(env.begin(), env.end(), '\0', '\n');
  // An exact match, so nothing of root's environment may come through: TMPDIR, set in SetUp, would
  // show up here.
  EXPECT_EQ(env, "HOME=" + home + "\nUSER=ann\nLOGNAME=ann\nPATH=/usr/local/bin:/usr/bin:/bin\n");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(r->PID) + "/cwd"), "/");
  // These are the real, effective, saved and filesystem ids. A saved id of 0 would let the process
  // become root again.
  EXPECT_EQ(StatusField(r->PID, "Uid"), "4242\t4242\t4242\t4242");
  EXPECT_EQ(StatusField(r->PID, "Gid"), "4343\t4343\t4343\t4343");  // no account entry: the home's group
  EXPECT_EQ(StatusField(r->PID, "Groups"), "4343");
  // A session's id is the pid of its leader, so equality means the reader left the test's session
  // and leads its own.
  EXPECT_EQ(getsid(static_cast<pid_t>(r->PID)), static_cast<pid_t>(r->PID));
  r->Close();
  EXPECT_FALSE(procinfo::Alive(r->PID, 0));
  EXPECT_TRUE(Copies().empty());
  r->Close();  // again: nothing left to do, nothing fails
}

TEST_F(Reader, RefusesUnknownAccountsAndLinks) {
  for (std::string sid : {"0", "x", ""}) {
    auto c = config::LoadConfig().value();
    c.User.SID = sid;
    ASSERT_TRUE(config::SaveConfig(c));
    auto r = detail::startTestReader(exe, decoy);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "can't tell which account to run the fake stealer as");
  }
  // A valid account again, or the second half would stop at the account check and never get as far
  // as creating the copy.
  auto c = config::LoadConfig().value();
  c.User.SID = "4242";
  ASSERT_TRUE(config::SaveConfig(c));
  // Each random byte becomes 1, so 8 bytes print as 0101010101010101 and the copy's name is known
  // beforehand.
  Override fixed(qvl::hooks::RandomBytes, [](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), 1); });
  const std::string name = "qvl-test-0101010101010101";
  const std::string target = tmp.Path() + "/target";
  testutil::WriteText(target, "keep");
  fs::create_symlink(target, tmp.Path() + "/" + name);
  auto r = detail::startTestReader(exe, decoy);
  ASSERT_FALSE(r);
  // The link already holds the name, so creation must fail instead of following it to the target.
  // The error lists both folders that were tried; the reason given for the second isn't compared.
  EXPECT_TRUE(r.error().Text().starts_with("start the fake stealer: [create " + tmp.Path() + "/" + name +
                                           ": File exists create /private/tmp/" + name + ": "))
      << r.error().Text();
  EXPECT_EQ(testutil::ReadText(target), "keep");
}

// The service as the safe test sees it: it answers in the test's sleeps.
class SafeTest : public Reader {
 protected:
  void SetUp() override {
    Reader::SetUp();
    // GTEST_SKIP in the base SetUp returns only from that method, so the skip has to be checked
    // here before any state is written.
    if (IsSkipped()) return;
    config::State st;
    // This ID sorts before the active one and its file is never created, so a command that ignored
    // the status could name the wrong bait.
    st.Baits["desktop-passwords"] = {.ID = "desktop-passwords",
                                     .Name = "passwords on the Desktop",
                                     .Files = {{.Path = home + "/old.txt"}},
                                     .Status = "retired"};
    st.Baits["documents-passwords"] = {
        .ID = "documents-passwords", .Name = "Passwords in Documents", .Files = {{.Path = decoy}}, .Status = "ok"};
    ASSERT_TRUE(config::UpdateState([&](config::State& s) {
      s = st;
      return Ok();
    }));
  }
  // One turn of the service: what it does when a request is on file.
  std::function<void(const engine::TestRequest&)> onRequest;
  // Holds the first request read and also marks it as answered: until a test resets it, later
  // sleeps only move the clock.
  std::optional<engine::TestRequest> seen;
  Time clock = Time::Date(2026, 3, 1, 12, 0, 0);
  // The overrides are declared after the members their lambdas use, so they are destroyed first
  // and no hook outlives what it refers to.
  Override<decltype(qvl::hooks::Now)> now{qvl::hooks::Now, [this] { return clock; }};
  Override<decltype(qvl::hooks::Sleep)> sleep{qvl::hooks::Sleep, [this](std::chrono::nanoseconds d) {
                                                // The clock moves nowhere else, so a 20 s wait is
                                                // over as soon as the sleeps asked for add up to 20
                                                // s.
                                                clock = clock.Add(d);
                                                auto text = ReadFile(paths::TestFile());
                                                if (!text || seen) return;
                                                engine::TestRequest r;
                                                ASSERT_TRUE(engine::UnmarshalTestRequest(*text, r));
                                                // Set before the call, so a sleep inside onRequest
                                                // can't answer the same request twice.
                                                seen = r;
                                                if (onRequest) onRequest(r);
                                              }};
  Override<decltype(detail::hooks::TestExecutable)> self{detail::hooks::TestExecutable,
                                                         [this]() -> Result<std::string> {
                                                           testutil::WriteText(data.root / "prog", exe);
                                                           return data.root / "prog";
                                                         }};
  Override<decltype(detail::hooks::ServiceState)> state{detail::hooks::ServiceState,
                                                        [] { return std::string("running"); }};
};

TEST_F(SafeTest, StoppedServiceOrNoDecoyStartsNothing) {
  {
    // Hides the fixture's "running" for this block only. After it the command gets past the
    // service check and stops at the baits.
    Override stopped(detail::hooks::ServiceState, [] { return std::string("stopped"); });
    auto r = Qvl({"test"});
    EXPECT_EQ(r.err, "\n✗ the service isn't running (stopped); try `qvl doctor --fix`\n");
    EXPECT_EQ(r.out, "");
  }
  auto st = config::LoadState().value();
  st.Baits["documents-passwords"].Status = "retired";
  ASSERT_TRUE(config::UpdateState([&](config::State& s) {
    s = st;
    return Ok();
  }));
  EXPECT_EQ(Qvl({"test"}).err, "\n✗ no active baits to test with\n");
  EXPECT_FALSE(fs::exists(paths::TestFile()));
  EXPECT_TRUE(Copies().empty());
}

TEST_F(SafeTest, CaughtTakesTheNewestAlertSinceTheRequest) {
  config::Secrets sec;
  sec.Phone.Kind = "ntfy";
  ASSERT_TRUE(config::SaveSecrets(sec));
  std::string caughtID;
  onRequest = [&](const engine::TestRequest& r) {
    // A stale test alert of an earlier process with the same ID, and this one.
    alerts::Alert old;
    // Thirty seconds before the request but with the same PID: a match on the PID alone could pick
    // this one and report 999 ms instead of 12.
    old.Time = r.Since.Add(-30s);
    old.ID = alerts::NewID(old.Time);
    old.Test = true;
    old.Tier = config::kInfo;
    old.LatencyMS = 999;
    old.Process = alerts::Process{.PID = r.PID};
    ASSERT_TRUE(alerts::Save(old));
    alerts::Alert a = old;
    a.Time = r.Since.Add(1s);
    a.ID = alerts::NewID(a.Time);
    a.LatencyMS = 12;
    a.Verdict.Reasons = {"Unsigned program (not signed) reading from a temporary folder"};
    a.AddAction(config::kFreeze, nullptr, "1 process(es) frozen");
    ASSERT_TRUE(alerts::Save(a));
    caughtID = a.ID;
    // The phone result is filed under the alert's ID and becomes "sent" in the output, while
    // "ntfy" is the kind of the channel saved above.
    ASSERT_TRUE(config::SaveTestPhone(a.ID, true, "", false));
  };
  auto r = Qvl({"test", "--json", "--yes"});
  EXPECT_EQ(r.code, 0) << r.out;
  const auto lines = Split(std::string(TrimSpace(r.out)), "\n");
  // Four progress lines and the result. Fatal, because the checks below index up to lines[4].
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_TRUE(Has(lines[0], "A harmless fake stealer is about to read Passwords in Documents.")) << lines[0];
  EXPECT_TRUE(Has(lines[1], "Waiting for QVL to catch it…")) << lines[1];
  EXPECT_TRUE(Has(lines[2], "Caught and frozen.")) << lines[2];
  EXPECT_TRUE(Has(lines[3], "Sending it to your phone…")) << lines[3];
  EXPECT_TRUE(Has(lines[4], "\"details\":{\"alertId\":\"" + caughtID +
                                "\",\"instant\":false,\"latencyMs\":12,\"phone\":\"sent\",\"phoneVia\":\"ntfy\"}"))
      << lines[4];
  EXPECT_TRUE(Has(lines[4], "Caught      info: Unsigned program reading from a temporary folder")) << lines[4];
  EXPECT_TRUE(Has(lines[4], "Frozen      12 ms after the read")) << lines[4];
  EXPECT_TRUE(Has(lines[4], "Phone       sent (ntfy)")) << lines[4];
  EXPECT_TRUE(Has(lines[4], "qvl alerts show " + alerts::ShortID(caughtID))) << lines[4];
  // The request named the fake stealer by its start time too.
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->CreateTime, 0);
  EXPECT_EQ(seen->Nonce, std::to_string(seen->PID));
  EXPECT_FALSE(procinfo::Alive(seen->PID, 0));
  EXPECT_TRUE(Copies().empty());
}

TEST_F(SafeTest, StealerGoneBeforeItReadOrNoReaction) {
  onRequest = [](const engine::TestRequest& r) {
    kill(static_cast<pid_t>(r.PID), SIGKILL);
    // A killed child stays a zombie until its parent reaps it. Waiting for state Z means the
    // command finds the stealer dead at its next look, not still dying.
    testutil::WaitFor([&] { return testutil::ProcState(static_cast<pid_t>(r.PID)) == 'Z'; });
  };
  auto gone = Qvl({"test"});
  EXPECT_EQ(gone.err, "\n✗ test could not run\n");
  EXPECT_TRUE(Has(gone.out,
                  "The fake stealer (as ann) stopped before it read anything, so there was nothing to "
                  "catch."))
      << gone.out;
  EXPECT_FALSE(fs::exists(paths::TestFile()));
  EXPECT_TRUE(Copies().empty());

  onRequest = nullptr;
  seen.reset();
  // The script sleeps 60 real seconds while the command's 20 pass on the fake clock, so the
  // stealer is still alive and the outcome is "no reaction", not "stopped before it read".
  auto quiet = Qvl({"test"});
  EXPECT_EQ(quiet.err, "\n✗ test failed\n");
  EXPECT_TRUE(Has(quiet.out, "QVL didn't react within 20 seconds.")) << quiet.out;
  EXPECT_TRUE(Has(quiet.out, "Find out why with qvl doctor, and the log at " + paths::LogFile())) << quiet.out;
  EXPECT_FALSE(fs::exists(paths::TestFile()));
  EXPECT_TRUE(Copies().empty());
}

TEST(TestReaderCmd, ReadsOverwritesAndStays) {
  if (access(BuiltQvl().c_str(), X_OK) != 0) GTEST_SKIP() << "no built qvl";
  testutil::TempDir d;
  const std::string a = d / "a", b = d / "b";
  testutil::WriteText(a, std::string(40, 'a'));
  testutil::WriteText(b, "short");
  auto out = qvl::Run(
      qvl::Command{.argv = {BuiltQvl(), "test-reader", "--stay", "100", "--beacon", "x", "--do", "overwrite", a, b},
                   .timeout = 20s});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0) << out->err;
  // Overwriting replaces the first 16 bytes in place without truncating: 40 bytes stay 40, with 24
  // old ones at the end. The 5-byte file below grows to 16.
  EXPECT_EQ(testutil::ReadText(a), std::string(16, 'X') + std::string(24, 'a'));
  EXPECT_EQ(testutil::ReadText(b), std::string(16, 'X'));
  auto del =
      qvl::Run(qvl::Command{.argv = {BuiltQvl(), "test-reader", "--stay", "1", "--do", "delete", a}, .timeout = 20s});
  ASSERT_TRUE(del);
  EXPECT_FALSE(fs::exists(a));
}

TEST(SafeTestText, ReasonAndRows) {
  alerts::Alert a;
  a.ID = "20260301-120000-beef";
  a.Tier = config::kWarn;
  struct Case {
    std::string reason, shown;
  };
  // Only the first bracketed part goes, together with the space before it; the second stays. Text
  // that starts with the bracket, or never closes it, is left as it is.
  for (const Case& c : {Case{"Unsigned (no developer) from Downloads (typical)", "Unsigned from Downloads (typical)"},
                        Case{" (kept) as is", " (kept) as is"}, Case{"open (no close", "open (no close"}}) {
    a.Verdict.Reasons = {c.reason};
    EXPECT_EQ(detail::testReason(a), c.shown);
  }
  a.Verdict.Reasons.clear();
  a.Summary = "summary (x)";
  // Without reasons the summary stands in and gets the same cut.
  EXPECT_EQ(detail::testReason(a), "summary");
  const std::string rows = detail::renderTestResult(a, true, "not set up");
  EXPECT_TRUE(Has(rows, " ✗ Not frozen  see the alert for why\n")) << rows;
  EXPECT_TRUE(Has(rows, " ✗ Phone       not set up\n")) << rows;
  // An instant catch changes the wording: the time counts from the opening of the bait, not from
  // the read.
  a.Instant = true;
  a.LatencyMS = 3;
  a.AddAction(config::kFreeze, nullptr, "");
  EXPECT_TRUE(Has(detail::renderTestResult(a, false, "x"),
                  " ✓ Frozen      3 ms after it opened the bait, before it could read a byte\n"));
}

}  // namespace
}  // namespace qvl::cli
