// The desktop half against the real osascript stand-in: the dialogs it
// spools and what each answer runs, with a recording program in place of qvl.

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/jsonf.h"
#include "base/testutil.h"
#include "base/text.h"
#include "notify/internal.h"
#include "notify/notify.h"
#include "platform/platform.h"
#include "trust/trust.h"

namespace qvl::notify {
namespace {

using namespace detail;
using jsonf::Json;
using ::testing::HasSubstr;

constexpr char kID[] = "20240102-030405-abcd";

// Plays the person at the screen: reads the spool and writes answers.
class Desk : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QVL_OSASCRIPT_DIR", (tmp_ / "spool").c_str(), 1);
    // The spool sits in a subfolder named after the user's numeric ID, so the tests have to look
    // there and not in the folder set above.
    dir_ = tmp_ / ("spool/" + std::to_string(getuid()));
    rec_ = tmp_ / "rec.sh";
    // Each run writes to a file named after its own process ID, so runs don't overwrite each
    // other. Arguments end in a NUL byte, which keeps spaces and newlines inside them intact.
    testutil::WriteText(rec_, "#!/bin/sh\nprintf '%s\\0' \"$@\" > " + (tmp_ / "calls") + "/$$\n");
    chmod(rec_.c_str(), 0755);
    std::filesystem::create_directories(tmp_ / "calls");
  }
  // The variable belongs to the whole process and would otherwise leak into later tests.
  void TearDown() override { unsetenv("QVL_OSASCRIPT_DIR"); }

