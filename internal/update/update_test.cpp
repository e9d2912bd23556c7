#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/jsonf.h"
#include "base/testutil.h"
#include "update/internal.h"
#include "update/testing.h"

namespace qvl::update {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;
using namespace qvl::update::testing;

class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest()
      : dir_(hooks::UpdatesDir, [this] { return tmp_ / "Updates"; }),
        wanted_(hooks::AppWanted, [this] { return appWanted_; }) {}

  void Publish(const std::string& channel, const std::string& tag, const std::map<std::string, std::string>& files,
               bool in_manifest = true) {
    fake_.Publish(channel, tag, files, in_manifest);
  }
  Release Rel(const std::string& tag) {
    Ctx ctx = Ctx::Within(std::chrono::seconds(30));
    auto found = Find(ctx, ParseVersion(tag).Beta ? "beta" : "stable");
    EXPECT_TRUE(found) << (found ? "" : found.error().Text());
    return found ? *found : Release{};
  }

  TempDir tmp_;
  FakeSite fake_{tmp_.Path()};
  Key& key_ = fake_.key;
  Site& site_ = fake_.site;
  bool appWanted_ = true;
  Override<std::function<std::string()>> dir_;
  Override<std::function<bool()>> wanted_;
};

// ---- Versions and channels --------------------------------------------------

TEST(Versions, ParseNewerAndChannel) {
  for (auto tag : {"v1.2.3", "v1.2.3-beta.1", " v0.0.0 ", "v999999.0.1"}) EXPECT_TRUE(ParseVersion(tag).Valid) << tag;
  for (auto tag : {"1.2.3", "v1.2", "v01.2.3", "v1.2.3-beta.0", "v1.2.3-rc.1", "v1234567.0.0", "v1.2.3.4",
                   "v1.2.3-beta.", "v1.2.3-beta.01", "v1..3", "dev", ""})
    EXPECT_FALSE(ParseVersion(tag).Valid) << tag;
  const auto b = ParseVersion("v1.4.0-beta.2");
  EXPECT_EQ((std::vector<int>{b.Major, b.Minor, b.Patch, b.Beta}), (std::vector<int>{1, 4, 0, 2}));

  struct Case {
    const char *running, *tag;
    bool newer;
  } cases[] = {
      {"v1.2.3-beta.9", "v1.2.3", true},      {"v1.2.3", "v1.2.3-beta.9", false},
      {"v1.2.3-beta.1", "v1.2.3-beta.2", true}, {"v1.9.9", "v1.10.0", true},
      {"v1.2.3", "v1.2.3", false},            {"v2.0.0", "v1.9.9", false},
      {"dev", "v9.9.9", false},               {"v1.0.0", "nonsense", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.running, c.tag), c.newer) << c.running << " -> " << c.tag;

  EXPECT_EQ(Channel(" BeTa "), "beta");
  EXPECT_EQ(Channel(""), "stable");
  EXPECT_EQ(Channel("nightly"), "stable");
  EXPECT_EQ(Allowed("stable", {.Tag = "v1.0.0-beta.1"}).error().Text(),
            "refusing v1.0.0-beta.1: a beta, and this PC is on the stable channel");
  EXPECT_EQ(Allowed("beta", {.Tag = "1.0"}).error().Text(), "refusing \"1.0\": not a release version");
  EXPECT_TRUE(Allowed("Beta", {.Tag = "v1.0.0-beta.1"}));
}

// ---- The manifest and its signature ------------------------------------------

