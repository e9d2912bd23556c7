// The genuine-app exceptions on real folders in a temporary home: programs
// sealed by the code-signing stand-in and installed where their app installs,
// and a browser's snapshot copies with their real birth times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "baits/catalog.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "engine/engine.h"
#include "engine/fakeops_test.h"
#include "engine/internal.h"
#include "engine/peer_test.h"
#include "platform/platform.h"
#include "provenance/provenance.h"

namespace qvl::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeOps;
using testutil::TempDir;
using testutil::WriteText;


struct Genuine : ::testing::Test {
  TempDir tmp;
  FakeOps ops;
  std::vector<bool> touches;
  // The hooks first: the engine's tasks may read them until the engine is gone.
  Time now = Time::FromSys(std::chrono::system_clock::now());
  int sleeps = 0;
  Override<std::function<Time()>> clock{hooks::Now, [this] { return now; }};
  Override<std::function<void(std::chrono::nanoseconds)>> sleep{hooks::Sleep, [this](std::chrono::nanoseconds d) {
                                                                  ++sleeps;
                                                                  now = now.Add(d);
                                                                }};
  Override<std::function<std::string()>> apps{baits::ApplicationsRoot, [this] { return tmp / "Applications"; }};
  Override<decltype(platform::Programs)> programs{platform::Programs, [] {
                                                    auto p = platform::Programs;
                                                    p[std::string(provenance::kCodesign)] = QVL_CODESIGN_TOOL;
                                                    return p;
                                                  }()};
  Engine e{ops, 777, Callbacks{.Touched = [this](const Time&, bool quiet) { touches.push_back(quiet); }}};
  EngineTestPeer peer{e};
  config::Config cfg;
  config::State st;
  std::vector<detail::Decision> reached;

  void SetUp() override {
    setenv("QVL_CODESIGN_REGISTRY", (tmp / "registry").c_str(), 1);
    provenance::forgetCache();
    cfg.User.Name = "ann";
    cfg.User.Profile = tmp / "home";
    cfg.User.RoamingAppData = tmp / "home/Library/Application Support";
    cfg.User.Embedded["chrome-profile"] = "Profile 21";
    cfg.Responses = {{config::kCritical, {}}, {config::kWarn, {}}, {config::kInfo, {}}};
    ops.verify = [](const std::string& path) { return provenance::Verify(path); };
    ops.createTimes[kPID] = 5000;
    ops.userSessions.insert(kPID);
  }
  void TearDown() override {
    unsetenv("QVL_CODESIGN_REGISTRY");
    provenance::forgetCache();
  }
  void configure() {
    e.Configure(cfg, st);
    peer->onFinal = [this](const detail::Decision& d) { reached.push_back(d); };
    Judged(peer, [] { return classify::Verdict{.Tier = config::kWarn, .Reasons = {"scripted"}}; });
  }
  std::string support(const std::string& rest) { return cfg.User.RoamingAppData + "/" + rest; }
  // A program file, sealed by `identity` unless that is empty.
  std::string program(const std::string& path, const std::string& identity) {
    WriteText(path, "\x7f" "ELF " + path);
    chmod(path.c_str(), 0755);
    if (!identity.empty()) {
      auto out = RealRun({.argv = {QVL_CODESIGN_TOOL, "--sign", identity, path}});
      EXPECT_TRUE(out && out->Success()) << (out ? out->err : out.error().Text());
    }
    return path;
  }
  std::string exodusApp() { return tmp / "Applications/Exodus.app/Contents/MacOS/exodus"; }
  std::string chromeApp() { return tmp / "Applications/Google Chrome.app/Contents/MacOS/Google Chrome"; }
  detect::Access read(const std::string& path, const std::string& image) {
    ops.images[kPID] = image;
    return detect::Access{.Time = now, .Op = detect::Op::Read, .Path = path, .PID = kPID, .Image = image,
                          .UserID = "501"};
  }
};

