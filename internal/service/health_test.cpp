// The health check on a temporary data root, as root, with decoys planted in
// a throw-away account's home: repairs with and without an alert, retirement
// when a genuine app arrives, the fake app that keeps its decoy, the health
// list, and the decoys that wait for Full Disk Access.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "baits/catalog.h"
#include "baits/home_test.h"
#include "baits/plant.h"
#include "base/hooks.h"
#include "base/text.h"
#include "service/fixture_test.h"
#include "service/server.h"

namespace qvl::service {
namespace {

using testing::Root;

// A throw-away account whose home is a folder of the test's own.
struct Person {
  std::string name = "qvlhc" + std::to_string(getpid());
  uid_t uid = 0;
  gid_t gid = 0;
  testutil::TempDir dir;
  std::string home;
  Person() {
    Remove();
    if (system(("useradd -M -N -s /usr/sbin/nologin " + name + " >/dev/null 2>&1").c_str()) != 0) return;
    if (passwd* pw = getpwnam(name.c_str())) uid = pw->pw_uid, gid = pw->pw_gid;
    chmod(dir.Path().c_str(), 0755);
    home = dir / "home";
    for (const char* d : {"", "/Documents", "/Desktop", "/Library", "/Library/Application Support"}) {
      std::filesystem::create_directories(home + d);
      chown((home + d).c_str(), uid, gid);
    }
  }
  ~Person() { Remove(); }
  void Remove() const { (void)!system(("userdel -f " + name + " >/dev/null 2>&1").c_str()); }
  config::UserInfo Info() const { return baits::PersonAt(home, std::to_string(uid), name); }
};

class Health : public ::testing::Test {
 protected:
  std::optional<Root> root;
  std::optional<Person> person;
  testutil::TempDir apps, eslogger;
  std::set<std::string> genuine;  // app folders that pass as signed by their publisher
  std::optional<Override<decltype(baits::ApplicationsRoot)>> appsHook;
  std::optional<Override<decltype(baits::signedBy)>> signHook;
  std::unique_ptr<server> s;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    root.emplace();
    person.emplace();
    ASSERT_NE(person->uid, 0u) << "no throw-away account";
    setenv("QVL_ESLOGGER_DIR", eslogger.Path().c_str(), 1);
    appsHook.emplace(baits::ApplicationsRoot, [this] { return apps.Path(); });
    signHook.emplace(baits::signedBy,
                     [this](const std::string& path, const std::string&) { return genuine.contains(path); });
    auto cfg = config::Defaults();
    cfg.User = person->Info();
    ASSERT_TRUE(config::SaveConfig(cfg));
    s = std::make_unique<server>(false);
    ASSERT_TRUE(s->reload());
  }
  void TearDown() override {
    s.reset();
    unsetenv("QVL_ESLOGGER_DIR");
  }

  config::BaitState Plant(const std::string& id) {
    auto spec = baits::ByID(id);
    EXPECT_TRUE(spec) << id;
    baits::Gen gen = baits::NewGen();
    auto [rec, err] = baits::Create(spec.value_or(baits::Spec{}), person->Info(), gen);
    EXPECT_TRUE(err) << id << ": " << (err ? "" : err.error().Text());
    rec.Status = "ok";
    EXPECT_TRUE(config::UpdateState([&](config::State& st) {
      st.Baits[id] = rec;
      return Ok();
    }));
    return rec;
  }

