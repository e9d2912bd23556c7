// The commands after a catch, run in this process as root over a data folder
// of their own: the alert list and its steps, ignore rules, the learning
// period, `qvl notify` (with osascript's runs recorded), and kill, release and
// trust against real stopped children.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "cli/cmdtest.h"
#include "cli/internal.h"
#include "config/config.h"
#include "config/state.h"
#include "paths/paths.h"
#include "platform/freezer.h"
#include "platform/testchild.h"
#include "procinfo/procinfo.h"
#include "safefile/safefile.h"
#include "undo/testing.h"

namespace qvl::cli {
namespace {

using namespace std::chrono_literals;
using cmdtest::Has;
using cmdtest::Qvl;
namespace fs = std::filesystem;

// Drives commands through Qvl and checks the exit code, the printed text and what is on file
// afterwards. AfterCatch gives a test its own data folder, a saved user and a reload hook that
// fails, so a command that changes the rules saves them first and then exits with 1. Shown records
// notices and pauses in place of real ones. Acting builds on AfterCatch with a copied program, and
// Stopped runs that copy as a real, stopped child, which Caught ties to a saved alert and to the
// list of frozen processes.
class AfterCatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the commands need root";
    // A user is on file before any command runs; the /home/ann paths in the tests lie inside this
    // profile.
    config::Config c = config::Defaults();
    c.User.SID = "4242";
    c.User.Name = "ann";
    c.User.Profile = "/home/ann";
    ASSERT_TRUE(config::SaveConfig(c));
  }
  config::Config Saved() { return config::LoadConfig().value(); }

  // The second sets both the time and the ID, in decimal and in hex: 10 gives
  // 20260301-120010-a00a, which the tests then call a00a. Two alerts in one test need different
  // seconds, or they would share an ID.
  alerts::Alert Make(int second, std::string tier = config::kCritical) {
    alerts::Alert a;
    a.Time = Time::Date(2026, 3, 1, 12, 0, second);
    a.ID = fmt::format("20260301-1200{:02}-a{:03x}", second, second);
    a.Kind = "read";
    a.Tier = tier;
    a.Title = "Possible stealer: evil read your bait";
    a.Summary = "unsigned, from Downloads";
    a.Status = std::string(alerts::kOpen);
    a.Process = alerts::Process{.PID = 1234, .Image = "/home/ann/Downloads/evil"};
    return a;
  }

  // Declared before the hook, so the folder exists before the hook is set and is removed after the
  // hook is gone.
  undo::testing::DataRoot data;
  std::vector<std::string> reloadSaw;  // the rules on file at each reload
  // The rules are read back from disk at the moment of the call, which shows whether the change
  // was saved before the service was told. The failure it returns is why successful rule changes
  // in these tests have exit code 1.
  Override<decltype(detail::hooks::Reload)> reload{detail::hooks::Reload, [this]() -> Status {
                                                     std::string paths;
                                                     for (const auto& r : Saved().Ignore) paths += r.Path + ";";
                                                     reloadSaw.push_back(paths);
                                                     return Fail("the service isn't running");
                                                   }};
};

// ---- Alerts ----------------------------------------------------------------------

