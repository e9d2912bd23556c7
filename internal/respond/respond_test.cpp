/*
 * Drives Release, Kill, Resume and Preserve against real sleeping child processes, with state and
 * alert records kept under a temporary root. A fixture gives each test its own network namespace,
 * replaces the two network tools, and counts reconcile signals and local autopsies instead of
 * performing them. A test usually saves an alert, freezes children, writes matching records into
 * the state, calls one answer, then compares the report, the process state, the remaining records
 * and the stored alert. Failed writes are provoked with a lock held by another process or an
 * immutable data folder, to check that records, processes and alerts still agree.
 */
#include "respond/respond.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testutil.h"
#include "netguard/netguard.h"
#include "netguard/testnet.h"
#include "paths/paths.h"
#include "platform/platform.h"
#include "procinfo/procinfo.h"

namespace qvl::respond {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A sleeping child, frozen; killed and reaped at the end.
struct Frozen {
  // The fork happens in the initializer, so parent and child both enter the constructor body; pid
  // is 0 in the child, which leaves through exec or _exit.
  pid_t pid = fork();
  // The parent polls for at most about one second (500 rounds of 2 ms) before it suspends the
  // child.
  Frozen() {
    if (pid == 0) {
      execl("/bin/sleep", "sleep", "60", nullptr);
      // If exec fails, the child must end here, or it would carry on as a second copy of the test
      // program.
      _exit(127);
    }
    // Frozen only once it runs sleep, so that its image is sleep's.
    for (int i = 0; i < 500 && procinfo::ImagePath(pid).value_or("").find("sleep") == std::string::npos; ++i)
      usleep(2000);
    (void)procinfo::Suspend(pid);
  }
  ~Frozen() { Reap(); }
  // Can be called early by a test and again by the destructor. Setting pid to -1 matters together
  // with the guard: kill(-1, ...) would signal every process the test may signal. SIGKILL ends a
  // stopped process too, and waitpid removes the zombie so that the process is really gone.
  void Reap() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  int64_t Create() const { return procinfo::CreateTime(pid).value_or(0); }
  // 'T' while frozen.
  char State() const {
    const std::string s = testutil::ReadText("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // search is for the last one. In "42 (sleep) T 1" it is at index 9, and the state letter two
    // further on, at 11.
    const size_t p = s.rfind(')');
    return p == std::string::npos ? '-' : s[p + 2];
  }
  // Call it while the child exists: Create() falls back to 0 once the process can't be read, and
  // the record would no longer identify it.
  config::FrozenProcess Record(const std::string& alert) const {
    return {static_cast<uint32_t>(pid), Create(), "/usr/bin/sleep", alert, Now()};
  }
};

// The data folder made immutable: the lock and the state are read, a new
// state can't be written beside them. The alert lock's file is made first.
struct ReadOnlyData {
  std::string dir = paths::DataDir();
  // Uses dir, so it must be declared after it. It stays false when the lock or chattr fails, and
  // the tests then skip themselves.
  bool on = config::LockAlerts() && system(("chattr +i '" + dir + "' 2>/dev/null").c_str()) == 0;
  // Clearing the flag makes a second call do nothing, so a test can thaw midway and still leave
  // the rest to the destructor. The folder has to be thawed before the fixture's temporary root is
  // removed, since an immutable folder can't be deleted; a local in the test body is destroyed
  // early enough.
  void Thaw() {
    if (on) (void)!system(("chattr -i '" + dir + "' 2>/dev/null").c_str());
    on = false;
  }
  ~ReadOnlyData() { Thaw(); }
};

class Respond : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testnet::Possible()) GTEST_SKIP() << "needs root (a network namespace of its own)";
    // Created here rather than as a plain member, so that the namespace is entered only after the
    // check above has passed.
    mac = std::make_unique<testnet::Inside>();
    ASSERT_TRUE(mac->Ok());
    setenv("QVL_PF_DIR", pfdir.Path().c_str(), 1);
  }
  // Runs after a skipped SetUp as well; unsetting a variable that was not set is harmless.
  void TearDown() override { unsetenv("QVL_PF_DIR"); }

  // The age picks the path through Preserve: below kFreshAlert (180 s) it waits for the service's
  // autopsy, while an hour-old alert with no autopsy goes straight to AutopsyHere. The default
  // "freeze" makes the alert one that a release of all resolves.
  alerts::Alert NewAlert(std::chrono::seconds age, std::vector<std::string> okActions = {"freeze"}) {
    alerts::Alert a;
    a.Time = Now().Add(-age);
    a.ID = alerts::NewID(a.Time);
    a.Kind = "read";
    a.Tier = config::kCritical;
    a.Status = std::string(alerts::kOpen);
    a.Process = alerts::Process{.PID = 1234, .Image = "/opt/evil/evil"};
    // A null error records the action as successful.
    for (const auto& act : okActions) a.AddAction(act, nullptr, "");
    EXPECT_TRUE(alerts::Save(a));
    return a;
  }
  alerts::Alert Stored(const std::string& id) { return *alerts::Load(id); }
  config::State State() { return *config::LoadState(); }
  // ASSERT_TRUE returns from this helper only, so after a failed update the calling test goes on
  // with a failure recorded.
  void Change(const std::function<void(config::State&)>& fn) {
    ASSERT_TRUE(config::UpdateState([&](config::State& s) {
      fn(s);
      return Ok();
    }));
  }

  // Declared before the overrides because the path override below calls root.Path() through this.
  testutil::TempDir root, pfdir;
  Override<decltype(paths::Root)> r{paths::Root, [this] { return root.Path(); }};
  Override<decltype(platform::Programs)> tools{
      platform::Programs, decltype(platform::Programs){{std::string(netguard::kPfctl), QVL_PFCTL_TOOL},
                                                       {std::string(netguard::kNetworksetup), QVL_NETWORKSETUP_TOOL}}};
  // The service's end of the reconcile signal.
  int signals = 0;
  Override<decltype(Reconcile)> sig{Reconcile, [this] {
                                      ++signals;
                                      return Status(Ok());
                                    }};
  int autopsies = 0;
  // Fails by default: Preserve then adds no line and Kill carries on without evidence. Tests that
  // need a result override it again locally.
  Override<decltype(AutopsyHere)> here{
      AutopsyHere, [this](const alerts::Alert&, const config::Config*, const config::State&) -> Result<alerts::Autopsy> {
        ++autopsies;
        return Fail("not here");
      }};
  std::unique_ptr<testnet::Inside> mac;
};