TEST_F(UpdateTest, ManifestChecks) {
  const std::string sum(64, 'a');
  auto read = [&](const std::string& manifest, std::string_view channel = "stable") {
    return ReadManifest(envelope(key_, manifest), channel);
  };
  auto ok = read(manifestJSON("stable", "v1.2.3", sum, "  fixes\x01\xc2\x85 \xef\xbf\xbd and more\t\n"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Tag, "v1.2.3");
  EXPECT_EQ(ok->Notes, "fixes  and more");
  EXPECT_EQ(ok->Published.RFC3339(), "2026-12-01T10:00:00Z");

  EXPECT_TRUE(read(manifestJSON("stable", "v1.2.3", sum, std::string(4000, 'n'))));
  EXPECT_TRUE(read(manifestJSON("stable", "v1.2.3", sum, "", R"("future":{"x":1})")))
      << "a member the manifest doesn't know is ignored";

  struct Case {
    std::string manifest, channel, error;
  } cases[] = {
      {manifestJSON("stable", "v1.2.3", sum, std::string(4001, 'n')), "stable",
       "update manifest: the notes are too long"},
      {R"({"kind":"other","schema":1})", "stable", "update manifest: not a manifest (kind \"other\")"},
      {R"({"kind":"qvl-update-manifest","schema":2})", "stable", "update manifest: schema 2, this version reads 1"},
      {manifestJSON("stable", "v1.2.3", sum), "nightly", "update manifest: no channel \"nightly\""},
      {manifestJSON("beta", "v1.2.3", sum), "stable",
       "update manifest: for the \"beta\" channel, found where the stable channel's belongs"},
      {manifestJSON("stable", " v1.2.3", sum), "stable", "update manifest: \" v1.2.3\" is not a release version"},
      {manifestJSON("stable", "v1.2.3-beta.1", sum), "stable",
       "update manifest: the stable channel's manifest names the beta v1.2.3-beta.1"},
      {R"({"kind":"qvl-update-manifest","schema":1,"channel":"stable","version":"v1.0.0","lists":{}})", "stable",
       "update manifest: v1.0.0 has no checksum lists"},
      {R"({"kind":"qvl-update-manifest","schema":1,"channel":"stable","version":"v1.0.0","lists":{"SUMS":"x"}})",
       "stable", "update manifest: unknown checksum list \"SUMS\""},
      {R"({"kind":"qvl-update-manifest","schema":1,"channel":"stable","version":"v1.0.0","lists":{"SHA256SUMS.txt":"xyz"}})",
       "stable", "update manifest: SHA256SUMS.txt: \"xyz\" is not a SHA-256"},
  };
  for (const auto& c : cases) {
    auto r = read(c.manifest, c.channel);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST_F(UpdateTest, EnvelopeAndSignature) {
  const std::string m = manifestJSON("stable", "v1.2.3", std::string(64, 'b'));
  const std::string good = envelope(key_, m);

  std::string big = good;
  big.insert(big.size() - 1, std::string(65537 - good.size(), ' '));
  ASSERT_EQ(big.size(), 65537u);
  EXPECT_EQ(OpenManifest(big).error().Text(), "update manifest: too large");
  EXPECT_TRUE(OpenManifest(big.substr(0, big.size() - 2) + "}")) << "65,536 bytes are read";

  auto extra = OpenManifest(jsonf::Dump(
      jsonf::Json{{"manifest", b64(m)}, {"signature", key_.Sign(m)}, {"note", "hi"}}, -1));
  ASSERT_FALSE(extra);
  EXPECT_THAT(extra.error().Text(), StartsWith("update manifest: "));
  EXPECT_THAT(extra.error().Text(), HasSubstr("\"note\""));

  EXPECT_EQ(OpenManifest(R"({"manifest":"!!","signature":""})").error().Text(), "update manifest: malformed");
  EXPECT_EQ(OpenManifest(R"({"manifest":"","signature":""})").error().Text(), "update manifest: malformed");

  const std::string sig63 = b64(std::string(63, 'x'));
  EXPECT_EQ(VerifySignature(m, sig63).error().Text(), "release signature is malformed");
  Key other;
  EXPECT_EQ(VerifySignature(m, other.Sign(m)).error().Text(), "release signature is INVALID: not installing");
  EXPECT_EQ(OpenManifest(envelope(other, m)).error().Text(),
            "update manifest: release signature is INVALID: not installing");
  EXPECT_TRUE(VerifySignature(m, "  " + key_.Sign(m) + "\n"));

  // The keys: revoked, duplicate, blank and malformed ones are skipped, and
  // the further keys are tried after the primary one.
  {
    Override more(hooks::MoreKeys, [&] { return std::vector<std::string>{"", "short", key_.Public(), other.Public()}; });
    Override primary(hooks::PrimaryKey, [] { return std::string(" "); });
    EXPECT_EQ(TrustedKeys().size(), 2u);
    EXPECT_TRUE(VerifySignature(m, other.Sign(m)));
    Override revoked(hooks::RevokedKeys, [&] { return std::vector<std::string>{other.Public()}; });
    EXPECT_EQ(TrustedKeys().size(), 1u);
    EXPECT_FALSE(VerifySignature(m, other.Sign(m)));
  }
  Override none(hooks::PrimaryKey, [] { return std::string(); });
  EXPECT_EQ(VerifySignature(m, key_.Sign(m)).error().Text(), "bad built-in release key");
}

TEST(Lookup, ChecksumLines) {
  const std::string d(64, 'c');
  const std::string sums = d + "  *qvl_v1.0.0_darwin_amd64\n" + d + " three fields here\nnot a line\n" + "abc  short\n";
  EXPECT_EQ(*detail::lookup(sums, "qvl_v1.0.0_darwin_amd64"), d);
  EXPECT_EQ(detail::lookup(sums, "three").error().Text(), "three is not in the signed checksum list");
  EXPECT_FALSE(detail::lookup(sums, "short"));
}

// ---- The update site -----------------------------------------------------------

TEST_F(UpdateTest, FindOnEachChannel) {
  Ctx ctx = Ctx::Within(std::chrono::seconds(30));
  auto none = Find(ctx, "stable");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "check for updates: the update site has no release");
  EXPECT_EQ(Find(ctx, "beta").error().Text(), "check for updates: the update site has no release");

  Publish("stable", "v1.3.0", {{"qvl_v1.3.0_darwin_amd64", "new"}});
  Publish("beta", "v1.3.0-beta.4", {{"qvl_v1.3.0-beta.4_darwin_amd64", "b"}});
  EXPECT_EQ(Find(ctx, "beta")->Tag, "v1.3.0") << "the release beats its betas";
  Publish("beta", "v1.4.0-beta.1", {{"qvl_v1.4.0-beta.1_darwin_amd64", "b"}});
  EXPECT_EQ(Find(ctx, "BETA")->Tag, "v1.4.0-beta.1");
  EXPECT_EQ(Find(ctx, "stable")->Tag, "v1.3.0");

  site_.Put("/stable/latest.json", {500, "down"});
  auto failed = Find(ctx, "stable");
  EXPECT_EQ(failed.error().Text(), "check for updates: /stable/latest.json: HTTP 500");
  EXPECT_EQ(Find(ctx, "beta")->Tag, "v1.4.0-beta.1") << "the beta stands on its own";
  site_.Put("/beta/latest.json", {200, "{}"});
  EXPECT_THAT(Find(ctx, "beta").error().Text(), StartsWith("check for updates: update manifest: "));
}

TEST_F(UpdateTest, FetchStaysOnTheSite) {
  Ctx ctx = Ctx::Within(std::chrono::seconds(30));
  site_.Put("/a", {302, "", site_.Base() + "/b"});
  site_.Put("/b", {302, "", site_.Base() + "/c"});
  site_.Put("/c", {200, "here"});
  EXPECT_EQ(*detail::get(ctx, site_.Base() + "/a", 100), "here") << "two redirects are followed";
  site_.Put("/z", {302, "", site_.Base() + "/a"});
  EXPECT_THAT(detail::get(ctx, site_.Base() + "/z", 100).error().Text(), HasSubstr("too many redirects"));
  site_.Put("/off", {302, "", "https://user:secret@localhost:1/x"});
  auto off = detail::get(ctx, site_.Base() + "/off", 100);
  EXPECT_THAT(off.error().Text(), HasSubstr("refusing a redirect off the update site, to \"https://user@localhost:1/x\""));
  EXPECT_THAT(off.error().Text(), Not(HasSubstr("secret")));

  EXPECT_EQ(detail::get(ctx, "http://127.0.0.1:1/x", 100).error().Text(),
            "refusing to download from \"http://127.0.0.1:1/x\": updates come only from https://127.0.0.1");
  EXPECT_TRUE(IsRefusal(detail::get(ctx, "https://localhost/x", 100).error()));
  EXPECT_EQ(detail::get(ctx, site_.Base() + "/c", 3).error().Text(), "/c: response too large");
  EXPECT_TRUE(detail::get(ctx, site_.Base() + "/c", 4));
  auto missing = detail::get(ctx, site_.Base() + "/none", 100);
  EXPECT_EQ(missing.error().Text(), "/none: HTTP 404");
  EXPECT_TRUE(Is(missing.error(), detail::ErrNotFound));

  // A certificate nobody trusts is refused.
  hooks::CAFile.clear();
  EXPECT_FALSE(detail::get(ctx, site_.Base() + "/c", 100));
}

TEST_F(UpdateTest, DownloadWritesOnlyWhatIsVerified) {
  Ctx ctx = Ctx::Within(std::chrono::seconds(30));
  const std::string dir = tmp_ / "Updates";
  Publish("stable", "v2.0.0",
          {{"qvl_v2.0.0_darwin_amd64", "PROGRAM"}, {"miner-pools.txt", "pool.example\n"},
           {"qvl-app_v2.0.0_darwin_amd64", "APP"}});
  const Release r = Rel("v2.0.0");
  auto path = Download(ctx, r, dir, "stable");
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, dir + "/qvl-v2.0.0.exe");
  EXPECT_EQ(ReadText(*path), "PROGRAM");
  EXPECT_EQ(ReadText(dir + "/qvl-v2.0.0.pools.txt"), "pool.example\n");
  EXPECT_EQ(ReadText(dir + "/qvl-v2.0.0.app.exe"), "APP");
  struct stat st {};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Not wanted: the app stays away and an old one beside the program goes.
  appWanted_ = false;
  ASSERT_TRUE(Download(ctx, r, dir, "stable"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/qvl-v2.0.0.app.exe"));
  appWanted_ = true;

  // A file that doesn't match its listed digest: nothing new is written.
  std::filesystem::remove_all(dir);
  site_.Put("/releases/v2.0.0/qvl-app_v2.0.0_darwin_amd64", {200, "EVIL"});
  auto bad = Download(ctx, r, dir, "stable");
  EXPECT_EQ(bad.error().Text(), "qvl-app_v2.0.0_darwin_amd64: checksum mismatch, not installing");
  EXPECT_FALSE(std::filesystem::exists(dir));

  // A checksum list that isn't the signed manifest's, or isn't signed.
  site_.Put("/releases/v2.0.0/SHA256SUMS-macos.txt", {200, "changed\n"});
  site_.Put("/releases/v2.0.0/SHA256SUMS-macos.txt.sig", {200, key_.Sign("changed\n")});
  EXPECT_EQ(Download(ctx, r, dir, "stable").error().Text(),
            "SHA256SUMS-macos.txt isn't the one the signed manifest names: not installing");
  site_.Drop("/releases/v2.0.0/SHA256SUMS-macos.txt.sig");
  EXPECT_EQ(Download(ctx, r, dir, "stable").error().Text(),
            "release v2.0.0 is not signed (no SHA256SUMS-macos.txt.sig): /releases/v2.0.0/SHA256SUMS-macos.txt.sig: "
            "HTTP 404");
  Key other;
  site_.Put("/releases/v2.0.0/SHA256SUMS-macos.txt.sig", {200, other.Sign("changed\n")});
  EXPECT_EQ(Download(ctx, r, dir, "stable").error().Text(), "release signature is INVALID: not installing");
  EXPECT_FALSE(std::filesystem::exists(dir));

  EXPECT_EQ(Download(ctx, {.Tag = "v3.0.0-beta.1"}, dir, "stable").error().Text(),
            "refusing v3.0.0-beta.1: a beta, and this PC is on the stable channel");
  Publish("stable", "v2.1.0", {{"other", "x"}});
  EXPECT_EQ(Download(ctx, Rel("v2.1.0"), dir, "stable").error().Text(), "release v2.1.0 has no qvl_v2.1.0_darwin_amd64");
}

TEST_F(UpdateTest, CleanupKeepsTheDownloadAndTheBackups) {
  const std::string dir = tmp_ / "Updates";
  for (auto n : {"qvl-v1.exe", "qvl-v1.pools.txt", "qvl-v1.app.exe", "qvl-v2.exe", "qvl-v2.exe.part",
                 "qvl-v2.pools.txt", "qvl-v2.app.exe", "qvl-v0.pools.txt.part", "rollback.exe", "rollback-app.exe",
                 "notes.txt"})
    WriteText(dir + "/" + n, "x");
  Cleanup(dir + "/qvl-v2.exe");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"notes.txt", "qvl-v2.app.exe", "qvl-v2.exe", "qvl-v2.pools.txt",
                                            "rollback-app.exe", "rollback.exe"}));
}

