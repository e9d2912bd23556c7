/*
 * Checks the public summary from both ends: MakePublic against the exact JSON text, View against
 * the records it rebuilds, and saving and loading against a real file. The plain tests work in
 * memory. Those on the PublicTest fixture write a status file below a temporary root, some through
 * SavePublic and some by hand, to feed LoadPublic damaged or extreme input.
 */
#include "config/public.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/jsonf.h"
#include "base/testutil.h"
#include "paths/paths.h"

namespace qvl::config {
namespace {

using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

// Points paths::Root at a temporary directory for the length of one test. `root` has to be
// declared before the override: members are destroyed in reverse order, so the directory outlives
// the lambda that refers to it.
class PublicTest : public ::testing::Test {
 protected:
  TempDir root;
  Override<decltype(paths::Root)> r{paths::Root, [this] { return root.Path(); }};
};

// A null state leaves the heartbeat at its zero time, and health, update and isolatedSince have no
// key at all. Keys without OmitEmpty, such as baits and frozen, still show their 0.
TEST(MakePublic, WithoutStateHoldsOnlyVersionSwitchesAndCounts) {
  Config c = Defaults();
  c.TrayOff = true;
  const Public p = MakePublic(c, nullptr, "1.4.2", 7, 2);
  EXPECT_EQ(MarshalPublic(p), R"({
  "version": "1.4.2",
  "heartbeat": "0001-01-01T00:00:00Z",
  "baits": 0,
  "baitsHealthy": 0,
  "autoUpdate": true,
  "updateChannel": "stable",
  "frozen": 0,
  "blocked": 0,
  "alerts": 7,
  "openAlerts": 2,
  "trayOff": true
})");
}

// The whole text is compared, so an extra key, a changed order or a field that slips into the
// summary makes this fail.
TEST(MakePublic, SummarisesTheStateAndTheCallersAlertFields) {
  State s;
  s.Baits["aws"].Status = "ok";
  s.Baits["ssh"].Status = "error";
  s.Baits["old"].Status = "retired";
  s.Baits["odd"].Status = "OK";  // neither retired nor exactly "ok"
  // The last argument is the offset from UTC in seconds: 7200 comes out as +02:00, so the
  // heartbeat keeps its zone in the text.
  s.Heartbeat = Time::Date(2024, 5, 1, 10, 0, 0, 0, 7200);
  s.Health = {{.Name = "watch", .OK = true}, {.Name = "decoys", .OK = false, .Detail = "1 missing"}};
  s.Update = UpdateStatus{.LastCheck = Time::Date(2024, 5, 1, 9, 0, 0), .Latest = "1.5.0"};
  // Only Since may come out, as isolatedSince; AlertID and Method must not appear in the text
  // below.
  s.Isolation = Isolation{.Since = Time::Date(2024, 5, 1, 9, 30, 0), .AlertID = "20240501-093000-ab12", .Method = "wfp"};
  s.Frozen.resize(2);
  s.Blocked.resize(1);
  s.Persona["name"] = "Dana";  // never reaches the public file

  Config c;
  c.UpdateChannel = " Beta ";
  Public p = MakePublic(c, &s, "1.4.2", 3, 1);
  // A set optional is written even when it holds 0, so "none cut off" can be told from "not
  // known".
  p.CutOff = 0;
  p.Waiting = 1;
  // Half a second is written as .5, and the false Test is left out of the nested record.
  p.Latest = PublicAlert{.Time = Time::Date(2024, 5, 1, 9, 29, 59, 500000000), .Test = false, .Open = true};
  EXPECT_EQ(MarshalPublic(p), R"({
  "version": "1.4.2",
  "heartbeat": "2024-05-01T10:00:00+02:00",
  "health": [
    {
      "name": "watch",
      "ok": true
    },
    {
      "name": "decoys",
      "ok": false,
      "detail": "1 missing"
    }
  ],
  "baits": 3,
  "baitsHealthy": 1,
  "autoUpdate": false,
  "updateChannel": "beta",
  "update": {
    "lastCheck": "2024-05-01T09:00:00Z",
    "latest": "1.5.0",
    "updatedAt": "0001-01-01T00:00:00Z"
  },
  "isolatedSince": "2024-05-01T09:30:00Z",
  "frozen": 2,
  "blocked": 1,
  "alerts": 3,
  "openAlerts": 1,
  "cutOff": 0,
  "waiting": 1,
  "latest": {
    "time": "2024-05-01T09:29:59.5Z",
    "open": true
  }
})");
}