  std::vector<Json> Entries() {
    std::vector<Json> out;
    // Blank lines and a line still being written don't parse and are skipped; the next poll picks
    // the latter up once it is complete.
    for (const auto& line : Split(testutil::ReadText(dir_ + "/spool.jsonl"), "\n"))
      if (auto j = jsonf::Parse(line)) out.push_back(*j);
    return out;
  }
  // Waits for entry n, counted from zero, for up to 400 × 25 ms = 10 seconds. On a timeout it
  // records a failure and returns an empty object, so the person's thread still ends and can be
  // joined.
  Json WaitEntry(size_t n) {
    for (int i = 0; i < 400; ++i) {
      auto e = Entries();
      if (e.size() > n) return e[n];
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "no spool entry " << n;
    return Json::object();
  }
  // Adds one line by rewriting the file with its old content. The entry's id ties the answer to
  // its window, so earlier answers can stay.
  void Answer(const Json& entry, const std::string& button) {
    const std::string path = dir_ + "/answers.jsonl";
    std::string text = testutil::ReadText(path) + jsonf::Dump(Json{{"id", entry.value("id", "")}, {"button", button}}, -1) + "\n";
    testutil::WriteText(path, text);
    chmod(path.c_str(), 0600);
  }
  // Every run of the recording program: its arguments.
  std::vector<std::vector<std::string>> Calls() {
    std::vector<std::vector<std::string>> out;
    for (const auto& f : std::filesystem::directory_iterator(tmp_ / "calls")) {
      std::string text = testutil::ReadText(f.path());
      std::vector<std::string> args = Split(text, std::string(1, '\0'));
      // The NUL after the last argument leaves one empty piece at the end of the split; only that
      // one is dropped, so a real empty last argument would survive.
      if (!args.empty() && args.back().empty()) args.pop_back();
      out.push_back(args);
    }
    return out;
  }

  testutil::TempDir tmp_;
  std::string dir_, rec_;
  // Swaps the program table for the fixture's lifetime. The lambda copies the current table and
  // redirects only osascript, so other lookups keep their values.
  Override<decltype(platform::Programs)> progs_{platform::Programs, [] {
                                                  auto p = platform::Programs;
                                                  p["/usr/bin/osascript"] = QVL_OSASCRIPT_TOOL;
                                                  return p;
                                                }()};
};

alerts::Alert Base() {
  alerts::Alert a;
  a.ID = kID;
  a.Kind = "read";
  a.Tier = "warn";
  a.Title = "Caught a stealer";
  a.Summary = "it opened your wallet";
  a.Status = "open";
  // No signature is set, so the program counts as unsigned. That brings the extra note and the
  // stop icon although the tier is only "warn".
  a.Process = alerts::Process{.PID = 4242, .Image = "/tmp/evil"};
  a.Baits = {{.ID = "exodus", .Name = "Exodus wallet", .Path = "/home/p/.config/Exodus/seed", .Access = "read"}};
  return a;
}
// Takes the alert by value, so the caller's copy stays as it was and can be reused for other
// cases.
alerts::Alert With(alerts::Alert a, std::initializer_list<std::pair<const char*, bool>> actions) {
  for (auto [w, ok] : actions) a.Actions.push_back({.Action = w, .OK = ok, .Detail = ok ? "" : "no rights"});
  return a;
}

// Goes through the branches of decide, once pressing Yes and once No, and follows each answer to
// the command it runs.
TEST_F(Desk, DecisionTableSpoolsTheDialogAndRunsTheAnswer) {
  alerts::Alert test = Base();
  test.Test = true;
  // Both flags are set to show that the test notice wins over the browser branch.
  test.Verdict.Host = true;
  alerts::Alert browser = With(Base(), {{"freeze", true}});
  browser.Verdict.Host = true;
  browser.Process->Image = "/opt/google/chrome/chrome";
  alerts::Alert browserLoose = browser;
  browserLoose.Actions.clear();
  alerts::Alert pwHeld = With(Base(), {{"freeze", true}, {"isolate", true}});
  pwHeld.Kind = "password";
  // Isolated but not frozen: the password branch has to win over the offer to restore the network.
  alerts::Alert pwLoose = With(Base(), {{"isolate", true}});
  pwLoose.Kind = "password";
  pwLoose.Tier = "critical";
  alerts::Alert retired = Base();
  retired.Kind = "decoy-retired";
  alerts::Alert other = Base();
  // Asks the trust rules instead of fixing an answer, so the table checks that the dialog follows
  // them, whichever way they decide for this alert.
  const std::vector<std::string> otherYes =
      trust::ForGood(other) ? std::vector<std::string>{"trust", kID} : std::vector<std::string>{"trust", "--once", kID};
  const std::vector<std::string> heldNo = trust::OneClick(Base()) ? std::vector<std::string>{"trust", kID}
                                                                  : std::vector<std::string>{"resume", kID};
  struct Case {
    const char* name;
    alerts::Alert a;
    std::vector<std::string> buttons;
    const char* icon;
    const char* ends;  // the dialog text's end
    std::vector<std::string> yes, no;
  };
  const std::vector<std::string> ok = {"OK"}, ny = {"No", "Yes"}, cny = {"Cancel", "No", "Yes"};
  const Case cases[] = {
      {"test", test, ok, "note", "\nThis was a test. Everything worked.", {}, {}},
      {"browser held", browser, cny, "stop", "Cancel = Decide later (they stay frozen)", {"kill", kID}, {"resume", kID}},
      {"browser not held", browserLoose, ok, "stop", "follow the steps in `qvl alerts show 20240102-030405-abcd`.", {}, {}},
      {"password held", pwHeld, cny, "stop", "When it's safe, run `qvl release` as admin.", {"kill", kID}, {"resume", kID}},
      {"password not held", pwLoose, ok, "stop", "Isolated this Mac from the network (QVL's own alerts still get out)\n", {}, {}},
      {"held", With(Base(), {{"freeze", true}}), cny, "stop", "which is how most stealers look. Only say it's yours if you built or installed it yourself.", {"kill", kID}, heldNo},
      {"frozen then killed, cut off", With(Base(), {{"freeze", true}, {"kill", true}, {"disable-adapters", true}}), ny, "stop", "\nNo = Keep it isolated", {"release"}, {}},
      {"retired", retired, ok, "note", "/home/p/.config/Exodus/seed\n", {}, {}},
      {"no process", [] { auto a = Base(); a.Process.reset(); return a; }(), ok, "note", "seed\n", {}, {}},
      {"every other", other, ny, "stop", "No = Not sure: keep alerting (review later with `qvl alerts`)\n\nIt isn't signed by any publisher, which is how most stealers look. Only say it's yours if you built or installed it yourself.", otherYes, {}},
  };
  // Counts spool entries over all cases, since the spool is never emptied. A case uses one entry,
  // or two when a password window follows. The person's thread does the counting, and the join
  // before the next case keeps that free of races.
  size_t n = 0;
  for (const auto& c : cases) {
    for (const char* button : {"Yes", "No"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + button);
      // Old recordings are removed so that each run is judged on its own calls.
      std::filesystem::remove_all(tmp_ / "calls");
      std::filesystem::create_directories(tmp_ / "calls");
      std::thread person([&] {
        Json d = WaitEntry(n++);
        EXPECT_EQ(d["kind"], "dialog");
        EXPECT_EQ(d["title"], "QVL: Caught a stealer");
        EXPECT_EQ(d["buttons"], Json(c.buttons));
        EXPECT_EQ(d["default"], c.buttons.size() == 1 ? "OK" : "Yes");
        EXPECT_EQ(d["icon"], c.icon);
        EXPECT_TRUE(d.value("text", "").ends_with(c.ends)) << d.value("text", "");
        // The popup text must open with the full details, whatever branch made the rest.
        EXPECT_TRUE(d.value("text", "").starts_with(Details(c.a)));
        const bool answerable = c.buttons.size() > 1;
        // A dialog with a single button gets OK in both rounds and must not run anything.
        Answer(d, answerable ? button : "OK");
        const auto& words = std::string(button) == "Yes" ? c.yes : c.no;
        // Only an answer with words brings up the password window; waiting for one in the other
        // cases would time out.
        if (answerable && !words.empty()) {
          Json pw = WaitEntry(n++);
          EXPECT_EQ(pw["kind"], "password");
          EXPECT_EQ(pw["prompt"], "Quorvel needs an administrator's password to do this.");
          Answer(pw, "OK");
        }
      });
      ShowPopup(c.a, rec_);
      person.join();
      const auto& words = std::string(button) == "Yes" ? c.yes : c.no;
      // The command is expected to run only when the tests themselves run as root. For other users
      // the password window is still checked above, but no call may be recorded.
      if (c.buttons.size() > 1 && !words.empty() && getuid() == 0) {
        std::vector<std::string> want{rec_};
        want.insert(want.end(), words.begin(), words.end());
        EXPECT_THAT(Calls(), ::testing::ElementsAre(std::vector<std::string>(words.begin(), words.end())));
      } else {
        EXPECT_TRUE(Calls().empty());
      }
    }
  }
}

// Three ways to end with no command: no qvl path, a Cancel, and an ID that isn't of the accepted
// shape.
TEST_F(Desk, NothingRunsWithoutPathOrOnCancelOrForAForeignID) {
  auto held = With(Base(), {{"freeze", true}});
  auto crafted = held;
  // Contains a quote and a shell command; ActionableID turns it down by its length alone.
  crafted.ID = "x'; rm -rf ~; '";
  struct Case {
    alerts::Alert a;
    std::string qvl, button;
  } cases[] = {{held, "", "Yes"}, {held, rec_, "Cancel"}, {crafted, rec_, "Yes"}};
  size_t n = 0;
  for (const auto& c : cases) {
    std::thread person([&] { Answer(WaitEntry(n++), c.button); });
    ShowPopup(c.a, c.qvl);
    person.join();
  }
  // A fourth entry would mean that a password was asked for, even if the command then failed to
  // run.
  EXPECT_EQ(Entries().size(), 3u);  // three dialogs, no password window
  EXPECT_TRUE(Calls().empty());
}

TEST_F(Desk, ArgumentsAreDataAndReachTheCommandUnchanged) {
  // Each string would change under a different mistake: a lost quote, command substitution in both
  // forms, collapsed spaces, a split line, and an argument taken for an option.
  const std::vector<std::string> hostile = {"it's", "$(touch " + (tmp_ / "pwned") + ")", "`id`", "two  words",
                                            "line\nfeed", "-e"};
  std::thread person([&] {
    Json t = WaitEntry(0);
    EXPECT_EQ(t["kind"], "toast");
    EXPECT_EQ(t["title"], hostile[0]);
    EXPECT_EQ(t["text"], hostile[4]);
    // The toast is entry 0 and needs no answer, so the password window comes next. Its command
    // must list the arguments exactly as given.
    Json pw = WaitEntry(1);
    std::vector<std::string> want{rec_};
    want.insert(want.end(), hostile.begin(), hostile.end());
    EXPECT_EQ(pw["command"], Json(want));
    Answer(pw, "OK");
  });
  Toast(hostile[0], hostile[4]);
  std::vector<std::string> args{rec_};
  args.insert(args.end(), hostile.begin(), hostile.end());
  auto r = osascript(kAdminScript, args);
  person.join();
  // The file would exist if a shell had expanded the $(touch ...) argument.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "pwned"));
  if (getuid() == 0) {
    EXPECT_TRUE(r.err);
    EXPECT_THAT(Calls(), ::testing::ElementsAre(hostile));
  }
}

TEST_F(Desk, StandInRefusesOtherScriptsAndLinkedFiles) {
  auto r = osascript({"on run argv", "do shell script (item 1 of argv)", "end run"}, {"id"});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().Text(), "unsupported script");
  // A cancelled dialog answers none, with AppleScript's words.
  std::thread person([&] { Answer(WaitEntry(0), "Cancel"); });
  r = osascript(dialogScript(Buttons::CancelNoYes, kStop), {"t", "x"});
  person.join();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().Text(), "execution error: User canceled. (-128)");
  // An answer file replaced by a link is refused: the dialog answers none.
  testutil::WriteText(tmp_ / "elsewhere", "");
  // The Cancel above created a regular file here; it has to go first, as create_symlink fails on
  // an existing path.
  std::filesystem::remove(dir_ + "/answers.jsonl");
  std::filesystem::create_symlink(tmp_ / "elsewhere", dir_ + "/answers.jsonl");
  // The fixture has a method called Answer too, but a name before :: is looked up among types and
  // namespaces only, so this finds the enum.
  EXPECT_EQ(messageBox("t", "x", Buttons::OK, kNote), Answer::None);
  // So is a spool folder that is a link.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(tmp_ / "other");
  // Private permissions leave the link itself as the reason for the refusal.
  chmod((tmp_ / "other").c_str(), 0700);
  std::filesystem::create_symlink(tmp_ / "other", dir_);
  EXPECT_EQ(messageBox("t", "x", Buttons::OK, kNote), Answer::None);
  // Nothing may have been written through the link either.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "other/spool.jsonl"));
}

