// The doctor's report and repairs on a temporary data root, with the
// service, the process table and the snapshot backend played by the test.
#include "doctor/doctor.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/testutil.h"
#include "config/state.h"
#include "paths/paths.h"
#include "svcctl/svcctl.h"
#include "undo/testing.h"
#include "watchdog/watchdog.h"

namespace qvl::doctor {
namespace {

using namespace std::chrono_literals;

// Plays the system under the doctor: the overrides answer its questions from the fields here, and
// the repair fakes write to calls and change those fields in turn. Members are destroyed in
// reverse order, so the overrides go before the values their lambdas read through this. Keep dir
// and the plain fields above the overrides that use them.
class Doctor : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  Override<decltype(paths::Root)> root{paths::Root, [this] { return dir.Path(); }};
  testutil::FakeClock clock{Time::Date(2026, 3, 5, 9, 41, 0)};
  bool isRoot = true, watching = true;
  std::string status = std::string(svcctl::kRunning);
  // Empty until Install sets it. The fake InstallOrUpdate also writes it, so a later read of the
  // registered program sees what a repair set.
  std::string program;
  procinfo::Snap procs;
  // Kept as FakeSys, not as undo::System, so that a test can change what the fake reports after
  // the hook has handed it out.
  std::shared_ptr<undo::testing::FakeSys> undoSys = std::make_shared<undo::testing::FakeSys>();
  // One entry per repair call in the order made, so a test can check the sequence as well as the
  // result.
  std::vector<std::string> calls;
  Override<decltype(hooks::IsRoot)> h1{hooks::IsRoot, [this] { return isRoot; }};
  Override<decltype(hooks::ServiceStatus)> h2{hooks::ServiceStatus, [this] { return status; }};
  Override<decltype(hooks::ServiceProgram)> h3{hooks::ServiceProgram,
                                                [this] { return qvl::Result<std::string>(program); }};
  Override<decltype(hooks::Watching)> h4{hooks::Watching, [this] { return watching; }};
  Override<decltype(hooks::Processes)> h5{hooks::Processes, [this] { return qvl::Result<procinfo::Snap>(procs); }};
  Override<decltype(hooks::SelfPath)> h6{hooks::SelfPath,
                                         [] { return qvl::Result<std::string>(paths::InstalledService()); }};
  Override<decltype(hooks::UndoSystem)> h7{hooks::UndoSystem,
                                           [this] { return std::shared_ptr<undo::System>(undoSys); }};
  Override<decltype(hooks::ShieldSupported)> h8{hooks::ShieldSupported, [] { return false; }};
  Override<decltype(hooks::OpenFullDiskAccess)> f1{hooks::OpenFullDiskAccess, [this] {
                                                     calls.push_back("open");
                                                     return Ok();
                                                   }};
  Override<decltype(hooks::Send)> f2{hooks::Send, [this](int s) {
                                       calls.push_back("send " + std::to_string(s));
                                       return Ok();
                                     }};
  Override<decltype(hooks::InstallOrUpdate)> f3{hooks::InstallOrUpdate, [this](const std::string& p) {
                                                  calls.push_back("install " + p);
                                                  program = p;
                                                  return Ok();
                                                }};
  // The status has to change here: Repairs reads it again after stopping the service, and it calls
  // Start only when it no longer finds kRunning.
  Override<decltype(hooks::Stop)> f4{hooks::Stop, [this] {
                                       calls.push_back("stop");
                                       status = svcctl::kStopped;
                                       return Ok();
                                     }};
  Override<decltype(hooks::Start)> f5{hooks::Start, [this] {
                                        calls.push_back("start");
                                        status = svcctl::kRunning;
                                        return Ok();
                                      }};
  // False is a success with nothing changed, so Repairs adds no sentence for the agent or, with
  // the next hook, for the DNS setting.
  Override<decltype(hooks::EnsureAgent)> f6{hooks::EnsureAgent, [] { return qvl::Result<bool>(false); }};
  Override<decltype(hooks::ShieldDisengage)> f7{hooks::ShieldDisengage, [] { return qvl::Result<bool>(false); }};