// ---- Installing ------------------------------------------------------------------

class ApplyTest : public UpdateTest {
 protected:
  ApplyTest()
      : cli_(hooks::InstalledCLI, [this] { return tmp_ / "install/qvl"; }),
        svc_(hooks::InstalledService, [this] { return tmp_ / "install/qvl"; }),
        app_(hooks::InstalledApp, [this] { return tmp_ / "QVL.app/qvl-app"; }),
        pools_(hooks::PoolsFile, [this] { return tmp_ / "install/miner-pools.txt"; }),
        stop_(hooks::Stop, [this] { return calls_.push_back("stop"), Status(Ok()); }),
        start_(hooks::Start,
               [this]() -> Status {
                 calls_.push_back("start " + ReadText(tmp_ / "install/qvl"));
                 if (startFails_-- > 0) return Fail("the service isn't ready after 40 s");
                 return Ok();
               }),
        installApp_(hooks::InstallApp, [this](const std::string& src) -> Status {
          WriteText(tmp_ / "QVL.app/qvl-app", ReadText(src));
          return Ok();
        }) {
    WriteText(tmp_ / "install/qvl", "OLD");
    WriteText(tmp_ / "Updates/qvl-v2.0.0.exe", "NEW");
  }
  Status Run() {
    return Apply(tmp_ / "Updates/qvl-v2.0.0.exe", [this](std::string_view l) { log_.emplace_back(l); });
  }
  Override<std::function<std::string()>> cli_, svc_, app_, pools_;
  Override<std::function<Status()>> stop_, start_;
  Override<std::function<Status(const std::string&)>> installApp_;
  std::vector<std::string> calls_, log_;
  int startFails_ = 0;
};

