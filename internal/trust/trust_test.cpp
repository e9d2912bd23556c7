/*
 * Checks the trust decision from both sides: alerts that must be refused, with the exact sentence,
 * and alerts that must yield a rule, field by field. Both tables start from one plain alert and a
 * small mutation per row, then ask the permanence, fingerprint and one-click questions of that
 * same alert, so the answers have to agree. Later tests build rules by hand for wording and
 * coverage, and the last two feed lists of alerts through grouping, merging and sorting.
 */
#include "trust/trust.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>

#include "base/hooks.h"
#include "base/text.h"

namespace qvl::trust {
namespace {

using Mutate = std::function<void(alerts::Alert&)>;

// A "read" alert of an unsigned program without a fingerprint, on decoy "chrome".
alerts::Alert Caught(std::string id = "20260305-140709-ab0c", std::string image = "/Users/a/Downloads/tool") {
  // Left as it is, this alert is refused for want of a fingerprint. A case that expects a rule has
  // to add a signature, a fingerprint or a script host with its command line.
  alerts::Alert a;
  a.ID = std::move(id);
  a.Kind = "read";
  a.Tier = "warn";
  a.Time = Time::Date(2026, 3, 5, 14, 7, 9);
  a.Baits = {{.ID = "chrome", .Name = "Chrome passwords"}};
  a.Process = alerts::Process{.PID = 900, .Image = std::move(image)};
  return a;
}

void Signed(alerts::Alert& a, std::string signer = "Developer ID Application: Acme (AB12)") {
  a.Process->Signature = {.Signed = true, .Valid = true, .Signer = std::move(signer)};
}

// Notes carry the local date; noon UTC is the same date in every zone here.
class Trust : public ::testing::Test {
  // The base alert dates from 5 March and the clock stands at 7 March, so a note that took the
  // alert's date would be caught.
  Override<decltype(hooks::Now)> clock_{hooks::Now, [] { return Time::Date(2026, 3, 7, 12, 0, 0); }};
};

// Dir and Tricks aren't looked at, since Rule sets neither; RulesMade checks that they stay unset.
bool Empty(const config::IgnoreRule& r) {
  return r.Path.empty() && r.Signer.empty() && r.SHA256.empty() && r.CommandLine.empty() && r.Baits.empty() &&
         r.Note.empty();
}

// `forGood` answers for both ForGood and FingerprintExpected: once a rule is refused, ForGood can
// be true only through the expected fingerprint, so the two must agree.
TEST_F(Trust, Refusals) {
  struct Case {
    const char* what;
    Mutate mutate;
    std::string want;
    bool forGood;
  } cases[] = {
      {"no program", [](auto& a) { a.Process.reset(); }, "QVL doesn't know which program it was", false},
      {"no image", [](auto& a) { a.Process->Image.clear(); }, "QVL doesn't know which program it was", false},
      {"evasion",
       [](auto& a) {
         // Without the evasion flag this signed alert would make a one-click rule, so the refusal
         // can't be blamed on a missing signature.
         Signed(a);
         a.Verdict.Evasion = true;
       },
       "tool used a trick meant to dodge detection; that's never trusted from an alert (for a backup or security "
       "tool that really works that way: `qvl ignore add --allow-tricks`)",
       false},
      {"host",
       [](auto& a) {
         Signed(a);
         a.Verdict.Host = true;
       },
       "a browser going through a fake profile it doesn't know means code is running inside it; that's never "
       "trusted from an alert, or the next stealer to run its code inside tool would be let through too",
       false},
      {"sweep by a system program",
       [](auto& a) {
         a.Process->Image = "/usr/bin/curl";
         // With a fingerprint present, a rule would follow but for the sweep and the program's
         // place.
         a.Process->SHA256 = "ab";
         a.Verdict.Swept = {"Chrome", "Firefox"};
       },
       "curl went through several apps' data; that's never trusted for a macOS program or script host", false},
      {"sweep by a script host",
       [](auto& a) {
         a.Process->Image = "/opt/homebrew/bin/python3";
         // A command line is given so that the refusal comes from the sweep and not from an unseen
         // script.
         a.Process->CommandLine = "python3 steal.py";
         a.Verdict.Swept = {"Chrome", "Firefox"};
       },
       "python3 went through several apps' data; that's never trusted for a macOS program or script host", false},
      {"too big",
       [](auto& a) {
         Signed(a);
         a.Process->TooBig = true;
       },
       "tool is too big for QVL to check before it runs (over 512 MB), so it can only be let go once", false},
      {"unchecked as big",
       [](auto& a) { a.Process->Signature = {.Error = "not checked: too big", .Unknown = true, .Unchecked = "big"}; },
       "tool is too big for QVL to check before it runs (over 512 MB), so it can only be let go once", false},
      {"script host without a command line",
       [](auto& a) {
         a.Process->Image = "/bin/zsh";
         a.Process->CommandLine = " \t";
         Signed(a, "Software Signing");
       },
       "zsh runs scripts and QVL couldn't see which one, so trusting it would trust every script", false},
      {"signature not checked",
       [](auto& a) { a.Process->Signature = {.Error = "not checked: busy", .Unknown = true, .Unchecked = "busy"}; },
       "QVL couldn't check tool's signature or fingerprint it (busy)", false},
      {"no fingerprint",
       [](auto& a) { a.Process->Signature = {.Error = "code object is not signed at all"}; },
       "QVL couldn't fingerprint tool (it has no valid signature, so it's only trusted by fingerprint)", true},
      {"no fingerprint, check skipped",
       [](auto& a) { a.Process->Signature = {.Error = "not checked (slow)"}; },
       "QVL couldn't fingerprint tool (it has no valid signature, so it's only trusted by fingerprint)", false},
  };
  for (const auto& c : cases) {
    alerts::Alert a = Caught();
    c.mutate(a);
    auto [rule, why] = Rule(a);
    EXPECT_EQ(why, c.want) << c.what;
    EXPECT_TRUE(Empty(rule)) << c.what;
    EXPECT_EQ(ForGood(a), c.forGood) << c.what;
    // Only the fingerprint refusal of a program that could still be fingerprinted counts.
    EXPECT_EQ(FingerprintExpected(a), c.forGood) << c.what;
    // A refused alert has to answer false without touching Process, which the first row has reset.
    EXPECT_FALSE(OneClick(a)) << c.what;
  }
}

// `want` leaves out the note, which has the same text for the whole table. Fields a row doesn't
// name stay empty and are compared too, so an extra signer or fingerprint in the rule fails.
TEST_F(Trust, RulesMade) {
  struct Case {
    const char* what;
    Mutate mutate;
    config::IgnoreRule want;  // without the note
    bool oneClick;
  } cases[] = {
      {"signed: path survives updates, decoys each once",
       [](auto& a) {
         a.Process->Image = "/Applications/Tool.app/Contents/2.4.1/tool";
         a.Process->SHA256 = "AB";  // the signer wins over the fingerprint
         Signed(a);
         // Four hits fold to two: chrome repeats Chrome, KEYCHAIN repeats keychain, and the first
         // spelling is the one kept.
         a.Baits = {{.ID = "Chrome"}, {.ID = "keychain"}, {.ID = "chrome"}, {.ID = "KEYCHAIN"}};
       },
       {.Path = "/Applications/Tool.app/Contents/*/tool",
        .Signer = "Developer ID Application: Acme (AB12)",
        .Baits = {"Chrome", "keychain"}},
       true},
      {"fingerprint in lower case",
       [](auto& a) { a.Process->SHA256 = "ABCDEF0123"; },
       {.Path = "/Users/a/Downloads/tool", .SHA256 = "abcdef0123", .Baits = {"chrome"}},
       false},
      {"signed script host keeps its exact command",
       [](auto& a) {
         a.Process->Image = "/usr/bin/python3";
         a.Process->CommandLine = "  python3 /Users/a/sync.py --all ";
         Signed(a, "Software Signing");
       },
       {.Path = "/usr/bin/python3",
        .Signer = "Software Signing",
        .CommandLine = "  python3 /Users/a/sync.py --all ",
        .Baits = {"chrome"}},
       false},
      {"unsigned script host",
       [](auto& a) {
         a.Process->Image = "/opt/homebrew/bin/node";
         a.Process->CommandLine = "node backup.js";
         // Known but absent from the expected rule: it would identify node itself and say nothing
         // of backup.js.
         a.Process->SHA256 = "ff";
       },
       {.Path = "/opt/homebrew/bin/node", .CommandLine = "node backup.js", .Baits = {"chrome"}},
       false},
      {"sweep by an ordinary program covers every decoy",
       [](auto& a) {
         Signed(a);
         a.Verdict.Swept = {"Chrome", "Firefox"};
         // Two decoys are listed in the alert, yet the rule must name none: for a sweep, an empty
         // list is what covers them all.
         a.Baits.push_back({.ID = "firefox"});
       },
       {.Path = "/Users/a/Downloads/tool", .Signer = "Developer ID Application: Acme (AB12)"},
       true},
  };
  for (const auto& c : cases) {
    alerts::Alert a = Caught("20260305-140709-ab0c");
    c.mutate(a);
    auto [rule, why] = Rule(a);
    EXPECT_EQ(why, "") << c.what;
    EXPECT_EQ(rule.Path, c.want.Path) << c.what;
    EXPECT_EQ(rule.Signer, c.want.Signer) << c.what;
    EXPECT_EQ(rule.SHA256, c.want.SHA256) << c.what;
    EXPECT_EQ(rule.CommandLine, c.want.CommandLine) << c.what;
    EXPECT_EQ(rule.Baits, c.want.Baits) << c.what;
    EXPECT_EQ(rule.Dir, "") << c.what;
    EXPECT_FALSE(rule.Tricks) << c.what;
    EXPECT_EQ(rule.Note, "trusted 2026-03-07 from alert 20260305-140709-ab0c") << c.what;
    EXPECT_TRUE(ForGood(a)) << c.what;
    EXPECT_FALSE(FingerprintExpected(a)) << c.what;
    // One click is narrower than permanence: the fingerprinted and script-host rows can be trusted
    // for good but still answer false here.
    EXPECT_EQ(OneClick(a), c.oneClick) << c.what;
  }
}

// Plays the caller's part: the alert is refused, the fingerprint is taken and stored, and asking
// again gives a rule. The last check matters because a fingerprint already held must not be asked
// for again.
TEST_F(Trust, FingerprintTakenLater) {
  alerts::Alert a = Caught();
  ASSERT_NE(Rule(a).second, "");
  ASSERT_TRUE(FingerprintExpected(a));
  a.Process->SHA256 = "0123456789abcdef";
  auto [rule, why] = Rule(a);
  EXPECT_EQ(why, "");
  EXPECT_EQ(rule.SHA256, "0123456789abcdef");
  EXPECT_FALSE(FingerprintExpected(a));
}

// "wallet" has no entry in `names`, so its bare ID shows between two real names. The 20-character
// fingerprint is cut to its first 12, and a rule with both a signer and a command line shows the
// command line alone.
TEST(Describe, Lines) {
  const std::map<std::string, std::string> names = {{"chrome", "Chrome passwords"}, {"ssh", "SSH keys"}};
  struct Case {
    config::IgnoreRule rule;
    std::string want;
  } cases[] = {
      {{.Path = "/x", .SHA256 = "0123456789abcdef0123"}, "only this exact file (fingerprint 0123456789ab…); all baits"},
      {{.Path = "/x", .Signer = "Acme", .Baits = {"chrome", "wallet", "ssh"}},
       "signed by Acme; only for: Chrome passwords, wallet, SSH keys"},
      {{.Path = "/bin/sh", .Signer = "Acme", .CommandLine = "sh run.sh", .Baits = {"ssh"}},
       "only this exact command: sh run.sh; only for: SSH keys"},
      {{.Path = "/bin/sh", .CommandLine = "sh run.sh", .Dir = "/Users/a/proj", .Tricks = true},
       "only this exact command, run in /Users/a/proj: sh run.sh; all baits; also when it reads in ways that look "
       "like evasion"},
      {{.Path = "/x"}, "all baits"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(names, c.rule), c.want);
}

TEST(Covered, BaitLists) {
  // The upper-case SSH makes the lower-case "ssh" below match only if case is ignored.
  const config::IgnoreRule narrow{.Path = "/x", .Signer = "Acme", .Baits = {"chrome", "SSH"}};
  const config::IgnoreRule wide{.Path = "/x", .Signer = "Acme"};
  struct Case {
    const char* what;
    std::vector<config::IgnoreRule> existing;
    config::IgnoreRule rule;
    bool want;
  } cases[] = {
      {"all of its decoys, case ignored", {narrow}, {.Path = "/X", .Signer = "acme", .Baits = {"ssh"}}, true},
      {"only some of its decoys", {narrow}, {.Path = "/x", .Signer = "Acme", .Baits = {"ssh", "wallet"}}, false},
      {"a rule for every decoy", {narrow}, wide, false},
      {"by a rule for every decoy", {narrow, wide}, wide, true},
      {"another signer", {wide}, {.Path = "/x", .Signer = "Other"}, false},
      {"another folder", {wide}, {.Path = "/x", .Signer = "Acme", .Dir = "/p"}, false},
      {"nothing existing", {}, wide, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Covered(c.existing, c.rule), c.want) << c.what;
}

// Works out the ID separately, so the expected value doesn't come from the code under test: 6
// bytes give 12 hex digits.
std::string ShortSHA(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return Hex(std::string_view(reinterpret_cast<const char*>(d), 6));
}

TEST_F(Trust, Suggest) {
  auto signedRead = [](std::string id, std::string bait, std::string tier, int day) {
    alerts::Alert a = Caught(std::move(id), "/Applications/Sync.app/Contents/MacOS/Sync");
    Signed(a, "Developer ID Application: Sync Inc");
    a.Baits = {{.ID = std::move(bait)}};
    a.Tier = std::move(tier);
    a.Time = Time::Date(2026, 3, day, 9, 0, 0);
    return a;
  };
  auto fingerprinted = [](std::string id, std::string sha) {
    alerts::Alert a = Caught(std::move(id), "/Users/a/bin/helper");
    a.Process->SHA256 = std::move(sha);
    a.Tier = "info";
    return a;
  };
  // f1 comes first but ends last: its group has one alert, against three for Sync and two for the
  // bbbb helper.
  std::vector<alerts::Alert> list = {
      fingerprinted("f1", "AAAA"),
      signedRead("s1", "chrome", "info", 4),
      signedRead("s2", "ssh", "critical", 6),
      signedRead("s3", "CHROME", "warn", 5),  // a decoy already in the rule
  };
  // Four alerts that must be skipped: a test, a write, an evading one and one without an image.
  // They carry the wallet decoy and day 9, so one that slipped into the Sync group would show in
  // its decoys and its newest date.
  list.push_back(signedRead("test", "wallet", "critical", 9));
  list.back().Test = true;
  list.push_back(signedRead("write", "wallet", "critical", 9));
  list.back().Kind = "write";
  list.push_back(signedRead("evading", "wallet", "critical", 9));
  list.back().Verdict.Evasion = true;
  list.push_back(signedRead("gone", "wallet", "critical", 9));
  list.back().Process->Image.clear();
  list.push_back(fingerprinted("g1", "bbbb"));
  list.push_back(fingerprinted("g2", "BBBB"));  // same program, the fingerprint's case aside

  auto got = Suggest(list, {});
  ASSERT_EQ(got.size(), 3u);
  // Largest group first, first-seen order among equal counts.
  const Suggestion& s = got[0];
  EXPECT_EQ(s.Alerts, (std::vector<std::string>{"s1", "s2", "s3"}));
  EXPECT_EQ(s.Count, 3);
  // s2 sits in the middle of the three, so neither the highest tier nor the newest date can come
  // from simply taking the first or last alert.
  EXPECT_EQ(s.Tier, "critical");
  EXPECT_EQ(s.Last, Time::Date(2026, 3, 6, 9, 0, 0));
  EXPECT_EQ(s.Rule.Baits, (std::vector<std::string>{"chrome", "ssh"}));
  EXPECT_EQ(s.Rule.Note, "trusted 2026-03-07 from alert s1");
  // The five key fields are joined and lower-cased; the three bars at the end stand for the empty
  // fingerprint, command line and folder.
  EXPECT_EQ(s.ID, ShortSHA("/applications/sync.app/contents/macos/sync|developer id application: sync inc|||"));
  // It has a signer, but s2 raised the group to critical.
  EXPECT_FALSE(s.Recommended());
  EXPECT_EQ(got[1].Alerts, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(got[1].Rule.SHA256, "bbbb");
  EXPECT_EQ(got[2].Alerts, (std::vector<std::string>{"f1"}));
  EXPECT_EQ(got[2].Count, 1);
  EXPECT_EQ(got[2].Tier, "info");

  // Recommended: an info group trusting a signer.
  auto quiet = Suggest({signedRead("q", "chrome", "info", 4)}, {});
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_TRUE(quiet[0].Recommended());

  // An existing rule for every decoy of the signed program drops that group;
  // one for only some of the fingerprinted program's decoys doesn't.
  std::vector<config::IgnoreRule> existing = {
      {.Path = "/Applications/Sync.app/Contents/MacOS/Sync", .Signer = "Developer ID Application: Sync Inc",
       .Baits = {"ssh", "chrome"}},
      {.Path = "/Users/a/bin/helper", .SHA256 = "bbbb", .Baits = {"wallet"}},
  };
  got = Suggest(list, existing);
  // The Sync rule lists its decoys in another order than the merged group, which makes no
  // difference. The helper rule names wallet while g1 and g2 hit chrome, so their group stays; f1
  // has another fingerprint altogether.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Alerts, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(got[1].Alerts, (std::vector<std::string>{"f1"}));
}

TEST_F(Trust, SuggestSweepStaysWide) {
  alerts::Alert wide = Caught("w");
  Signed(wide);
  wide.Verdict.Swept = {"Chrome", "Firefox"};
  alerts::Alert narrow = Caught("n");
  Signed(narrow);
  narrow.Baits = {{.ID = "ssh"}};
  auto got = Suggest({wide, narrow}, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Count, 2);
  // The sweep went in first, so the group starts without a decoy list. Adding ssh to it would
  // shrink the rule from every decoy to ssh alone.
  EXPECT_TRUE(got[0].Rule.Baits.empty());
}

}  // namespace
}  // namespace qvl::trust