TEST_F(Respond, ReleaseOfOneAlertLeavesAnotherAlertsIsolation) {
  const auto a = NewAlert(std::chrono::hours(1));
  const auto b = NewAlert(std::chrono::hours(1));
  Frozen fa, fb;
  // A virtual pair gives the namespace a real adapter, so that re-enabling vA can be checked on
  // the link itself.
  ASSERT_TRUE(testnet::Sh({"/usr/sbin/ip", "link", "add", "name", "vA", "type", "veth", "peer", "name", "vB"}));
  Change([&](config::State& s) {
    // The isolation belongs to b, so releasing a must leave both the isolation and the adapters
    // alone.
    s.Isolation = config::Isolation{Now(), b.ID, "pf"};
    s.DisabledAdapters = {"vA"};
    s.Frozen = {fa.Record(a.ID), fb.Record(b.ID)};
    s.Blocked = {{"/opt/a", a.ID, Now()}, {"/opt/b", b.ID, Now()}};
  });
  // Writing the state record puts no rules in place; this call does, and the rule counts below
  // show whether they were lifted.
  ASSERT_TRUE(netguard::Isolate("/x/qvl"));

  Report rep = Release(a.ID);
  EXPECT_THAT(rep.Lines, ElementsAre("resumed sleep (pid " + std::to_string(fa.pid) + ")", "internet restored for /opt/a"));
  EXPECT_THAT(rep.Errors, IsEmpty());
  EXPECT_NE(fa.State(), 'T');
  EXPECT_EQ(fb.State(), 'T');
  auto st = State();
  ASSERT_TRUE(st.Isolation);
  EXPECT_EQ(st.Isolation->AlertID, b.ID);
  ASSERT_EQ(st.Frozen.size(), 1u);
  EXPECT_EQ(st.Frozen[0].AlertID, b.ID);
  ASSERT_EQ(st.Blocked.size(), 1u);
  EXPECT_EQ(netguard::GetStatus()->count, 6);
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(Stored(a.ID).Status, alerts::kResolved);
  EXPECT_EQ(Stored(a.ID).Note, "released");
  EXPECT_EQ(Stored(b.ID).Status, alerts::kOpen);

  rep = Release(b.ID);
  // The network comes first because Release restores it before the state update; processes and
  // programs follow once the records are written.
  EXPECT_THAT(rep.Lines, ElementsAre("network isolation removed", "re-enabled adapters: vA",
                                     "resumed sleep (pid " + std::to_string(fb.pid) + ")",
                                     "internet restored for /opt/b"));
  EXPECT_EQ(netguard::GetStatus()->count, 0);
  EXPECT_NE(testnet::Out({"/usr/sbin/ip", "-j", "link", "show", "dev", "vA"}).find("\"UP\""), std::string::npos);
  st = State();
  EXPECT_FALSE(st.Isolation);
  EXPECT_THAT(st.DisabledAdapters, IsEmpty());
  EXPECT_THAT(st.Frozen, IsEmpty());
}