TEST_F(Desk, AutopsyDialogAndTheReportOpener) {
  alerts::Alert a = Base();
  a.Autopsy = alerts::Autopsy{.Steps = {"Change your passwords"},
                              .Other = R"({"headline":"It opened 2 stores.","summary":["One.","Two."],"sent":"nothing"})"};
  std::vector<std::string> asked;
  // The arguments are views that may end with the call, so they are copied into strings for the
  // check at the end.
  Override q(hooks::ReportQuestion, [&](std::string_view t, std::string_view h, std::string_view x, std::string_view i) {
    asked = {std::string(t), std::string(h), std::string(x), std::string(i)};
    return true;
  });
  // Failing on purpose leads ShowAutopsy into its last resort, the box that tells where to find
  // the report.
  Override o(hooks::ReportOpener, [](const alerts::Alert&) -> Status { return Fail("no browser"); });
  std::thread person([&] {
    Json d = WaitEntry(0);
    EXPECT_EQ(d["title"], "QVL: the full report didn't open");
    EXPECT_EQ(d["text"], "QVL couldn't open the report in your web browser (no browser).\n\nTo see it: in Terminal, run sudo qvl reports.");
    EXPECT_EQ(d["icon"], "caution");
    Answer(d, "OK");
  });
  ShowAutopsy(a);
  person.join();
  // "sent" is "nothing", so the title says the program was stopped in time and the icon is
  // caution, not stop.
  EXPECT_EQ(asked, (std::vector<std::string>{"QVL: evil was stopped before it sent anything", "It opened 2 stores.",
                                             autopsyText(a), "caution"}));
}