TEST(MakePublic, UpdateChannelIsBetaOnlyForBeta) {
  const struct {
    std::string setting, want;
  } cases[] = {
      {" Beta ", "beta"}, {"BETA", "beta"}, {"beta", "beta"}, {"", "stable"}, {"stable", "stable"}, {"beta2", "stable"},
  };
  for (const auto& tc : cases) {
    Config c;
    c.UpdateChannel = tc.setting;
    EXPECT_EQ(MakePublic(c, nullptr, "", 0, 0).UpdateChannel, tc.want) << tc.setting;
  }
}

TEST(PublicView, RebuildsRecordsThatCountTheSame) {
  Public p;
  p.Version = "1.4.2";
  // Two more than the alphabet has letters, so the IDs run from a0 to z0 and go on with a1 and b1.
  // With 27 healthy ones, b1 is the one in error.
  p.Baits = 28;
  p.BaitsHealthy = 27;
  p.Frozen = 2;
  p.Blocked = 3;
  p.AutoUpdate = true;
  p.UpdateChannel = "beta";
  p.Heartbeat = Time::Date(2024, 5, 1, 10, 0, 0);
  p.Health = {{.Name = "watch", .OK = true}};
  p.Update = UpdateStatus{.Latest = "1.5.0"};
  p.IsolatedSince = Time::Date(2024, 5, 1, 9, 30, 0);

  auto [c, s] = p.View();
  EXPECT_TRUE(c.AutoUpdate);
  EXPECT_EQ(c.UpdateChannel, "beta");
  // What the summary doesn't carry stays at its default. The program's version goes to the state's
  // ServiceVersion, not to the Version of the settings, which is a number of its own.
  EXPECT_TRUE(c.Responses.empty());
  EXPECT_TRUE(c.Preset.empty());
  EXPECT_EQ(c.Version, 0);

  EXPECT_EQ(s.ServiceVersion, "1.4.2");
  EXPECT_EQ(s.Heartbeat, p.Heartbeat);
  ASSERT_EQ(s.Health.size(), 1u);
  EXPECT_EQ(s.Health[0].Name, "watch");
  ASSERT_TRUE(s.Update);
  EXPECT_EQ(s.Update->Latest, "1.5.0");
  EXPECT_EQ(s.Frozen.size(), 2u);
  EXPECT_EQ(s.Blocked.size(), 3u);
  ASSERT_TRUE(s.Isolation);
  EXPECT_EQ(s.Isolation->Since, *p.IsolatedSince);
  EXPECT_TRUE(s.Isolation->AlertID.empty());
  EXPECT_TRUE(s.DialCache.empty());

  ASSERT_EQ(s.Baits.size(), 28u);
  for (char l = 'a'; l <= 'z'; ++l) {
    const std::string id = std::string(1, l) + "0";
    ASSERT_TRUE(s.Baits.contains(id)) << id;
    EXPECT_EQ(s.Baits[id].Status, "ok") << id;
  }
  EXPECT_EQ(s.Baits["a1"].Status, "ok");
  EXPECT_EQ(s.Baits["b1"].Status, "error");
}