TEST_F(AfterCatch, AlertListNewestFirstSkipsUnreadable) {
  auto empty = Qvl({"alerts"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "No alerts yet. Try qvl test\n");

  for (int i = 0; i < 30; ++i) ASSERT_TRUE(alerts::Save(Make(i)));
  // Cut-off JSON under a name later than all thirty alerts, so it would come first if it were
  // listed. The command must still exit with 0.
  testutil::WriteText(paths::AlertsDir() + "/20260301-120059-ffff.json", "{");
  auto r = Qvl({"alerts"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The plain list stops at 25 of the 30: a005 to a01d are shown, and the five oldest, a000 to
  // a004, are left to --all.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(Has(r.out, fmt::format("a{:03x}", i)), i >= 5) << i;
  EXPECT_TRUE(Has(r.out, "WHEN")) << r.out;
  EXPECT_TRUE(Has(r.out, "Details: qvl alerts show <id>  (the last part of the ID is enough)\n")) << r.out;
  auto all = Qvl({"alerts", "--all"});
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(Has(all.out, fmt::format("a{:03x}", i))) << i;

  auto show = Qvl({"--json", "alerts", "show", "a007"});
  EXPECT_EQ(show.code, 0) << show.out;
  EXPECT_TRUE(Has(show.out, "\"id\":\"20260301-120007-a007\"")) << show.out;
  // The raw form is the stored alert as MarshalAlert writes it, plus a line end.
  auto raw = Qvl({"alerts", "json", "a007"});
  EXPECT_EQ(raw.out, alerts::MarshalAlert(alerts::Load("a007").value()) + "\n");
  auto unknown = Qvl({"alerts", "show", "zzzz"});
  EXPECT_TRUE(Has(unknown.err, "no alert \"zzzz\"")) << unknown.err;
}

TEST_F(AfterCatch, DoneTicksByNumberOrIDOnly) {
  alerts::Alert a = Make(1);
  a.Autopsy = alerts::Autopsy{.Finished = Now(), .Steps = {"one", "two", "three", "four", "five"}};
  ASSERT_TRUE(alerts::Save(a));
  // A tick is stored under a key made from the step's text, not under its number.
  const std::string k1 = alerts::StepKey("one");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // the whole output, or the error's text
  };
  // The cases share one alert and their order matters. Step one is ticked three times and counts
  // once, three makes 2, undoing the unticked two changes nothing, and undoing three returns to 1.
  // 1000 is answered as an unknown key, whereas 0 and -1 are answered as numbers out of range.
  const Case cases[] = {
      {{"1"}, 0, "✓ Done: one\n1 of 5 done.\n"},
      {{"01"}, 0, "✓ Done: one\n1 of 5 done.\n"},
      {{k1}, 0, "✓ Done: one\n1 of 5 done.\n"},
      {{ToUpper(k1)}, 1, "alert a001 has no step \"" + ToUpper(k1) + "\" (the list may have changed: look again)"},
      {{"1000"}, 1, "alert a001 has no step \"1000\" (the list may have changed: look again)"},
      {{"0"}, 1, "no step 0: the steps are 1 to 5"},
      {{"--", "-1"}, 1, "no step -1: the steps are 1 to 5"},
      {{"3"}, 0, "✓ Done: three\n2 of 5 done.\n"},
      {{"2", "--undo"}, 0, "✓ Not done: two\n2 of 5 done.\n"},
      {{"3", "--undo"}, 0, "✓ Not done: three\n1 of 5 done.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"alerts", "done", "a001"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Qvl(args);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    // Success is compared with standard output, failure with the error stream, where the message
    // sits between a line break with a cross and a closing line break.
    EXPECT_EQ(c.code == 0 ? r.out : r.err, c.code == 0 ? c.out : "\n✗ " + c.out + "\n") << c.args[0];
  }
  // Ticking by 1, by 01 and by key left a single entry.
  EXPECT_EQ(alerts::Load("a001")->Ticks, std::vector<std::string>{k1});

  // doneCount is 2 because step one is still ticked from the cases above. The answer names the
  // step by its key though a number was typed.
  auto j = Qvl({"--json", "alerts", "done", "a001", "4"});
  EXPECT_TRUE(Has(
      j.out, "\"details\":{\"step\":\"" + alerts::StepKey("four") + "\",\"done\":true,\"doneCount\":2,\"total\":5}"))
      << j.out;

  // This alert has no autopsy, and so no steps.
  ASSERT_TRUE(alerts::Save(Make(2, config::kWarn)));
  auto none = Qvl({"alerts", "done", "a002", "1"});
  EXPECT_EQ(none.err, "\n✗ alert a002 has no steps to tick off\n");
}

// ---- Ignore rules ------------------------------------------------------------------

TEST_F(AfterCatch, AddIgnoreMergesByProgram) {
  config::IgnoreRule a{.Path = "/Applications/Backup.app/**", .Signer = "Backup Inc", .Baits = {"chrome-cookies"}};
  ASSERT_FALSE(detail::addIgnore({a}));  // saved, then the service wasn't there
  // The same program in another letter case. The merge must keep the first rule's path and its
  // empty note, see CHROME-cookies as a bait it already has, and add only wallet.
  config::IgnoreRule b = a;
  b.Path = "/applications/backup.app/**";
  b.Baits = {"CHROME-cookies", "wallet"};
  b.Note = "mine";
  (void)detail::addIgnore({b});
  auto rules = Saved().Ignore;
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].Path, "/Applications/Backup.app/**");
  EXPECT_EQ(rules[0].Baits, (std::vector<std::string>{"chrome-cookies", "wallet"}));
  EXPECT_EQ(rules[0].Note, "");
  // No baits listed means all baits, so merging this rule must empty the list, not keep the two
  // names. Tricks is switched on in the stored rule as well.
  config::IgnoreRule every = a;
  every.Baits.clear();
  every.Tricks = true;
  (void)detail::addIgnore({every});
  rules = Saved().Ignore;
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_TRUE(rules[0].Baits.empty());
  EXPECT_TRUE(rules[0].Tricks);
  // Every change was on file before the service was told.
  EXPECT_EQ(reloadSaw, std::vector<std::string>(3, "/Applications/Backup.app/**;"));
}

TEST_F(AfterCatch, IgnoreAddListRemove) {
  // Without a signer, a program in the user's own folder may not be allowed tricks, and the
  // refusal must leave the settings untouched.
  auto refused = Qvl({"ignore", "add", "/home/ann/Downloads/tool", "--allow-tricks"});
  EXPECT_EQ(refused.err,
            "\n✗ --allow-tricks needs --signer for a program in a folder you can write to: anything could be put at "
            "that path later\n");
  EXPECT_TRUE(Saved().Ignore.empty());
  // Naming a signer lifts the refusal. The confirmation goes to standard output before the reload
  // fails, so both streams have text.
  auto signed_ = Qvl({"ignore", "add", "/home/ann/Downloads/tool", "--allow-tricks", "--signer", "Tool Co"});
  EXPECT_EQ(signed_.out,
            "✓ trusting /home/ann/Downloads/tool (signed by Tool Co; all baits; also when it reads in ways that look "
            "like evasion)\n");
  EXPECT_EQ(signed_.err, "\n✗ the service isn't running\n");
  // Under /Applications no signer is asked for. The exit code is 1 only because the reload fails;
  // the rule is saved, as the count of three below confirms.
  auto apps = Qvl({"ignore", "add", "/Applications/Backup.app/**", "--allow-tricks", "--note", "nightly"});
  EXPECT_EQ(apps.code, 1);
  EXPECT_TRUE(Has(apps.out, "✓ trusting /Applications/Backup.app/**")) << apps.out;
  ASSERT_TRUE(Qvl({"ignore", "add", "/opt/third/**"}).out.starts_with("✓ trusting"));

  // A copy from before the removals: the numbers shift as rules go, while the IDs in this copy
  // stay usable.
  const auto rules = Saved().Ignore;
  ASSERT_EQ(rules.size(), 3u);
  // Numbers start at 1 and follow the order in which the rules were added.
  auto list = Qvl({"ignore", "list"});
  EXPECT_TRUE(Has(list.out,
                  "  1  /home/ann/Downloads/tool (signed by Tool Co; all baits; also when it reads in "
                  "ways that look like evasion)  [" +
                      rules[0].ID() + "]\n"))
      << list.out;
  EXPECT_TRUE(Has(list.out,
                  "  2  /Applications/Backup.app/** (all baits; also when it reads in ways that look like "
                  "evasion) nightly [" +
                      rules[1].ID() + "]\n"))
      << list.out;
  auto j = Qvl({"--json", "ignore", "list"});
  EXPECT_TRUE(Has(j.out, "{\"id\":\"" + rules[2].ID() +
                             "\",\"number\":3,\"rule\":{\"path\":\"/opt/third/**\"},"
                             "\"says\":\"all baits\"}"))
      << j.out;

  struct Case {
    std::string arg, err;
  };
  // With three rules, 0 and 4 lie just outside the range. 123456789012 doesn't fit in 32 bits and
  // must not wrap round to a valid number, and a word that is neither number nor ID gets the same
  // answer.
  for (const Case& c : {Case{"0", "no rule 0"}, Case{"4", "no rule 4"}, Case{"123456789012", "no rule 123456789012"},
                        Case{"x", "no rule x"}})
    EXPECT_EQ(Qvl({"ignore", "remove", c.arg}).err, "\n✗ " + c.err + "\n") << c.arg;
  EXPECT_EQ(Saved().Ignore.size(), 3u);
  auto two = Qvl({"ignore", "remove", "2"});
  EXPECT_EQ(two.out, "✓ removed /Applications/Backup.app/**\n");
  EXPECT_EQ(Saved().Ignore.size(), 2u);
  // After number 2 went, this rule moved up from 3 to 2, but its ID still finds it, in capitals
  // too.
  auto byID = Qvl({"ignore", "remove", ToUpper(rules[2].ID())});
  EXPECT_EQ(byID.out, "✓ removed /opt/third/**\n");
  ASSERT_EQ(Saved().Ignore.size(), 1u);
  EXPECT_EQ(Saved().Ignore[0].Path, "/home/ann/Downloads/tool");

  (void)Qvl({"ignore", "remove", "1"});
  EXPECT_EQ(Qvl({"ignore", "list"}).out,
            "No ignore rules (Spotlight, Time Machine, XProtect and known antivirus scanners are always ignored).\n");
  // An empty list is still an array in JSON, so a program reading it needs no special case.
  EXPECT_TRUE(Has(Qvl({"--json", "ignore", "list"}).out, "\"details\":{\"rules\":[]}"));
}

// ---- Learning ------------------------------------------------------------------------

TEST_F(AfterCatch, LearnFlagsPrecedenceAndRange) {
  const Time noon = Time::Date(2026, 3, 2, 12, 0, 0);
  // The clock stands still at noon, so the stored end can be compared exactly.
  Override now(qvl::hooks::Now, [noon] { return noon; });
  const auto day = std::chrono::hours(24);
  struct Case {
    std::vector<std::string> args;
    Time before;  // the learning end on file before
    int code;
    Time after;
    bool quiet;  // the "changes nothing" line isn't printed
  };
  // The code is 1 throughout: refused values fail by themselves, accepted ones at the reload.
  // --stop wins over --days, and --days over --extend. An extension counts from the later of now
  // and the stored end: two days left plus 3 makes 5, while an end that passed yesterday gives 3
  // from now. Refused values, the largest 64-bit number among them, leave the end as it was.
  const Case cases[] = {
      {{"--stop", "--days", "5"}, noon.Add(day), 1, Time(), true},
      {{"--days", "5", "--extend", "2"}, Time(), 1, noon.Add(5 * day), false},
      {{"--days", "366"}, noon.Add(day), 1, noon.Add(day), true},
      {{"--days", "-1"}, noon.Add(day), 1, noon.Add(day), true},
      {{"--days", "365"}, Time(), 1, noon.Add(365 * day), false},
      {{"--days", "0"}, noon.Add(day), 1, Time(), true},
      {{"--extend", "3"}, noon.Add(2 * day), 1, noon.Add(5 * day), false},
      {{"--extend", "3"}, noon.Add(-day), 1, noon.Add(3 * day), false},
      {{"--extend", "365"}, noon.Add(-day), 1, noon.Add(365 * day), false},
      {{"--extend", "366"}, noon.Add(day), 1, noon.Add(day), true},
      {{"--extend", "9223372036854775807"}, noon.Add(day), 1, noon.Add(day), true},
      {{"--extend", "-1"}, noon.Add(day), 1, noon.Add(day), true},
  };
  for (const auto& c : cases) {
    auto cfg = Saved();
    // The remark checked below belongs to this preset, so it is set again for each case along with
    // the starting end.
    ASSERT_TRUE(cfg.ApplyPreset("alert"));
    cfg.LearningUntil = c.before;
    ASSERT_TRUE(config::SaveConfig(cfg));
    std::vector<std::string> args = {"learn"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Qvl(args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << c.args[1];
    EXPECT_EQ(Saved().LearningUntil, c.after) << c.args[0] << c.args[1];
    // The remark makes sense only while learning is on, so ending it or refusing a value must not
    // print it.
    EXPECT_EQ(Has(r.out, "(With Alert only it changes nothing: suspicious programs only raise an alert anyway.)"),
              !c.quiet)
        << r.out;
  }
  EXPECT_EQ(Qvl({"learn", "--days", "366"}).err, "\n✗ --days is 0 (end learning mode) to 365\n");
  EXPECT_EQ(Qvl({"learn", "--extend", "1000000000000"}).err, "\n✗ --extend is 1 to 365 (days)\n");
  // Under another preset the closing line names the response that now applies.
  auto cfg = Saved();
  ASSERT_TRUE(cfg.ApplyPreset("balanced"));
  ASSERT_TRUE(config::SaveConfig(cfg));
  EXPECT_EQ(Qvl({"learn", "--days", "0"}).out,
            "✓ Learning mode ended. QVL now responds as configured (Balanced (recommended)).\n");

  // Seventy characters still fit, so the path comes back unchanged.
  EXPECT_EQ(detail::shortPath("/" + std::string(69, 'a')), "/" + std::string(69, 'a'));
  // One character too many: the first 34 stay, an ellipsis follows, then the last 35, which makes
  // 70. The é and one b are dropped. The é is two bytes in UTF-8 but counts as one character and
  // must not be cut in half.
  const std::string p71 = "/" + std::string(33, 'a') + "é" + std::string(36, 'b');
  EXPECT_EQ(detail::shortPath(p71), "/" + std::string(33, 'a') + "…" + std::string(35, 'b'));
}

TEST_F(AfterCatch, OtherNumericFlagsRefuseHugeAndNegativeValues) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // 4294967296 is 2 to the power 32 and would become 0, a valid value, if it were cut to 32 bits.
  // The other large values likewise must be refused in full width, before the command does
  // anything.
  const Case cases[] = {
      {{"install", "--yes", "--learning", "-1"}, "--learning is 0 (respond fully right away) to 365"},
      {{"install", "--yes", "--learning", "4294967296"}, "--learning is 0 (respond fully right away) to 365"},
      {{"app", "grant", "--uid", "-2"}, "--uid takes a user ID"},
      {{"app", "grant", "--uid", "99999999999"}, "--uid takes a user ID"},
      {{"test-reader", "--stay", "-1", "/nowhere"}, "--stay is 0 to 3600000 (milliseconds)"},
      {{"test-reader", "--stay", "9223372036854775807", "/nowhere"}, "--stay is 0 to 3600000 (milliseconds)"},
      {{"test-reader", "--at", "-9223372036854775807", "/nowhere"}, "--at is a time in milliseconds since 1970"},
      {{"test-reader", "--at", "9223372036854775807", "/nowhere"}, "--at is a time in milliseconds since 1970"},
  };
  const auto before = Saved();
  for (const auto& c : cases) {
    auto r = Qvl(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0] << " " << c.args[2];
    EXPECT_TRUE(Has(r.err, c.err)) << r.err;
  }
  EXPECT_EQ(Saved().LearningUntil, before.LearningUntil);  // nothing was installed over the settings
}

TEST_F(AfterCatch, LearnReviewAndTrust) {
  // Three kinds of program: one with a valid signature and a bait it read, one unsigned with a
  // known hash, and one unsigned without a hash.
  alerts::Alert signed_ = Make(1, config::kInfo);
  signed_.Process->Image = "/Applications/Acme.app/Contents/MacOS/acme";
  signed_.Process->Signature = {.Signed = true, .Valid = true, .Signer = "Acme Ltd"};
  signed_.Baits = {{.ID = "chrome-cookies", .Name = "Chrome cookies", .Path = "/x", .Access = "read"}};
  alerts::Alert loose = Make(2, config::kWarn);
  // Well over 70 characters, so the review has to shorten this path.
  loose.Process->Image = "/home/ann/" + std::string(80, 'd') + "/tool";
  loose.Process->SHA256 = std::string(64, 'c');
  for (const auto& a : {signed_, loose, Make(3, config::kInfo)}) ASSERT_TRUE(alerts::Save(a));

  auto r = Qvl({"learn"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "Learning mode is off. Turn it back on: qvl learn --extend 3")) << r.out;
  EXPECT_TRUE(Has(r.out,
                  "  info        1× /Applications/Acme.app/Contents/MacOS/acme  signed: Acme Ltd  (signed by "
                  "Acme Ltd; only for: chrome-cookies)  ["))
      << r.out;
  EXPECT_TRUE(Has(r.out, "  NO VALID SIGNATURE")) << r.out;
  EXPECT_TRUE(Has(r.out, "Trust some without the list: qvl learn --trust <id>,<id>")) << r.out;
  auto j = Qvl({"--json", "learn"});
  const auto start = j.out.find("\"suggestions\":[{\"id\":\"");
  ASSERT_NE(start, std::string::npos) << j.out;
  // The searched text is 22 characters long, so the ID starts right after it; 12 characters are
  // taken as the ID of the first suggestion.
  const std::string id = j.out.substr(start + 22, 12);
  EXPECT_TRUE(Has(j.out, "\"recommended\":true")) << j.out;
  // Looking at the review, as text or as JSON, must not add a rule.
  EXPECT_TRUE(Saved().Ignore.empty());

  // Commas and blanks alone count as no ID at all, which is a different error from an unknown one.
  EXPECT_EQ(Qvl({"learn", "--trust", " , ,"}).err, "\n✗ --trust takes the IDs `qvl learn --json` lists\n");
  EXPECT_EQ(Qvl({"learn", "--trust", "nope"}).err,
            "\n✗ no program \"nope\" to trust (see `qvl learn`: it may be trusted already)\n");
  // The same ID twice, once in capitals and with stray blanks, is one program: one confirmation
  // and one rule.
  auto t = Qvl({"learn", "--trust", id + ", " + ToUpper(id) + " "});
  EXPECT_EQ(CountOf(t.out, "✓ trusting"), 1u) << t.out;
  EXPECT_EQ(Saved().Ignore.size(), 1u);
  // Covered for every decoy it read: no longer suggested.
  EXPECT_EQ(CountOf(Qvl({"learn"}).out, "×"), 1u);
}

// ---- The desktop notice command ------------------------------------------------------

struct Shown {
  std::vector<std::string> seen;  // "toast|title|text", "dialog|title"
  int pauses = 0;
  // Stands in for running osascript. An argument after -e is a line of script, and one with
  // "display notification" makes the run a toast; without it the run counts as a dialog. What
  // remains are the texts handed to the script, the title first.
  Override<decltype(qvl::hooks::Run)> run{
      qvl::hooks::Run, [this](const qvl::Command& c) -> Result<Output> {
        bool toast = false;
        std::vector<std::string> rest;
        for (size_t i = 1; i < c.argv.size(); ++i) {
          if (c.argv[i] == "-e" && i + 1 < c.argv.size()) {
            ++i;
            toast = toast || Has(c.argv[i], "display notification");
            continue;
          }
          rest.push_back(c.argv[i]);
        }
        // Makes sure there are two entries, so a run with fewer texts gives empty ones and no read
        // past the end.
        rest.resize(2);
        seen.push_back(toast ? "toast|" + rest[0] + "|" + rest[1] : "dialog|" + rest[0]);
        return Output{.exit_code = 0};
      }};
  // Sleeps return at once, and only those of exactly three seconds count as the pause after a
  // notice.
  Override<decltype(qvl::hooks::Sleep)> sleep{qvl::hooks::Sleep, [this](std::chrono::nanoseconds d) {
                                                if (d == 3s) ++pauses;
                                              }};
};

TEST_F(AfterCatch, NotifyCasesInOrder) {
  alerts::Alert a = Make(5, config::kInfo);
  a.ID = "20260301-120005-abcd";
  // The title already starts with the program's name, which shows below where a prefix is added
  // and where it isn't.
  a.Title = "QVL: already prefixed";
  const std::string alert = alerts::MarshalAlert(a);
  // Puts the flags in front of the alert. An empty string leaves the comma out, so the envelope
  // stays valid JSON.
  auto env = [&](std::string flags) { return "{" + flags + (flags.empty() ? "" : ",") + "\"alert\":" + alert + "}"; };
  struct Case {
    std::string input;
    std::vector<std::string> seen;
    int pauses;
  };
  const std::string learnText =
      "From now on suspicious programs get the full response, not just critical ones. Caught something of yours? "
      "Click \"It's mine\" on the alert.";
  // When several flags are set, the first match wins: the app's arrival over the end of learning,
  // and that over the alert. A trusted count adds a sentence to the learning text. With toastOnly
  // the alert's title is used as it stands; without it "QVL: " goes in front, here doubling it.
  // The info alert gets no dialog in either case.
  const Case cases[] = {
      {env("\"appArrived\":true,\"learningEnded\":true"),
       {"toast|QVL has an app now|Open QVL from Applications, Launchpad or Spotlight to see what's new. Your settings "
        "came along."},
       1},
      {env("\"learningEnded\":true,\"trusted\":3,\"toastOnly\":true"),
       {"toast|QVL: learning mode is over|From now on suspicious programs get the full response, not just critical "
        "ones. 3 program(s) you trusted stay allowed. Caught something of yours? Click \"It's mine\" on the alert."},
       1},
      {"{\"learningEnded\":true}", {"toast|QVL: learning mode is over|" + learnText}, 1},
      {env("\"toastOnly\":true"), {"toast|QVL: already prefixed|unsigned, from Downloads"}, 1},
      {env(""), {"toast|QVL: QVL: already prefixed|unsigned, from Downloads"}, 1},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so its list and count start from nothing.
    Shown s;
    auto r = Qvl({"notify"}, c.input);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(s.seen, c.seen) << c.input.substr(0, 60);
    EXPECT_EQ(s.pauses, c.pauses) << c.input.substr(0, 60);
  }

  // A test alert of tier info gets its dialog; an autopsy envelope the autopsy
  // title ("nothing" exactly) and dialog, with no pause.
  alerts::Alert t = a;
  t.Test = true;
  t.Title = "Test";
  {
    Shown s;
    EXPECT_EQ(Qvl({"notify"}, "{\"alert\":" + alerts::MarshalAlert(t) + "}").code, 0);
    ASSERT_EQ(s.seen.size(), 2u);
    EXPECT_EQ(s.seen[1], "dialog|QVL: Test");
    EXPECT_EQ(s.pauses, 0);
  }
  for (std::string sent : {"nothing", "Nothing"}) {
    alerts::Alert x = Make(6);
    // The title names the program by the last part of this path.
    x.Process->Image = "/tmp/FreeRobux";
    // Other holds raw JSON: its sent value picks the title and its headline becomes the text.
    // "Nothing" with a capital must not pass for the exact word.
    x.Autopsy = alerts::Autopsy{.Finished = Now(), .Other = "{\"sent\":\"" + sent + "\",\"headline\":\"h\"}"};
    Shown s;
    EXPECT_EQ(Qvl({"notify"}, "{\"autopsy\":true,\"alert\":" + alerts::MarshalAlert(x) + "}").code, 0);
    ASSERT_FALSE(s.seen.empty());
    EXPECT_EQ(s.seen[0], sent == "nothing" ? "toast|QVL: FreeRobux was stopped before it sent anything|h"
                                           : "toast|QVL: what FreeRobux had already opened|h");
    EXPECT_EQ(s.pauses, 0);
    // By its ID the same alert gets the decision dialog, never the autopsy's.
    ASSERT_TRUE(alerts::Save(x));
    // s is still in scope, so this recorder takes over from it and starts with an empty list.
    Shown again;
    EXPECT_EQ(Qvl({"notify", "a006"}).code, 0);
    ASSERT_EQ(again.seen.size(), 2u);
    EXPECT_EQ(again.seen[1], "dialog|QVL: " + x.Title);
  }

  alerts::Alert forged = a;
  // An ID with path steps in it could point outside the alerts folder, so the envelope must be
  // turned down.
  forged.ID = "../../x";
  // Valid JSON with a usable alert, but 5 MiB of padding make it too long to accept.
  const std::string big = "{\"alert\":" + alert + ",\"pad\":\"" + std::string(5 << 20, 'x') + "\"}";
  // Whether the input has no event, isn't JSON, is too long or has a forged ID, the answer is the
  // usage line and no notice appears.
  for (const std::string& bad : {std::string("{\"trusted\":1}"), std::string("not json"), big,
                                 "{\"alert\":" + alerts::MarshalAlert(forged) + "}"}) {
    Shown s;
    auto r = Qvl({"notify"}, bad);
    EXPECT_EQ(r.err, "\n✗ usage: qvl notify <alert-id>\n") << bad.substr(0, 40);
    EXPECT_TRUE(s.seen.empty());
  }
  Shown demo;
  EXPECT_EQ(Qvl({"notify", "--demo", "a006"}).code, 0);
  ASSERT_EQ(demo.seen.size(), 2u);
  // The stored a006 has another title and summary, so this text is the demonstration's own.
  EXPECT_EQ(demo.seen[0],
            "toast|QVL: Possible stealer: FreeRobux read your bait|DEMO: program with no valid signature (unsigned), "
            "running from /Users/you/Downloads: typical of stealers");
  EXPECT_EQ(demo.pauses, 0);
}

// ---- Acting on a catch --------------------------------------------------------------------

// A sleeping copy of a program, stopped as a freeze leaves it; killed and
// reaped at the end.
struct Stopped {
  pid_t pid = -1;
  explicit Stopped(const std::string& exe) {
    pid = fork();
    if (pid == 0) {
      // The file may be called evil, but the program is told its name is sleep.
      execl(exe.c_str(), "sleep", "60", nullptr);
      // If the exec fails, the child must leave at once and not go on running the tests as a
      // second copy.
      _exit(127);
    }
    // Until the exec has happened, the child still runs the test program's own image; stopping it
    // earlier would leave the wrong program frozen.
    testutil::WaitFor([&] { return procinfo::ImagePath(pid).value_or("") == exe; });
    kill(pid, SIGSTOP);
    // The signal takes effect a little after kill returns, so the stopped state is waited for.
    testutil::WaitFor([&] { return testutil::ProcState(pid) == 'T'; });
  }
  ~Stopped() {
    // SIGKILL also ends a stopped process. The pid can't be given to another process before
    // waitpid, so this hits the child even if a command has already killed it.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  config::FrozenProcess Record(const std::string& alert, const std::string& exe) const {
    // The start time goes with the pid because a pid alone could later belong to another process.
    return {static_cast<uint32_t>(pid), procinfo::CreateTime(pid).value_or(0), exe, alert, Now()};
  }
};

// Adds a real program file that can be run, stopped and hashed. The two hooks keep the commands
// within this process: Reconcile just succeeds, and WaitAutopsy hands back the stored alert
// without waiting.
class Acting : public AfterCatch {
 protected:
  void SetUp() override {
    AfterCatch::SetUp();
    // The skip in the base class only leaves the base SetUp, so it has to be checked here before
    // going on.
    if (IsSkipped()) return;
    exe = dir.Path() + "/evil";
    // A copy gives the process an image path of the test's own, and makes the name in the messages
    // "evil".
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms(0755));
  }
  // An alert for a stopped copy of the program, listed as frozen.
  alerts::Alert Caught(const Stopped& p, int second) {
    alerts::Alert a = Make(second);
    a.Time = Now();
    a.Process->PID = static_cast<uint32_t>(p.pid);
    a.Process->Image = exe;
    a.AddAction(config::kFreeze, nullptr, "1 process(es) frozen");
    EXPECT_TRUE(alerts::Save(a));
    // The alert and the frozen list are two separate records; the alert's ID in the second is what
    // joins them.
    EXPECT_TRUE(config::UpdateState([&](config::State& s) {
      s.Frozen.push_back(p.Record(a.ID, exe));
      return Ok();
    }));
    return a;
  }

  testutil::TempDir dir;
  std::string exe;
  Override<decltype(respond::Reconcile)> rec{respond::Reconcile, [] { return Ok(); }};
  Override<decltype(respond::WaitAutopsy)> wait{
      respond::WaitAutopsy, [](std::string_view id, std::chrono::nanoseconds) { return alerts::Load(id); }};
};

TEST_F(Acting, KillEndsTheFrozenProgram) {
  Stopped p(exe);
  alerts::Alert a = Caught(p, 10);
  auto r = Qvl({"kill", "a00a"});
  EXPECT_TRUE(r.out.starts_with("Saving the evidence before ending it…\n")) << r.out;
  EXPECT_TRUE(Has(r.out, fmt::format("✓ killed evil (pid {})", p.pid))) << r.out;
  // A killed child stays a zombie until the Stopped object reaps it, so Z counts as ended, as does
  // no state at all.
  EXPECT_TRUE(testutil::WaitFor([&] { return testutil::ProcState(p.pid) == 'Z' || testutil::ProcState(p.pid) == 0; }));
  auto after = alerts::Load(a.ID).value();
  EXPECT_EQ(after.Status, alerts::kResolved);
  EXPECT_EQ(after.Note, "killed");

  // The notice about evidence is printed before the ID is looked up, so it appears even for an
  // unknown alert.
  auto unknown = Qvl({"kill", "x"});
  EXPECT_EQ(unknown.out, "Saving the evidence before ending it…\n");
  EXPECT_EQ(unknown.err, "\n✗ no alert \"x\"\n");

  // This alert has no frozen process behind it, and the one from above has been dealt with, so
  // release finds nothing.
  ASSERT_TRUE(alerts::Save(Make(11)));
  EXPECT_EQ(Qvl({"release", "a00b"}).out, "Nothing to undo: no isolation, frozen processes or blocks are active.\n");
}

TEST_F(Acting, TrustOnceAndTrustByLateHash) {
  // Second 12 gives the ID a00c. The alert carries a valid signer, so a rule could be made; --once
  // must still not make one.
  alerts::Alert s = Make(12);
  s.Process->Signature = {.Signed = true, .Valid = true, .Signer = "Acme Ltd"};
  ASSERT_TRUE(alerts::Save(s));
  // The exit code is 0 here, unlike where a rule is saved and the failing reload follows.
  auto once = Qvl({"trust", "--once", "a00c"});
  EXPECT_EQ(once.code, 0) << once.err;
  EXPECT_TRUE(Has(once.out, "Unfrozen this once, not trusted permanently: you said to let it run this once.\n"))
      << once.out;
  EXPECT_EQ(alerts::Load("a00c")->Note, "you said it was yours (not trusted permanently)");
  EXPECT_TRUE(Saved().Ignore.empty());

  // The service stores the hash a second after the command began waiting.
  ASSERT_TRUE(alerts::Save(Make(13)));
  // Writes the hash from a second thread while the command below is waiting for it. The jthread
  // joins at the end of the test, so it can't outlive the data folder.
  std::jthread service([] {
    std::this_thread::sleep_for(1s);
    (void)alerts::Update("a00d", [](alerts::Alert& a) { a.Process->SHA256 = std::string(64, 'e'); });
  });
  auto t = Qvl({"trust", "a00d"});
  // The alert is unsigned, so the rule rests on the hash, of which the message shows the first
  // twelve characters.
  EXPECT_TRUE(Has(t.out, "✓ trusting /home/ann/Downloads/evil (only this exact file (fingerprint eeeeeeeeeeee…)"))
      << t.out;
  ASSERT_EQ(Saved().Ignore.size(), 1u);
  EXPECT_EQ(Saved().Ignore[0].SHA256, std::string(64, 'e'));
  EXPECT_EQ(alerts::Load("a00d")->Note, "you trusted this program");
}

TEST_F(Acting, TrustAndResumeHashTheRunningImage) {
  // No hash from the service: after the wait the command hashes the file, as
  // it still is the image of the process it froze.
  Time clock = Now();
  Override now(qvl::hooks::Now, [&] { return clock; });
  // Sleeping only moves the made-up clock forward, so the command's wait runs out without real
  // time passing.
  Override sleep(qvl::hooks::Sleep, [&](std::chrono::nanoseconds d) { clock = clock.Add(d); });
  const std::string want = safefile::Fingerprint(exe, 4s, 1 << 30).value;
  // A failed fingerprint would give an empty text, and comparing with that would prove nothing.
  ASSERT_EQ(want.size(), 64u);
  {
    Stopped p(exe);
    Caught(p, 20);
    auto t = Qvl({"trust", "a014"});
    EXPECT_EQ(t.code, 1) << t.out;  // saved, then the service wasn't there to tell
    EXPECT_TRUE(Has(t.out, fmt::format("✓ resumed evil (pid {})", p.pid))) << t.out;
    ASSERT_EQ(Saved().Ignore.size(), 1u);
    EXPECT_EQ(Saved().Ignore[0].SHA256, want);
    // The message alone isn't enough: the process itself must have left the stopped state.
    EXPECT_NE(testutil::ProcState(p.pid), 'T');
  }
  auto cfg = Saved();
  // The rule just saved would spoil the counts in the cases below.
  cfg.Ignore.clear();
  ASSERT_TRUE(config::SaveConfig(cfg));

  struct Case {
    std::vector<std::string> flags;
    bool evasion;
    size_t rules;
    bool notAdding;
  };
  // --yes alone resumes without a rule and --ignore adds one. When the verdict says evasion,
  // --ignore without --yes still resumes but declines the rule and says so.
  const Case cases[] = {
      {{"--yes"}, false, 0, false},
      {{"--ignore", "--yes"}, false, 1, false},
      {{"--ignore"}, true, 0, true},
  };
  int second = 30;
  for (const auto& c : cases) {
    Stopped p(exe);
    alerts::Alert a = Caught(p, second++);
    a.Verdict.Evasion = c.evasion;
    // Caught has already saved the alert, so the changed verdict has to be saved again before the
    // command reads it.
    ASSERT_TRUE(alerts::Save(a));
    std::vector<std::string> args = {"resume", alerts::ShortID(a.ID)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Qvl(args);
    EXPECT_EQ(Saved().Ignore.size(), c.rules) << c.flags[0] << r.out;
    EXPECT_EQ(Has(r.out, "Not adding a rule: evil used a trick meant to dodge detection"), c.notAdding) << r.out;
    EXPECT_EQ(alerts::Load(a.ID)->Status, alerts::kResolved);
    // Saves the copy taken before the cases, which also takes back other settings a case may have
    // changed.
    cfg.Ignore.clear();
    ASSERT_TRUE(config::SaveConfig(cfg));
  }
}

// The service froze the program (held in the frozen group, its stop pending
// there) and ended; `qvl resume` runs in a process of its own that never saw
// where the program came from: the hold's record says, and the program goes
// back to its own group, running.
TEST_F(Acting, ResumePutsTheProgramBackInItsOwnGroupRunning) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (platform::FreezerHierarchy().empty()) GTEST_SKIP() << "no freezer here";
  // The pid in the name keeps two test runs at the same time from sharing a group.
  testutil::OwnGroup own("qvl.test-resume-" + std::to_string(getpid()));
  ASSERT_TRUE(own.Ok());
  const pid_t pid = fork();
  if (pid == 0) {
    execl(exe.c_str(), "sleep", "60", nullptr);
    _exit(127);
  }
  // Kills and reaps the child even when a failed assertion leaves the test early.
  struct End {
    pid_t pid;
    ~End() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } end{pid};
  ASSERT_TRUE(testutil::WaitFor([&] { return procinfo::ImagePath(pid).value_or("") == exe; }));
  ASSERT_TRUE(own.Take(pid));
  // Plays the service in a process of its own: it holds the program, then stops it, and sends back
  // the home groups on one line with a tab after each. If holding or stopping fails, the line is
  // empty.
  testutil::Child service = testutil::Child::Fork([&](int out) {
    std::string text;
    if (platform::HoldInFreezer(static_cast<uint32_t>(pid)) && kill(pid, SIGSTOP) == 0)
      for (const std::string& line : platform::HomeGroups(static_cast<uint32_t>(pid))) text += line + "\t";
    text += "\n";
    (void)!write(out, text.data(), text.size());
  });
  const std::string groups = service.ReadLine();
  // The process must have ended before the resume, so what it knew survives only in the line it
  // sent.
  service.Reap();
  ASSERT_TRUE(platform::InFreezer(static_cast<uint32_t>(pid)));
  alerts::Alert a = Make(50);
  a.Time = Now();
  a.Process->PID = static_cast<uint32_t>(pid);
  a.Process->Image = exe;
  a.AddAction(config::kFreeze, nullptr, "1 process(es) frozen");
  ASSERT_TRUE(alerts::Save(a));
  ASSERT_TRUE(config::UpdateState([&](config::State& s) {
    config::FrozenProcess f{static_cast<uint32_t>(pid), procinfo::CreateTime(pid).value_or(0), exe, a.ID, Now()};
    // Cuts the line at its tabs. Since a tab follows each group, "a", tab, "b", tab gives two
    // entries and no empty third.
    for (size_t at = 0, tab; (tab = groups.find('\t', at)) != std::string::npos; at = tab + 1)
      f.HomeGroups.push_back(groups.substr(at, tab - at));
    s.Frozen.push_back(f);
    return Ok();
  }));
  auto r = Qvl({"resume", alerts::ShortID(a.ID), "--yes"});
  EXPECT_TRUE(Has(r.out, fmt::format("✓ resumed evil (pid {})", pid))) << r.out << r.err;
  // Three separate conditions: out of the freezer, back in its own group, and no longer stopped.
  // Leaving the freezer alone would not do, since the pending stop could then take effect.
  EXPECT_FALSE(platform::InFreezer(static_cast<uint32_t>(pid)));
  EXPECT_TRUE(own.Holds(pid));
  EXPECT_NE(testutil::ProcState(pid), 'T');
}

// Program-chosen text the terminal must show, never obey: escape sequences
// (a title, colours), a right-to-left override, invalid UTF-8, a name of
// 10,000 characters. What is stored stays the program's own bytes.
TEST_F(Acting, HostileProgramTextIsMarkedNotObeyed) {
  struct Case {
    std::string what, name, shown;
    std::string typed;  // as shown when typed on the command line (default: `shown`)
  };
  const std::string huge(10000, 'n');
  // In the expected text a control character appears as its code point in angle marks, so ESC
  // becomes ‹U+001B› and the printable rest of the sequence stays. The long name is expected in
  // full in rules and errors; the review shortens it.
  const Case cases[] = {
      {"escapes", "ev\x1b]0;owned\x07il\x1b[31m", "ev‹U+001B›]0;owned‹U+0007›il‹U+001B›[31m"},
      {"override", "invoice\u202Efdp.app", "invoice‹U+202E›fdp.app"},
      // Stored alerts already hold U+FFFD for each invalid byte; typed, one
      // U+FFFD stands for the run.
      {"invalid", "bad\xff\xfename", "bad\uFFFD\uFFFDname", "bad\uFFFDname"},
      {"long", huge, huge},
  };
  // Nothing in the output can drive a terminal or reorder text.
  auto inert = [](const std::string& out) {
    // Checks for valid UTF-8, for the escape and bell bytes, and for the right-to-left override
    // used in the cases.
    return ValidUTF8(out) && out.find_first_of("\x1b\x07") == std::string::npos && !Has(out, "\u202E");
  };
  auto clear = [this] {
    auto cfg = Saved();
    cfg.Ignore.clear();
    ASSERT_TRUE(config::SaveConfig(cfg));
  };
  int second = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    alerts::Alert a = Make(second++, config::kWarn);
    a.Process->Image = "/home/ann/Downloads/" + c.name;
    a.Process->Signature = {.Signed = true, .Valid = true, .Signer = "Signer " + c.name};
    ASSERT_TRUE(alerts::Save(a));
    // Reads the alert back so that later comparisons use the name as stored, in which invalid
    // bytes have already been replaced.
    a = alerts::Load(a.ID).value();
    const std::string path = "/home/ann/Downloads/" + c.shown;

    auto review = Qvl({"learn"});
    EXPECT_TRUE(inert(review.out)) << review.out;
    // The review marks the path first and shortens it afterwards, so the expected text is built in
    // that order.
    EXPECT_TRUE(Has(review.out, detail::shortPath(path) + "  signed: ")) << review.out;

    auto j = Qvl({"--json", "learn"});
    const auto at = j.out.find("\"suggestions\":[{\"id\":\"");
    ASSERT_NE(at, std::string::npos) << j.out;
    // The folder holds just this case's alert, so the first suggestion is the right one.
    auto trusted = Qvl({"learn", "--trust", j.out.substr(at + 22, 12)});
    EXPECT_TRUE(inert(trusted.out)) << trusted.out;
    EXPECT_TRUE(Has(trusted.out, "✓ trusting " + path + " (signed by Signer " + c.shown + ";")) << trusted.out;
    ASSERT_EQ(Saved().Ignore.size(), 1u);
    EXPECT_EQ(Saved().Ignore[0].Path, a.Process->Image);  // the rule holds the real name
    EXPECT_EQ(Saved().Ignore[0].Signer, a.Process->Signature.Signer);

    auto list = Qvl({"ignore", "list"});
    EXPECT_TRUE(inert(list.out)) << list.out;
    EXPECT_TRUE(Has(list.out, "  1  " + path + " (signed by Signer " + c.shown + ";")) << list.out;
    // Empties the list, so the single rule counted after the next command is one that command
    // added.
    auto removed = Qvl({"ignore", "remove", "1"});
    EXPECT_TRUE(inert(removed.out)) << removed.out;

    // Two more ways to the same rule, which must print the marked path and store the real one. The
    // rule is cleared after each so that the count stays meaningful.
    for (const auto& args : std::vector<std::vector<std::string>>{{"trust", alerts::ShortID(a.ID)},
                                                                  {"resume", alerts::ShortID(a.ID), "--ignore"}}) {
      auto r = Qvl(args);
      EXPECT_TRUE(inert(r.out) && inert(r.err)) << args[0] << ": " << r.out << r.err;
      EXPECT_TRUE(Has(r.out, "✓ trusting " + path)) << args[0] << ": " << r.out;
      ASSERT_EQ(Saved().Ignore.size(), 1u) << args[0];
      EXPECT_EQ(Saved().Ignore[0].Path, a.Process->Image) << args[0];
      clear();
    }

    // A word of the command line is echoed back marked, as any error is.
    auto flag = Qvl({"kill", "a", "--" + c.name});
    EXPECT_EQ(flag.code, 1);
    EXPECT_TRUE(inert(flag.err)) << flag.err;
    EXPECT_TRUE(Has(flag.err, "unknown flag: --" + (c.typed.empty() ? c.shown : c.typed))) << flag.err;
    // Leaves the folder empty, so the next case's review lists only its own alert.
    ASSERT_TRUE(fs::remove(paths::AlertsDir() + "/" + a.ID + ".json"));
  }
}