TEST_F(Respond, ReleaseOfAllResolvesOnlyAlertsWithAResponse) {
  const auto frozen = NewAlert(std::chrono::hours(3), {"freeze"});
  const auto adapters = NewAlert(std::chrono::hours(2), {"disable-adapters"});
  const auto notice = NewAlert(std::chrono::hours(1), {"notify"});
  auto failed = NewAlert(std::chrono::minutes(30), {});
  // The cast turns the temporary into something whose address can be taken. It lives until the end
  // of this statement, long enough for the call.
  failed.AddAction("isolate", &static_cast<const Error&>(Error::New("no pf")), "");
  ASSERT_TRUE(alerts::Save(failed));
  // Has a successful freeze but is not open, so it shows that the status counts as well as the
  // action.
  auto noted = NewAlert(std::chrono::minutes(20), {"freeze"});
  noted.Status = std::string(alerts::kNoted);
  ASSERT_TRUE(alerts::Save(noted));

  const Report rep = Release("");
  EXPECT_THAT(rep.Lines, ElementsAre("network isolation removed"));  // none recorded, still given back
  EXPECT_THAT(rep.Errors, IsEmpty());
  EXPECT_EQ(Stored(frozen.ID).Status, alerts::kResolved);
  EXPECT_EQ(Stored(adapters.ID).Status, alerts::kResolved);
  EXPECT_EQ(Stored(notice.ID).Status, alerts::kOpen);
  EXPECT_EQ(Stored(failed.ID).Status, alerts::kOpen);
  EXPECT_EQ(Stored(noted.ID).Status, alerts::kNoted);
}

TEST_F(Respond, KillOfAnExitedProgram) {
  const auto a = NewAlert(std::chrono::hours(1));
  Frozen gone, reused;
  // Taken before Reap, while the creation time can still be read.
  auto goneRec = gone.Record(a.ID);
  gone.Reap();
  auto reusedRec = reused.Record(a.ID);
  reusedRec.CreateTime -= 1'000'000;  // the ID now belongs to another process
  Change([&](config::State& s) { s.Frozen = {goneRec, reusedRec}; });

  auto out = Kill(alerts::ShortID(a.ID));
  ASSERT_TRUE(out.err);
  EXPECT_THAT(out.report.Lines, ElementsAre("nothing frozen for this alert (already exited or released)"));
  EXPECT_EQ(reused.State(), 'T');  // never a wrong kill
  EXPECT_THAT(State().Frozen, IsEmpty());
  const auto stored = Stored(a.ID);
  // An update that succeeds resolves the alert even when no process was left to kill.
  EXPECT_EQ(stored.Status, alerts::kResolved);
  EXPECT_EQ(stored.Note, "killed");
  ASSERT_FALSE(stored.Actions.empty());
  EXPECT_EQ(stored.Actions.back().Action, "kill");
  EXPECT_TRUE(stored.Actions.back().OK);
  EXPECT_EQ(stored.Actions.back().Detail, "by you");
  EXPECT_EQ(autopsies, 0);  // nothing frozen: no evidence to save
  EXPECT_EQ(signals, 1);

  // Loading fails first, so no state update or signal follows.
  EXPECT_EQ(Kill("no-such-alert").err.error().Text(), "no alert \"no-such-alert\"");
}