TEST_F(Genuine, AtHomeInAnotherKindsDecoy) {
  const std::string notes = support("Exodus/notes.txt"), seed = support("Exodus/exodus.wallet/seed.seco");
  st.Baits["notes"] = bait("notes", "Notes", "ok", {{notes, true}});
  st.Baits["exodus"] = bait("exodus", "Exodus wallet", "ok", {{seed, true}});
  configure();
  const std::string sealed = program(exodusApp(), "Developer ID Application: Exodus Movement Inc (AB12CD34EF)");

  e.HandleAccess(read(notes, sealed));
  EXPECT_TRUE(reached.empty());
  ASSERT_EQ(ops.logs.size(), 1u);
  EXPECT_EQ(ops.logs[0], "ignored read of " + notes + " by " + sealed + ": the genuine app, at home in its decoy exodus");
  EXPECT_EQ(touches, std::vector<bool>{true});

  // Its own kind's decoy: the decision goes on, and nothing counts to a sweep.
  e.HandleAccess(read(seed, sealed));
  EXPECT_EQ(reached.size(), 1u);
  EXPECT_TRUE(peer.State()->touched.empty());

  // Unsealed, or sealed but installed elsewhere: judged as usual.
  struct Case {
    std::string name, image, identity;
  };
  const Case others[] = {
      {"unsealed", tmp / "Applications/Other.app/Contents/MacOS/exodus", ""},
      {"ad hoc", tmp / "Applications/Adhoc.app/Contents/MacOS/exodus", "-"},
      {"elsewhere", tmp / "Downloads/exodus", "Developer ID Application: Exodus Movement Inc (AB12CD34EF)"},
  };
  // A folder anyone can write to is no installed place.
  std::filesystem::create_directories(tmp / "Downloads");
  chmod((tmp / "Downloads").c_str(), 0777);
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    reached.clear();
    peer.State()->incidents.clear();  // judged afresh, not joined to the last alert
    e.HandleAccess(read(notes, program(c.image, c.identity)));
    EXPECT_EQ(reached.size(), 1u);
    EXPECT_FALSE(reached.empty() || reached[0].home.quiet);
  }
}

TEST_F(Genuine, ImportProbes) {
  configure();
  const std::string chrome = program(chromeApp(), "Developer ID Application: Google LLC (EQHXZ8M8AV)");
  const auto quiet = [&](const std::string& id, const std::string& path, const std::string& image) {
    ops.images[kPID] = image;
    return peer->quietAccess(image, kPID, id, path).quiet;
  };
  const std::string vivaldi = support("Vivaldi");
  EXPECT_TRUE(quiet("vivaldi", vivaldi + "/Default/Login Data", chrome));
  EXPECT_TRUE(quiet("vivaldi", vivaldi + "/Local State", chrome));
  EXPECT_FALSE(quiet("vivaldi", vivaldi + "/Default/Cookies", chrome));
  // Its own kind's store is not an import.
  EXPECT_FALSE(quiet("chrome-profile", support("Google/Chrome/Profile 21/Login Data"), chrome));
  // A decoy not in the catalog is no probe.
  EXPECT_FALSE(quiet("custom", vivaldi + "/Default/Login Data", chrome));
  // An unsealed copy of the browser is not genuine.
  const std::string fake = program(tmp / "Applications/Fake.app/Contents/MacOS/Google Chrome", "");
  EXPECT_FALSE(quiet("vivaldi", vivaldi + "/Default/Login Data", fake));
  // Verify is asked at most once per access, and not without a candidate.
  ops.trail.clear();
  EXPECT_FALSE(quiet("vivaldi", vivaldi + "/Default/Login Data", tmp / "Downloads/stealer"));
  EXPECT_EQ(std::ranges::count(ops.trail, "VerifyWithin"), 0);
  EXPECT_TRUE(quiet("vivaldi", vivaldi + "/Local State", chrome));
  EXPECT_EQ(std::ranges::count(ops.trail, "VerifyWithin"), 1);
}

TEST_F(Genuine, HostReadAndAdoption) {
  const std::string login = support("Google/Chrome/Profile 21/Login Data");
  st.Baits["chrome-profile"] = bait("chrome-profile", "extra profile inside your Chrome", "ok", {{login, true}});
  configure();
  const std::string chrome = program(chromeApp(), "Developer ID Application: Google LLC (EQHXZ8M8AV)");
  EXPECT_TRUE(peer->hostRead(read(login, chrome), "chrome-profile"));
  EXPECT_FALSE(peer->hostRead(read(login, chrome), "custom"));
  EXPECT_TRUE(peer->embedded("chrome-profile"));
  EXPECT_FALSE(peer->embedded("exodus"));
  EXPECT_FALSE(peer->embedded("custom"));

  // The browser adopted the fake profile: the classifier finds its owner.
  Judged(peer, [] { return classify::Verdict{.Tier = config::kInfo, .Reasons = {"its own"}, .DecoyOwner = true}; });
  e.HandleAccess(read(login, chrome));
  ASSERT_EQ(reached.size(), 1u);
  const classify::Verdict& v = reached[0].verdict;
  EXPECT_EQ(v.Tier, config::kInfo);
  EXPECT_TRUE(v.DecoyOwner && v.Host);
  EXPECT_EQ(v.Reasons, std::vector<std::string>{
                           "Chrome used the name of QVL's fake profile (Profile 21) for a profile you added, and made "
                           "that folder a real profile of its own. QVL puts a new fake profile next to your real ones, "
                           "under another name: nothing for you to do. (If you didn't just add a profile in Chrome, "
                           "something else made it take that folder.)"});
  // Containment takes no action and retires the decoy. The look after the
  // alert may still be saving its copy with the program's details: the
  // records are read under the fake's lock, and every copy saved so far must
  // be without actions.
  const std::vector<alerts::Alert> saved = ops.Copy(ops.saved);
  ASSERT_FALSE(saved.empty());
  for (const alerts::Alert& a : saved) EXPECT_TRUE(a.Actions.empty()) << a.ID;
  const auto retired = ops.Copy(ops.retired);
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0].first, "chrome-profile");
}

