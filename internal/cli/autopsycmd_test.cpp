// `qvl autopsy` and `qvl export-ioc` run in this process as root over a data
// folder of their own; the terminal view once more as a real program under
// tmux, and the Downloads export as a throw-away account.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "autopsy/record.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "platform/testchild.h"
#include "base/text.h"
#include "cli/cli.h"
#include "cli/cmdtest.h"
#include "cli/internal.h"
#include "config/config.h"
#include "paths/paths.h"
#include "report/report.h"

namespace qvl::cli {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

using cmdtest::Has;
using cmdtest::Qvl;
using cmdtest::Ran;

int Sh(const std::string& cmd) {
  const int st = system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(IndentWrap, Table) {
  const struct {
    std::string text;
    int width;
    std::string want;
  } cases[] = {
      {"one two three four five six seven", 30, "  one two three four five six\n  seven"},  // a 30-column limit
      {"aaaa bbbb cccc dddd eeee ffff", 10, "  aaaa bbbb cccc dddd\n  eeee ffff"},      // never under 20
      {std::string(40, 'x') + " y", 26, "  " + std::string(40, 'x') + "\n  y"},            // a long word alone
      {"a\n\nb", 40, "  a\n  \n  b"},                                                      // an empty line: two blanks
      {"   lead  and   gaps ", 40, "  lead and gaps"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::indentWrap(c.text, c.width), c.want) << c.text;
}

class AutopsyCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(MkdirAll(root.Path(), 0711));
  }

  // A caught program whose names carry hidden characters and escapes.
  alerts::Alert hostile(std::string id) {
    alerts::Alert a;
    a.ID = std::move(id);
    a.Time = Time::Date(2024, 3, 5, 14, 3, 9).Local();
    a.Kind = "stealer";
    a.Tier = config::kCritical;
    a.Title = "steal took a bait";
    a.Status = "open";
    a.Process = alerts::Process{.PID = 999999, .Image = "/tmp/x/\x1b[2Jsteal",
                                .CommandLine = "steal\t--grab \u202Etxt.exe"};
    a.Process->Parents = {{.PID = 1, .Image = "/sbin/init"}};
    autopsy::Autopsy au;
    au.Started = a.Time;
    au.Finished = a.Time;
    au.Answer = "cannot-tell";
    au.Headline = "QVL can't tell whether it read anything real.";
    autopsy::Staged s{.Path = "/tmp/stage/a\u200bb", .Size = 10, .Appeared = a.Time};
    au.Staged = {s};
    au.StagedWhere = {"/tmp/stage"};
    au.Addresses = {{"url", "https://evil.example/gate", "file"}};
    a.Autopsy = autopsy::ToAlert(au);
    return a;
  }

  TempDir root;
  Override<decltype(paths::Root)> r{paths::Root, [this] { return root.Path(); }};
};

TEST_F(AutopsyCmd, NoAutopsyUnknownAndUnfinished) {
  alerts::Alert a;
  a.ID = "20240305-140309-7f3a";
  a.Time = Time::Date(2024, 3, 5, 14, 3, 9).Local();
  a.Tier = config::kWarn;
  a.Process = alerts::Process{.PID = 5, .Image = "/tmp/p"};
  a.Actions = {{.Action = "freeze", .OK = false, .Detail = "no"}};
  ASSERT_TRUE(alerts::Save(a));
  auto r = Qvl({"autopsy", "7f3a"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "No autopsy for this alert.\nQVL looks into programs it caught as stealers, and anything it froze; "
                   "this one was only noted.\n");
  a.Tier = config::kCritical;
  ASSERT_TRUE(alerts::Save(a));
  r = Qvl({"autopsy", "7f3a"});
  EXPECT_TRUE(Has(r.out, "If it's still frozen: qvl autopsy 7f3a --now")) << r.out;
  a.Process.reset();
  ASSERT_TRUE(alerts::Save(a));
  EXPECT_TRUE(Has(Qvl({"autopsy", "7f3a"}).out, "It isn't about a program."));

  r = Qvl({"autopsy", "0000"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "no alert")) << r.err;

  alerts::Alert h = hostile("20240305-140310-beef");
  h.Autopsy->Finished = Time();
  ASSERT_TRUE(alerts::Save(h));
  r = Qvl({"autopsy", "beef"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("The autopsy is still running; this is what it has so far.\n\nsteal took a bait\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "\nAnswer\n  QVL can't tell whether it read anything real.\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "  Command line: steal --grab ‹U+202E›txt.exe")) << r.out;  // the tab wraps as a blank
  EXPECT_FALSE(Has(r.out, "\x1b")) << r.out;

  // --now when nothing of the program is left
  r = Qvl({"autopsy", "beef", "--now"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "the program of this alert isn't running any more: there's nothing left to look into"))
      << r.err;
}

// The real program in a real terminal: the marks show, and no escape acts.
TEST_F(AutopsyCmd, UnderTmux) {
  const char* build = getenv("QVL_TEST_BUILD_DIR");
  if (!build || access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "needs tmux and the test program";
  ASSERT_TRUE(alerts::Save(hostile("20240305-140311-cafe")));
  // A tmux server of the test's own, its socket in a folder of its own that
  // no other test shares, and no one's settings. The pane stays when its
  // command ends, so the server lives until the test ends it, however long a
  // loaded machine takes to get to the capture.
  TempDir term;
  const std::string tmux = fmt::format("tmux -S '{}/sock' -f /dev/null", term.Path());
  struct EndServer {
    std::string tmux;
    ~EndServer() { (void)Sh(tmux + " kill-server >/dev/null 2>&1"); }
  } end{tmux};
  const std::string prog = std::string(build) + "/internal/cli/qvl_cli_testprog";
  const std::string done = root.Path() + "/done";
  ASSERT_EQ(Sh(fmt::format("{} new-session -d -x 160 -y 120 \"printf 'BEFORE\\n'; QVL_TEST_ROOT='{}' '{}' "
                           "autopsy cafe; touch '{}'; sleep 30\" \\; set-option -g remain-on-exit on",
                           tmux, root.Path(), prog, done)),
            0);
  EXPECT_TRUE(testutil::WaitFor([&] { return access(done.c_str(), F_OK) == 0; }, std::chrono::seconds(60)));
  const std::string cap = root.Path() + "/cap.txt";
  EXPECT_EQ(Sh(fmt::format("{} capture-pane -p > '{}'", tmux, cap)), 0);
  const std::string screen = testutil::ReadText(cap);
  // the visible screen only: a clear would have pushed this line out of it
  EXPECT_TRUE(Has(screen, "BEFORE")) << screen;
  EXPECT_TRUE(Has(screen, "/tmp/stage/\"a‹U+200B›b\"")) << screen;
  EXPECT_TRUE(Has(screen, "‹U+202E›txt.exe")) << screen;
  EXPECT_TRUE(Has(screen, "\"‹U+001B›[2Jsteal\"")) << screen;
  EXPECT_TRUE(Has(screen, "Where it was sending")) << screen;
}

// ---- export-ioc --------------------------------------------------------------

TEST_F(AutopsyCmd, ExportToAPath) {
  alerts::Alert a = hostile("20240305-140312-d00d");
  ASSERT_TRUE(alerts::Save(a));
  TempDir out;
  // a link planted at the path is refused, and what it points to is untouched
  const std::string victim = out.Path() + "/victim", link = out.Path() + "/ioc.json";
  testutil::WriteText(victim, "keep");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  auto r = Qvl({"export-ioc", "d00d", "-o", link});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "it's a link or not a plain file")) << r.err;
  EXPECT_EQ(testutil::ReadText(victim), "keep");
  // an existing file is replaced, 0644, by root
  const std::string file = out.Path() + "/old.json";
  testutil::WriteText(file, "old");
  r = Qvl({"export-ioc", "d00d", "-o", file});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("✓ Wrote " + file + "\n")) << r.out;
  struct stat st {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(testutil::ReadText(file).starts_with("{\n  \"format\": \"qvl-ioc/1\",\n"));
  // in JSON mode: the path and the record as an object
  r = Qvl({"export-ioc", "d00d", "-o", file, "--json"});
  auto j = jsonf::Parse(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["details"]["path"], file);
  EXPECT_EQ((*j)["details"]["ioc"]["sendingTo"][0]["value"], "https://evil.example/gate");
  // refusals
  EXPECT_TRUE(Has(Qvl({"export-ioc", "d00d", "--downloads", "-o", file}).err,
                  "--downloads and --output: one or the other"));
  EXPECT_TRUE(Has(Qvl({"export-ioc", "d00d", "--downloads"}).err, "QVL doesn't know your Downloads folder"));
  alerts::Alert bare;
  bare.ID = "20240305-140313-f00d";
  ASSERT_TRUE(alerts::Save(bare));
  EXPECT_TRUE(Has(Qvl({"export-ioc", "f00d", "-o", file}).err,
                  "this alert isn't about a program: there's nothing to share"));
}

TEST_F(AutopsyCmd, ExportToDownloadsAsThePerson) {
  const std::string name = "qvlioc" + std::to_string(getpid() % 100000);
  if (Sh("/usr/sbin/useradd -M -s /bin/sh " + name + " 2>/dev/null") != 0) GTEST_SKIP() << "needs useradd";
  struct Gone {
    std::string n;
    ~Gone() { (void)system(("/usr/sbin/userdel " + n + " 2>/dev/null").c_str()); }
  } gone{name};
  passwd* pw = getpwnam(name.c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  TempDir homes;
  chmod(homes.Path().c_str(), 0755);
  const std::string home = homes.Path() + "/" + name, dl = home + "/Downloads";
  ASSERT_TRUE(MkdirAll(dl, 0755));
  ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
  ASSERT_EQ(chown(dl.c_str(), uid, gid), 0);
  config::Config c;
  c.User.Name = name;
  c.User.SID = std::to_string(uid);
  c.User.Profile = home;
  ASSERT_TRUE(config::SaveConfig(c));
  const std::string id = "20240305-140314-abba";
  ASSERT_TRUE(alerts::Save(hostile(id)));
  testutil::WriteText(dl + "/qvl-ioc-" + id + ".json", "mine");
  testutil::WriteText(dl + "/qvl-ioc-" + id + " (2).json", "mine too");
  auto r = Qvl({"export-ioc", "abba", "--downloads"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string want = dl + "/qvl-ioc-" + id + " (3).json";
  EXPECT_TRUE(Has(r.out, "Wrote " + want)) << r.out;
  struct stat st {};
  ASSERT_EQ(lstat(want.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(testutil::ReadText(dl + "/qvl-ioc-" + id + ".json"), "mine");
  // a Downloads folder that is a link is refused rather than followed
  fs::rename(dl, home + "/real");
  ASSERT_EQ(symlink((home + "/real").c_str(), dl.c_str()), 0);
  r = Qvl({"export-ioc", "abba", "--downloads"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "your Downloads folder isn't there (" + dl + ")")) << r.err;
}


// The status of a GET of the address, -1 when nothing answered.
long httpGet(const std::string& url) {
  CURL* c = curl_easy_init();
  if (!c) return -1;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t n, size_t m, void*) { return n * m; });
  long code = -1;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(c);
  return code;
}

// Plays the browser of a running command: finds the one-time address in
// what the command has printed so far (its standard output is a file while
// it runs) and fetches it once, then once more.
struct Browser {
  std::atomic<long> first{0}, second{0};
  std::jthread t{[this](std::stop_token st) {
    const std::regex re(R"(http://127\.0\.0\.1:\d+/[0-9a-f]{32})");
    while (!st.stop_requested()) {
      char link[4096] = {0};
      const ssize_t n = readlink("/proc/self/fd/1", link, sizeof link - 1);
      std::smatch m;
      const std::string out = n > 0 && std::string_view(link, n).ends_with("/out") ? testutil::ReadText(link) : "";
      if (std::regex_search(out, m, re)) {
        first = httpGet(m.str());
        second = httpGet(m.str());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }};
};

TEST_F(AutopsyCmd, ReportPagesServedOnce) {
  alerts::Alert noted;
  noted.ID = "20240305-140309-7f3a";
  noted.Time = Time::Date(2024, 3, 5, 14, 3, 9).Local();
  noted.Status = "noted";
  ASSERT_TRUE(alerts::Save(noted));
  auto r = Qvl({"report", "7f3a"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "alert 7f3a has no report: QVL writes one when it catches a program and looks into what it "
                         "did (see `qvl alerts show 7f3a`)"))
      << r.err;
  ASSERT_TRUE(alerts::Save(hostile("20240305-140310-beef")));

  {
    Browser b;
    r = Qvl({"report", "beef", "--no-browser"});
    b.t.join();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(b.first, 200);
    // The command ends at the first fetch and shuts the server down; a fetch
    // that came in before that got 410, later ones nothing at all.
    EXPECT_TRUE(b.second == 410 || b.second == -1) << b.second;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("http://127\\.0\\.0\\.1:\\d+/[0-9a-f]{32}\n"
                                                   "Open that address in your web browser within 3 minutes\\. It "
                                                   "works once, on this computer only\\.\n")))
        << r.out;
  }
  {
    // The browser can't be opened: the address is printed and still served.
    Override o(report::hooks::Opener, [](const std::string&) -> Status {
      return Fail(Error::New("nobody is logged in at the screen to open it for: use --no-browser and open the "
                             "address yourself"));
    });
    Browser b;
    r = Qvl({"reports"});
    b.t.join();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(b.first, 200);
    EXPECT_TRUE(r.out.starts_with("Opening it in your web browser…\nCouldn't open the browser (nobody is logged in at "
                                  "the screen to open it for: use --no-browser and open the address yourself). Open "
                                  "this address in it yourself:\nhttp://127.0.0.1:"))
        << r.out;
  }
}

}  // namespace
}  // namespace qvl::cli
