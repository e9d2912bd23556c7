// List downloads against a real HTTPS server (Python's http.server and ssl)
// with a certificate authority made for the run, inside a network namespace
// of this program's own, so that the lists' real mirror names reach the
// loopback server on port 443. Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/hooks.h"
#include "base/testutil.h"
#include "virozurav/internal.h"
#include "virozurav/nettest.h"

namespace qvl::virozurav {
namespace {

using namespace std::chrono_literals;

// Set by main before the tests run. While it is false the Downloads tests skip; Sane, Due and
// OneLine need no network and run anyway.
bool g_netns = false;
constexpr const char* kRaw = "raw.githubusercontent.com";
constexpr const char* kCdn = "cdn.jsdelivr.net";
constexpr const char* kPy = "/usr/bin/python3";

// A failed assertion returns from this helper alone: the caller carries on with its next command,
// and the test run is marked as failed.
void Sh(const std::string& cmd) { ASSERT_EQ(system(cmd.c_str()), 0) << cmd; }

// The run's CA, a server certificate for the mirrors it signed, and a
// self-signed one that nothing trusts; two servers on 443 and 8443.
class Servers {
 public:
  // The order matters: the CA has to exist before it can sign the request, and both certificates
  // before the servers start with them.
  Servers() {
    const std::string d = dir.Path();
    const std::string q = " >/dev/null 2>&1";
    Sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=qvl-test-ca -keyout " + d + "/ca.key -out " + d +
       "/ca.pem" + q);
    Sh("openssl req -newkey rsa:2048 -nodes -subj /CN=mirror -keyout " + d + "/srv.key -out " + d + "/srv.csr" + q);
    // libcurl matches the host it asked for against these names, so a further mirror name in a
    // test needs an entry here as well as in hooks::Resolve.
    testutil::WriteText(d + "/ext", std::string("subjectAltName=DNS:") + kRaw + ",DNS:" + kCdn + ",DNS:mirror.test\n");
    Sh("openssl x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 2 -extfile " +
       d + "/ext -out " + d + "/srv.pem" + q);
    // Carries the right host name but isn't signed by ca.pem, so a failure on port 8443 comes from
    // the missing trust and not from a wrong name.
    Sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=mirror.test -addext subjectAltName=DNS:mirror.test "
       "-keyout " + d + "/self.key -out " + d + "/self.pem" + q);
    start({kPy, script(), d + "/srv.pem", d + "/srv.key", "443", d});
    start({kPy, script(), d + "/self.pem", d + "/self.key", "8443", d});
    // Waits up to 200 times 25 ms, five seconds in all, for both ready files, and goes on even if
    // one is still missing.
    for (int i = 0; i < 200 && !(exists("ready-443") && exists("ready-8443")); ++i) std::this_thread::sleep_for(25ms);
  }
  ~Servers() {
    for (pid_t p : pids) {
      kill(p, SIGKILL);
      // Reaps the killed child so that no zombie stays behind. This runs before dir is destroyed,
      // while the servers' directory still exists.
      waitpid(p, nullptr, 0);
    }
  }
  // Dropping the log along with the old plan makes Requests() show only what was asked since the
  // latest Plan. A key is a path, or a host and a path with a space between.
  void Plan(const std::string& json) {
    testutil::WriteText(dir / "plan.json", json);
    std::filesystem::remove(dir / "requests.log");
  }
  std::string Requests() { return testutil::ReadText(dir / "requests.log"); }

  testutil::TempDir dir;
  std::vector<pid_t> pids;

 private:
  static std::string script() { return std::string(QVL_VIROZURAV_TESTDATA) + "/lists_server.py"; }
  bool exists(const std::string& f) { return std::filesystem::exists(dir / f); }
  void start(std::vector<std::string> argv) {
    const pid_t p = fork();
    if (p == 0) {
      // Points into the strings of argv, which was taken by value and lives until execv replaces
      // the process. The closing null pointer marks the end for execv.
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execv(a[0], a.data());
      // Reached only if execv failed. _exit leaves at once, without running the test program's
      // exit handlers in the forked copy.
      _exit(127);
    }
    pids.push_back(p);
  }
};