  // Installed and running, with a fresh heartbeat and the agent in place.
  void Install(const std::function<void(config::Config&)>& edit = {}) {
    auto cfg = config::Defaults();
    cfg.User.Name = "alice";
    cfg.InstalledAt = Time::Date(2026, 1, 7, 12, 0, 0).Local();
    // Undo and VirOzurav are off before edit runs, so a test gets them only by asking, as
    // RansomwareUndoLines does with c.Undo.On = true.
    cfg.Undo.On = false;
    cfg.VirOzurav.On = false;
    // An empty std::function throws when called, so the default argument has to be tested first.
    if (edit) edit(cfg);
    // A failed ASSERT returns from this helper only; the test that called it goes on, already
    // marked as failed.
    ASSERT_TRUE(config::SaveConfig(cfg));
    // The registered program and the installed one are the same path here, so the wrong-program
    // repair has nothing to do until a test changes program.
    program = paths::InstalledService();
    std::filesystem::create_directories(std::filesystem::path(program).parent_path());
    // An empty file is enough, since Repairs only asks stat whether the program exists.
    testutil::WriteText(program, "");
    std::filesystem::create_directories(std::filesystem::path(watchdog::PlistPath()).parent_path());
    testutil::WriteText(watchdog::PlistPath(), "");
    // Goes through State after the settings are saved, so it changes the heartbeat and keeps
    // whatever else the state already holds.
    State([&](config::State& st) { st.Heartbeat = Now(); });
  }
  // Edits the stored state in place: fields that edit leaves alone keep their values from earlier
  // calls in the same test.
  void State(const std::function<void(config::State&)>& edit) {
    ASSERT_TRUE(config::UpdateState([&](config::State& st) {
      edit(st);
      return Ok();
    }));
  }
  // Runs the whole report afresh on each call, so it shows the hooks and the state as they are
  // now. An empty vector means the line is absent, which several tests check; with .at(0) a
  // missing line throws and fails the test instead of reading past the end.
  std::vector<Result> Named(std::string_view name) {
    std::vector<Result> out;
    for (auto& r : doctor::Run())
      if (r.Name == name) out.push_back(r);
    return out;
  }
  // Keyed by PID, so a second call with the same number replaces the first process.
  void Proc(uint32_t pid, const std::string& comm) { procs[pid] = {pid, 1, comm, 0}; }
};

// No settings are saved here, so the report ends at the failed "Installed" line. The moved folders
// still come first, one line for each, because they explain where the earlier data went.
TEST_F(Doctor, WithoutSettingsOnlyTheMovedFoldersAndTheInstallFailure) {
  const std::string data = paths::DataDir();
  // The moved folders sit beside the data folder under its own name plus a suffix, not inside it.
  std::filesystem::create_directories(data + ".moved-aside-1");
  std::filesystem::create_directories(data + ".moved-aside-2");
  auto r = doctor::Run();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].Name, "Data folder");
  EXPECT_EQ(r[0].Level, kNotice);
  EXPECT_NE(r[0].Detail.find("moved it aside to " + data + ".moved-aside-1 and started"), std::string::npos);
  EXPECT_EQ(r[1].Name, "Data folder");
  EXPECT_EQ(r[2].Name, "Installed");
  EXPECT_EQ(r[2].Level, kFailure);
  EXPECT_EQ(r[2].Fix, "qvl install");
}

TEST_F(Doctor, AHealthyInstallationReadsWellAndNeedsNoRepair) {
  Install();
  // A health list from the service is what makes the report quote the service's last check instead
  // of asking the Watching hook.
  State([](config::State& st) { st.Health = {{"Watching baits", true, "on"}}; });
  const auto r = doctor::Run();
  std::vector<std::string> names;
  for (const auto& x : r) {
    names.push_back(x.Name);
    // Compares levels by order: kOK and kNotice pass, while kWarning and kFailure do not.
    EXPECT_LE(x.Level, kNotice) << x.Name << ": " << x.Detail;
  }
  // The full list in its order, so a new line in the report, or a moved one, fails here and the
  // indexes below stay meaningful.
  EXPECT_EQ(names, (std::vector<std::string>{"Installed", "Service", "Stopped warning", "Watching baits", "Baits",
                                             "Ransomware undo", "Phone alerts"}));
  EXPECT_EQ(r[0].Detail, "since Jan 7, 2026 for alice");
  EXPECT_EQ(r[1].Detail, "running: com.brisvane.service runs " + program);
  EXPECT_EQ(r[3].Detail, "on (as of the service's last check)");
  EXPECT_EQ(r[4].Detail, "0 active");
  // Every repair has its own reason to stay quiet: the watch is on, undo is off, the agent and DNS
  // hooks return false, the program matches and the service runs.
  EXPECT_TRUE(Repairs().empty());
  EXPECT_TRUE(calls.empty());
}