  config::State State() { return config::LoadState().value_or(config::State{}); }
  std::vector<alerts::Alert> Alerts(std::string_view kind) {
    std::vector<alerts::Alert> out;
    for (auto& a : alerts::List(0).value_or(std::vector<alerts::Alert>{}))
      if (a.Kind == kind) out.push_back(a);
    return out;
  }
  std::optional<config::HealthItem> Item(std::string_view name) {
    for (const auto& h : State().Health)
      if (h.Name == name) return h;
    return std::nullopt;
  }
  void App(const std::string& name, bool signedByPublisher) {
    const std::string path = apps / (name + ".app");
    std::filesystem::create_directories(path);
    chmod(path.c_str(), 0777);  // so that only the signature can make it genuine
    if (signedByPublisher) genuine.insert(path);
  }
};

TEST_F(Health, RepairsRestoreDecoysAndOnlyALaterRunTellsOfAMissingOne) {
  const auto ssh = Plant("ssh-key");
  const auto aws = Plant("aws");
  s->healthCheck(true);
  auto st = State();
  EXPECT_EQ(st.Baits.at("ssh-key").Status, "ok");
  EXPECT_FALSE(st.Baits.at("ssh-key").LastCheck.IsZero());
  EXPECT_FALSE(st.Heartbeat.IsZero());
  EXPECT_FALSE(st.Persona.empty());
  std::vector<std::string> names;
  for (const auto& h : st.Health) names.push_back(h.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Watching baits", "Finder copies", "Flight recorder", "Baits",
                                             "Instant freeze", "Network guard"}));
  EXPECT_EQ(Item("Baits")->Detail, "2 of 2 healthy");
  EXPECT_TRUE(Item("Baits")->OK);
  EXPECT_EQ(Item("Watching baits")->Detail,
            "macOS hasn't given QVL Full Disk Access: switch on \"Brisvane\" in System Settings > Privacy & Security > "
            "Full Disk Access");

  // The start-up run mends a deleted file without an alert.
  ASSERT_EQ(unlink(ssh.Files[0].Path.c_str()), 0);
  s->healthCheck(true);
  EXPECT_TRUE(std::filesystem::exists(ssh.Files[0].Path));
  EXPECT_TRUE(State().Baits.at("ssh-key").StatusNote.starts_with("repaired ")) << State().Baits.at("ssh-key").StatusNote;
  EXPECT_TRUE(Alerts("bait-missing").empty());

  // A later run tells of it, with a hit per problem; a changed file alone is
  // mended quietly.
  ASSERT_EQ(unlink(ssh.Files[0].Path.c_str()), 0);
  testutil::WriteText(aws.Files[0].Path, "changed");
  s->healthCheck(false);
  auto missing = Alerts("bait-missing");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].Title, "A bait disappeared: " + ssh.Name);
  EXPECT_EQ(missing[0].Tier, "warn");
  ASSERT_EQ(missing[0].Baits.size(), 1u);
  EXPECT_EQ(missing[0].Baits[0].Access, "missing");
  EXPECT_EQ(missing[0].Baits[0].Path, ssh.Files[0].Path);
  EXPECT_TRUE(baits::Check(State().Baits.at("aws")).empty());
  EXPECT_TRUE(State().Baits.at("aws").StatusNote.starts_with("repaired "));
  struct stat sb {};
  ASSERT_EQ(stat(ssh.Files[0].Path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_uid, person->uid);  // restored as its owner

  // A decoy nothing knows any more is reported, not rewritten.
  ASSERT_TRUE(config::UpdateState([&](config::State& x) {
    config::BaitState b;
    b.ID = "no-such-kind";
    b.Name = "old kind";
    b.Status = "ok";
    b.Files.push_back({.Path = person->home + "/gone.txt", .Audit = true});
    x.Baits[b.ID] = b;
    return Ok();
  }));
  s->healthCheck(false);
  EXPECT_EQ(State().Baits.at("no-such-kind").Status, "error");
  EXPECT_EQ(Item("Baits")->Detail, "2 of 3 healthy");
  EXPECT_FALSE(Item("Baits")->OK);
  EXPECT_FALSE(std::filesystem::exists(person->home + "/gone.txt"));
}