// The servers are started once for the whole suite, as making keys is slow, while every test gets
// a data directory of its own and so starts without lists or an index.
class Downloads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Stays null without the namespace; SetUp then skips before using it, and deleting a null
    // pointer does nothing.
    if (g_netns) servers = new Servers;
  }
  static void TearDownTestSuite() {
    delete servers;
    servers = nullptr;
  }
  void SetUp() override {
    if (!g_netns) GTEST_SKIP() << "needs root and a network namespace";
    hooks::CAFile = servers->dir / "ca.pem";
    // libcurl's host:port:address form. Entries hold for one port only, which is why mirror.test
    // appears twice.
    hooks::Resolve = {std::string(kRaw) + ":443:127.0.0.1", std::string(kCdn) + ":443:127.0.0.1",
                      "mirror.test:443:127.0.0.1", "mirror.test:8443:127.0.0.1"};
    // Captures the fixture, so TearDown must clear it before the fixture goes away.
    hooks::ShieldDir = [this] { return data.Path(); };
  }
  void TearDown() override {
    hooks::CAFile.clear();
    hooks::Resolve.clear();
    hooks::ShieldDir = nullptr;
    // Puts back the limit that the slow-server test lowers to 500 ms; later downloads would
    // otherwise inherit it.
    hooks::FetchLimit = 180000ms;
  }
  // The defaults let the small lists of these tests through: 20, 50 or 100 names lie within 10 to
  // 200000, and 3 names fall below the minimum.
  static Source Src(std::vector<std::string> urls, int min = 10, int max = 200000) {
    Source s;
    s.ID = "test-list";
    s.Name = "Test List";
    s.URLs = std::move(urls);
    s.MinEntries = min;
    s.MaxEntries = max;
    return s;
  }
  static Servers* servers;
  testutil::TempDir data;
};
Servers* Downloads::servers = nullptr;

TEST_F(Downloads, MirrorsInTurnAndRefusalsStopThem) {
  servers->Plan(R"({"mirror.test /a": {"status": 404}, "mirror.test /b": {"names": 50},
                    "mirror.test /few": {"names": 3}})");
  const RunCtx ctx = RunCtx::Within(60s);
  // The 404 of the first mirror is no refusal, so Fetch goes on to the second.
  auto f = Fetch(ctx, Src({"https://mirror.test/a", "https://mirror.test/b"}), {});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->list->Hashes.size(), 50u);
  EXPECT_EQ(f->From, "mirror.test");
  EXPECT_EQ(f->SHA256.size(), 64u);
  EXPECT_EQ(f->list->Version, "test-1");
  const std::string reqs = servers->Requests();
  EXPECT_NE(reqs.find("mirror.test /a qvl-virozurav|None"), std::string::npos) << reqs;
  EXPECT_NE(reqs.find("mirror.test /b qvl-virozurav|None"), std::string::npos) << reqs;

  servers->Plan(R"({"mirror.test /few": {"names": 3}, "mirror.test /b": {"names": 50}})");
  // Three names are refused as too few, which ends the search although the second mirror has a
  // good list. The log was emptied by the new plan, so the missing "/b" proves that it wasn't
  // asked.
  f = Fetch(ctx, Src({"https://mirror.test/few", "https://mirror.test/b"}), {});
  ASSERT_FALSE(f);
  EXPECT_TRUE(Is(f.error(), errRefused));
  EXPECT_EQ(f.error().Text(), "the list is refused: only 3 names (a real copy has at least 10)");
  EXPECT_EQ(servers->Requests().find("/b"), std::string::npos) << "the second mirror was asked";

  // Two failures of the kind that moves on: a 404, then an address turned down for its scheme
  // before any request. Their texts come back joined, one per line.
  f = Fetch(ctx, Src({"https://mirror.test/a", "http://mirror.test/b"}), {});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "mirror.test: 404 Not Found\nrefusing to download from \"http://mirror.test/b\"");
}