TEST_F(Doctor, TheServiceAndTheWatch) {
  Install();
  // No heartbeat yet, and no health list: the watch's own word counts.
  State([](config::State& st) { st.Heartbeat = Time(); });
  auto s = Named("Service");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Level, kWarning);
  EXPECT_TRUE(s[0].Detail.starts_with("running but no heartbeat since ")) << s[0].Detail;
  auto w = Named("Watching baits");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], (Result{kOK, "Watching baits", "on; the service hasn't reported its check yet", ""}));
  // With no health list the answer follows the hook at once, and a watch that is off is a failure.
  watching = false;
  EXPECT_EQ(Named("Watching baits").at(0).Level, kFailure);

  // The service's own items win over the fallback.
  State([](config::State& st) {
    st.Health = {{"Watching baits", false, "eslogger is starting"}, {"Finder copies", false, "no log"}};
  });
  w = Named("Watching baits");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].Level, kFailure);
  EXPECT_EQ(w[0].Fix, kWatchAccessFix);
  EXPECT_EQ(Named("Finder copies").at(0).Level, kWarning);
  EXPECT_EQ(Named("Finder copies").at(0).Fix, "");

  // Another program registered, then a stopped service: the repairs.
  program = "/tmp/elsewhere/brisvc";
  EXPECT_EQ(Named("Service program").at(0).Detail,
            "com.brisvane.service is set to run /tmp/elsewhere/brisvc, not QVL's " + paths::InstalledService());
  // Traces all of Repairs: the watch is off, so the settings pane opens and the service is told to
  // check; the program differs, so it is installed and the service stopped; the second status read
  // finds it stopped, so it is started. The stop shows in calls but has no sentence of its own.
  const auto fixed = Repairs();
  EXPECT_EQ(fixed, (std::vector<Repair>{
                       {"opened Full Disk Access in System Settings: switch on \"Brisvane\" (QVL's background service)",
                        false},
                       {"set the service back to " + paths::InstalledService() + " (it ran /tmp/elsewhere/brisvc)",
                        false},
                       {"service started", false}}));
  EXPECT_EQ(calls, (std::vector<std::string>{"open", "send 1", "install " + paths::InstalledService(), "stop",
                                             "start"}));

  status = std::string(svcctl::kStopped);
  // With the program file gone as well, starting the service can't help, so the suggested fix is a
  // new install.
  std::filesystem::remove(paths::InstalledService());
  s = Named("Service");
  EXPECT_EQ(s.at(0), (Result{kFailure, "Service", "stopped: QVL isn't protecting this Mac (its program is gone)",
                            "qvl install"}));
  EXPECT_EQ(Named("Program files").at(0).Level, kFailure);
}