TEST_F(ApplyTest, InstallsWithBackups) {
  WriteText(tmp_ / "Updates/qvl-v2.0.0.pools.txt", "pools");
  WriteText(tmp_ / "Updates/qvl-v2.0.0.app.exe", "APP2");
  WriteText(tmp_ / "QVL.app/qvl-app", "APP1");
  ASSERT_TRUE(Run());
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop", "start NEW"}));
  EXPECT_EQ(ReadText(tmp_ / "install/qvl"), "NEW");
  EXPECT_EQ(ReadText(tmp_ / "install/miner-pools.txt"), "pools");
  EXPECT_EQ(ReadText(tmp_ / "QVL.app/qvl-app"), "APP2");
  EXPECT_EQ(ReadText(tmp_ / "Updates/rollback.exe"), "OLD");
  EXPECT_EQ(ReadText(tmp_ / "Updates/rollback-app.exe"), "APP1");
  EXPECT_TRUE(log_.empty());
}

TEST_F(ApplyTest, RollsBackWhenTheNewVersionDoesNotStart) {
  startFails_ = 1;
  WriteText(tmp_ / "Updates/qvl-v2.0.0.app.exe", "APP2");
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "the new version failed to start, so the previous one was restored: the service isn't ready after 40 s");
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop", "start NEW", "start OLD"}));
  EXPECT_EQ(ReadText(tmp_ / "install/qvl"), "OLD");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "QVL.app/qvl-app")) << "the app the update brought is gone again";
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "update: new version did not start (the service isn't ready after 40 s); rolling back"}));
}