TEST_F(Acting, FingerprintOnlyTheCaughtFile) {
  Stopped p(exe);
  alerts::Alert a = Caught(p, 14);
  const auto caught = std::vector<config::FrozenProcess>{p.Record(a.ID, exe)};
  // Returns the hash and a reason. The process record lets it check that the file at the path is
  // still the image being run.
  auto [hash, why] = detail::fingerprintCaught(a, caught);
  EXPECT_EQ(hash.size(), 64u) << why;

  // The file at the path swapped for another: nothing is hashed.
  testutil::WriteText(exe + ".new", "#!/bin/sh\n");
  // The rename puts a new file at the path, while the stopped process keeps the old one as its
  // image. The path is the same, but the file no longer is.
  fs::rename(exe + ".new", exe);
  auto swapped = detail::fingerprintCaught(a, caught);
  EXPECT_EQ(swapped.first, "");
  EXPECT_FALSE(swapped.second.empty());
  // And no process alive: nothing to compare against.
  auto gone = detail::fingerprintCaught(a, {});
  EXPECT_EQ(gone.first, "");

  // The wait takes the service's hash when it comes; the stored alert is never
  // changed by the command's own hash.
  Override fast(qvl::hooks::Sleep, [](std::chrono::nanoseconds) {});
  // The hash function here just answers "f", so the value shows where the result came from.
  // Sleeping does nothing but the clock is the real one, hence a wait of only 1 ms.
  auto fp = detail::fingerprinted(
      a, alerts::Load,
      [](const alerts::Alert&) {
        return std::pair{std::string("f"), std::string()};
      },
      1ms);
  EXPECT_EQ(fp.Process->SHA256, "f");
  // The hash is in the returned copy alone; the alert on file still has none.
  EXPECT_EQ(alerts::Load(a.ID)->Process->SHA256, "");
}

}  // namespace
}  // namespace qvl::cli