TEST_F(Doctor, BaitsStateAndRunningClients) {
  // 47h 30min left is a part hour on purpose: the report is expected to round it up to 48h.
  Install([](config::Config& c) {
    c.User.Documents = "/Users/alice/Library/CloudStorage/OneDrive-Personal/Documents";
    c.LearningUntil = Now().Add(47h + 30min);
  });
  const std::string present = dir / "present";
  testutil::WriteText(present, "x");
  State([&](config::State& st) {
    config::BaitState a;
    a.Status = "ok";
    // One file exists and one doesn't, so exactly one is counted as missing.
    a.Files = {{.Path = present}, {.Path = dir / "gone"}};
    st.Baits["a"] = a;
    // A retired bait has no files here and must not add to the missing count.
    config::BaitState b;
    b.Status = "retired";
    st.Baits["b"] = b;
    st.Waiting["w"] = {.Name = "Electrum wallet"};
    st.Isolation = config::Isolation{.Since = Time::Date(2026, 3, 5, 9, 0, 0).Local()};
    st.Frozen = {{.PID = 9}, {.PID = 10}};
  });
  watching = false;
  // Two spellings of Dropbox and two Arq processes must give one name each, and bash none:
  // "Dropbox, Arq running".
  Proc(1, "Dropbox");
  Proc(2, "dropbox");
  Proc(3, "arq");
  Proc(4, "arqagent");
  Proc(5, "bash");

  // A missing file takes over the whole line: the active and retired counts appear only once bait
  // "a" is gone, at the end of this test.
  EXPECT_EQ(Named("Baits").at(0), (Result{kWarning, "Baits",
                                          "1 file(s) missing (the service restores them every 5 minutes)",
                                          "qvl doctor --fix"}));
  EXPECT_EQ(Named("Baits waiting").at(0),
            (Result{kWarning, "Baits waiting",
                    "1 not planted yet (Electrum wallet): macOS didn't let QVL make their folders. QVL plants them by "
                    "itself once it has Full Disk Access",
                    std::string(kWaitingAccessFix)}));
  EXPECT_EQ(Named("Network").at(0).Detail, "Mac is isolated since Mar 5 09:00");
  EXPECT_EQ(Named("Frozen processes").at(0).Detail, "2 still frozen");
  const auto sync = Named("Sync & backup").at(0).Detail;
  // Two findings share this line: the running clients come from the process table, and OneDrive
  // from the Documents path alone, since no OneDrive process is listed.
  EXPECT_EQ(sync,
            "Dropbox, Arq running: if they trip baits, learning mode suggests an ignore rule. Your Documents folder is "
            "synced by OneDrive, so OneDrive will read baits there.");
  EXPECT_EQ(Named("Learning mode").at(0).Detail,
            "48h left: only critical readers are stopped, the rest just raise an alert");

  // Leaves only the retired bait, so nothing is missing and the line falls back to counts.
  State([&](config::State& st) { st.Baits.erase("a"); });
  EXPECT_EQ(Named("Baits").at(0).Detail, "0 active, 1 retired (you installed the real app)");
}

// Hours are whole hours plus one, so an exact 48h reads "49h left" and 30min reads "1h left". Days
// round to the nearest: 84h is 3.5 days and gives 4, while 10 days and 11h gives 10.
TEST_F(Doctor, UntilCountsHoursUpAndDaysToTheNearest) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  } cases[] = {{47h + 30min, "48h left"}, {48h, "49h left"}, {84h, "4 days left"}, {30min, "1h left"},
               {24h * 10 + 11h, "10 days left"}};
  for (const auto& c : cases) EXPECT_EQ(Until(Now().Add(c.in)), c.want) << c.want;
}

TEST_F(Doctor, RansomwareUndoLines) {
  Install([](config::Config& c) { c.Undo.On = false; });
  State([](config::State& st) {
    st.Undo = config::UndoState{};
    // A copy left from when undo was on must still be mentioned after it is switched off, as it
    // stays until it ages out.
    st.Undo->Copies = {{.ID = "one", .Created = Now().Add(-1h)}};
  });
  EXPECT_EQ(Named("Ransomware undo").at(0).Detail, "off; QVL's copy is left to age out");
  // Installing again rewrites the settings but keeps the state file, and the State call below then
  // replaces its undo part.
  Install([](config::Config& c) { c.Undo.On = true; });
  State([](config::State& st) {
    st.Undo = config::UndoState{};
    st.Undo->Copies = {{.ID = "one", .Created = Now().Add(-1h)}};
  });
  const auto u = Named("Ransomware undo").at(0);
  EXPECT_EQ(u.Level, kOK);
  EXPECT_TRUE(u.Detail.starts_with("on: 1 copies, the newest from ")) << u.Detail;
  // On a system that can't do undo the line disappears altogether, even with the setting on and a
  // copy on record.
  undoSys->Unsupported = "needs macOS";
  EXPECT_TRUE(Named("Ransomware undo").empty());
}

// Without root a missing agent file can't be taken as a fact, so the line is dropped; the same
// missing file is a warning for root. A file that is there reads as kOK either way.
TEST_F(Doctor, WithoutRootNoAgentWarningAndNoPhoneLine) {
  Install();
  isRoot = false;
  EXPECT_EQ(Named("Stopped warning").at(0).Level, kOK);
  EXPECT_TRUE(Named("Phone alerts").empty());
  std::filesystem::remove(watchdog::PlistPath());
  EXPECT_TRUE(Named("Stopped warning").empty());
  isRoot = true;
  EXPECT_EQ(Named("Stopped warning").at(0).Level, kWarning);
}

}  // namespace
}  // namespace qvl::doctor