// A backup an earlier update left is another version: with no program in
// place to back up now, a failed start restores nothing rather than that.
TEST_F(ApplyTest, AStaleBackupIsNeverRestored) {
  WriteText(tmp_ / "Updates/rollback.exe", "ANCIENT");
  std::filesystem::remove(tmp_ / "install/qvl");
  startFails_ = 2;
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "the new version failed to start, and the previous one couldn't be restored (there was no previous version "
            "to back up): the service isn't ready after 40 s");
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop", "start NEW", "start NEW"}));
  EXPECT_EQ(ReadText(tmp_ / "install/qvl"), "NEW");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "Updates/rollback.exe"));
  EXPECT_EQ(log_[1], "update: rollback copy failed: there was no previous version to back up");
}

TEST_F(ApplyTest, RefusesFilesFromElsewhereAndStopsNothingOnAFailedBackup) {
  WriteText(tmp_ / "other/qvl-v2.0.0.exe", "NEW");
  for (const std::string& f : {tmp_ / "other/qvl-v2.0.0.exe", tmp_ / "Updates/../other/qvl-v2.0.0.exe",
                               tmp_ / "updates/qvl-v2.0.0.exe"}) {
    auto st = Apply(f, nullptr);
    ASSERT_FALSE(st) << f;
    EXPECT_EQ(st.error().Text(), "refusing to install " + f + ": updates must come from " + tmp_ / "Updates");
  }
  std::filesystem::create_symlink(tmp_ / "other/qvl-v2.0.0.exe", tmp_ / "Updates/link.exe");
  EXPECT_FALSE(Apply(tmp_ / "Updates/link.exe", nullptr));

  Override copy(hooks::CopyFile, [](const std::string&, const std::string&) -> Status { return Fail("disk full"); });
  EXPECT_EQ(Run().error().Text(), "back up the current version: disk full");
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(ReadText(tmp_ / "install/qvl"), "OLD");
}

