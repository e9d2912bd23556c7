// The backend over the stand-ins on a real (loop-backed) btrfs volume, and
// the attack drill: a fake wiper against a person's folder, the preview, and
// the restore byte for byte. Root only; skipped elsewhere.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/text.h"
#include "procinfo/procinfo.h"
#include "undo/internal.h"
#include "undo/testing.h"

namespace qvl::undo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class VolumeTest : public ::testing::Test {
 public:
  static inline testing::Volume* vol = nullptr;
  static void SetUpTestSuite() { vol = new testing::Volume(); }
  static void TearDownTestSuite() {
    delete vol;
    vol = nullptr;
  }
  void SetUp() override {
    if (!vol->Skip().empty()) GTEST_SKIP() << vol->Skip();
    home = vol->Path() + "/Users/ann";
    fs::remove_all(vol->Path() + "/Users");
    fs::create_directories(home);
    chown(home.c_str(), 4242, 4242);
    cfg.User.SID = "4242";
    cfg.User.Name = "ann";
    cfg.User.Profile = home;
    cfg.Undo = {true, 4, 3, 3, Time()};
  }
  void TearDown() override {
    if (vol && vol->Skip().empty()) {
      for (const auto& c : sysDarwin().List("/").value_or(std::vector<Copy>{})) (void)sysDarwin().Delete(c);
      unlink((vol->Snapshots() + "/fail-delete").c_str());
    }
  }
  static std::string Sh(const std::string& cmd) {
    auto out = qvl::Run(Command{{"/bin/sh", "-c", cmd}});
    return out ? out->out : "";
  }
  testing::DataRoot data;
  sysDarwin sys;
  config::Config cfg;
  std::string home;
};

TEST_F(VolumeTest, StandInsTakeListOpenAndDelete) {
  ASSERT_TRUE(sys.Supported());
  testutil::WriteText(home + "/a.txt", "first");
  auto c = sys.Create("/");
  ASSERT_TRUE(c) << c.error().Text();
  auto again = sys.Create("/");
  if (again) {
    EXPECT_NE(again->ID, c->ID);  // a second call in the same second fails
  }
  auto listed = sys.List("/");
  ASSERT_TRUE(listed);
  ASSERT_FALSE(listed->empty());
  EXPECT_EQ((*listed)[0].ID, c->ID);
  EXPECT_FALSE(sys.Gone(*c));
  testutil::WriteText(home + "/a.txt", "second");

  // A mount left by a process that is gone is swept by the next Open.
  const std::string stale = detail::mountDir() + "/" + c->ID + "@999999";
  fs::create_directories(stale);
  ASSERT_EQ(mount(vol->Path().c_str(), stale.c_str(), nullptr, MS_BIND, nullptr), 0);
  const std::string mine = detail::mountDir() + "/" + c->ID + "@" + std::to_string(getpid()) + "x";
  fs::create_directories(mine);
  auto r = sys.Open(*c);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(mine));
  fs::remove(mine);
  const std::string inCopy = (*r)->Path(home + "/a.txt");
  EXPECT_EQ((*r)->Path("/Users/ann/a.txt"), inCopy);
  EXPECT_EQ((*r)->Path(vol->Path()), "");
  EXPECT_EQ(testutil::ReadText(inCopy), "first");
  EXPECT_NE(access(inCopy.c_str(), W_OK), 0);  // read-only
  EXPECT_TRUE((*r)->Close());
  EXPECT_FALSE(fs::exists(detail::mountDir()));

  // A delete that fails puts the copy back on record; the next one works.
  ASSERT_TRUE(config::UpdateState([&](config::State& s) -> qvl::Status {
    s.Undo = config::UndoState{};
    s.Undo->Copies = {{c->ID, "/", "", c->Created.Add(-48h), Time(), {}}};
    return Ok();
  }));
  testutil::WriteText(vol->Snapshots() + "/fail-delete", "");
  auto p = PruneNow(sys, cfg, Now());
  ASSERT_TRUE(p.Err);
  EXPECT_EQ(p.Err->Text(), "tmutil deletelocalsnapshots " + c->ID + ": Failed to delete local snapshot '" + c->ID + "'");
  EXPECT_EQ(Copies().size(), 1u);
  EXPECT_FALSE(sys.Gone(*c));
  unlink((vol->Snapshots() + "/fail-delete").c_str());
  p = PruneNow(sys, cfg, Now());
  EXPECT_FALSE(p.Err);
  EXPECT_EQ(p.Deleted.size(), 1u);
  EXPECT_TRUE(sys.Gone(*c));
}