TEST_F(Downloads, RedirectsStayOnHTTPSAndAreCounted) {
  // From /r3 the path is r3, r2, r1, list: three redirects and four requests, the most allowed.
  // /r4 puts one more in front, so the answer of /r1 is the fourth redirect and fails. The target
  // of /r2 is relative and has to be resolved first.
  servers->Plan(R"({"/http": {"redirect": "http://mirror.test/list"},
                    "/r3": {"redirect": "https://mirror.test/r2"}, "/r2": {"redirect": "/r1"},
                    "/r1": {"redirect": "https://mirror.test/list"},
                    "/r4": {"redirect": "https://mirror.test/r3"}, "/list": {"names": 20}})");
  const RunCtx ctx = RunCtx::Within(60s);
  const SourceState none;
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/http", "mirror.test: refusing a redirect away from HTTPS"},
      {"/r4", "mirror.test: too many redirects"},
      {"/r3", ""},
  };
  for (const auto& c : cases) {
    auto f = detail::fetchFrom(ctx, "https://mirror.test" + c.path, Src({}), none);
    if (c.want.empty()) {
      ASSERT_TRUE(f) << c.path << ": " << f.error().Text();
      EXPECT_EQ(f->list->Hashes.size(), 20u);
    } else {
      ASSERT_FALSE(f) << c.path;
      EXPECT_EQ(f.error().Text(), c.want);
    }
  }
}

TEST_F(Downloads, UntrustedCertificateAndSlowServerFail) {
  servers->Plan(R"({"/list": {"names": 20}, "/slow": {"sleep": 3, "names": 20}})");
  // Calls fetchFrom directly, so the error is that of a single mirror with no other to fall back
  // on.
  auto f = detail::fetchFrom(RunCtx::Within(60s), "https://mirror.test:8443/list", Src({}), {});
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Text().starts_with("mirror.test: ")) << f.error().Text();
  EXPECT_NE(f.error().Text().find("certificate"), std::string::npos) << f.error().Text();

  // Shorter than the server's three-second sleep and far below the run's 60 seconds, so the limit
  // for one download is the one that ends it.
  hooks::FetchLimit = 500ms;
  f = detail::fetchFrom(RunCtx::Within(60s), "https://mirror.test/slow", Src({}), {});
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Text().starts_with("mirror.test: ")) << f.error().Text();
}

TEST_F(Downloads, BodySizeLimit) {
  constexpr int64_t k64 = 64ll << 20;
  // Both texts hold 100 names and differ by one byte in size. 67108864 bytes stay under
  // kBodyLimit; 67108865 reach it, and the refusal for size comes before the count is looked at.
  servers->Plan(R"({"/exact": {"names": 100, "size": )" + std::to_string(k64) + R"(},
                    "/over": {"names": 100, "size": )" + std::to_string(k64 + 1) + "}}");
  auto f = detail::fetchFrom(RunCtx::Within(120s), "https://mirror.test/exact", Src({}), {});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->list->Hashes.size(), 100u);
  f = detail::fetchFrom(RunCtx::Within(120s), "https://mirror.test/over", Src({}), {});
  ASSERT_FALSE(f);
  EXPECT_TRUE(Is(f.error(), errRefused));
  EXPECT_EQ(f.error().Text(), "the list is refused: bigger than 64 MB");
}

