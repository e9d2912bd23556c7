// The uninstall steps that let go of what the system holds, against real
// peers: frozen child processes, the packet-filter stand-in's nftables table
// and the loopback address in a network namespace of the test's own, and a
// snapshot backend in memory. Root only (the namespace); skipped otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "alerts/alerts.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "config/config.h"
#include "config/state.h"
#include "install/install.h"
#include "netguard/netguard.h"
#include "netguard/testnet.h"
#include "paths/paths.h"
#include "platform/freezer.h"
#include "platform/platform.h"
#include "platform/proc.h"
#include "platform/testchild.h"
#include "procinfo/procinfo.h"
#include "respond/respond.h"
#include "undo/testing.h"
#include "virozurav/virozurav.h"

namespace qvl::install {
namespace {

using ::testing::HasSubstr;

// A sleeping child, frozen as the service freezes; killed and reaped at the
// end.
struct Sleeper {
  testutil::Child child = testutil::Child::Spawn({"/bin/sleep", "60"});
  pid_t pid = child.Pid();
  Sleeper() {
    testutil::WaitFor([&] { return procinfo::ImagePath(pid).value_or("").find("sleep") != std::string::npos; });
    (void)procinfo::Suspend(pid);
  }
  char State() const { return testutil::ProcState(pid); }
  config::FrozenProcess Record(const std::string& alert) const {
    return {static_cast<uint32_t>(pid), procinfo::CreateTime(pid).value_or(0), "/usr/bin/sleep", alert, Now()};
  }
};

class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testnet::Possible()) GTEST_SKIP() << "needs root (a network namespace of its own)";
    net = std::make_unique<testnet::Inside>();
    ASSERT_TRUE(net->Ok());
    setenv("QVL_PF_DIR", pfdir.Path().c_str(), 1);
  }
  void TearDown() override { unsetenv("QVL_PF_DIR"); }

  // Runs the uninstall step of that name alone.
  Result<std::string> Step(std::string_view name, bool purge = false) {
    for (auto& s : UninstallSteps(purge))
      if (s.Name == name) return s.Run();
    ADD_FAILURE() << "no step " << name;
    return Fail("no step");
  }
  void Change(const std::function<void(config::State&)>& fn) {
    ASSERT_TRUE(config::UpdateState([&](config::State& s) {
      fn(s);
      return Ok();
    }));
  }
  bool TableThere() { return testnet::Sh({"/usr/sbin/nft", "list", "table", "inet", "qvl_pf"}); }

  static constexpr std::string_view kRelease = "Releasing frozen processes and network blocks";
  static constexpr std::string_view kRules = "Removing network rules and Full Disk Access";

  testutil::TempDir root, pfdir;
  Override<decltype(paths::Root)> r{paths::Root, [this] { return root.Path(); }};
  Override<decltype(platform::Programs)> tools{
      platform::Programs, decltype(platform::Programs){{std::string(netguard::kPfctl), QVL_PFCTL_TOOL},
                                                       {std::string(netguard::kNetworksetup), QVL_NETWORKSETUP_TOOL}}};
  // The service is gone by the time these steps run.
  Override<decltype(respond::Reconcile)> reconcile{respond::Reconcile, [] { return Status(Fail("not running")); }};
  std::unique_ptr<testnet::Inside> net;
};

// After an incident: a program frozen by the catch, one frozen while the
// decision was still open, a blocked program and the isolation in force.
TEST_F(UninstallTest, ReleaseGivesEveryHoldAndTheNetworkBack) {
  alerts::Alert a;
  a.Time = Now().Add(-std::chrono::hours(1));
  a.ID = alerts::NewID(a.Time);
  a.Kind = "read";
  a.Tier = config::kCritical;
  a.Status = std::string(alerts::kOpen);
  a.Process = alerts::Process{.PID = 1234, .Image = "/opt/evil/evil"};
  a.AddAction("freeze", nullptr, "");
  a.AddAction("isolate", nullptr, "");
  ASSERT_TRUE(alerts::Save(a));
  Sleeper caught, deciding;
  ASSERT_EQ(caught.State(), 'T');
  ASSERT_EQ(deciding.State(), 'T');
  Change([&](config::State& s) {
    s.Isolation = config::Isolation{Now(), a.ID, "pf"};
    s.Frozen = {caught.Record(a.ID)};
    s.Pending = {deciding.Record(""), caught.Record("")};
    s.Blocked = {{"/opt/evil/evil", a.ID, Now()}};
  });
  ASSERT_TRUE(netguard::Isolate("/x/qvl"));
  ASSERT_TRUE(TableThere());

  auto got = Step(kRelease);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "resumed sleep (pid " + std::to_string(deciding.pid) +
                      "); network isolation removed; resumed sleep (pid " + std::to_string(caught.pid) +
                      "); internet restored for /opt/evil/evil");
  EXPECT_NE(caught.State(), 'T');
  EXPECT_NE(deciding.State(), 'T');
  EXPECT_FALSE(TableThere());
  const auto st = *config::LoadState();
  EXPECT_FALSE(st.Isolation);
  EXPECT_TRUE(st.Frozen.empty());
  EXPECT_TRUE(st.Pending.empty());
  EXPECT_TRUE(st.Blocked.empty());
  EXPECT_EQ(alerts::Load(a.ID)->Status, alerts::kResolved);

  // The rules step finds nothing left and is fine with that.
  got = Step(kRules);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(TableThere());
}