// A copy is never left mounted: a mount that something still holds files
// under (the event logger, looking at what a plan read) is waited out; one
// held for longer is named in the failure and goes later; one left by a
// process that died goes at the next sweep, and a live process's stays.
TEST_F(VolumeTest, MountsAreNeverLeftBehind) {
  testutil::WriteText(home + "/a.txt", "first");
  auto t = Take(sys, cfg, Now());
  ASSERT_FALSE(t.Err) << t.Err->Text();
  const Copy c = t.Made[0];
  // The record holds when the copy had certainly been taken, finer than the
  // second its ID names, and the listing carries it.
  const auto own = Copies();
  ASSERT_EQ(own.size(), 1u);
  EXPECT_NE(own[0].Created, c.Created);
  EXPECT_FALSE(TakenBy(own[0]).Before(c.Created));
  EXPECT_FALSE(TakenBy(own[0]).After(Now()));
  auto listed = All(sys, cfg.User);
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ((*listed)[0].Taken, own[0].Created);

  const std::string mounts = detail::mountDir();
  auto r = sys.Open(c);
  ASSERT_TRUE(r) << r.error().Text();
  const std::string file = (*r)->Path(home + "/a.txt");
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::thread later([fd] {
    std::this_thread::sleep_for(300ms);
    close(fd);
  });
  EXPECT_TRUE((*r)->Close());
  later.join();
  EXPECT_TRUE(MountsUnder(mounts).empty());

  {
    Override<decltype(detail::busyWait)> wait(detail::busyWait, std::chrono::milliseconds(100));
    r = sys.Open(c);
    ASSERT_TRUE(r) << r.error().Text();
    fd = open((*r)->Path(home + "/a.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto closed = (*r)->Close();
    ASSERT_FALSE(closed);
    EXPECT_NE(closed.error().Text().find(mounts + "/" + c.ID + "@"), std::string::npos) << closed.error().Text();
    auto all = UnmountAll();
    ASSERT_FALSE(all);
    EXPECT_NE(all.error().Text().find(mounts + "/" + c.ID + "@"), std::string::npos) << all.error().Text();
    close(fd);
    EXPECT_TRUE(UnmountAll());
    EXPECT_TRUE(MountsUnder(mounts).empty());
    EXPECT_TRUE((*r)->Close());
  }

  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string snap = vol->Snapshots() + "/com.apple.TimeMachine." + c.ID + ".local";
  // By name: a process that ended; a live one (older name, and with its start
  // time); a live pid that is not the process that made the mount.
  auto initStart = procinfo::CreateTime(1);
  ASSERT_TRUE(initStart);
  const std::string dead = mounts + "/" + c.ID + "@" + std::to_string(gone), live = mounts + "/" + c.ID + "@1",
                    liveNamed = mounts + "/" + c.ID + "@1-" + std::to_string(*initStart),
                    reused = mounts + "/" + c.ID + "@1-" + std::to_string(*initStart + 1'000'000);
  for (const auto& m : {dead, live, liveNamed, reused}) {
    fs::create_directories(m);
    ASSERT_EQ(mount(snap.c_str(), m.c_str(), nullptr, MS_BIND, nullptr), 0) << m;
  }
  EXPECT_TRUE(SweepMounts());
  auto left = MountsUnder(mounts);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{live, liveNamed}));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(reused));
  EXPECT_TRUE(UnmountAll());
  EXPECT_TRUE(MountsUnder(mounts).empty());
  EXPECT_FALSE(fs::exists(mounts));
}

// A umount that hangs (a stuck file system) holds the unmount up no longer
// than the busy wait and one forced try: each run has its own limit, and the
// time it takes counts against the wait.
TEST_F(VolumeTest, AHungUmountIsBoundedTryByTry) {
  const std::string at = detail::mountDir() + "/2024-03-07-100000@1";
  fs::create_directories(at);
  ASSERT_EQ(mount(vol->Path().c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0);
  Time now = Time::Date(2026, 3, 1, 12, 0, 0);
  const Time began = now;
  Override clock(hooks::Now, [&] { return now; });
  Override pause(hooks::Sleep, [&](std::chrono::nanoseconds d) { now = now.Add(d); });
  std::vector<std::chrono::milliseconds> limits;
  Override hang(hooks::Run, [&](const Command& c) -> Result<Output> {
    // Each run hangs until its time limit kills it.
    limits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(c.timeout));
    now = now.Add(c.timeout);
    Output o;
    o.timed_out = true;
    return o;
  });
  Override<decltype(detail::busyWait)> wait(detail::busyWait, std::chrono::milliseconds(10000));
  Override<decltype(detail::umountTry)> each(detail::umountTry, std::chrono::milliseconds(4000));
  EXPECT_FALSE(detail::unmount(at));
  ASSERT_GE(limits.size(), 3u) << "tried, then forced";
  for (auto l : limits) EXPECT_LE(l, 4000ms);
  EXPECT_LE(now.Sub(began), 10000ms + 4000ms + 1000ms) << "the wait, one forced try and the last pause at most";
  ASSERT_EQ(umount2(at.c_str(), MNT_DETACH), 0);
  fs::remove(at);
}