TEST(Sane, CountBoundaries) {
  // A fixed date keeps the day in the messages stable: three days before March 8 is "Mar 5".
  const Time now = Time::Date(2026, 3, 8, 12, 0, 0, 0, 3600);
  Source s;
  s.MinEntries = 100;
  s.MaxEntries = 1000000;
  const auto state = [&](int count, int daysAgo) {
    SourceState st;
    st.Count = count;
    st.Fetched = now.Add(-std::chrono::hours(24 * daysAgo));
    return st;
  };
  // The rows come in pairs around each limit. From 120000 names, 60000 passes because twice that
  // is exactly 120000, while 59999 gives 119998 and is refused; from 1000 names, 3000 passes and
  // 3001 doesn't. The last two repeat refused counts against a copy eight days old, where the
  // comparison no longer applies.
  struct Case {
    int n;
    SourceState st;
    std::string want;
  } cases[] = {
      {99, {}, "the list is refused: only 99 names (a real copy has at least 100)"},
      {1000001, {}, "the list is refused: 1000001 names (a real copy has at most 1000000)"},
      {60000, state(120000, 3), ""},
      {59999, state(120000, 3), "the list is refused: it shrank from 120000 to 59999 names since Mar 5"},
      {3000, state(1000, 3), ""},
      {3001, state(1000, 3), "the list is refused: it grew from 1000 to 3001 names since Mar 5"},
      {59999, state(120000, 8), ""},
      {3001, state(1000, 8), ""},
  };
  for (const auto& c : cases) {
    auto st = Sane(c.n, now, s, c.st);
    EXPECT_EQ(st ? "" : st.error().Text(), c.want) << c.n;
    if (!st) {
      EXPECT_TRUE(Is(st.error(), errRefused));
    }
  }
}