// One alert with a single living parent, all four access verbs, one failed and one successful
// action and learning mode, so nearly every line of Details shows up in a fixed order. The
// accented first letter covers uppercasing beyond ASCII.
TEST(Text, DetailsOfAnAlert) {
  alerts::Alert a = Base();
  a.Summary = "éclair took your keys";
  a.Process->Parents = {{.PID = 1, .Image = "/usr/bin/bash"}};
  a.Baits.push_back({.Name = "SSH key", .Path = "/home/p/.ssh/id", .Access = "delete"});
  a.Baits.push_back({.Name = "Login", .Path = "/p", .Access = "password"});
  a.Baits.push_back({.Name = "Wallet", .Path = "/w", .Access = "change"});
  a.Actions = {{.Action = "freeze", .OK = false, .Detail = "gone"}, {.Action = "kill", .OK = true}};
  a.Learning = true;
  EXPECT_EQ(Details(a),
            "Éclair took your keys\n\nProgram: evil (pid 4242)\n/tmp/evil\nSignature: unsigned\nStarted by: bash\n"
            "\nIt read: Exodus wallet\n/home/p/.config/Exodus/seed\n\nIt deleted: SSH key\n/home/p/.ssh/id\n"
            "\nIt went for: Login\n/p\n\nIt changed: Wallet\n/w\n"
            "\nWhat QVL did:\n✗ Couldn't freeze it: gone\n✓ Killed it\n"
            "\nLearning mode: nothing was blocked. Review with `qvl learn`.\n");
  alerts::Alert bare;
  EXPECT_EQ(Details(bare), "\n");
}