// A program frozen by a verdict whose hold the service never got to record:
// held in the frozen group, its stop still pending there. The uninstall lets
// it out and it runs, and says "resumed" only because it does.
TEST_F(UninstallTest, ReleaseContinuesAnUnrecordedMemberWhoseStopWasPending) {
  testutil::Child ticker = testutil::Child::Fork([](int out) {
    for (;;) {
      (void)!write(out, "x\n", 2);
      usleep(10000);
    }
  });
  const uint32_t pid = ticker.UPid();
  ASSERT_FALSE(ticker.ReadLine().empty());
  const auto ct = procinfo::CreateTime(pid);
  ASSERT_TRUE(ct);
  procinfo::TreeFreeze held = procinfo::SuspendTree(pid);  // as at the catch: the group alone
  ASSERT_TRUE(held.err) << held.err.error().Text();
  ASSERT_TRUE(procinfo::Hold(pid, *ct));  // as the verdict freezes: the stop is added
  ASSERT_TRUE(platform::InFreezer(pid));
  ASSERT_TRUE(platform::StopPending(pid));

  auto got = Step(kRelease);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(*got, HasSubstr(fmt::format("(pid {})", pid)));
  EXPECT_FALSE(platform::InFreezer(pid));
  // Still running 2 s later: it prints throughout.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until)
    ASSERT_FALSE(ticker.ReadLine(std::chrono::seconds(1)).empty()) << "stopped after the uninstall let it go";
  EXPECT_NE(testutil::ProcState(ticker.Pid()), 'T');
}

// A packet filter that refuses: both steps that give the network back say
// so, and the frozen program runs again all the same.
TEST_F(UninstallTest, AFailedReleaseFailsItsSteps) {
  const std::string pfctl = root.Path() + "/pfctl";
  testutil::WriteText(pfctl, "#!/bin/sh\necho 'pfctl: /dev/pf: Permission denied' >&2\nexit 1\n");
  ASSERT_EQ(chmod(pfctl.c_str(), 0755), 0);
  platform::Programs[std::string(netguard::kPfctl)] = pfctl;
  Sleeper caught;
  Change([&](config::State& s) { s.Frozen = {caught.Record("a1")}; });

  auto got = Step(kRelease);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("remove isolation: pfctl"));
  EXPECT_THAT(got.error().Text(), HasSubstr("Permission denied"));
  EXPECT_NE(caught.State(), 'T');
  got = Step(kRules);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("Permission denied"));
  for (const auto& s : UninstallSteps(false)) {
    if (s.Name == kRelease || s.Name == kRules) {
      EXPECT_TRUE(s.Soft) << s.Name;
    }
  }
}

TEST_F(UninstallTest, ShieldOutListsDeletedAndTheAddressReleased) {
  const std::string addr(virozurav::kShieldAddr);
  ASSERT_TRUE(virozurav::SaveList("urlhaus", {1, 2, 3}));
  ASSERT_TRUE(testnet::Sh({"/usr/sbin/ip", "addr", "add", addr + "/32", "dev", "lo"}));
  auto got = Step("Taking VirOzurav out");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "name lookups go straight to your DNS servers again");
  EXPECT_EQ(testnet::Out({"/usr/sbin/ip", "-o", "addr", "show", "dev", "lo"}).find(addr), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(virozurav::ShieldDir()));
  // Nothing left to take out.
  got = Step("Taking VirOzurav out");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "it wasn't on");
}