TEST(Due, Schedule) {
  const Time now = Time::Date(2026, 3, 8, 12, 0, 0);
  const auto ago = [&](std::chrono::minutes m) { return now.Add(-m); };
  // An entry with top-level counts needs just one label, since Due only asks whether the map is
  // empty.
  const auto st = [&](int count, Time fetched, Time lastTry, bool tlds) {
    SourceState s;
    s.Count = count;
    s.Fetched = fetched;
    s.LastTry = lastTry;
    if (tlds) s.TLDs = {{"com", 1}};
    return s;
  };
  using std::chrono::minutes;
  // Exactly 24 hours is already due, as the check for a fresh copy is a strict "less than". In the
  // row that failed 5 minutes ago, the copy is 24 h 10 min old but the try is later than the
  // fetch, so the hour's wait applies; after 61 minutes it is over.
  struct Case {
    const char* what;
    SourceState s;
    bool due;
  } cases[] = {
      {"never tried", {}, true},
      {"no copy, tried 5 min ago", st(0, {}, ago(minutes(5)), false), false},
      {"no copy, tried 11 min ago", st(0, {}, ago(minutes(11)), false), true},
      {"fetched 23 h ago", st(5, ago(minutes(23 * 60)), ago(minutes(23 * 60)), true), false},
      {"fetched 24 h ago", st(5, ago(minutes(24 * 60)), ago(minutes(24 * 60)), true), true},
      {"failed 5 min after the day", st(5, ago(minutes(24 * 60 + 10)), ago(minutes(5)), true), false},
      {"failed 61 min ago", st(5, ago(minutes(26 * 60)), ago(minutes(61)), true), true},
      {"no top-level counts, 2 h", st(5, ago(minutes(120)), ago(minutes(120)), false), true},
      {"no top-level counts, 30 min", st(5, ago(minutes(30)), ago(minutes(30)), false), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Due(now, c.s), c.due) << c.what;
}

TEST(OneLine, BreaksAndLength) {
  EXPECT_EQ(detail::oneLine("a\nb"), "a; b");
  // 301 bytes lose the last one and gain the ellipsis; exactly 300 stay as they are.
  EXPECT_EQ(detail::oneLine(std::string(301, 'x')), std::string(300, 'x') + "…");
  EXPECT_EQ(detail::oneLine(std::string(300, 'x')), std::string(300, 'x'));
}

TEST_F(Downloads, UpdateRecordsEveryAttemptAndKeepsTheCopy) {
  // social has one source, Pellwin Social Networks (1,000 to 100,000 names).
  const std::string path = "/pellwin/dns-blocklists/main/wildcard/social-onlydomains.txt";
  servers->Plan(R"({")" + std::string(kRaw) + " " + path + R"(": {"names": 1500}})");
  std::vector<std::string> logged;
  const auto logf = [&](std::string_view l) { logged.emplace_back(l); };
  auto u = Update(RunCtx::Within(60s), {"social"}, false, logf);
  EXPECT_FALSE(u.err) << u.err->Text();
  EXPECT_EQ(u.saved, 1);
  auto idx = LoadIndex();
  ASSERT_TRUE(idx.count("pellwin-social"));
  EXPECT_EQ(idx["pellwin-social"].Count, 1500);
  EXPECT_EQ(idx["pellwin-social"].From, kRaw);
  EXPECT_EQ(idx["pellwin-social"].TLDs.at("com"), 1500);
  EXPECT_TRUE(HaveList("pellwin-social"));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "virozurav: Pellwin Social Networks: 1500 names from raw.githubusercontent.com (test-1)");

  // Not due now: skipped, and lists.json is still written.
  std::filesystem::remove(IndexFile());
  // With no entry the source has no last try and a count of 0, so it is due although its list is
  // on disk. The empty stored sum differs from the new one, so the same text is saved again.
  testutil::WriteText(IndexFile(), "{}");
  u = Update(RunCtx::Within(60s), {"social"}, false, nullptr);
  EXPECT_EQ(u.saved, 1) << "an index without the entry counts as never fetched";
  // Now the entry is seconds old and the list exists, so the source is skipped without a request.
  u = Update(RunCtx::Within(60s), {"social"}, false, nullptr);
  EXPECT_EQ(u.saved, 0);
  EXPECT_FALSE(u.err);
  EXPECT_TRUE(std::filesystem::exists(IndexFile()));

  // A forced run meets a broken text on the first mirror: refused, the second
  // mirror is never asked, the copy stays.
  servers->Plan(R"({")" + std::string(kRaw) + " " + path + R"(": {"names": 10}})");
  logged.clear();
  // Forced, because the copy is fresh and the schedule would skip it. Ten names fall below the
  // source's minimum of 1000, which is checked before the comparison with the stored 1500.
  u = Update(RunCtx::Within(60s), {"social"}, true, logf);
  ASSERT_TRUE(u.err);
  EXPECT_EQ(u.err->Text(), "Pellwin Social Networks: the list is refused: only 10 names (a real copy has at least 1000)");
  EXPECT_EQ(u.saved, 0);
  EXPECT_EQ(servers->Requests().find(kCdn), std::string::npos);
  idx = LoadIndex();
  // The failed try changed only its own time and error in the entry, so the count still describes
  // the kept copy.
  EXPECT_EQ(idx["pellwin-social"].Count, 1500);
  EXPECT_EQ(idx["pellwin-social"].LastError, "the list is refused: only 10 names (a real copy has at least 1000)");
  EXPECT_TRUE(HaveList("pellwin-social"));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "virozurav: Pellwin Social Networks: kept the copy in use (1500 names): the list is refused: only "
                       "10 names (a real copy has at least 1000)");
}

TEST_F(Downloads, IndexIsSortedWithZeroTimes) {
  // One millisecond is too short for any download, and this test's directory is new, so the
  // entries are written by failed tries alone and their fetch time remains zero.
  auto u = Update(RunCtx::Within(1ms), {"ads", "malware"}, true, nullptr);
  ASSERT_TRUE(u.err);
  const std::string text = testutil::ReadText(IndexFile());
  const auto a = text.find("pellwin-fake"), b = text.find("pellwin-multi"), c = text.find("pellwin-tif");
  EXPECT_TRUE(a < b && b < c) << text;
  EXPECT_NE(text.find(R"("fetched": "0001-01-01T00:00:00Z")"), std::string::npos) << text;
}

}  // namespace
}  // namespace qvl::virozurav

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Has to happen before any test: the servers forked later inherit the namespace, and the
  // downloads run in it too. A new namespace starts with its loopback interface down, and its port
  // 443 is separate from the host's. Without root, unshare isn't tried and the flag stays false.
  if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0) qvl::virozurav::g_netns = qvl::virozurav::nettest::LoopbackUp();
  return RUN_ALL_TESTS();
}