TEST_F(Respond, KillWaitsForTheServicesAutopsy) {
  auto a = NewAlert(std::chrono::seconds(10));
  a.Autopsy = alerts::Autopsy{};  // started, not finished
  ASSERT_TRUE(alerts::Save(a));
  Frozen f;
  Change([&](config::State& s) { s.Frozen = {f.Record(a.ID)}; });
  // The first load finds the autopsy unfinished, as does the one at about 500 ms; the one at about
  // 1000 ms sees the result written at about 700 ms. The thread is declared after the alert it
  // refers to, so it is joined before that alert goes away.
  std::jthread service([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    (void)alerts::Update(a.ID, [](alerts::Alert& s) {
      s.Autopsy->Finished = Now();
      s.Autopsy->Evidence = "/ev/case-1";
    });
  });
  auto out = Kill(a.ID);
  ASSERT_TRUE(out.err);
  EXPECT_THAT(out.report.Lines,
              ElementsAre("evidence saved to /ev/case-1", "killed sleep (pid " + std::to_string(f.pid) + ")"));
  EXPECT_EQ(autopsies, 0);
  EXPECT_EQ(Stored(a.ID).Autopsy->Evidence, "/ev/case-1");
}

TEST_F(Respond, PreserveRunsTheAutopsyHereForAnOldAlert) {
  auto a = NewAlert(std::chrono::hours(1));
  Frozen f;
  Change([&](config::State& s) { s.Frozen = {f.Record(a.ID)}; });
  Override run(AutopsyHere, [](const alerts::Alert&, const config::Config* c, const config::State& st) {
    EXPECT_EQ(c, nullptr);  // no settings file
    EXPECT_EQ(st.Frozen.size(), 1u);
    alerts::Autopsy found;
    // Both the finish time and the evidence path are needed for the second Preserve below to
    // return at once.
    found.Finished = Now();
    found.Evidence = "/ev/here";
    return Result<alerts::Autopsy>(found);
  });
  Report rep;
  Preserve(a, rep);
  EXPECT_THAT(rep.Lines, ElementsAre("evidence saved to /ev/here"));
  EXPECT_EQ(Stored(a.ID).Autopsy->Evidence, "/ev/here");
  // Evidence already saved: nothing more.
  Report again;
  // Passes the stored alert because the local copy still has no autopsy. The program is still
  // frozen, so it is the saved evidence that stops the work.
  Preserve(Stored(a.ID), again);
  EXPECT_THAT(again.Lines, IsEmpty());
}

// Another process holds the state lock: nothing is killed or resumed through
// the records, and no alert claims otherwise.
TEST_F(Respond, StateLockHeldElsewhere) {
  const auto a = NewAlert(std::chrono::hours(1));
  Frozen f;
  Change([&](config::State& s) { s.Frozen = {f.Record(a.ID)}; });
  ASSERT_TRUE(MkdirAll(paths::DataDir(), 0700));
  // The child writes a byte once it holds the lock. Without that wait, Kill could take the lock
  // first and the test would prove nothing.
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    const int fd = open((paths::DataDir() + "/.state.lock").c_str(), O_RDWR | O_CREAT, 0600);
    // Exiting without a byte closes the child's end of the pipe, so the parent's read returns 0
    // and the assertion fails instead of hanging.
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    // The lock lasts as long as the descriptor is open, so the child stays alive until it is
    // killed at the end.
    pause();
    _exit(0);
  }
  // The parent must drop its own write end, or the read would not see end of file if the child
  // failed.
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  testutil::FakeClock clock(Now());  // the 30 s lock wait passes at once

  auto k = Kill(a.ID);
  ASSERT_FALSE(k.err);
  EXPECT_THAT(k.report.Lines, IsEmpty());
  EXPECT_EQ(f.State(), 'T');
  auto stored = Stored(a.ID);
  EXPECT_EQ(stored.Status, alerts::kOpen);
  ASSERT_FALSE(stored.Actions.empty());
  EXPECT_EQ(stored.Actions.back().Action, "kill");
  // With no update and no kill, the attempt is recorded as failed and the alert stays open.
  EXPECT_FALSE(stored.Actions.back().OK);
  EXPECT_THAT(stored.Actions.back().Detail, ::testing::StartsWith("by you "));

  auto r = Resume(a.ID);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Stored(a.ID).Status, alerts::kOpen);
  EXPECT_EQ(f.State(), 'T');

  // The records can't be written: the program stays frozen as they say.
  const Report rel = Release(a.ID);
  EXPECT_THAT(rel.Lines, IsEmpty());
  ASSERT_EQ(rel.Errors.size(), 1u);
  EXPECT_THAT(rel.Errors[0], ::testing::MatchesRegex("couldn't update QVL's records \\(.+\\); what QVL froze or cut "
                                                     "off stays so until they can be written"));
  EXPECT_EQ(f.State(), 'T');
  EXPECT_EQ(Stored(a.ID).Status, alerts::kOpen);
  EXPECT_EQ(signals, 2);  // after Kill and Resume, not after the failed Release

  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