TEST_F(UpdateTest, KeepAppFetchesTheRunningVersionsApp) {
  EXPECT_EQ(AppRetryDelay(0), std::chrono::hours(1));
  EXPECT_EQ(AppRetryDelay(1), std::chrono::hours(1));
  EXPECT_EQ(AppRetryDelay(2), std::chrono::hours(2));
  EXPECT_EQ(AppRetryDelay(5), std::chrono::hours(16));
  EXPECT_EQ(AppRetryDelay(6), std::chrono::hours(24));
  EXPECT_EQ(AppRetryDelay(60), std::chrono::hours(24));

  const std::string app = tmp_ / "QVL.app/qvl-app";
  Override installed(hooks::InstalledApp, [&] { return app; });
  Override install(hooks::InstallApp, [&](const std::string& src) -> Status {
    WriteText(app, ReadText(src));
    return Ok();
  });
  EXPECT_TRUE(AppArrives());
  // The published release of v1.5.0 has its app; the waits end the loop
  // after the try that follows the install.
  Publish("stable", "v1.5.0", {{"qvl-app_v1.5.0_darwin_amd64", "APP"}}, false);
  std::vector<std::chrono::nanoseconds> waits;
  std::stop_source stop;
  Override sleep(qvl::hooks::Sleep, [&](std::chrono::nanoseconds d) {
    waits.push_back(d);
    if (waits.size() == 3) stop.request_stop();
  });
  std::vector<std::string> log;
  int after = 0;
  KeepApp(Ctx{stop.get_token()}, "v1.5.0", [&](std::string_view l) { log.emplace_back(l); }, [&] { ++after; });
  EXPECT_EQ(ReadText(app), "APP");
  EXPECT_FALSE(AppArrives());
  EXPECT_EQ(after, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"app: installed the QVL app of v1.5.0 (signature and checksum verified)"}));
  EXPECT_EQ(waits[0], std::chrono::minutes(2));
  EXPECT_EQ(waits[1], std::chrono::hours(1));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "Updates/qvl-v1.5.0.app.exe")) << "the download is removed again";

  // A release without an app ends the loop at its first try.
  std::filesystem::remove(app);
  Publish("stable", "v1.6.0", {{"qvl_v1.6.0_darwin_amd64", "P"}}, false);
  waits.clear();
  log.clear();
  KeepApp(Ctx{}, "v1.6.0", [&](std::string_view l) { log.emplace_back(l); }, nullptr);
  EXPECT_EQ(waits.size(), 1u);
  EXPECT_TRUE(log.empty());
}