TEST_F(Genuine, FreshStart) {
  configure();
  now = Time::UnixMicro(now.UnixMicros());  // start times are whole microseconds
  const auto reader = [&](int64_t startOffsetSec, std::string cmd) {
    ops.commandLines[kPID] = std::move(cmd);
    ops.createTimes[kPID] = now.UnixMicros() - startOffsetSec * 1'000'000;
    return peer->snapshotReader(detect::Access{.Time = now, .PID = kPID});
  };
  EXPECT_TRUE(reader(120, "chrome"));
  EXPECT_FALSE(reader(121, "chrome"));
  EXPECT_TRUE(reader(-5, "chrome"));
  EXPECT_FALSE(reader(-6, "chrome"));
  EXPECT_FALSE(reader(1, ""));
  EXPECT_FALSE(reader(1, "chrome --type=renderer"));
  EXPECT_TRUE(reader(1, "chrome --no-startup-window"));
  EXPECT_FALSE(reader(1, "chrome --headless"));
}

struct Snapshots : Genuine {
  std::string profile, login, version;
  void SetUp() override {
    Genuine::SetUp();
    configure();
    peer->snapWait = 2s;
    profile = support("Google/Chrome/Profile 21");
    login = profile + "/Login Data";
    WriteText(login, "SQLite format 3 decoy");
    version = support("Google/Chrome/Snapshots/120.0.6099.71");
  }
  // The browser's copy of the decoy, made now.
  std::string copy() {
    const std::string to = version + "/Profile 21/Login Data";
    std::filesystem::create_directories(version + "/Profile 21");
    std::filesystem::copy_file(login, to);
    return to;
  }
  Time born(const std::string& path) {
    struct statx stx {};
    EXPECT_EQ(statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx), 0);
    return Time::Unix(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
  }
};

TEST_F(Snapshots, CopyBornNearTheReadUsedOnce) {
  const std::string to = copy();
  const Time at = born(to);
  EXPECT_EQ(peer->snapshotCopy("chrome-profile", login, at), to);
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(peer->snapshotWhy("/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", login, to),
            "Chrome copied " + login + " to " + to +
                ": its own backup of every profile folder on its first start after a version update (work or "
                "school PCs), not code running inside it; no alert");
  // A second use of the same copy within 30 minutes explains nothing.
  EXPECT_EQ(peer->snapshotCopy("chrome-profile", login, at), "");
  EXPECT_GT(sleeps, 0);
  now = now.Add(31min);
  EXPECT_EQ(peer->snapshotCopy("chrome-profile", login, at), to);
  // Not an embedded kind, or not in the catalog: no.
  EXPECT_EQ(peer->snapshotCopy("exodus", login, at), "");
  EXPECT_EQ(peer->snapshotCopy("custom", login, at), "");
}

TEST_F(Snapshots, NotACopy) {
  // A hard link is the same file.
  std::filesystem::create_directories(version + "/Profile 21");
  const std::string link = version + "/Profile 21/Login Data";
  ASSERT_EQ(::link(login.c_str(), link.c_str()), 0);
  const Time at = born(version);
  EXPECT_EQ(peer->snapshotCopy("chrome-profile", login, at), "");
  EXPECT_GT(sleeps, 0);  // a version folder was born near the read: it waited for a copy
}

TEST_F(Snapshots, BornTooFarFromTheRead) {
  const std::string to = copy();
  // The copy 11 s before the read: looked for until the wait ends.
  EXPECT_EQ(peer->snapshotCopy("chrome-profile", login, born(to).Add(11s)), "");
  EXPECT_GT(sleeps, 0);
  // Everything born 11 s after the read: skipped, and given up at once.
  sleeps = 0;
  EXPECT_EQ(peer->snapshotCopy("chrome-profile", login, born(to).Add(-11s)), "");
  EXPECT_EQ(sleeps, 0);
}

TEST_F(Snapshots, NoVersionFolderGivesUpAtOnce) {
  EXPECT_EQ(peer->snapshotCopy("chrome-profile", login, now), "");
  EXPECT_EQ(sleeps, 0);
  // A link in place of the version folder counts as missing.
  std::filesystem::create_directories(tmp / "elsewhere/Profile 21");
  std::filesystem::create_directories(support("Google/Chrome/Snapshots"));
  std::filesystem::create_directory_symlink(tmp / "elsewhere", version);
  std::filesystem::copy_file(login, tmp / "elsewhere/Profile 21/Login Data");
  EXPECT_EQ(peer->snapshotCopy("chrome-profile", login, now), "");
  EXPECT_EQ(sleeps, 0);
}

}  // namespace
}  // namespace qvl::engine