TEST(Text, BaitWhatAndAutopsyText) {
  alerts::Alert a = Base();
  EXPECT_EQ(baitWhat(a), "Exodus wallet");
  // Two swept apps must win although the bait still has a name.
  a.Verdict.Swept = {"Chrome", "Exodus"};
  EXPECT_EQ(baitWhat(a), "the data of 2 different apps");
  a.Verdict.Swept.clear();
  a.Baits.clear();
  EXPECT_EQ(baitWhat(a), "this file");

  // An empty summary must not leave blank lines at the top; the text starts with the steps.
  a.Autopsy = alerts::Autopsy{.Steps = {"Log out", "Move coins"}, .Other = R"({"summary":[]})"};
  EXPECT_EQ(autopsyText(a),
            "From another device (your phone), now:\n1. Log out\n2. Move coins\n\nThe full report shows everything QVL "
            "found: what it opened, where it sent it, what it left behind and how to report the thief. To see it "
            "later: in Terminal, run sudo qvl reports.");
  a.Autopsy = alerts::Autopsy{.Other = R"({"summary":["A.","B."]})"};
  EXPECT_TRUE(autopsyText(a).starts_with("A.\nB.\n\nThe full report"));
}

TEST(Text, EnvelopeLeavesEmptyKeysOut) {
  Envelope e;
  e.LearningEnded = true;
  e.Trusted = 3;
  EXPECT_EQ(MarshalEnvelope(e), R"({"learningEnded":true,"trusted":3})");
  e = {};
  e.Alert = Base();
  e.ToastOnly = true;
  Envelope back;
  ASSERT_TRUE(UnmarshalEnvelope(MarshalEnvelope(e), back));
  ASSERT_TRUE(back.Alert);
  EXPECT_EQ(back.Alert->ID, kID);
  EXPECT_TRUE(back.ToastOnly);
  // A string where a flag belongs is an error and isn't read as true.
  EXPECT_FALSE(UnmarshalEnvelope(R"({"autopsy": "yes"})", back));
}

TEST(Text, ActionableIDs) {
  // Ties the check to the real generator: if the ID format changes, this fails before popups
  // silently stop acting on answers.
  EXPECT_TRUE(ActionableID(alerts::NewID(Now())));
  // Covers wrong length, uppercase hex, a trailing space, an option, dashes in the wrong place at
  // the right length, and a last character just outside the hex range.
  for (const char* bad : {"", "20240102-030405-ABCD", "20240102-030405-abcd ", "--help", "2024010-0304050-abcd",
                          "20240102-030405-abc;", "20240102-030405-abcg"})
    EXPECT_FALSE(ActionableID(bad)) << bad;
}

}  // namespace
}  // namespace qvl::notify