// ---- Archives ---------------------------------------------------------------------

struct Entry {
  std::string name, body;
  unsigned type = AE_IFREG;
  std::string link;
};

std::string tarOf(const std::vector<Entry>& entries) {
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, 0755);
    archive_entry_set_size(en, static_cast<la_int64_t>(e.body.size()));
    if (!e.link.empty()) archive_entry_set_symlink(en, e.link.c_str());
    archive_write_header(a, en);
    if (!e.body.empty()) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

TEST(Untar, StaysInsideItsFolder) {
  TempDir tmp;
  auto names = Untar(tarOf({{"bin/", "", AE_IFDIR}, {"bin/qvl", "PROGRAM"}, {"./README", "read me"}}), tmp.Path());
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(names->size(), 3u);
  EXPECT_EQ(ReadText(tmp / "bin/qvl"), "PROGRAM");
  EXPECT_EQ(ReadText(tmp / "README"), "read me");

  TempDir out;
  std::filesystem::create_directories(out / "inner");
  const std::vector<std::vector<Entry>> refused = {
      {{"ok", "x"}, {"../escape", "x"}},
      {{"ok", "x"}, {"/etc/escape", "x"}},
      {{"ok", "x"}, {"a/../../escape", "x"}},
      {{"ok", "x"}, {"link", "", AE_IFLNK, "/etc"}},
  };
  for (const auto& entries : refused) {
    auto r = Untar(tarOf(entries), out / "inner");
    ASSERT_FALSE(r) << entries.back().name;
    EXPECT_THAT(r.error().Text(), StartsWith("unpack: "));
    EXPECT_FALSE(std::filesystem::exists(out / "inner/ok")) << "nothing is written for a refused archive";
    EXPECT_FALSE(std::filesystem::exists(out / "escape"));
  }
  // A link already in the folder is never followed.
  std::filesystem::create_directory_symlink(out.Path(), out / "inner/up");
  EXPECT_FALSE(Untar(tarOf({{"up/escape", "x"}}), out / "inner"));
  EXPECT_FALSE(std::filesystem::exists(out / "escape"));
  EXPECT_FALSE(Untar("not an archive at all", out / "inner"));
}

}  // namespace
}  // namespace qvl::update