TEST_F(Health, AGenuineAppRetiresItsDecoyOnceADayAndAFakeOneKeepsIt) {
  Plant("electrum");
  Plant("filezilla");
  Plant("ssh-key");

  // A look-alike that isn't signed: the decoy stays, with one alert however
  // often the check runs.
  App("FileZilla", false);
  s->healthCheck(false);
  s->healthCheck(false);
  auto tamper = Alerts("tamper");
  ASSERT_EQ(tamper.size(), 1u);
  EXPECT_EQ(tamper[0].Tier, "critical");
  EXPECT_EQ(tamper[0].Title, "Something tried to get a decoy retired: FileZilla saved servers");
  EXPECT_EQ(State().Baits.at("filezilla").Status, "ok");

  // The genuine app: retired, counted this once but not as healthy.
  App("Electrum", true);
  s->healthCheck(false);
  auto st = State();
  EXPECT_EQ(st.Baits.at("electrum").Status, "retired");
  EXPECT_EQ(st.Baits.at("electrum").StatusNote, "real app installed");
  auto retired = Alerts("decoy-retired");
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0].Title, "Retired decoy: Electrum wallet");
  EXPECT_EQ(Item("Baits")->Detail, "2 of 3 healthy");

  // A second genuine app the same day is refused, and the decoy checked.
  genuine.insert(apps / "FileZilla.app");
  s->healthCheck(false);
  EXPECT_EQ(State().Baits.at("filezilla").Status, "ok");
  EXPECT_EQ(Alerts("decoy-retired").size(), 1u);
  EXPECT_EQ(Alerts("tamper").size(), 2u);
  EXPECT_EQ(Item("Baits")->Detail, "2 of 2 healthy");
}

TEST_F(Health, AFakeProfileTheBrowserAdoptedMovesToAFreeFolder) {
  auto cfg = config::LoadConfig().value();
  cfg.User.Embedded = {{"chrome-profile", "Profile 23"}};
  ASSERT_TRUE(config::SaveConfig(cfg));
  ASSERT_TRUE(s->reload());
  const std::string chrome = person->home + "/Library/Application Support/Google/Chrome";
  std::filesystem::create_directories(chrome);
  for (std::string d = chrome; d.size() > person->home.size(); d = std::filesystem::path(d).parent_path())
    chown(d.c_str(), person->uid, person->gid);
  auto spec = baits::ByID("chrome-profile").value();
  auto [rec, err] = baits::Create(spec, cfg.User, baits::NewGen());
  ASSERT_TRUE(err) << err.error().Text();
  rec.Status = "ok";
  ASSERT_TRUE(config::UpdateState([&](config::State& st) {
    st.Baits["chrome-profile"] = rec;
    return Ok();
  }));
  EXPECT_TRUE(s->profilesToMove(cfg, State()).empty());

  testutil::WriteText(chrome + "/Local State",
                      R"({"profile":{"info_cache":{"Default":{},"Profile 23":{}},"profiles_created":3}})");
  chown((chrome + "/Local State").c_str(), person->uid, person->gid);  // the browser's own file
  EXPECT_EQ(s->profilesToMove(cfg, State()),
            (std::map<std::string, std::string>{{"chrome-profile", "the browser made its folder a profile of its own"}}));
  s->healthCheck(false);
  const std::string moved = config::LoadConfig().value().User.Embedded.at("chrome-profile");
  EXPECT_NE(moved, "Profile 23");
  const auto now = State().Baits.at("chrome-profile");
  EXPECT_EQ(now.Status, "ok");
  ASSERT_FALSE(now.Files.empty());
  EXPECT_TRUE(now.Files[0].Path.starts_with(chrome + "/" + moved + "/")) << now.Files[0].Path;
  EXPECT_TRUE(std::filesystem::exists(now.Files[0].Path));
  EXPECT_FALSE(std::filesystem::exists(rec.Files[0].Path));
  EXPECT_TRUE(Alerts("decoy-retired").empty());
  EXPECT_NE(root->Log().find("(the browser made its folder a profile of its own): moved the fake"), std::string::npos)
      << root->Log();
}