// The kills happen inside the state update: when its write fails after
// them, the alert and the report both tell that the program was killed, and
// the report tells that the records weren't updated.
TEST_F(Respond, KillWhoseStateWriteFailsAfterwards) {
  const auto a = NewAlert(std::chrono::hours(1));
  Frozen f;
  Change([&](config::State& s) { s.Frozen = {f.Record(a.ID)}; });
  // A folder no one may add to: the lock and the state are read, the new
  // state can't be written beside them.
  ReadOnlyData frozenData;
  if (!frozenData.on) GTEST_SKIP() << "no immutable folders here";

  auto k = Kill(a.ID);
  ASSERT_FALSE(k.err);
  EXPECT_THAT(k.report.Lines, ElementsAre("killed sleep (pid " + std::to_string(f.pid) + ")"));
  ASSERT_EQ(k.report.Errors.size(), 1u);
  EXPECT_THAT(k.report.Errors[0], ::testing::StartsWith("couldn't update QVL's records: "));
  // SIGKILL takes effect a little later, so this waits up to about one second (200 rounds of 5
  // ms). The child stays a zombie because this process, its parent, hasn't reaped it yet.
  for (int i = 0; i < 200 && f.State() != 'Z'; ++i) usleep(5000);
  EXPECT_EQ(f.State(), 'Z') << "ended, not yet reaped";
  auto stored = Stored(a.ID);
  ASSERT_FALSE(stored.Actions.empty());
  EXPECT_EQ(stored.Actions.back().Action, "kill");
  EXPECT_TRUE(stored.Actions.back().OK);
  EXPECT_EQ(stored.Actions.back().Detail, "by you");
  EXPECT_EQ(stored.Status, alerts::kResolved);
  EXPECT_EQ(stored.Note, "killed");
}

// Resume and trust write the records before they let anything go: when the
// write fails the program stays frozen, its record stays and the alert stays
// open, so that the service never freezes again what the person let run.
TEST_F(Respond, ResumeWhoseStateWriteFails) {
  const auto a = NewAlert(std::chrono::hours(1));
  Frozen f;
  Change([&](config::State& s) {
    s.Frozen = {f.Record(a.ID)};
    s.Blocked = {{"/opt/evil/evil", a.ID, Now()}};
  });
  ReadOnlyData frozenData;
  if (!frozenData.on) GTEST_SKIP() << "no immutable folders here";

  auto r = Resume(a.ID);
  ASSERT_FALSE(r.err);
  EXPECT_THAT(r.err.error().Text(), ::testing::StartsWith("couldn't update QVL's records, so nothing was let go: "));
  EXPECT_THAT(r.report.Lines, IsEmpty());
  EXPECT_EQ(f.State(), 'T');
  // Reading still works in the immutable folder, so the old records can be checked.
  EXPECT_EQ(State().Frozen.size(), 1u);
  EXPECT_EQ(State().Blocked.size(), 1u);
  EXPECT_EQ(Stored(a.ID).Status, alerts::kOpen);

  const Report rel = Release(a.ID);
  EXPECT_THAT(rel.Lines, IsEmpty());
  EXPECT_EQ(rel.Errors.size(), 1u);
  EXPECT_EQ(f.State(), 'T');

  // Once the records can be written, the same resume lets it go.
  frozenData.Thaw();
  r = Resume(a.ID);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.report.Lines, ElementsAre("resumed sleep (pid " + std::to_string(f.pid) + ")",
                                          "internet restored for /opt/evil/evil"));
  EXPECT_NE(f.State(), 'T');
  EXPECT_THAT(State().Frozen, IsEmpty());
  EXPECT_THAT(State().Blocked, IsEmpty());
  EXPECT_EQ(Stored(a.ID).Status, alerts::kResolved);
}

