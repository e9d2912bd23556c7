/*
 * Checks what an alert offers the person by building alerts and states in memory and comparing the
 * resulting words, steps and commands exactly, order included. Most cases start from one open,
 * critical "read" alert and change a field or two, so a failure points at the rule that field
 * drives. The summary test is the exception: it saves real alert files under a temporary root and
 * reads them back through the store. Because the expected texts are written out in full, rewording
 * a step or command means changing it here as well.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "alerts/alerts.h"
#include "base/hooks.h"
#include "base/testutil.h"
#include "paths/paths.h"

namespace qvl::alerts {
namespace {

using Words = std::vector<std::string>;

// Has the shape NewID produces. Its last part, "ab0c", is what ShortID returns and what the
// expected commands below carry.
constexpr const char* kID = "20260305-140709-ab0c";

// The base alert for these tests: open, critical, with a process but no digest, actions or
// autopsy. Passing an empty image gives a process whose path is unknown.
Alert ReadAlert(std::string image = "/Users/a/Downloads/evil") {
  Alert a;
  a.ID = kID;
  a.Kind = "read";
  a.Tier = "critical";
  a.Status = "open";
  a.Process = Process{.PID = 900, .Image = std::move(image)};
  return a;
}

// Holds the alert through a frozen process alone. Nothing is blocked, so CutOff stays false until
// a test adds a block.
config::State Frozen() {
  config::State st;
  st.Frozen = {{.PID = 900, .AlertID = kID}};
  return st;
}

TEST(Answers, ByStateVerdictAndKind) {
  config::State frozen = Frozen();
  // A copy of the frozen state, so cases using it expect the held answers as well as release.
  config::State isolated = frozen;
  isolated.Isolation = config::Isolation{.AlertID = kID};
  config::State blocked;
  // The path differs from the alert's image on purpose: the "blocked only" case passes because
  // Answers matches the alert ID.
  blocked.Blocked = {{.Path = "/x", .AlertID = kID}};
  config::State other;  // everything recorded under another alert
  other.Frozen = {{.PID = 900, .AlertID = "20260101-000000-0000"}};
  other.Isolation = config::Isolation{.AlertID = "20260101-000000-0000"};
  const config::State none;

  // Each call starts from a fresh alert, so a change made for one case can't leak into the next.
  auto with = [](auto change) {
    Alert a = ReadAlert();
    change(a);
    return a;
  };
  const struct {
    const char* name;
    Alert a;
    // A reference, not a copy: the states declared above must outlive the table.
    const config::State& st;
    Words want;
  } cases[] = {
      {"frozen read", ReadAlert(), frozen, {"kill", "resume", "trust"}},
      {"frozen and isolated", ReadAlert(), isolated, {"kill", "resume", "trust", "release"}},
      {"not held", ReadAlert(), none, {"trust"}},
      {"held for another alert", ReadAlert(), other, {"trust"}},
      {"blocked only", ReadAlert(), blocked, {"kill", "resume", "trust"}},
      {"no path", ReadAlert(""), frozen, {}},
      {"no path, isolated", ReadAlert(""), isolated, {"release"}},
      {"write", with([](Alert& a) { a.Kind = "write"; }), frozen, {"kill", "resume", "trust"}},
      {"delete", with([](Alert& a) { a.Kind = "delete"; }), none, {"trust"}},
      {"password blocked", with([](Alert& a) { a.Kind = "password"; }), blocked, {"kill", "resume"}},
      {"password not held", with([](Alert& a) { a.Kind = "password"; }), none, {}},
      {"host", with([](Alert& a) { a.Verdict.Host = true; }), frozen, {"kill", "resume"}},
      {"kept running, blocked", with([](Alert& a) { a.Verdict.KeepRunning = true; }), blocked, {"resume"}},
      {"kept running, frozen",
       with([](Alert& a) { a.Verdict.KeepRunning = true; }),
       isolated,
       {"kill", "resume", "release"}},
      {"other kind", with([](Alert& a) { a.Kind = "tamper"; }), isolated, {"release"}},
      {"noted", with([](Alert& a) { a.Status = "noted"; }), isolated, {}},
      {"resolved", with([](Alert& a) { a.Status = "resolved"; }), isolated, {}},
      {"test", with([](Alert& a) { a.Test = true; }), isolated, {}},
      {"no program", with([](Alert& a) { a.Process.reset(); }), isolated, {}},
  };
  // The case name is printed on failure, as the loop gives every case the same source line.
  for (const auto& c : cases) EXPECT_EQ(Answers(c.a, c.st), c.want) << c.name;
}

TEST(Answers, CutOff) {
  config::State st;
  // The "./" in the stored path must not matter: IsBlocked has to treat it as the same file as the
  // alert's image. The foreign alert ID shows that a block counts whichever alert made it.
  st.Blocked = {{.Path = "/Users/a/Downloads/./evil", .AlertID = "other"}};
  EXPECT_TRUE(CutOff(ReadAlert(), st));
  config::State other;  // names compare exactly: another case is another program
  other.Blocked = {{.Path = "/USERS/a/Downloads/./evil", .AlertID = "other"}};
  EXPECT_FALSE(CutOff(ReadAlert(), other));
  // A longer name sharing the blocked path as its start is not a match.
  EXPECT_FALSE(CutOff(ReadAlert("/Users/a/Downloads/evil2"), st));
  EXPECT_FALSE(CutOff(ReadAlert(""), st));
  Alert test = ReadAlert();
  test.Test = true;
  EXPECT_FALSE(CutOff(test, st));
  Alert resolved = ReadAlert();
  resolved.Status = "resolved";
  EXPECT_FALSE(CutOff(resolved, st));
}

// One alert of each status: just the open one may be counted, and Latest has to pass over the
// noted one in front of it.
TEST(Answers, CountsAndLatest) {
  Alert noted = ReadAlert();
  noted.ID = "3";
  noted.Status = "noted";
  Alert open = ReadAlert();
  Alert resolved = ReadAlert();
  resolved.ID = "1";
  resolved.Status = "resolved";
  config::State st = Frozen();
  // This entry has no alert ID, so it matches by path for CutOff and adds nothing to what Answers
  // sees as held.
  st.Blocked = {{.Path = "/Users/a/Downloads/evil"}};
  const std::vector<Alert> list = {noted, open, resolved};
  const Counts c = CountsOf(list, &st);
  EXPECT_EQ(c.Open, 1);
  EXPECT_EQ(c.Answerable, 1);
  EXPECT_EQ(c.CutOff, 1);
  // Without a state, open alerts are still counted but none can be called answerable.
  const Counts bare = CountsOf(list, nullptr);
  EXPECT_EQ(bare.Open, 1);
  EXPECT_EQ(bare.Answerable, 0);
  ASSERT_TRUE(Latest(list));
  EXPECT_EQ(Latest(list)->ID, kID);
  // A list holding nothing but noted alerts has no latest one.
  EXPECT_FALSE(Latest({noted}));
}

TEST(Answers, SummaryCountsTheNewest500) {
  testutil::TempDir root;
  // Points the store at the temporary folder, so it must be in place before the first Summary or
  // Save. Being declared after root, it is destroyed before the folder object is.
  Override r(paths::Root, [&] { return root.Path(); });
  const Tally empty = Summary(nullptr);
  EXPECT_EQ(empty.Alerts, 0);
  EXPECT_FALSE(empty.Latest);

  // 600 open alerts; the newest is noted; one old file doesn't decode.
  for (int i = 0; i < 600; ++i) {
    Alert a = ReadAlert();
    // Zero-padding makes text order equal number order, so 599 is the newest ID and sorts first.
    a.ID = fmt::format("20260101-{:06d}-0000", i);
    if (i == 599) a.Status = "noted";
    ASSERT_TRUE(Save(a));
  }
  // Raises the file count to 601. Its 2025 ID sorts last, so it lies beyond the newest 500 and the
  // other counts don't change.
  testutil::WriteText(paths::AlertsDir() + "/20250101-000000-dead.json", "{");
  config::State st;
  st.Blocked = {{.Path = "/Users/a/Downloads/evil"}};
  // The window holds alerts 599 down to 100. Number 599 is noted, which leaves 499 open and makes
  // 598 the latest. The block matches every alert's image, so all 499 are cut off too.
  const Tally t = Summary(&st);
  EXPECT_EQ(t.Alerts, 601);
  EXPECT_EQ(t.Open.Open, 499);
  EXPECT_EQ(t.Open.Answerable, 499);  // each still offers "trust"
  EXPECT_EQ(t.Open.CutOff, 499);
  EXPECT_EQ(Summary(nullptr).Open.Answerable, 0);
  ASSERT_TRUE(t.Latest);
  EXPECT_EQ(t.Latest->ID, "20260101-000598-0000");
}

TEST(Todo, AutopsyStepsOrChecklist) {
  Alert a = ReadAlert();
  // Upper case on purpose: the link expected in the last step has the digest in lower case. The
  // digest also brings the six fixed steps to seven.
  a.Process->SHA256 = "ABCDEF0123";
  auto t = Todo(a);
  EXPECT_TRUE(t.Urgent);
  EXPECT_EQ(t.Steps, Checklist(a));
  ASSERT_EQ(t.Steps.size(), 7u);
  EXPECT_EQ(t.Steps[0], "Keep this Mac offline. Don't log in to anything from it until it's cleaned.");
  EXPECT_EQ(t.Steps[6],
            "Look the file up on VirusTotal from another device: https://www.virustotal.com/gui/file/abcdef0123");

  a.Autopsy = Autopsy{.Steps = {"Change your Chrome passwords"}, .Answer = "read"};  // still running
  EXPECT_EQ(Todo(a).Steps.size(), 7u);
  // The finish time alone makes the switch from the checklist to the autopsy's own steps.
  a.Autopsy->Finished = Time::Date(2026, 3, 5, 14, 8, 0);
  t = Todo(a);
  EXPECT_EQ(t.Steps, Words{"Change your Chrome passwords"});
  EXPECT_TRUE(t.Urgent);
  // The answer changes the urgency and leaves the steps as they were.
  a.Autopsy->Answer = "no-sign";
  t = Todo(a);
  EXPECT_EQ(t.Steps, Words{"Change your Chrome passwords"});
  EXPECT_FALSE(t.Urgent);
  a.Autopsy->Steps.clear();  // finished without steps: the checklist
  EXPECT_EQ(Todo(a).Steps.size(), 7u);

  a.Autopsy.reset();
  // With no autopsy to draw on, an alert below critical has no list at all.
  a.Tier = "warn";
  EXPECT_TRUE(Todo(a).Steps.empty());
  EXPECT_FALSE(Todo(a).Urgent);
  a.Tier = "critical";
  a.Test = true;
  EXPECT_TRUE(Todo(a).Steps.empty());
}

TEST(Todo, PasswordChecklistAndHostedLookUp) {
  Alert a = ReadAlert();
  a.Kind = "password";
  const auto steps = Checklist(a);
  ASSERT_EQ(steps.size(), 5u);  // no digest: no look-up line
  EXPECT_TRUE(steps[0].starts_with("If a window asking for your password is still on the screen"));
  // The closing step is at index 4 of the five password steps and at index 5 of the six general
  // ones.
  EXPECT_EQ(steps[4], Checklist(ReadAlert())[5]);  // the same closing step
  EXPECT_TRUE(steps[4].starts_with("Strongly consider erasing the Mac"));

  // With both digests present, the hosted file's "bb" must win over the program's "aa", and kind
  // "cpl" must be called a DLL.
  a.Process->SHA256 = "aa";
  a.Process->Hosted = Hosted{.Kind = "cpl", .Path = "/x", .SHA256 = "bb"};
  EXPECT_EQ(Checklist(a).back(),
            "Look the DLL it ran up on VirusTotal from another device: https://www.virustotal.com/gui/file/bb");
  a.Process->Hosted->Skip = "too big";  // not an examined file: the program's own digest
  EXPECT_EQ(Checklist(a).back(),
            "Look the file up on VirusTotal from another device: https://www.virustotal.com/gui/file/aa");
}

TEST(Todo, StepKey) {
  // SHA-256 of "abc" begins ba7816bf8f01.
  EXPECT_EQ(StepKey("abc"), "ba7816bf8f01");
  // Indentation or a line end around a step must not change its key.
  EXPECT_EQ(StepKey("  abc\n"), "ba7816bf8f01");
  EXPECT_EQ(StepKey("abc d").size(), 12u);
  EXPECT_NE(StepKey("abc d"), StepKey("abc"));
}

TEST(NextSteps, ByWhatWasDone) {
  const Time t = Time::Date(2026, 3, 5, 14, 7, 10);
  // Makes a successful action. The failed ones are written out by hand, because NextSteps must not
  // count them.
  auto ok = [&](const char* action, std::string detail = "") {
    return ActionResult{.Action = action, .OK = true, .Detail = std::move(detail), .Time = t};
  };
  const NextStep kill{"qvl kill ab0c", "it's malware: end it (it stays cut off)"};
  const NextStep trust{"qvl trust ab0c", "it's yours: undo everything and stop alerting about it"};
  const NextStep resume{"qvl resume ab0c", "not sure: let it run again, without trusting it"};
  const NextStep release{"qvl release", "reconnect the Mac when it's safe"};

  Alert a = ReadAlert();
  // A failed freeze holds nothing, so kill and resume are missing and trust is left.
  a.Actions = {{.Action = "freeze", .OK = false, .Time = t}};  // the freeze failed, nothing blocked
  EXPECT_EQ(NextSteps(a), std::vector<NextStep>{trust});
  // Isolation adds release at the end, but does not count as holding the program.
  a.Actions.push_back(ok("isolate"));
  EXPECT_EQ(NextSteps(a), (std::vector<NextStep>{trust, release}));
  // The block on its own is enough to make the program held, which brings in kill and resume
  // around trust.
  a.Actions.push_back(ok("block-program"));
  EXPECT_EQ(NextSteps(a), (std::vector<NextStep>{kill, trust, resume, release}));

  // Same actions, different verdict: trust disappears, and the texts speak of the browser and what
  // started it.
  a.Verdict.Host = true;
  EXPECT_EQ(NextSteps(a),
            (std::vector<NextStep>{{"qvl kill ab0c", "end that browser and what started it"},
                                   {"qvl resume ab0c", "not sure: let them run again, without trusting them"},
                                   release}));
  // With nothing held there is no command for a host alert, whereas a plain "read" alert would
  // still offer trust.
  a.Actions = {};
  EXPECT_TRUE(NextSteps(a).empty());

  // These kinds get no commands even after a successful freeze, although Answers does offer words
  // for them.
  for (const char* kind : {"write", "delete", "password"}) {
    Alert b = ReadAlert();
    b.Kind = kind;
    b.Actions = {ok("freeze")};
    EXPECT_TRUE(NextSteps(b).empty()) << kind;
  }
  Alert resolved = ReadAlert();
  resolved.Status = "resolved";
  EXPECT_TRUE(NextSteps(resolved).empty());
  Alert test = ReadAlert();
  test.Test = true;
  EXPECT_TRUE(NextSteps(test).empty());
}

TEST(NextSteps, BrowserKeptRunningAndTheEngineTexts) {
  const Time t = Time::Date(2026, 3, 5, 14, 7, 10);
  Alert a = ReadAlert("/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
  a.Verdict.KeepRunning = true;
  // The first reason lacks the prefix and the last names another browser, so OtherAccess must
  // return the three between, cut down to their bare names.
  a.Verdict.Reasons = {
      "a program put its code into Chrome",
      "also has access to this Chrome: 1Password, signed by AgileBits (usually normal: left alone)",
      "also has access to this Chrome: Dropbox (usually normal: left alone)",
      "also has access to this Chrome: Helper",
      "also has access to this Brave: Other",
  };
  // The failed freeze carries the prefix too and must be ignored. The names then come from the
  // second action, and the starters from the third, the first detail to have any.
  a.Actions = {
      {.Action = "freeze", .OK = false, .Detail = "the program that put its code in: failed", .Time = t},
      {.Action = "freeze",
       .OK = true,
       .Detail = "the program that put its code in: loader, stage2; "
                 "1 process(es) frozen, the Chrome itself keeps running",
       .Time = t},
      {.Action = "freeze",
       .OK = true,
       .Detail = "the program that put its code in: other; started by: bash, "
                 "Terminal; 2 process(es) frozen, the Chrome itself keeps running",
       .Time = t},
      {.Action = "block-program", .OK = true, .Time = t},
  };
  EXPECT_EQ(InjectorNames(a), (Words{"loader", "stage2"}));
  EXPECT_EQ(InjectorStarters(a), (Words{"bash", "Terminal"}));
  EXPECT_EQ(OtherAccess(a), (Words{"1Password", "Dropbox", "Helper"}));
  EXPECT_EQ(NextSteps(a),
            (std::vector<NextStep>{
                {"qvl kill ab0c",
                 "end loader, stage2, the program that put its code into Chrome (Chrome keeps running, still cut off)"},
                {"qvl resume ab0c",
                 "not sure: let loader, stage2 run again and give Chrome its internet back (nothing gets trusted)"},
            }));

  // Once the program is killed, the blocked browser is all that is left to undo, so a single
  // resume with a shorter text remains.
  a.Actions.push_back({.Action = "kill", .OK = true, .Time = t});
  EXPECT_EQ(NextSteps(a),
            (std::vector<NextStep>{{"qvl resume ab0c", "give Chrome its internet back (nothing gets trusted)"}}));

  // An alert with no actions or reasons gives empty lists from all three readers.
  Alert plain = ReadAlert();
  EXPECT_TRUE(InjectorNames(plain).empty());
  EXPECT_TRUE(InjectorStarters(plain).empty());
  EXPECT_TRUE(OtherAccess(plain).empty());
}

}  // namespace
}  // namespace qvl::alerts