// The copies ransomware undo made go, and undo is switched off; a copy the
// system won't delete fails the step and stays on record.
TEST_F(UninstallTest, UndoCopiesDeleted) {
  struct Case {
    std::string what, unsupported;
    bool failDelete;
    std::string want, err;
    size_t left;
  } cases[] = {
      {"not supported here", "ransomware undo isn't available on this system", false, "", "", 2},
      {"deleted", "", false, "deleted QVL's 2 copies", "", 0},
      {"refused", "", true, "", "tmutil deletelocalsnapshots 2024-03-07-100000: Failed to delete local snapshot", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config::Config cfg = FirstSettings();
    cfg.Undo.On = true;
    ASSERT_TRUE(config::SaveConfig(cfg));
    const std::vector<undo::Copy> copies = {{"2024-03-07-100000", "/", "", Now(), true, "QVL"},
                                            {"2024-03-07-110000", "/", "", Now(), true, "QVL"}};
    Change([&](config::State& s) {
      s.Undo = config::UndoState{};
      for (const auto& k : copies) s.Undo->Copies.push_back({.ID = k.ID, .Volume = "/", .Created = k.Created});
    });
    Override sys(hooks::UndoSystem, [&]() -> std::unique_ptr<undo::System> {
      auto f = std::make_unique<undo::testing::FakeSys>();
      f->Copies = copies;
      f->Unsupported = c.unsupported;
      f->FailDelete = c.failDelete;
      return f;
    });
    auto got = Step("Deleting QVL's ransomware-undo copies");
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Text(), HasSubstr(c.err));
    }
    EXPECT_EQ(config::LoadState()->Undo->Copies.size(), c.left);
    EXPECT_EQ(config::LoadConfig()->Undo.On, !c.unsupported.empty());
  }
}

// A copy mounted under the data folder, in a mount namespace of the test's
// own; "" when it can't be made.
std::string MountedCopy() {
  static const bool own =
      unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  if (!own) return "";
  platform::Programs["/sbin/umount"] = "/usr/bin/umount";
  if (!config::SaveConfig(FirstSettings())) return "";
  const std::string at = paths::DataDir() + "/undo-mount/2024-03-07-100000@1";
  std::filesystem::create_directories(at);
  if (mount("tmpfs", at.c_str(), "tmpfs", 0, nullptr) != 0) return "";
  testutil::WriteText(at + "/theirs.txt", "a file of the copy");
  return at;
}

// A copy left mounted under the data folder (by a restore that was killed):
// undo's step unmounts it before the data folder goes, and a purge never
// reaches into a mount but names it.
TEST_F(UninstallTest, MountedCopiesGoBeforeTheDataFolder) {
  const std::string at = MountedCopy();
  ASSERT_FALSE(at.empty()) << "a copy mounted in a private mount namespace";

  auto purged = Step("Cleaning up data", true);
  ASSERT_FALSE(purged);
  EXPECT_THAT(purged.error().Text(), HasSubstr(at + " is still mounted"));
  EXPECT_EQ(testutil::ReadText(at + "/theirs.txt"), "a file of the copy");

  Override sys(hooks::UndoSystem, [&]() -> std::unique_ptr<undo::System> {
    return std::make_unique<undo::testing::FakeSys>();
  });
  auto got = Step("Deleting QVL's ransomware-undo copies");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(undo::MountsUnder(paths::DataDir()).empty());
  purged = Step("Cleaning up data", true);
  ASSERT_TRUE(purged) << purged.error().Text();
  EXPECT_EQ(*purged, "everything deleted");
  EXPECT_FALSE(std::filesystem::exists(paths::DataDir()));
}

// A restore under way holds the undo lock and reads from its mounted copy:
// the uninstall waits for the lock before it unmounts anything.
TEST_F(UninstallTest, CopiesAreUnmountedOnlyUnderTheUndoLock) {
  ASSERT_FALSE(MountedCopy().empty()) << "a copy mounted in a private mount namespace";

  auto restore = undo::Lock(std::chrono::milliseconds(0));  // the restore's hold
  ASSERT_TRUE(restore);
  int waits = 0;
  bool mountedWhileHeld = false;
  Override sleep(qvl::hooks::Sleep, [&](std::chrono::nanoseconds) {
    // The uninstall is waiting for the lock: the copy must still be there.
    if (waits++ == 0) mountedWhileHeld = !undo::MountsUnder(paths::DataDir()).empty();
    (*restore)();  // the restore ends
  });
  Override sys(hooks::UndoSystem, [&]() -> std::unique_ptr<undo::System> {
    return std::make_unique<undo::testing::FakeSys>();
  });
  auto got = Step("Deleting QVL's ransomware-undo copies");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_GE(waits, 1) << "the uninstall never waited for the lock";
  EXPECT_TRUE(mountedWhileHeld);
  EXPECT_TRUE(undo::MountsUnder(paths::DataDir()).empty());
}

}  // namespace
}  // namespace qvl::install