TEST_F(VolumeTest, AttackDrill) {
  const std::string py = "/usr/bin/python3", dir = QVL_UNDO_TESTDATA;
  if (access(py.c_str(), X_OK) != 0) GTEST_SKIP() << "needs python3";
  ASSERT_EQ(Sh(py + " '" + dir + "/corpus.py' '" + home + "' && echo ok"), "ok\n");
  config::State st;
  st.Baits["b1"].Files = {{home + "/Documents/passwords.txt"}};

  auto t = Take(sys, cfg, Now());
  ASSERT_FALSE(t.Err) << t.Err->Text();
  ASSERT_EQ(t.Made.size(), 1u);
  const Copy copy = t.Made[0];
  std::this_thread::sleep_for(1100ms);  // the copy's ID is to the second
  testutil::WriteText(home + "/Documents/before.txt", "my own edit before\n");
  std::this_thread::sleep_for(20ms);
  const Time start = Now();
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(Sh(py + " '" + dir + "/wiper.py' '" + home + "' && echo ok"), "ok\n");
  std::this_thread::sleep_for(20ms);
  alerts::Alert a;
  a.ID = "20240307-120000-d1d1";
  a.Kind = "write";
  a.Tier = "critical";
  a.Process = alerts::Process{};
  a.Process->Image = "/usr/bin/python3";
  a.Time = Now();
  a.Autopsy = alerts::Autopsy{};
  a.Autopsy->Other = "{\"processStart\":\"" + start.RFC3339() + "\"}";
  a.AddAction("freeze", nullptr, "");
  std::this_thread::sleep_for(11s);
  testutil::WriteText(home + "/Documents/after.txt", "my own work since\n");

  HoldCopies(a, Now());
  EXPECT_EQ(Copies()[0].HeldFor, std::vector<std::string>{a.ID});
  Planned p = PlanFor(sys, cfg, &st, &a, "", {}, Now(), nullptr);
  ASSERT_FALSE(p.err) << p.err->Text();
  auto names = [&](const std::vector<Item>& v) {
    std::vector<std::string> out;
    for (const auto& i : v) out.push_back(i.Kind + " " + i.Path.substr(home.size() + 1));
    return out;
  };
  EXPECT_EQ(names(p.plan.Restore),
            (std::vector<std::string>{"damaged Documents/letter.txt", "missing Documents/paper.pdf",
                                      "damaged Documents/report.docx", "damaged Documents/sheet.xlsx",
                                      "damaged Pictures/photo.png"}));
  EXPECT_EQ(names(p.plan.Unsure), std::vector<std::string>{"unsure Documents/backup.tar.gz"});
  EXPECT_EQ(names(p.plan.Kept), (std::vector<std::string>{"after Documents/after.txt", "before Documents/before.txt"}));
  EXPECT_EQ(names(p.plan.New),
            (std::vector<std::string>{"new Documents/paper.pdf.locked", "new Documents/README_RANSOM.txt"}));
  EXPECT_TRUE(p.plan.Skipped.empty());
  const std::string json = MarshalPlan(p.plan);
  for (const char* never : {"passwords", "pw-link", "Library", ".ssh", "perm.txt"})
    EXPECT_EQ(json.find(never), std::string::npos) << never;

  Outcome out = Restore(p.plan, p.opened.Readers, BaitTest(&st), cfg.User.SID, false, 0, nullptr);
  ASSERT_TRUE(out.Failed.empty()) << out.Failed[0].Path << ": " << out.Failed[0].Err;
  EXPECT_EQ(out.Restored.size(), 5u);
  Reader& r = *p.opened.Readers.at(copy.ID);
  for (const auto& d : out.Restored) {
    const std::string snap = r.Path(d.Path);
    EXPECT_EQ(Sh("cmp '" + snap + "' '" + d.Path + "' && echo same"), "same\n") << d.Path;
    EXPECT_EQ(Sh("stat -c '%U %G %a %Y' '" + d.Path + "'"), Sh("stat -c '%U %G %a %Y' '" + snap + "'"));
    EXPECT_EQ(Sh("cd '" + fs::path(d.Path).parent_path().string() + "' && getfattr -d '" +
                 fs::path(d.Path).filename().string() + "'"),
              Sh("cd '" + fs::path(snap).parent_path().string() + "' && getfattr -d '" +
                 fs::path(snap).filename().string() + "'"));
  }
  EXPECT_NE(Sh("getfattr -d '" + home + "/Documents/report.docx'").find("user.note=\"from the copy\""),
            std::string::npos);
  EXPECT_TRUE(fs::exists(home + "/Documents/report (damaged copy).docx"));
  EXPECT_TRUE(fs::exists(home + "/Pictures/photo (damaged copy).png"));
  EXPECT_TRUE(fs::exists(home + "/Documents/paper.pdf.locked"));  // new files are never touched
  EXPECT_TRUE(MayRelease(p.plan, out));
  ReleaseFor(a.ID);
  EXPECT_TRUE(Copies()[0].HeldFor.empty());
  p.opened.Close();
  EXPECT_FALSE(fs::exists(detail::mountDir()));
}

}  // namespace
}  // namespace qvl::undo