TEST_F(Health, WaitingDecoysAndTheFreezeAndNoSettings) {
  const std::string sid = std::to_string(person->uid);
  ASSERT_TRUE(config::UpdateState([&](config::State& st) {
    st.Waiting["electrum"] = {.Name = "Electrum wallet", .Owner = sid, .Since = Now(), .Tried = Now(), .Why = "no"};
    return Ok();
  }));
  auto cfg = config::LoadConfig().value();
  cfg.InstantFreeze = true;
  cfg.Baits = {{"electrum", ""}};
  ASSERT_TRUE(config::SaveConfig(cfg));
  ASSERT_TRUE(s->reload());
  s->healthCheck(false);
  auto w = Item("Baits waiting");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->OK);
  EXPECT_EQ(w->Detail,
            "1 not planted yet (Electrum wallet): macOS didn't let setup make their folders. QVL plants them by "
            "itself once it has Full Disk Access");
  EXPECT_EQ(Item("Instant freeze")->Detail, "on, guarding 0 of 0 bait files");
  EXPECT_FALSE(Item("Instant freeze")->OK);

  // With access the next run plants it.
  testutil::WriteText(eslogger / "full-disk-access", "");
  s->healthCheck(false);
  auto st = State();
  EXPECT_TRUE(st.Waiting.empty());
  ASSERT_TRUE(st.Baits.contains("electrum"));
  EXPECT_FALSE(Item("Baits waiting"));
  EXPECT_TRUE(std::filesystem::exists(st.Baits.at("electrum").Files.at(0).Path));

  // Without settings the run leaves the list and the heartbeat alone.
  server bare(false);
  const Time beat = State().Heartbeat;
  bare.healthCheck(false);
  EXPECT_EQ(State().Heartbeat, beat);
}

// Instant freeze is only as good as its weakest decoy: one unguarded file is
// a way in before anything freezes.
TEST_F(Health, InstantFreezeIsOkOnlyWithEveryDecoyGuarded) {
  config::Config cfg;
  cfg.InstantFreeze = true;
  struct Case {
    size_t marked, known;
    bool ok;
    std::string detail;
  };
  const Case cases[] = {
      {0, 0, false, "on, guarding 0 of 0 bait files"},
      {1, 34, false, "on, guarding 1 of 34 bait files: 33 not guarded"},
      {0, 3, false, "on, guarding 0 of 3 bait files: 3 not guarded"},
      {34, 34, true, "on, guarding 34 of 34 bait files"},
  };
  for (const Case& c : cases) {
    {
      auto g = s->gateCounts.lock();
      g->marked = c.marked;
      g->known = c.known;
    }
    std::vector<config::HealthItem> items;
    s->freezeHealth(cfg, [&](std::string_view n, bool ok, std::string_view d) {
      items.push_back({std::string(n), ok, std::string(d)});
    });
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Name, "Instant freeze");
    EXPECT_EQ(items[0].OK, c.ok) << c.detail;
    EXPECT_EQ(items[0].Detail, c.detail);
  }
}

// The watch's item says the truth from the moment the watch is up (the
// `watching` file), not from the next check minutes later.
TEST_F(Health, TheWatchItemFollowsTheWatchAtOnce) {
  testutil::WriteText(eslogger / "full-disk-access", "");
  // Shared with the recorder's sync, which may outlast this body.
  auto state = std::make_shared<WatchState>();
  WatchState& ws = *state;
  s->watchState = [state] { return *state; };
  s->refreshWatchHealth();  // before any check: nothing to update
  EXPECT_FALSE(Item("Watching baits"));
  ws = WatchState{.running = true, .since = Now()};
  s->healthCheck(true);
  EXPECT_EQ(Item("Watching baits")->Detail, "eslogger is starting");
  ws.since = Now().Add(-(kLoggerUp + 10ms));
  ASSERT_TRUE(watchUp(ws, Now()));
  s->refreshWatchHealth();
  EXPECT_TRUE(Item("Watching baits")->OK);
  EXPECT_TRUE(Item("Baits"));  // the rest of the list stays
}

}  // namespace
}  // namespace qvl::service