// View puts a channel into the settings for "beta" alone, so "stable" comes back as an empty one.
TEST(PublicView, WithoutOptionalFieldsAndWithOtherChannels) {
  Public p;
  p.UpdateChannel = "stable";
  auto [c, s] = p.View();
  EXPECT_TRUE(c.UpdateChannel.empty());
  EXPECT_FALSE(s.Isolation);
  EXPECT_FALSE(s.Update);
  EXPECT_TRUE(s.Baits.empty());
  p.UpdateChannel = "Beta";  // the file always says it in lower case
  EXPECT_TRUE(p.View().Settings.UpdateChannel.empty());
}

TEST_F(PublicTest, SavedWorldReadableAndReadBack) {
  State s;
  s.Baits["aws"].Status = "ok";
  Public p = MakePublic(Defaults(), &s, "1.4.2", 1, 0);
  p.Latest = PublicAlert{.Time = Time::Date(2024, 5, 1, 9, 0, 0), .Test = true};

  // Under this mask a file can't be created with rights for group or others, so 0644 can only come
  // from the chmod in SavePublic. The mask belongs to the whole process and is put back before an
  // assertion can end the test early.
  const mode_t old_mask = umask(077);
  const Status saved = SavePublic(p);
  umask(old_mask);
  ASSERT_TRUE(saved) << saved.error().Text();
  struct stat st {};
  ASSERT_EQ(stat(paths::PublicStatusFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The file and MarshalPublic have to lay the text out alike, byte for byte.
  EXPECT_EQ(ReadText(paths::PublicStatusFile()), MarshalPublic(p));

  auto back = LoadPublic();
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(MarshalPublic(*back), MarshalPublic(p));
}

TEST_F(PublicTest, LoadErrors) {
  auto missing = LoadPublic();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));

  // A value of the wrong type: the error, with what came before it decoded.
  WriteText(paths::PublicStatusFile(), R"({"version": "1.4.2", "alerts": 4, "baits": "many", "frozen": 1})");
  Public p;
  Status l = LoadPublic(p);
  ASSERT_FALSE(l);
  EXPECT_TRUE(Is(l.error(), jsonf::ErrType)) << l.error().Text();
  EXPECT_EQ(p.Version, "1.4.2");
  EXPECT_EQ(p.Alerts, 4);

  // The text breaks off inside a string. `p` still holds the version from the load above, so this
  // also shows that LoadPublic resets it before decoding.
  WriteText(paths::PublicStatusFile(), R"({"version": "1.4)");
  l = LoadPublic(p);
  ASSERT_FALSE(l);
  EXPECT_TRUE(Is(l.error(), jsonf::ErrSyntax)) << l.error().Text();
  EXPECT_TRUE(p.Version.empty());  // nothing of an earlier read is left over
}

// Anyone can read the file, and a damaged or forged one may hold any counts:
// the rebuilt records stay small, and the healthy ones never outnumber the rest.
TEST_F(PublicTest, ViewOfHostileCountsIsBounded) {
  WriteText(paths::PublicStatusFile(),
            R"({"version": "x", "baits": 2147483647, "baitsHealthy": 2147483647, "frozen": 2147483647,)"
            R"( "blocked": -2147483648})");
  // These counts all fit an int, so loading accepts them as they are; it is View that brings them
  // into range, 2147483647 to kViewMax and -2147483648 to 0.
  auto p = LoadPublic();
  ASSERT_TRUE(p) << p.error().Text();
  auto [c, s] = p->View();
  EXPECT_EQ(s.Frozen.size(), size_t(kViewMax));
  EXPECT_TRUE(s.Blocked.empty());
  ASSERT_EQ(s.Baits.size(), size_t(kViewMax));
  for (const auto& [id, b] : s.Baits) {
    ASSERT_EQ(id.size(), 2u) << id;
    EXPECT_TRUE(id[1] >= '0' && id[1] <= '~') << id;  // printable ASCII
    EXPECT_EQ(b.Status, "ok") << id;
  }

  // A negative Baits becomes 0, so the 5 healthy ones have no placeholder to mark.
  p->Baits = -3;
  p->BaitsHealthy = 5;
  EXPECT_TRUE(p->View().State.Baits.empty());
}

}  // namespace
}  // namespace qvl::config