TEST_F(Respond, HijackedBrowser) {
  auto a = NewAlert(std::chrono::hours(1), {});
  a.Process->Image = "/opt/google/chrome/chrome";
  a.Verdict.KeepRunning = true;
  // The names in the later notes are taken from this detail text, so its wording matters.
  a.AddAction("freeze", nullptr, "the program that put its code in: evil (pid 42), bad (pid 43); its start chain");
  a.AddAction("block-program", nullptr, "");
  ASSERT_TRUE(alerts::Save(a));
  Frozen injector;
  Change([&](config::State& s) {
    s.Frozen = {injector.Record(a.ID)};
    // A program named like the browser but for case is another program.
    s.Blocked = {{"/OPT/google/chrome/chrome", a.ID, Now()},
                 {"/opt/google/chrome/chrome", a.ID, Now()},
                 {"/opt/evil/helper", a.ID, Now()}};
  });

  auto k = Kill(a.ID);
  ASSERT_TRUE(k.err);
  EXPECT_THAT(k.report.Lines, ElementsAre("killed sleep (pid " + std::to_string(injector.pid) + ")"));
  auto stored = Stored(a.ID);
  // The alert names a browser kept running and its own path is blocked, so the kill leaves the
  // alert open: the browser's internet is still cut.
  EXPECT_EQ(stored.Status, alerts::kOpen);
  EXPECT_EQ(stored.Note,
            "killed the program that put its code into Chrome; Chrome's internet stays cut until you give it back");

  auto r = Resume(a.ID);
  ASSERT_TRUE(r.err);
  // After a recorded kill, Resume takes out just the entry matching the alert's own program,
  // leaving two of the three.
  EXPECT_THAT(r.report.Lines, ElementsAre("internet restored for /opt/google/chrome/chrome"));
  const auto st = State();
  ASSERT_EQ(st.Blocked.size(), 2u);
  EXPECT_EQ(st.Blocked[0].Path, "/OPT/google/chrome/chrome");
  EXPECT_EQ(st.Blocked[1].Path, "/opt/evil/helper");
  stored = Stored(a.ID);
  EXPECT_EQ(stored.Status, alerts::kResolved);
  EXPECT_EQ(stored.Note, "you gave Chrome its internet back (nothing trusted)");

  // Not killed: the injectors run again too.
  auto b = NewAlert(std::chrono::hours(1), {});
  b.Process->Image = "/usr/lib/firefox-esr/firefox-esr";
  b.Verdict.KeepRunning = true;
  b.AddAction("freeze", nullptr, "the program that put its code in: evil (pid 42), bad (pid 43)");
  ASSERT_TRUE(alerts::Save(b));
  // No process is recorded as frozen for this alert; the note is built from the alert alone, and
  // names the injectors because no kill was recorded.
  ASSERT_TRUE(Resume(b.ID).err);
  EXPECT_EQ(Stored(b.ID).Note,
            "you gave Firefox its internet back (nothing trusted), and let evil (pid 42), bad (pid 43) run again");
  // Any other alert.
  const auto c = NewAlert(std::chrono::hours(1));
  ASSERT_TRUE(Resume(c.ID).err);
  EXPECT_EQ(Stored(c.ID).Note, "let run again by you (nothing trusted)");
}

}  // namespace
}  // namespace qvl::respond
